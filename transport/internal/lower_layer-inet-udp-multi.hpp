// Internal: the multicast UDP address. Only the transport's own modules and the tests include
// it; the programs build end points through lower_layer_udp.
//
// Its kind name on the wire is "LOWER_LAYER.INET.UDP.MULTI.ADDRESS". A multicast address is
// valid for host numbers from 224.0.0.0 to 239.255.255.255. Bind opens a datagram socket
// that shares its group and port with other programs (the address-reuse option), joins the
// group on the default interface and binds to (group, port); Unbind leaves the group before
// the socket is closed. Bind_Any is refused.
//
// Threads: New_Address and Build may be called from any thread. An address is changed only
// by Build, before it is shared.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <string>
#include <string_view>

#include "transport/internal/lower_layer-inet-udp.hpp"

namespace lower_layer::inet::udp::multi {

inline constexpr std::string_view Kind = "LOWER_LAYER.INET.UDP.MULTI.ADDRESS";

class Address final : public Concrete_Address<Address> {
 public:
  static constexpr std::string_view Kind_Text = Kind;

  // Fields without meaning until Build. Prefer New_Address, which also starts the module.
  Address() = default;

  // Creates a datagram socket, sets the reuse option (net_sockets::SETSOCK_FAILED), joins the
  // group (a failure is ignored) and binds to (group, Port) (BINDING_ERROR).
  net_sockets::Owned_Socket Socket_Bind() override;
  // Refused: FORBIDDEN_CALL (the binding flow turns it into BINDING_ERROR).
  net_sockets::Owned_Socket Socket_Bind_Any() override;
  // Leaves the group; a failure is ignored.
  void Socket_Unbind(Socket socket) const override;
  // IP from 224.0.0.0 to 239.255.255.255.
  bool Valid() const override;
};

// A new, unbuilt multicast address (the module starts first). Any thread.
inline Address_CA New_Address() {
  return Address::New();
}
// A new multicast address built from the dotted text and port. BAD_HOST_NO, BAD_ADDRESS,
// support::RANGE_ERROR. Any thread.
inline Address_CA Build(std::string_view dotted, int32_t port) {
  return Address::New(dotted, port);
}
// Registers the kind with the end-point reader. Any thread.
void Register_Kind();

}  // namespace lower_layer::inet::udp::multi
