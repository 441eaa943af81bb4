#include "transport/internal/lower_layer-inet.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <typeinfo>

#include "transport/internal/lower_layer-inet-state.hpp"
#include "transport/internal/net_sockets.hpp"

// The abstract internet address and its generic binding flow.
namespace lower_layer::inet {

namespace {

// The generic binding flow behind Bind and Bind_Any.
template <class Open>
void Bind_Flow(inet::Address& address, const Handler_Type& handler, Open open, bool trace) {
  Initialize();
  try {
    net_sockets::Owned_Socket socket = open();
    if (Trace.On()) {
      Trace.Put_Line("Going to call Bind_Address, An_Address: " + address.Image(), " (Bind)");
    }
    // Closed by Bind_Address when it fails.
    address.Bind_Address(handler, std::move(socket));
  } catch (const std::exception& error) {
    if (trace) Trace.Put_Line("Unexpected exception raised: " + Error_Name(error), " (Bind)");
    VOSTREL_RAISE(BINDING_ERROR);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Internet addresses

std::string Address::Image() const {
  std::string text = lower_layer::Address::Image();
  text += " IP: ";
  text += net_sockets::To_String(ip_);
  text += ", Port: ";
  text += " " + std::to_string(net_sockets::To_Integer(port_));
  return text;
}

void Address::Bind(const Handler_Type& handler) {
  Bind_Flow(
      *this, handler, [this] { return Socket_Bind(); }, true);
}

void Address::Bind_Any(const Handler_Type& handler) {
  Bind_Flow(
      *this, handler, [this] { return Socket_Bind_Any(); }, false);
  Trace.Put_Line("Bind_Any done", "(Bind_Any)");
}

void Address::Unbind() {
  Initialize();
  Hold hold(State().the_mutex);
  Unbind_Address();
}

Address_CA Address::Receive(Stream& buffer) {
  Initialize();
  Module_State& state = State();
  Recv_Info_CA info;
  {
    Hold hold(state.the_mutex);
    if (!state.recv_addresses.Get_Element(Borrowed(*this), info)) {
      VOSTREL_RAISE(UNBOUND_ADDRESS);
    }
  }
  // The blocking read runs without The_Mutex, so it never holds up the receiver or binds.
  return info->Receive(buffer);
}

namespace {

// The other address as an internet one. Comparisons are asked of two addresses of one class
// (lower_layer's operators check that first), and then the class's type says it all: the cast
// down the hierarchy, on every comparison of a datagram's end points, cost more than the rest
// of the comparison.
const inet::Address& Other_Of(const inet::Address& self, const lower_layer::Address& right) {
  if (typeid(right) == typeid(self)) return static_cast<const inet::Address&>(right);
  return As_Inet(right);
}

}  // namespace

bool Address::Greater_Equal(const lower_layer::Address& right) const {
  const inet::Address& other = Other_Of(*this, right);
  if (ip_ != other.ip_) return ip_ > other.ip_;
  return port_ >= other.port_;
}

bool Address::Equal(const lower_layer::Address& right) const {
  const inet::Address& other = Other_Of(*this, right);
  return ip_ == other.ip_ && port_ == other.port_;
}

void Address::Write_Fields(Root_Stream& stream) const {
  const uint32_t ip = static_cast<uint32_t>(ip_);
  const uint16_t port = static_cast<uint16_t>(port_);
  uint8_t bytes[6];
  std::memcpy(bytes, &ip, 4);
  std::memcpy(bytes + 4, &port, 2);
  Write_Raw(stream, bytes);
}

void Address::Read_Fields(Root_Stream& stream) {
  uint8_t bytes[6];
  Read_Raw(stream, bytes);
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, bytes, 4);
  std::memcpy(&port, bytes + 4, 2);
  Set_Fields(Host_No{ip}, net_sockets::Port{port});
}

void Address::Build(std::string_view dotted, int32_t port) {
  Initialize();
  const Host_No ip = net_sockets::To_Host(dotted);
  const net_sockets::Port net_port = net_sockets::To_Port(port);
  Set_Fields(ip, net_port);
  if (!Valid()) VOSTREL_RAISE(BAD_ADDRESS);
}

void Build(lower_layer::Address& address, std::string_view dotted, int32_t port) {
  As_Inet(address).Build(dotted, port);
}

Address_CA Borrowed(const lower_layer::Address& address) {
  // The aliasing constructor with an empty owner: a handle that owns nothing.
  return Address_CA(std::shared_ptr<lower_layer::Address>(
      std::shared_ptr<void>(), const_cast<lower_layer::Address*>(&address)));
}

std::optional<Inet_Values> Address::Inet() const {
  return Inet_Values{ntohl(static_cast<uint32_t>(ip_)),
                     static_cast<uint16_t>(net_sockets::To_Integer(port_))};
}

namespace misc {

std::string To_IP(std::string_view host_name) {
  return net_sockets::To_String(net_sockets::Get_Addr_By_Name(host_name));
}

}  // namespace misc

}  // namespace lower_layer::inet
