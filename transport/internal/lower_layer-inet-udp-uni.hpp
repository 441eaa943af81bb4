// Internal: the unicast UDP address, the end point the chat programs use. Only the transport's
// own modules and the tests include it; the programs build end points through
// lower_layer_udp.
//
// Its kind name on the wire is "LOWER_LAYER.INET.UDP.UNI.ADDRESS". A unicast address is valid
// for host numbers below 224.0.0.0. Bind opens a datagram socket bound to the address's host
// number and port; Bind_Any binds one to My_IP and a port the system chooses and writes both
// into the address.
//
// Threads: New_Address and Build may be called from any thread. An address is changed only
// by Build and Bind_Any, before it is shared.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <string>
#include <string_view>

#include "support/debugging.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"

namespace lower_layer::inet::udp::uni {

// The module's trace binding: switch off.
inline constexpr debugging::Module_Trace Trace{"Lower_Layer.Inet.UDP.Uni", false};

inline constexpr std::string_view Kind = "LOWER_LAYER.INET.UDP.UNI.ADDRESS";

class Address final : public Concrete_Address<Address> {
 public:
  static constexpr std::string_view Kind_Text = Kind;

  // Fields without meaning until Build or Bind_Any. Prefer New_Address, which also starts
  // the module.
  Address() = default;

  // Creates a datagram socket and binds it to (IP, Port). BINDING_ERROR.
  net_sockets::Owned_Socket Socket_Bind() override;
  // Creates a datagram socket, binds it to My_IP and a free port, stores both here.
  // BINDING_ERROR.
  net_sockets::Owned_Socket Socket_Bind_Any() override;
  // Nothing to undo for a unicast socket.
  void Socket_Unbind(Socket socket) const override;
  // IP below 224.0.0.0.
  bool Valid() const override;

  // A unicast address with the given fields as held (network order), without any check.
  static std::shared_ptr<Address> From_Fields(Host_No ip, net_sockets::Port port);
  // The same, for an address that is only read (a datagram's sender, an end point read off
  // the wire): a handle this thread made earlier for the same fields when one is still kept
  // (a small table of recent ones per thread), so a steady peer costs no allocation per
  // datagram. Nobody builds or binds such an address.
  static Address_CA Shared_From_Fields(Host_No ip, net_sockets::Port port);
  // The end-point reader of the kind: the fields from the stream, then Shared_From_Fields.
  static Address_CA From_Stream(Root_Stream& stream);
};

// A new, unbuilt unicast address (the module starts first). Any thread.
inline Address_CA New_Address() {
  return Address::New();
}
// A new unicast address built from the dotted text and port. BAD_HOST_NO, BAD_ADDRESS,
// support::RANGE_ERROR. Any thread.
inline Address_CA Build(std::string_view dotted, int32_t port) {
  return Address::New(dotted, port);
}
// The receive buffer asked for every unicast socket bound from now on (0: the system's
// default), and what the last one bound got (see net_sockets::Set_Receive_Buffer). Any thread.
void Set_Receive_Buffer_Request(int bytes);
int Receive_Buffer_Granted();
// Registers the kind with the end-point reader. Any thread.
void Register_Kind();

}  // namespace lower_layer::inet::udp::uni
