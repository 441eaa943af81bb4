// Internal: the transport's thin binding to the IPv4 socket interface. Every failed system
// call becomes a named error; nothing is retried and no socket is closed on a failure. A
// socket the transport keeps is held by an Owned_Socket, which closes it when it goes.
//
// Sending and receiving datagrams (sendto, recvfrom) are not wrapped here: lower_layer-inet
// calls them on the sockets made here.
//
// No state and no lock: every operation is a plain system call on the caller's thread and may
// be called from any thread.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/debugging.hpp"
#include "support/errors.hpp"
#include "transport/internal/c_sockets.hpp"

namespace net_sockets {

VOSTREL_NAMED_ERROR(SOCKET_FAILED, "NET_SOCKETS.SOCKET_FAILED");
VOSTREL_NAMED_ERROR(CONNECT_FAILED, "NET_SOCKETS.CONNECT_FAILED");
VOSTREL_NAMED_ERROR(LISTEN_FAILED, "NET_SOCKETS.LISTEN_FAILED");
VOSTREL_NAMED_ERROR(ACCEPT_FAILED, "NET_SOCKETS.ACCEPT_FAILED");
VOSTREL_NAMED_ERROR(SELECT_FAILED, "NET_SOCKETS.SELECT_FAILED");
VOSTREL_NAMED_ERROR(SOCKET_ARRAY_EMPTY, "NET_SOCKETS.SOCKET_ARRAY_EMPTY");
VOSTREL_NAMED_ERROR(TIMEOUT_EXPIRED, "NET_SOCKETS.TIMEOUT_EXPIRED");
VOSTREL_NAMED_ERROR(HOST_NAME_NOT_FOUND, "NET_SOCKETS.HOST_NAME_NOT_FOUND");
VOSTREL_NAMED_ERROR(BAD_HOST_NO, "NET_SOCKETS.BAD_HOST_NO");
VOSTREL_NAMED_ERROR(BIND_FAILED, "NET_SOCKETS.BIND_FAILED");
VOSTREL_NAMED_ERROR(SETSOCK_FAILED, "NET_SOCKETS.SETSOCK_FAILED");

// The module's trace binding: switch off, so no trace line is ever printed.
inline constexpr const char* Name = "Net_Sockets";
inline constexpr bool Debug = false;
inline constexpr debugging::Module_Trace Trace{Name, Debug};

// An operating-system socket descriptor; a usable socket is 0 or more.
using Socket = int32_t;

// An IPv4 address held in network byte order (as in in_addr). The order operators compare
// in host byte order, as unsigned numbers, so 224.0.0.0 > 127.0.0.1.
enum class Host_No : uint32_t {};
// A port held in network byte order. The order operators compare in host byte order.
enum class Port : uint16_t {};

bool operator>=(Host_No left, Host_No right);
bool operator>(Host_No left, Host_No right);
bool operator<=(Host_No left, Host_No right);
bool operator<(Host_No left, Host_No right);
bool operator>=(Port left, Port right);
bool operator>(Port left, Port right);
bool operator<=(Port left, Port right);
bool operator<(Port left, Port right);

// The wildcard address.
inline constexpr Host_No Void_Host = Host_No{0};
// The listen queue length.
inline constexpr int Back_Log = 5;

enum class Kind { TCP, UDP };
enum class Togle { SET, UNSET };
enum class Option_S_Bool_Name { REUSE_PORT };
enum class Option_IP_Multi_Name { ADD_MEMBERSHIP, DROP_MEMBERSHIP };

// An array of sockets with an integer index range First .. Last, possibly empty
// (Last = First - 1). Ready_Socket's result is indexed from 1.
class Socket_Array {
 public:
  Socket_Array() = default;
  explicit Socket_Array(std::vector<Socket> elements, int32_t first = 1)
      : first_(first), elements_(std::move(elements)) {}

