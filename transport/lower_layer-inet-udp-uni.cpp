#include "transport/internal/lower_layer-inet-udp-uni.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lower_layer::inet::udp::uni {

namespace {

// Registered when the program starts (this unit is linked into every program that uses the
// internet transport), and again by the module's start.
const bool registered_at_start_up = (Register_Kind(), true);

std::atomic<int> receive_buffer_request{0};
std::atomic<int> receive_buffer_granted{0};

// The receive buffer asked for, on a socket just made.
void Size_Receive_Buffer(Socket socket) {
  const int bytes = receive_buffer_request.load();
  if (bytes > 0) receive_buffer_granted.store(net_sockets::Set_Receive_Buffer(socket, bytes));
}

}  // namespace

net_sockets::Owned_Socket Address::Socket_Bind() {
  Trace.Put_Line("Going to open the socket", "(Bind)");
  try {
    net_sockets::Owned_Socket socket(net_sockets::Kind::UDP);
    Size_Receive_Buffer(socket.get());
    if (net_sockets::To_Integer(Port()) == 0) {
      // Port 0: the system chooses one, and the address takes it, as Bind_Any does.
      Set_Fields(IP(), net_sockets::Bind_Socket_Any(socket.get(), IP()));
      return socket;
    }
    net_sockets::Bind_Socket(socket.get(), IP(), Port());
    return socket;
  } catch (const support::Named_Error&) {
    VOSTREL_RAISE(BINDING_ERROR);
  }
}

net_sockets::Owned_Socket Address::Socket_Bind_Any() {
  try {
    net_sockets::Owned_Socket socket(net_sockets::Kind::UDP);
    Size_Receive_Buffer(socket.get());
    const Host_No host = My_IP();
    const net_sockets::Port port = net_sockets::Bind_Socket_Any(socket.get(), host);
    Set_Fields(host, port);
    return socket;
  } catch (const support::Named_Error&) {
    VOSTREL_RAISE(BINDING_ERROR);
  }
}

void Address::Socket_Unbind(Socket) const {}

void Set_Receive_Buffer_Request(int bytes) {
  receive_buffer_request.store(bytes);
}

int Receive_Buffer_Granted() {
  return receive_buffer_granted.load();
}

bool Address::Valid() const {
  return IP() < First_IP_Multi();
}

std::shared_ptr<Address> Address::From_Fields(Host_No ip, net_sockets::Port port) {
  auto address = std::make_shared<Address>();
  address->Set_Fields(ip, port);
  return address;
}

Address_CA Address::Shared_From_Fields(Host_No ip, net_sockets::Port port) {
  struct Entry {
    Host_No ip{};
    net_sockets::Port port{};
    Address_CA address;
  };
  // Four ways per set: the peers of a busy hub (up to 160 of them) keep their entries however
  // their ports fall. A miss replaces the ways of its set in turn.
  constexpr size_t Ways = 4;
  constexpr size_t Sets = 64;
  thread_local std::array<Entry, Ways * Sets> recent;
  thread_local std::array<uint8_t, Sets> next_way{};
  const auto host = static_cast<uint32_t>(ip);
  const auto number = static_cast<uint32_t>(port);
  const size_t set = (((host * 2654435761u) ^ (number * 40503u)) >> 8) % Sets;
  for (size_t way = 0; way < Ways; ++way) {
    const Entry& entry = recent[set * Ways + way];
    if (entry.address && entry.ip == ip && entry.port == port) return entry.address;
  }
  Entry& entry = recent[set * Ways + next_way[set]];
  next_way[set] = static_cast<uint8_t>((next_way[set] + 1) % Ways);
  entry = {ip, port, Address_CA(From_Fields(ip, port))};
  return entry.address;
}

Address_CA Address::From_Stream(Root_Stream& stream) {
  Address fields;
  fields.Read_Fields(stream);
  return Shared_From_Fields(fields.IP(), fields.Port());
}

void Register_Kind() {
  (void)registered_at_start_up;
  Address::Register();
}

}  // namespace lower_layer::inet::udp::uni
