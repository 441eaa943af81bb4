// Internal: the internet layer of the transport, between the abstract end point of lower_layer
// and the UDP address classes (lower_layer-inet-udp*). Only the transport's own modules and
// the tests include it; the programs go through lower_layer_udp.
//
//  - Address: the abstract internet address, an IPv4 host number and a port, with its image,
//    order, equality, wire fields, Build and the generic binding flow (Bind, Bind_Any, Unbind).
//  - The registries of bound addresses (Recv_Addresses, by address) and of watched sockets
//    (Recv_Sockets, by socket), both bounded to 30 entries, and The_Mutex that guards them.
//  - The socket-level Send of every UDP send, the synchronous Receive, My_IP and the bounds of
//    the multicast range.
//  - The receiver thread: started by Start_Receiver alone, it waits on every watched socket,
//    reads the datagram it found, then the ones already waiting behind it, several per system
//    call, into its preallocated 65,507-byte slots, and runs the socket's handler for each with
//    The_Mutex held. It learns about binds and unbinds through a one-byte wake-up datagram
//    sent to its private dummy socket. Its life has one stop flag,
//    one wake-up and one join: Stop_Receiver sets the flag and sends the wake-up, the receiver
//    takes its exit path at the top of its next pass (unbinding what it watched), and
//    Stop_Receiver, or the next start, joins the thread. No receiver thread is detached, and
//    the receiver thread never runs the terminators.
//
// Its sources, one concern each: lower_layer-inet.cpp (the address class and its binding
// flow), lower_layer-inet-registries.cpp (the registries, their records and the module state),
// lower_layer-inet-receiver.cpp (the receiver, its start and its stop), lower_layer-inet-sends.cpp
// (the socket-level sends) and lower_layer-inet-test_hooks.cpp (the test suite's observations);
// the state they share is in lower_layer-inet-state.hpp.
//
// The module starts on first use (any operation below, or building an address through the
// UDP classes): it creates its registries and mutexes, resolves this host's own name to My_IP
// (net_sockets::HOST_NAME_NOT_FOUND reaches that first call when it does not resolve, and
// the next call tries again), registers the unicast and multicast address kinds with the
// end-point reader, and opens the unbound send socket of the UDP layer.
//
// The lock order is CONTRIBUTING.md's ("Threads, lifetimes and the lock order"); what each lock
// is for: Dummy_Mutex and The_Mutex are both re-entrant. Dummy_Mutex serialises
// the starts and stops of the receiver, and is taken only by threads that do not hold
// The_Mutex (a receive handler cannot start a receiver, nor wait for one to stop). The receiver
// holds The_Mutex while it reads the registries and while a handler runs, never while it waits, so
// a handler may bind, unbind and send; other threads' binds and unbinds wait for the handler. Sends
// take no lock except Send_From's registry lookup, which takes only the innermost Addresses_Lock.
// The receiver's life flags are also kept under a private innermost lock, which stoppers wait on
// without The_Mutex.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/concurrency.hpp"
#include "support/debugging.hpp"
#include "support/keyed_lists_generic.hpp"
#include "transport/internal/net_sockets.hpp"
#include "transport/lower_layer.hpp"

namespace lower_layer::inet {

using net_sockets::Host_No;
using net_sockets::Socket;

// The module's trace binding: switch off; its error lines (Put_Line_Error,
// Put_Exception_Error) always print.
inline constexpr debugging::Module_Trace Trace{"Lower_Layer.Inet", false};

// Capacity of Recv_Sockets (Recv_Addresses has the same capacity).
inline constexpr int Lists_Capacity = 30;
// The receiver's buffer: the largest UDP payload over IPv4.
inline constexpr int64_t Receive_Buffer_Size = 65507;
// How long the receiver waits before it looks at the registries again by itself.
inline constexpr std::chrono::seconds Receiver_Wait = std::chrono::seconds(60);

// The abstract internet address. Its fields get their meaning from Build or from a
// socket-level Bind_Any; after that the address is not changed, so handles to it may be read
// from several threads. Two addresses of one class are equal when both fields are equal.
class Address : public lower_layer::Address {
 public:
  // The kind name, " IP: ", the dotted host number, ", Port: " and the port with one
  // leading blank: "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  80".
  std::string Image() const override;

  // The generic binding flow. An address bound with a handler is watched by the receiver once
  // it runs (Start_Receiver); a bind never starts one.
  // Any failure closes the socket that was opened and raises BINDING_ERROR; binding an
  // address that is already bound fails that way and leaves the first binding intact.
  // Bind_Any fills this address with the host number and port it was bound to. Any thread,
  // receive handlers included.
  void Bind(const Handler_Type& handler) override;
  void Bind_Any(const Handler_Type& handler) override;
  // Unregisters the address and closes its socket; UNBINDING_ERROR when it is not bound.
  // Datagrams already queued on the socket are never delivered. The system releases the port
  // once the receiver has left the wait that still refers to the socket, which the unbind
  // ends at once by waking it. Any thread, receive handlers included.
  void Unbind() override;

