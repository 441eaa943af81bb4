#include "transport/internal/lower_layer-inet-udp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "transport/internal/c_sockets.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"

namespace lower_layer::inet::udp {

namespace {

const inet::Address& As_Inet_Destination(const Address_CA& to) {
  const auto* inet = dynamic_cast<const inet::Address*>(to.get());
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

// The socket-level send with the UDP rule: a refusal with ECONNREFUSED is no error.
void Send_Through(Socket socket, const inet::Address& destination, const Stream& buffer) {
  const inet::Send_Outcome outcome =
      inet::Send(destination, socket, buffer.Data(), buffer.Current_Length());
  if (outcome == inet::Send_Outcome::REFUSED && Trace.On()) {
    Trace.Put_Line("Not really an error in Linux, sending to " + destination.Image());
  }
}

// The test suite's hook between the lookup of a bound source and its send.
std::atomic<void (*)()> before_bound_send{nullptr};

// The registration record of the source when it is bound, else null. The record owns the
// socket: a send holds it for as long as it uses the socket, so that an Unbind meanwhile cannot
// close the descriptor (and its number be given to another) under the send.
Recv_Info_CA Bound_Record_Of(const udp::Address& source) {
  // Not The_Mutex: a handler holding it may be waiting for the very thread that sends here.
  std::shared_lock lookup(Addresses_Lock());
  Recv_Info_CA info;
  if (Recv_Addresses().Get_Element(Borrowed(source), info)) return info;
  return nullptr;
}

Socket Socket_Of(const Recv_Info_CA& record) {
  return static_cast<const udp::Recv_Info&>(*record).Bound_Socket();
}

void Before_Bound_Send() {
  if (auto hook = before_bound_send.load(std::memory_order_acquire)) hook();
}

// The send of an unbound source: through a temporary socket, closed again.
void Send_Through_Temporary(const inet::Address& destination, const Stream& buffer) {
  const net_sockets::Owned_Socket temporary(net_sockets::Kind::UDP);
  if (Trace.On()) {
    Trace.Put_Line("gonna send through " + net_sockets::Image(temporary.get()), " (Send_From)");
  }
  Send_Through(temporary.get(), destination, buffer);
}

// The runs of a batch: consecutive datagrams that leave through one socket go to the system
// together. Its arrays live on the calling thread's stack, so several threads may send batches
// at once.
class Batch_Run {
 public:
  explicit Batch_Run(std::span<Send_Item> items) : items_(items) {}

  // Adds the item at index k to the run through `socket`, after sending the run so far when it
  // leaves through another socket or is full. `owner` is the record that owns a bound source's
  // socket (null for the send socket, which is never closed): the run holds it until it has
  // been sent, so the socket stays open, and its number is no other's, for the whole run.
  void Add(size_t k, Socket socket, Recv_Info_CA owner) {
    if (length_ > 0 && (socket != socket_ || length_ == run_.size())) Flush();
    if (length_ == 0) {
      first_ = k;
      socket_ = socket;
      owner_ = std::move(owner);
    }
    const Send_Item& item = items_[k];
    run_[length_++] = {item.to, item.buffer->Data(), item.buffer->Current_Length(), 0};
  }

  // Sends the run so far, in as few system calls as the system allows; a datagram it does not
  // take goes alone through the single send, which gives it its retries and its error, and the
  // rest of the run goes on.
  void Flush() {
    const std::span<Send_Item> items = items_.subspan(first_, length_);
    size_t done = 0;
    while (done < items.size()) {
      const size_t left =
          inet::Send_Many(socket_, std::span<Datagram>(run_.data() + done, items.size() - done));
      for (size_t i = done; i < done + left; ++i) {
        const Datagram& datagram = run_[i];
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
        Send_Through(socket_, *run_[done].destination, *items[done].buffer);
      } catch (...) {
        items[done].error = std::current_exception();
      }
      ++done;
    }
    length_ = 0;
    owner_ = nullptr;
  }

 private:
  std::span<Send_Item> items_;
  std::array<Datagram, Max_Batch> run_;  // filled only as far as it is used
  size_t first_ = 0;                     // the item of run_[0]
  size_t length_ = 0;
  Socket socket_ = -1;
  Recv_Info_CA owner_;  // of socket_, held while the run is sent; null for the send socket
};

}  // namespace

void Address::Send(const Stream& buffer) const {
  Send_Through(Send_Socket(), *this, buffer);
}

void Address::Send_From(const Address_CA& to, const Stream& buffer) const {
  Send_One({this, &As_Inet_Destination(to), &buffer, nullptr});
}

const Address* As_UDP(const lower_layer::Address& address) {
  return dynamic_cast<const Address*>(&address);
}

void Send_One(const Send_Item& item) {
  if (item.from == nullptr) {
    Send_Through(Send_Socket(), *item.to, *item.buffer);
    return;
  }
  const Recv_Info_CA bound = Bound_Record_Of(*item.from);  // held until the datagram is sent
  if (bound != nullptr) {
    Before_Bound_Send();
    Send_Through(Socket_Of(bound), *item.to, *item.buffer);
    return;
  }
  Send_Through_Temporary(*item.to, *item.buffer);
}

void Send_Batch(std::span<Send_Item> items) {
  Batch_Run run(items);
  for (size_t k = 0; k < items.size(); ++k) {
    Send_Item& item = items[k];
    Socket socket = -1;
    Recv_Info_CA owner;
    try {
      if (item.from == nullptr) {
        socket = Send_Socket();
      } else if ((owner = Bound_Record_Of(*item.from)) != nullptr) {
        socket = Socket_Of(owner);
        Before_Bound_Send();
      }
      if (socket < 0) {
        // An unbound source's datagram goes alone, so that it keeps its place on the wire.
        run.Flush();
        Send_Through_Temporary(*item.to, *item.buffer);
        continue;
      }
    } catch (...) {
      run.Flush();
      item.error = std::current_exception();
      continue;
    }
    run.Add(k, socket, std::move(owner));
  }
  run.Flush();
}

void Address::Bind_Address(const Handler_Type& handler, net_sockets::Owned_Socket owned) {
  Trace.Put_Line("Entering", " (Bind_Address)");
  const Address_CA copy(Clone());
  const Socket socket = owned.get();
  const Recv_Info_CA info = std::make_shared<udp::Recv_Info>(copy, handler, std::move(owned));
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
    // Nothing stays registered; the record, the only holder left, closes the socket.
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
  // The record leaves with `info`, closing the socket, unless a synchronous Receive still
  // holds it.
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
  Address_CA sender(uni::Address::Shared_From_Fields(Host_No{source.sin_addr.s_addr},
                                                     net_sockets::Port{source.sin_port}));
  if (Trace.On()) Trace.Put_Line("Recibimos del origen: " + sender->Image());
  return sender;
}

}  // namespace

Address_CA Recv_Info::Receive(Stream& buffer) {
  c_sockets::sockaddr_in source;
  const ssize_t received = Receive_Into(socket_.get(), buffer, 0, source);
  if (received < 0) VOSTREL_RAISE(RECEIVING_ERROR);
  buffer.Reset(static_cast<int64_t>(received));
  return Sender_Of(source);
}

bool Recv_Info::Try_Receive(Stream& buffer, Address_CA& from) {
  c_sockets::sockaddr_in source;
  const ssize_t received = Receive_Into(socket_.get(), buffer, MSG_DONTWAIT, source);
  if (received < 0) return false;
  buffer.Reset(static_cast<int64_t>(received));
  from = Sender_Of(source);
  return true;
}

size_t Recv_Info::Try_Receive_Many(std::span<Stream* const> buffers,
                                   std::span<Sender_Fields> from) {
  constexpr size_t Most = 64;
  const size_t count = std::min({buffers.size(), from.size(), Most});
  if (count == 0) return 0;
  std::array<::mmsghdr, Most> headers;
  std::array<::iovec, Most> pieces;
  std::array<c_sockets::sockaddr_in, Most> sources;
  for (size_t i = 0; i < count; ++i) {
    Stream& buffer = *buffers[i];
    pieces[i].iov_base = buffer.Data();
    pieces[i].iov_len = static_cast<size_t>(
        std::min<int64_t>(buffer.Length(), std::numeric_limits<int32_t>::max()));
    std::memset(&sources[i], 0, sizeof sources[i]);
    ::mmsghdr& header = headers[i];
    std::memset(&header, 0, sizeof header);
    header.msg_hdr.msg_name = &sources[i];
    header.msg_hdr.msg_namelen = sizeof sources[i];
    header.msg_hdr.msg_iov = &pieces[i];
    header.msg_hdr.msg_iovlen = 1;
  }
  const int taken = ::recvmmsg(socket_.get(), headers.data(), static_cast<unsigned int>(count),
                               MSG_DONTWAIT, nullptr);
  if (taken <= 0) return 0;
  const auto read = static_cast<size_t>(taken);
  for (size_t i = 0; i < read; ++i) {
    buffers[i]->Reset(static_cast<int64_t>(headers[i].msg_len));
    from[i] = {Host_No{sources[i].sin_addr.s_addr}, net_sockets::Port{sources[i].sin_port}};
  }
  return read;
}

Socket Send_Socket() {
  // Opened on the module's first use and kept for the whole process.
  static const net_sockets::Owned_Socket socket(net_sockets::Kind::UDP);
  return socket.get();
}

Address_CA Build_End_Point(std::string_view dotted, int32_t port) {
  const Host_No host = net_sockets::To_Host(dotted);
  return Is_Multicast(host) ? multi::Build(dotted, port) : uni::Build(dotted, port);
}

void Register_Kinds() {
  uni::Register_Kind();
  multi::Register_Kind();
}

namespace test_hooks {

void Set_Before_Bound_Send(void (*hook)()) {
  before_bound_send.store(hook, std::memory_order_release);
}

}  // namespace test_hooks

}  // namespace lower_layer::inet::udp
