#include "transport/internal/lower_layer-inet-udp-multi.hpp"

namespace lower_layer::inet::udp::multi {

namespace {

// Registered when the program starts, and again by the module's start.
const bool registered_at_start_up = (Register_Kind(), true);

}  // namespace

net_sockets::Owned_Socket Address::Socket_Bind() {
  net_sockets::Owned_Socket socket(net_sockets::Kind::UDP);
  // Several programs on one host may bind the same group and port.
  net_sockets::Set_Option(socket.get(),
                          net_sockets::Build_Option(net_sockets::Togle::SET,
                                                    net_sockets::Option_S_Bool_Name::REUSE_PORT));
  // Joining on the default interface; a failure of the call is ignored.
  net_sockets::Set_Option(
      socket.get(),
      net_sockets::Build_Option(net_sockets::Option_IP_Multi_Name::ADD_MEMBERSHIP, IP()));
  try {
    net_sockets::Bind_Socket(socket.get(), IP(), Port());
  } catch (const net_sockets::BIND_FAILED&) {
    VOSTREL_RAISE(BINDING_ERROR);
  }
  return socket;
}

net_sockets::Owned_Socket Address::Socket_Bind_Any() {
  VOSTREL_RAISE(FORBIDDEN_CALL);
}

void Address::Socket_Unbind(Socket socket) const {
  net_sockets::Set_Option(
      socket, net_sockets::Build_Option(net_sockets::Option_IP_Multi_Name::DROP_MEMBERSHIP, IP()));
}

bool Address::Valid() const {
  return IP() >= First_IP_Multi() && Last_IP_Multi() >= IP();
}

void Register_Kind() {
  (void)registered_at_start_up;
  Address::Register();
}

}  // namespace lower_layer::inet::udp::multi