  // The synchronous receive on this bound address: one blocking read of its socket into the
  // buffer (Current_Length := the datagram's size, First := 1); returns the sender.
  // UNBOUND_ADDRESS when the address is not bound; RECEIVING_ERROR when the read fails.
  Address_CA Receive(Stream& buffer) override;

  // Host numbers as unsigned numbers in host order, then ports the same way.
  bool Greater_Equal(const lower_layer::Address& right) const override;
  bool Equal(const lower_layer::Address& right) const override;
  // 4 bytes host number, then 2 bytes port, both as held (network order).
  void Write_Fields(Root_Stream& stream) const override;
  // Reads the 4 + 2 bytes that Write_Fields writes (support::END_OF_DATA when short).
  void Read_Fields(Root_Stream& stream);

  // IP := To_Host(dotted), Port := To_Port(port), then BAD_ADDRESS when the class's Valid is
  // false. net_sockets::BAD_HOST_NO and support::RANGE_ERROR pass through.
  void Build(std::string_view dotted, int32_t port);

  // Socket-level operations of each concrete class.
  // Opens a socket bound to this address and returns it (closed again on a failure).
  virtual net_sockets::Owned_Socket Socket_Bind() = 0;
  // Opens a socket bound to a free port, fills this address in and returns the socket.
  virtual net_sockets::Owned_Socket Socket_Bind_Any() = 0;
  // Undoes what Socket_Bind did beyond the bind itself (multicast: leaves the group).
  virtual void Socket_Unbind(Socket socket) const = 0;
  // Registers the freshly bound socket, which the registration record then owns (UDP class);
  // on a failure the socket is closed.
  virtual void Bind_Address(const Handler_Type& handler, net_sockets::Owned_Socket socket) = 0;
  // Unregisters; the socket is closed once the last holder of its record lets go, which is at
  // once unless a synchronous Receive is still reading it (UDP class). The caller holds
  // The_Mutex.
  virtual void Unbind_Address() = 0;
  // Whether the host number suits the class.
  virtual bool Valid() const = 0;

  Host_No IP() const { return ip_; }
  net_sockets::Port Port() const { return port_; }
  std::optional<Inet_Values> Inet() const override;

 protected:
  Address() = default;
  Address(const Address&) = default;
  Address& operator=(const Address&) = default;

  // Used by Build, by socket-level Bind_Any and by the receiver for the sender.
  void Set_Fields(Host_No ip, net_sockets::Port port) {
    ip_ = ip;
    port_ = port;
  }

 private:
  Host_No ip_{};
  net_sockets::Port port_{};
};

// The free form of Address::Build, for callers that hold a handle.
void Build(lower_layer::Address& address, std::string_view dotted, int32_t port);

// A non-owning handle to the address, for registry lookups that must not allocate. Never
// store it.
Address_CA Borrowed(const lower_layer::Address& address);

// The registration record of a bound address.
class Address_Info {
 public:
  virtual ~Address_Info() = default;

 protected:
  Address_Info() = default;
};

class Recv_Info : public Address_Info {
 public:
  Recv_Info(Address_CA address, Handler_Type handler)
      : address_(std::move(address)), handler_(std::move(handler)) {}

  // "Handler present, Address: " or "Handler ausent, Address: ", then the address image.
  virtual std::string Image() const;
  // One blocking read of the record's socket into the buffer from index 1 (Current_Length :=
  // its size, First := 1); returns the sender as a new unicast address.
  virtual Address_CA Receive(Stream& buffer) = 0;
  // As Receive, but only when a datagram is already waiting: true and the sender in `from`
  // when one was read; false, the buffer's contents unspecified, when none waits or the read
  // failed (a blocking Receive then meets the failure). Records of sockets that cannot be read
  // without blocking read nothing here.
  virtual bool Try_Receive(Stream& buffer, Address_CA& from);
  // The sender of a datagram read ahead, as it came: the receiver makes its address only when
  // it delivers the datagram.
  struct Sender_Fields {
    Host_No IP{};
    net_sockets::Port Port{};
  };
  // As Try_Receive for up to buffers.size() datagrams already waiting, in the order they came:
  // how many were read, the k-th into buffers[k] with its sender in from[k] (both spans of
  // one size). This class reads them one Try_Receive each; the UDP record reads them all with
  // one system call.
  virtual size_t Try_Receive_Many(std::span<Stream* const> buffers, std::span<Sender_Fields> from);

