#include "transport/lower_layer-inet-udp-multi.hpp"

namespace lower_layer::inet::udp::multi {

namespace {

const std::string& Kind_Text() {
  static const std::string text(Kind);
  return text;
}

// Registered when the program starts, and again by the module's start.
const bool registered_at_start_up = (Register_Kind(), true);

}  // namespace

const std::string& Address::Kind_Name() const {
  return Kind_Text();
}

std::shared_ptr<lower_layer::Address> Address::Clone() const {
  return std::make_shared<Address>(*this);
}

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

Address_CA New_Address() {
  Initialize();
  return Address_CA(std::make_shared<Address>());
}

Address_CA Build(std::string_view dotted, int32_t port) {
  Address_CA address = New_Address();
  static_cast<Address&>(*address).Build(dotted, port);
  return address;
}

void Register_Kind() {
  (void)registered_at_start_up;
  Register_Address_Kind(Kind_Text(), [](Root_Stream& stream) {
    auto address = std::make_shared<Address>();
    address->Read_Fields(stream);
    return Address_CA(std::move(address));
  });
}

}  // namespace lower_layer::inet::udp::multi
