#include "transport/lower_layer-inet-udp.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <type_traits>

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

// The socket of the source when it is bound, else -1.
Socket Bound_Socket_Of(const udp::Address& source) {
  // Not The_Mutex: a handler holding it may be waiting for the very thread that sends here.
  std::shared_lock lookup(Addresses_Lock());
  Recv_Info_CA info;
  if (Recv_Addresses().Get_Element(Borrowed(source), info)) {
    return static_cast<const udp::Recv_Info&>(*info).Bound_Socket();
  }
  return -1;
}

// The send of an unbound source: through a temporary socket, closed again.
void Send_Through_Temporary(const inet::Address& destination, const Stream& buffer) {
  Temporary_Socket temporary;
  if (Trace.On()) {
    Trace.Put_Line("gonna send through " + net_sockets::Image(temporary.get()), " (Send_From)");
  }
  Send_Through(temporary.get(), destination, buffer);
}

// The batch sender of the UDP addresses. It keeps no state: its arrays live on the calling
// thread's stack, so several threads may use it at once.
class UDP_Batch_Sender final : public Batch_Sender {
 public:
  void Send(std::span<Send_Item> items) override {
    std::array<Datagram, Max_Batch> run;  // filled only as far as it is used
    size_t run_first = 0;                 // the item of run[0]
    size_t run_length = 0;
    Socket run_socket = -1;
    const auto flush = [&] {
      if (run_length > 0) Send_Run(run_socket, items.subspan(run_first, run_length), run.data());
      run_length = 0;
    };
    for (size_t k = 0; k < items.size(); ++k) {
      Send_Item& item = items[k];
      const inet::Address* destination = nullptr;
      Socket socket = -1;
      try {
        // The checks and the socket choice of Send and Send_From, in the same order.
        if (item.from == nullptr) {
          destination = &Destination_Of(*item.to);
          socket = Send_Socket();
        } else {
          const auto* source = dynamic_cast<const udp::Address*>(item.from->get());
          if (source == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
          destination = &As_Inet_Destination(*item.to);
          socket = Bound_Socket_Of(*source);
          if (socket < 0) {
            // Alone, so that it keeps its place in the order on the wire.
            flush();
            Send_Through_Temporary(*destination, *item.buffer);
            continue;
          }
        }
      } catch (...) {
        flush();
        item.error = std::current_exception();
        continue;
      }
      if (run_length > 0 && (socket != run_socket || run_length == run.size())) flush();
      if (run_length == 0) {
        run_first = k;
        run_socket = socket;
      }
      run[run_length++] = {destination, item.buffer->Data(), item.buffer->Current_Length(), 0};
    }
    flush();
  }

 private:
  // A plain send goes to a UDP address: the class of `to` named this sender.
  static const inet::Address& Destination_Of(const Address_CA& to) {
    const auto* destination = dynamic_cast<const udp::Address*>(to.get());
    if (destination == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
    return *destination;
  }

  // Sends the datagrams of one run, all through `socket`, in as few system calls as the
  // system allows; a datagram it does not take goes alone through the single send, which
  // gives it its retries and its error, and the rest of the run goes on.
  static void Send_Run(Socket socket, std::span<Send_Item> items, Datagram* datagrams) {
    size_t done = 0;
    while (done < items.size()) {
      const size_t left =
          inet::Send_Many(socket, std::span<Datagram>(datagrams + done, items.size() - done));
      for (size_t i = done; i < done + left; ++i) {
        const Datagram& datagram = datagrams[i];
        if (datagram.sent == datagram.length) continue;
        try {
          inet::Send_Failed(*datagram.destination, datagram.sent, 0);
        } catch (...) {
          items[i].error = std::current_exception();
        }
      }
      done += left;
      if (done == items.size()) break;
      try {
        Send_Through(socket, *datagrams[done].destination, *items[done].buffer);
      } catch (...) {
        items[done].error = std::current_exception();
      }
      ++done;
    }
  }
};

// Constant-initialised and trivially destroyed: usable from any static initialiser, and still
// there for a send thread that runs while the process exits.
constinit UDP_Batch_Sender the_batch_sender;
static_assert(std::is_trivially_destructible_v<UDP_Batch_Sender>);

}  // namespace

void Address::Send(const Stream& buffer) const {
  Send_Through(Send_Socket(), *this, buffer);
}

void Address::Send_From(const Address_CA& to, const Stream& buffer) const {
  const inet::Address& destination = As_Inet_Destination(to);
  const Socket bound = Bound_Socket_Of(*this);
  if (bound >= 0) {
    Send_Through(bound, destination, buffer);
    return;
  }
  Send_Through_Temporary(destination, buffer);
}

Batch_Sender* Address::Batch() const {
  return &the_batch_sender;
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