  int32_t First() const { return first_; }
  int32_t Last() const { return first_ + Length() - 1; }
  int32_t Length() const { return static_cast<int32_t>(elements_.size()); }
  bool Is_Empty() const { return elements_.empty(); }
  // The element at the index. support::RANGE_ERROR outside First .. Last.
  Socket operator()(int32_t index) const;
  // The elements in index order.
  const std::vector<Socket>& Elements() const { return elements_; }
  // Empties the array (indexed from `first` afterwards), keeping its storage.
  void Clear(int32_t first = 1) {
    first_ = first;
    elements_.clear();
  }
  void Append(Socket socket) { elements_.push_back(socket); }

 private:
  int32_t first_ = 1;
  std::vector<Socket> elements_;
};

// Address and port conversions.

// Dotted-decimal text to a host number. BAD_HOST_NO when the parser answers all ones, so
// 255.255.255.255 is refused as well.
Host_No To_Host(std::string_view dotted);
// Dotted decimal without leading zeros.
std::string To_String(Host_No host);
// The first IPv4 address of the name. HOST_NAME_NOT_FOUND when the name has none.
Host_No Get_Addr_By_Name(std::string_view host_name);
// This host's name (at most Max_Host_Name_Len bytes; the text up to the first NUL).
std::string Get_Host_Name();
// 0 .. 65535 to network byte order; support::RANGE_ERROR otherwise.
Port To_Port(int32_t number);
// Network byte order to 0 .. 65535.
int32_t To_Integer(Port port);
// " 5": the decimal number, with one leading blank when it is not negative.
std::string Image(Socket socket);
// "Length: ( 1.. 2), Contents: [ 3, 5]"; "null" for a null pointer.
std::string Image(const Socket_Array& sockets);
std::string Image(const Socket_Array* sockets);

// Socket life.

// A new socket of family AF_INET, a stream socket for TCP or a datagram socket for UDP
// (close-on-exec, so programs started by this one do not inherit it). SOCKET_FAILED.
Socket Create_Socket(Kind kind);
// Closes the socket; the result is ignored. A negative socket is left alone.
void Destroy_Socket(Socket socket);
// The owner of one socket: it closes the socket when it is destroyed or given another. Move
// only. An empty owner holds -1. Not locked: one thread at a time, like the socket's number.
class Owned_Socket {
 public:
  Owned_Socket() = default;
  // A new socket of the kind, as Create_Socket. SOCKET_FAILED.
  explicit Owned_Socket(Kind kind) : socket_(Create_Socket(kind)) {}
  // Takes over a socket made elsewhere (Accept_Socket); -1 makes an empty owner.
  explicit Owned_Socket(Socket adopted) noexcept : socket_(adopted) {}
  Owned_Socket(Owned_Socket&& other) noexcept : socket_(other.Release()) {}
  Owned_Socket& operator=(Owned_Socket&& other) noexcept {
    if (this != &other) {
      Destroy_Socket(socket_);
      socket_ = other.Release();
    }
    return *this;
  }
  Owned_Socket(const Owned_Socket&) = delete;
  Owned_Socket& operator=(const Owned_Socket&) = delete;
  ~Owned_Socket() { Destroy_Socket(socket_); }

  // The socket's number, -1 when the owner is empty; valid as long as the owner holds it.
  Socket get() const { return socket_; }
  explicit operator bool() const { return socket_ >= 0; }
  // Gives the socket up without closing it; the owner is empty afterwards.
  Socket Release() noexcept {
    const Socket socket = socket_;
    socket_ = -1;
    return socket;
  }