  // The registry's own copy of the bound address.
  const Address_CA& The_Address() const { return address_; }
  const Handler_Type& Handler() const { return handler_; }

 private:
  Address_CA address_;
  Handler_Type handler_;
};

using Address_Info_CA = std::shared_ptr<Address_Info>;
using Recv_Info_CA = std::shared_ptr<Recv_Info>;

bool Is_Null(const Recv_Info_CA& info);
void Free(Recv_Info_CA& info);
// "null", or the record's Image.
std::string Image(const Recv_Info_CA& info);

struct Addr_Lists_Traits {
  static constexpr const char* Name = "LOWER_LAYER.INET.ADDR_LISTS";
  static bool Equal(const Address_CA& left, const Address_CA& right) { return left == right; }
  static bool Greater_Equal(const Address_CA& left, const Address_CA& right) {
    return left >= right;
  }
  static std::string Key_Image(const Address_CA& key) { return lower_layer::Image(key); }
  static std::string Element_Image(const Recv_Info_CA& info) { return Image(info); }
};
using Addr_Lists = keyed_lists_generic::Keyed_List<Address_CA, Recv_Info_CA, Addr_Lists_Traits>;

struct Sock_Lists_Traits {
  static constexpr const char* Name = "LOWER_LAYER.INET.SOCK_LISTS";
  static bool Equal(Socket left, Socket right) { return left == right; }
  static bool Greater_Equal(Socket left, Socket right) { return left >= right; }
  static std::string Key_Image(Socket key) { return net_sockets::Image(key); }
  static std::string Element_Image(const Recv_Info_CA& info) { return Image(info); }
  static constexpr Socket Default_Key = -1;
};
using Sock_Lists = keyed_lists_generic::Keyed_List<Socket, Recv_Info_CA, Sock_Lists_Traits>;

// Holds a re-entrant mutex for a scope.
class SCOPED_CAPABILITY Hold {
 public:
  explicit Hold(concurrency::Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Enter(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() RELEASE() { mutex_.Leave(); }

 private:
  concurrency::Mutex& mutex_;
};

// Starts the module if it has not started (see the header comment). Any thread.
void Initialize();

// The module state. Each accessor starts the module. Any thread; the registries and
// Set_Recv_Address_Change only with The_Mutex held.
concurrency::Mutex& The_Mutex();
concurrency::Mutex& Dummy_Mutex();
Addr_Lists& Recv_Addresses();  // guarded by The_Mutex (changes also by Addresses_Lock)
Sock_Lists& Recv_Sockets();    // guarded by The_Mutex
// The innermost reader-writer lock of Recv_Addresses: it is changed only by threads that hold
// The_Mutex and this lock exclusively, so Send_From may look a source up holding this lock
// shared alone, and never waits for a receive handler (which holds The_Mutex, and may itself
// wait for the send thread that is in Send_From). Held only for the registry operation.
std::shared_mutex& Addresses_Lock();
// Tells the receiver to take a new snapshot of Recv_Sockets at the top of its next pass.
void Set_Recv_Address_Change();
// This host's own address: the first address of its own name.
Host_No My_IP();
Host_No First_IP_Multi();  // 224.0.0.0
Host_No Last_IP_Multi();   // 239.255.255.255
// Whether the host number lies in the multicast range.
bool Is_Multicast(Host_No host);

// Sends the wake-up datagram (one byte, true) to the receiver's dummy socket without the
// fault injector, so that a waiting receiver sees the change of the socket set. Does nothing
// while the receiver machinery does not exist. Called with The_Mutex held.
void Refresh_Receiver_Address();

// What became of a datagram that the socket-level send handed to the system.
enum class Send_Outcome {
  SENT,
  // Refused with ECONNREFUSED every time it was sent: on Linux that reports an earlier
  // datagram's fate at a closed port, and a UDP sender counts the datagram as sent.
  REFUSED
};
// The socket-level send of every UDP send: sendto of the bytes to the destination's host
// number and port. A refusal with ECONNREFUSED is sent again (a bounded number of times),
// and REFUSED when it persists; any other failure, or a short send, raises SENDING_ERROR
// (through Send_Failed, the one place where the system's error becomes a named error). No
// lock; any thread.
Send_Outcome Send(const Address& destination, Socket socket, const uint8_t* bytes, int64_t length);

// One datagram of a batch through one socket: the bytes and their destination; Send_Many
// sets `sent` to the bytes that left.
struct Datagram {
  const Address* destination;
  const uint8_t* bytes;
  int64_t length;
  int64_t sent;
};
// The most datagrams one Send_Many takes.
inline constexpr size_t Max_Batch = 300;
// The socket-level send of several datagrams through one socket, in order, with one sendmmsg
// (again when a signal interrupts it before any datagram left): returns how many of them,
// from the first, left (at most Max_Batch), each with its `sent`, which is short of its
// length only when the system took it short (the caller then reports it with Send_Failed).
// When fewer than all left, the next datagram did not, and the caller sends it with Send,
// which gives it the retries, the trace lines and the error of a single send. Never raises;
// no lock; any thread.
size_t Send_Many(Socket socket, std::span<Datagram> datagrams);
// What Send does with a datagram the system refused or took short (`sent` bytes, the errno
// `error`, 0 for a short send): keeps the errno for test_hooks::Last_Send_Errno, traces and
// raises SENDING_ERROR.
[[noreturn]] void Send_Failed(const Address& destination, int64_t sent, int error);

// Starts the receiver when none runs, or when the one that ran was stopped (it is joined
// first): it binds its dummy socket on loopback and starts the thread. Idempotent while a
// receiver runs. Called by lower_layer_udp::Start, so that a program's receiver is running
// before its first bind; nothing else starts a receiver (addresses bound with a handler
// before it are watched once it runs). Not on the receiver thread nor with The_Mutex held
// (BINDING_ERROR).
void Start_Receiver();

// Stops the receiver and waits until it has finished, then joins its thread; the receiver
// first unbinds every address bound with a handler, which closes every watched socket, the
// dummy's included. Bindings without a handler are left alone. Called once, by
// lower_layer_udp::Finalize; it also joins a receiver that stopped by itself (its fatal path).
// Returns at once when no receiver runs and none is left to join. On the receiver thread (a
// handler), or on a thread that holds The_Mutex, it only sets the stop flag: the receiver ends
// at the top of its next pass, and a later call from another thread, or the next start, joins
// it.
void Stop_Receiver();

// What the receiver calls once an error has stopped it for good, on its own thread after its
// fatal path (sockets closed), with the error's full name and no lock held. It must not stop
// the machinery itself (the receiver cannot join its own thread): a program ends, or tells its
// main thread.
// With a procedure set, the fatal path prints none of its own lines: the procedure reports.
// Empty (the default): the two lines of the fatal path are printed. Any thread.
using Failure_Procedure = std::function<void(const std::string& error_name)>;
void Set_Failure_Procedure(Failure_Procedure procedure);

// What the receiver calls after the last datagram of a run it read from one socket (the one its
// wait found and those that already waited behind it), on its own thread holding The_Mutex;
// In_Read_Run is true while a handler runs inside such a run, with a procedure set. A handler
// may leave work that gains from being done once for many datagrams to the procedure. Null (the
// default): no procedure, and In_Read_Run is false. Set it before the first bind with a
// handler.
void Set_Run_End_Procedure(void (*procedure)());
bool In_Read_Run();

// True when the receiver has read, at or after the instant, every datagram that waited on the
// socket it was reading (a read found it empty), or waits now with nothing left to read, or
// does not run. Any thread, no lock.
bool Caught_Up_Since(std::chrono::steady_clock::time_point instant);

namespace misc {
// The dotted text of the name's first address. net_sockets::HOST_NAME_NOT_FOUND.
std::string To_IP(std::string_view host_name);
}  // namespace misc

// Observations for the test suite only; the programs never call them.
namespace test_hooks {
// Receiver threads whose function has not returned yet (0 or 1 in a sound run).
int Receiver_Threads();
// How many receivers have been started since the process began.
uint64_t Receivers_Started();
// Waits (at most the timeout) until no receiver thread is left; true when none is.
bool Wait_No_Receiver(std::chrono::nanoseconds timeout);
// The sockets the receiver watches now (the keys of Recv_Sockets).
std::vector<Socket> Watched_Sockets();
// How many addresses are bound now.
int Bound_Addresses();
// The dummy's socket, or -1.
Socket Dummy_Socket();
// The errno of the calling thread's last failed socket-level send (0 for a short send).
int Last_Send_Errno();
// How many sendmmsg calls Send_Many made, and how many datagrams they took, since the process
// began.
uint64_t Send_Many_Calls();
uint64_t Send_Many_Datagrams();
// An operation the receiver runs after it has released The_Mutex and before each wait (on
// its own thread, holding no lock); null for none, the default. Only in the receiver's test
// build (VOSTREL_TEST_HOOKS), which the transport's tests link: a production link that calls
// it fails.
void Set_Before_Wait(void (*hook)());
}  // namespace test_hooks

}  // namespace lower_layer::inet
