// Internal: the abstract UDP address and its registration record. Only the transport's own
// modules and the tests include it.
//
// A UDP address sends through the module's one unbound send socket (Send), or through the
// socket of a bound source address (Send_From); it registers a freshly bound socket in the
// internet registries (Bind_Address) and removes and closes it again (Unbind_Address). The
// concrete classes are lower_layer::inet::udp::uni::Address and ...::multi::Address.
//
// Send_Batch, the batch form of both, hands the datagrams of a batch that leave through one
// socket (the send socket for Send, the source's own socket for Send_From) to the system in one
// go, each exactly as Send and Send_From would send it; an unbound source's datagram goes alone
// through its temporary socket. The simulated network's send thread uses it for the datagrams
// that are due in one pass.
//
// Threads: Send, Send_From and Send_Batch may be called from any thread, receive handlers,
// timer threads and the simulated network's send thread included. Send takes no lock; Send_From
// takes only the innermost Addresses_Lock for its registry lookup, never The_Mutex, so it never
// waits for a receive handler, and no lock is held while a datagram is sent. A send from a bound
// source holds the source's registration record (which owns its socket) until the datagram has
// gone, so an Unbind meanwhile closes the socket only then. Bind_Address takes
// The_Mutex; Unbind_Address runs under it.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/debugging.hpp"
#include "transport/internal/lower_layer-inet.hpp"

namespace lower_layer::inet::udp {

// The module's trace binding: switch off.
inline constexpr debugging::Module_Trace Trace{"Lower_Layer.Inet.UDP", false};

class Address : public inet::Address {
 public:
  // Sends the buffer's Data(1 .. Current_Length) through the send socket. A refusal with
  // ECONNREFUSED is dropped; any other failure raises SENDING_ERROR.
  void Send(const Stream& buffer) const override;
  // Sends from this source address to `to` (an internet address): through this address's
  // own socket when it is bound, so the receiver sees its port; otherwise through a temporary
  // socket that is closed again. A source unbound by another thread meanwhile may see its
  // datagram refused by the closed socket (SENDING_ERROR). Failures as in Send;
  // support::RANGE_ERROR when `to` is not an internet address.
  void Send_From(const Address_CA& to, const Stream& buffer) const override;

  // Registers a copy of this address with its socket (and, with a handler, the socket for
  // the receiver, waking it). BINDING_ERROR when the address is already bound; a full
  // registry's STORAGE_EXHAUSTED passes on. Nothing stays registered on a failure, and the
  // socket is then closed.
  void Bind_Address(const Handler_Type& handler, net_sockets::Owned_Socket socket) override;
  // Removes the registrations, wakes the receiver when the socket was watched, leaves a
  // multicast group; the record, and with it the socket, goes with the last holder of the
  // record. UNBINDING_ERROR when the address is not bound.
  void Unbind_Address() override;

 protected:
  Address() = default;
  Address(const Address&) = default;
  Address& operator=(const Address&) = default;
};

// What every concrete UDP class has in common, once: its kind name, its copy, a new address
// (unbuilt, or built from dotted text and a port) and its end-point reader. `Derived` is the
// concrete class, with a default constructor and its kind name in `Derived::Kind_Text`.
template <class Derived>
class Concrete_Address : public Address {
 public:
  const std::string& Kind_Name() const override {
    static const std::string text(Derived::Kind_Text);
    return text;
  }
  std::shared_ptr<lower_layer::Address> Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }

  // A new, unbuilt address of the class (the module starts first). Any thread.
  static Address_CA New() {
    Initialize();
    return Address_CA(std::make_shared<Derived>());
  }
  // A new address of the class built from the dotted text and port. BAD_HOST_NO, BAD_ADDRESS,
  // support::RANGE_ERROR. Any thread.
  static Address_CA New(std::string_view dotted, int32_t port) {
    Address_CA address = New();
    static_cast<Derived&>(*address).Build(dotted, port);
    return address;
  }
  // A new address of the class with the fields read from the stream (the end-point reader);
  // a class may hide it with its own.
  static Address_CA From_Stream(Root_Stream& stream) {
    auto address = std::make_shared<Derived>();
    address->Read_Fields(stream);
    return Address_CA(std::move(address));
  }
  // Registers the class's kind with the end-point reader. Any thread.
  static void Register() {
    Register_Address_Kind(std::string(Derived::Kind_Text),
                          [](Root_Stream& stream) { return Derived::From_Stream(stream); });
  }

 protected:
  Concrete_Address() = default;
  Concrete_Address(const Concrete_Address&) = default;
  Concrete_Address& operator=(const Concrete_Address&) = default;
};

// The registration record of a bound UDP address. It owns the socket, and closes it when the
// record goes.
class Recv_Info : public inet::Recv_Info {
 public:
  Recv_Info(Address_CA address, Handler_Type handler, net_sockets::Owned_Socket socket)
      : inet::Recv_Info(std::move(address), std::move(handler)), socket_(std::move(socket)) {}

  // One blocking recvfrom on the socket into the buffer; the sender as a new unicast
  // address. RECEIVING_ERROR when recvfrom fails.
  Address_CA Receive(Stream& buffer) override;
  // One recvfrom that does not wait (MSG_DONTWAIT).
  bool Try_Receive(Stream& buffer, Address_CA& from) override;
  // One recvmmsg that does not wait.
  size_t Try_Receive_Many(std::span<Stream* const> buffers, std::span<Sender_Fields> from) override;

  Socket Bound_Socket() const { return socket_.get(); }

 private:
  const net_sockets::Owned_Socket socket_;
};

// One datagram of a batch: a Send to `*to` when `from` is null, else a Send_From `*from` to
// `*to`. The addresses and the buffer belong to the caller and must outlive the batch call;
// `error` is set by the batch call when this datagram's send failed.
struct Send_Item {
  const Address* from = nullptr;
  const inet::Address* to = nullptr;
  const Stream* buffer = nullptr;
  std::exception_ptr error;
};

// Sends the item as Send or Send_From would send it, raising their errors. Any thread.
void Send_One(const Send_Item& item);

// The UDP address, or null when the address is of another class. Any thread.
const Address* As_UDP(const lower_layer::Address& address);

// Sends every item, in order, exactly as Send and Send_From would send it (the same socket, the
// same source, the same retries); an item whose send fails gets the error that Send or
// Send_From would have raised in its `error`, and the others still go. Never raises. Any
// thread; the items belong to the calling thread.
void Send_Batch(std::span<Send_Item> items);

// The module's unbound datagram socket, opened when the module starts and kept for the whole
// process. Any thread.
Socket Send_Socket();

// A new end point for the dotted text and port: a multicast address for a host number in
// 224.0.0.0 .. 239.255.255.255, else a unicast one. BAD_HOST_NO, BAD_ADDRESS (for example
// 240.0.0.1, which suits neither class) and support::RANGE_ERROR pass through. Any thread.
Address_CA Build_End_Point(std::string_view dotted, int32_t port);

// Registers both concrete kinds with the end-point reader (done by the module's start and
// at program start-up; calling it again changes nothing). Any thread.
void Register_Kinds();

namespace test_hooks {
// Runs on the sending thread after a send from a bound source has found the source's socket
// and before the datagram goes (null: nothing). For the test suite only.
void Set_Before_Bound_Send(void (*hook)());
}  // namespace test_hooks

}  // namespace lower_layer::inet::udp