 private:
  Socket socket_ = -1;
};

// Binds to the address and port (both network order). BIND_FAILED.
void Bind_Socket(Socket socket, Host_No host, Port port);
// Binds to the address and a port the system chooses, and returns that port (network
// order). BIND_FAILED when the bind or the read-back of the address fails.
Port Bind_Socket_Any(Socket socket, Host_No host);
// Asks the system for a receive buffer of the given bytes (SO_RCVBUF; the system caps it at
// net.core.rmem_max) and returns what the socket has then, as the system reports it (which
// counts its own bookkeeping too, about twice what was granted); 0 when it cannot be read.
// Best effort: a refusal leaves the socket as it was.
int Set_Receive_Buffer(Socket socket, int bytes);
// TCP only; no caller in the programs. CONNECT_FAILED, LISTEN_FAILED, ACCEPT_FAILED.
void Connect_Socket(Socket socket, Host_No host, Port port);
void Listen_Socket(Socket socket);
Socket Accept_Socket(Socket socket);

// Waiting.

// Waits until at least one of the sockets is readable or the timeout passes; returns the
// readable ones, each once, in input order, indexed from 1. Any descriptor number is taken (the
// wait is poll's, with no limit of 256). support::RANGE_ERROR when the timeout's seconds do not
// fit 32 bits; SELECT_FAILED at once for a negative socket, and when the wait fails (an
// interrupted wait included) or a socket is not open; SOCKET_ARRAY_EMPTY for no sockets;
// TIMEOUT_EXPIRED when nothing became readable in time.
Socket_Array Ready_Socket(const Socket_Array& sockets, std::chrono::nanoseconds timeout);
// The same, with the result written into `ready`, whose storage is reused: a caller that
// waits again and again allocates nothing once its array has grown.
void Ready_Socket(const Socket_Array& sockets, std::chrono::nanoseconds timeout,
                  Socket_Array& ready);
// The largest element. SOCKET_ARRAY_EMPTY for an empty array.
Socket Max_Socket(const Socket_Array& sockets);

// Socket options: a small class tree whose one virtual operation applies the option.

class Option {
 public:
  virtual ~Option() = default;
  virtual void Set_Option(Socket socket) const = 0;

 protected:
  Option() = default;
  Option(const Option&) = default;
  Option& operator=(const Option&) = default;
};

// Socket-level options.
class Option_S : public Option {};
// IP-level options.
class Option_IP : public Option {};

// A boolean socket-level option. setsockopt at level Sol_Socket with the option number and
// the 4-byte value; SETSOCK_FAILED on a non-zero result.
class Option_S_Bool : public Option_S {
 public:
  Option_S_Bool() = default;
  Option_S_Bool(int32_t value, int32_t option_number)
      : value_(value), option_number_(option_number) {}
  int32_t Value() const { return value_; }
  int32_t Option_Number() const { return option_number_; }
  void Set_Option(Socket socket) const override;

 private:
  int32_t value_ = 1;  // 1 = on, 0 = off
  int32_t option_number_ = c_sockets::So_Reuseport;
};

// The linger option; its result is ignored. No caller in the programs.
class Option_S_Linger : public Option_S {
 public:
  Option_S_Linger() = default;
  explicit Option_S_Linger(c_sockets::linger value) : linger_(value) {}
  const c_sockets::linger& Linger() const { return linger_; }
  void Set_Option(Socket socket) const override;

 private:
  c_sockets::linger linger_{1, 0};
};

// A multicast membership change at level Ipproto_Ip; its result is ignored.
class Option_IP_Multi : public Option_IP {
 public:
  Option_IP_Multi(int32_t option_number, c_sockets::ip_mreq request)
      : option_number_(option_number), request_(request) {}
  int32_t Option_Number() const { return option_number_; }
  const c_sockets::ip_mreq& Request() const { return request_; }
  void Set_Option(Socket socket) const override;

 private:
  int32_t option_number_;
  c_sockets::ip_mreq request_;
};

// Value 1 for SET, 0 for UNSET; the option number So_Reuseport for REUSE_PORT.
Option_S_Bool Build_Option(Togle togle, Option_S_Bool_Name name);
// On/off 1 for SET, 0 for UNSET; the given seconds.
Option_S_Linger Build_Option(Togle togle, int32_t seconds);
// Option 35 for ADD_MEMBERSHIP, 36 for DROP_MEMBERSHIP; the group; interface Inaddr_Any.
Option_IP_Multi Build_Option(Option_IP_Multi_Name name, Host_No group);
// Applies the option to the socket (the option's own Set_Option).
void Set_Option(Socket socket, const Option& option);

}  // namespace net_sockets
