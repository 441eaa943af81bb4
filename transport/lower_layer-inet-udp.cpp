#include "transport/lower_layer-inet-udp.hpp"

#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "transport/c_sockets.hpp"
#include "transport/lower_layer-inet-udp-multi.hpp"
#include "transport/lower_layer-inet-udp-uni.hpp"

namespace lower_layer::inet::udp {

namespace {

const inet::Address& As_Inet_Destination(const Address_CA& to) {
  const auto* inet = dynamic_cast<const inet::Address*>(to.get());
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

// The socket-level send with the UDP rule: a refusal with ECONNREFUSED is no error.
void Send_Through(Socket socket, const inet::Address& destination, const Stream& buffer) {
  try {
    inet::Send(destination, socket, buffer.Data(), buffer.Current_Length());
  } catch (const SENDING_ERROR&) {
    if (c_sockets::arch::Send_UDP_Error_Ignored(inet::Last_Send_Errno())) {
      if (Trace.On()) {
        Trace.Put_Line("Not really an error in Linux, sending to " + destination.Image());
      }
      return;
    }
    if (Trace.On()) {
      Trace.Put_Line("Message sent incorrectly to " + destination.Image() +
                     ", errno: " + std::to_string(inet::Last_Send_Errno()));
    }
    throw;
  }
}

// Closes a temporary socket when the send through it is over.
class Temporary_Socket {
 public:
  Temporary_Socket() : socket_(net_sockets::Create_Socket(net_sockets::Kind::UDP)) {}
  Temporary_Socket(const Temporary_Socket&) = delete;
  Temporary_Socket& operator=(const Temporary_Socket&) = delete;
  ~Temporary_Socket() { net_sockets::Destroy_Socket(socket_); }
  Socket get() const { return socket_; }

 private:
  Socket socket_;
};

}  // namespace

void Address::Send(const Stream& buffer) const {
  Send_Through(Send_Socket(), *this, buffer);
}

void Address::Send_From(const Address_CA& to, const Stream& buffer) const {
  const inet::Address& destination = As_Inet_Destination(to);
  Socket bound = -1;
  {
    // Not The_Mutex: a handler holding it may be waiting for the very thread that sends here.
    std::shared_lock lookup(Addresses_Lock());
    Recv_Info_CA info;
    if (Recv_Addresses().Get_Element(Borrowed(*this), info)) {
      bound = static_cast<const udp::Recv_Info&>(*info).Bound_Socket();
    }
  }
  if (bound >= 0) {
    Send_Through(bound, destination, buffer);
    return;
  }
  Temporary_Socket temporary;
  if (Trace.On()) {
    Trace.Put_Line("gonna send through " + net_sockets::Image(temporary.get()), " (Send_From)");
  }
  Send_Through(temporary.get(), destination, buffer);
}

void Address::Bind_Address(const Handler_Type& handler, Socket socket) {
  Trace.Put_Line("Entering", " (Bind_Address)");
  const Address_CA copy(Clone());
  const Recv_Info_CA info = std::make_shared<udp::Recv_Info>(copy, handler, socket);
  Hold hold(The_Mutex());
  Trace.Put_Line("Going to insert in Addr_Lists", " (Bind_Address)");
  {
    std::unique_lock change(Addresses_Lock());
    if (!Recv_Addresses().Insert(copy, info)) VOSTREL_RAISE(BINDING_ERROR);
  }
  if (!handler) return;
  bool watched = false;
  try {
    Trace.Put_Line("Going to insert in Recv_Sockets", " (Bind_Address)");
    if (!Recv_Sockets().Insert(socket, info)) VOSTREL_RAISE(BINDING_ERROR);
    watched = true;
    Refresh_Receiver_Address();
    Set_Recv_Address_Change();
  } catch (...) {
    // Nothing stays registered: the caller closes the socket.
    if (watched) Recv_Sockets().Remove(socket);
    std::unique_lock change(Addresses_Lock());
    Recv_Addresses().Remove(copy);
    throw;
  }
  Trace.Put_Line("Leaving", " (Bind_Address)");
}

void Address::Unbind_Address() {
  Hold hold(The_Mutex());  // already held by the caller; taken again, it is re-entrant
  Recv_Info_CA info;
  Address_CA stored;
  {
    std::unique_lock change(Addresses_Lock());
    if (!Recv_Addresses().Remove(Borrowed(*this), info, stored)) VOSTREL_RAISE(UNBINDING_ERROR);
  }
  const auto& record = static_cast<const udp::Recv_Info&>(*info);
  const Socket socket = record.Bound_Socket();
  if (Trace.On()) {
    Trace.Put_Line("Going to remove socket, Recv_Sockets = " + Recv_Sockets().Image(),
                   " (Unbind_Address)");
  }
  if (Recv_Sockets().Remove(socket)) {
    Set_Recv_Address_Change();
    try {
      Refresh_Receiver_Address();
    } catch (const std::exception&) {
      // The change flag is set: a receiver whose wait fails on the closed socket, or ends
      // by its time limit, takes a new snapshot. The socket is closed below all the same.
    }
  }
  try {
    static_cast<const inet::Address&>(*record.The_Address()).Socket_Unbind(socket);
  } catch (const std::exception&) {
    // Leaving a group cannot fail in a way that should keep the socket open.
  }
  net_sockets::Destroy_Socket(socket);
}

namespace {

// One recvfrom into the buffer from index 1 with the given flags: its size, or -1 with errno.
ssize_t Receive_Into(Socket socket, Stream& buffer, int flags, c_sockets::sockaddr_in& source) {
  static_assert(Receive_Buffer_Size <= std::numeric_limits<int32_t>::max());
  std::memset(&source, 0, sizeof source);
  socklen_t length = sizeof source;
  const size_t capacity =
      static_cast<size_t>(std::min<int64_t>(buffer.Length(), std::numeric_limits<int32_t>::max()));
  return ::recvfrom(socket, buffer.Data(), capacity, flags, reinterpret_cast<::sockaddr*>(&source),
                    &length);
}

// The sender's host number and port as they came (no text round trip, so no allocation
// beyond the address itself).
Address_CA Sender_Of(const c_sockets::sockaddr_in& source) {
  Address_CA sender(uni::Address::From_Fields(Host_No{source.sin_addr.s_addr},
                                              net_sockets::Port{source.sin_port}));
  if (Trace.On()) Trace.Put_Line("Recibimos del origen: " + sender->Image());
  return sender;
}

}  // namespace

Address_CA Recv_Info::Receive(Stream& buffer) {
  c_sockets::sockaddr_in source;
  const ssize_t received = Receive_Into(socket_, buffer, 0, source);
  if (received < 0) VOSTREL_RAISE(RECEIVING_ERROR);
  buffer.Reset(static_cast<int64_t>(received));
  return Sender_Of(source);
}

bool Recv_Info::Try_Receive(Stream& buffer, Address_CA& from) {
  c_sockets::sockaddr_in source;
  const ssize_t received = Receive_Into(socket_, buffer, MSG_DONTWAIT, source);
  if (received < 0) return false;
  buffer.Reset(static_cast<int64_t>(received));
  from = Sender_Of(source);
  return true;
}

Socket Send_Socket() {
  // Opened on the module's first use and kept for the whole process.
  static const Socket socket = net_sockets::Create_Socket(net_sockets::Kind::UDP);
  return socket;
}

Address_CA Build_End_Point(std::string_view dotted, int32_t port) {
  const Host_No host = net_sockets::To_Host(dotted);
  return Is_Multicast(host) ? multi::Build(dotted, port) : uni::Build(dotted, port);
}

void Register_Kinds() {
  uni::Register_Kind();
  multi::Register_Kind();
}

}  // namespace lower_layer::inet::udp
