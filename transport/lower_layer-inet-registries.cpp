#include <arpa/inet.h>

#include <mutex>
#include <thread>

#include "transport/internal/lower_layer-inet-state.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"

// The registries of bound addresses and watched sockets, their records, and the module state
// that holds them.
namespace lower_layer::inet {

namespace {

// Set once the state has been made: Stop_Receiver asks it, so that stopping a module that
// was never used does not resolve the host's name.
std::atomic<Module_State*> made_state{nullptr};

}  // namespace

Module_State::~Module_State() {
  made_state.store(nullptr, std::memory_order_release);
}

Module_State& State() {
  // A failure of the constructor (HOST_NAME_NOT_FOUND) leaves the state unmade; the next
  // call tries again.
  static Module_State state;
  made_state.store(&state, std::memory_order_release);
  return state;
}

Module_State* Made_State() {
  return made_state.load(std::memory_order_acquire);
}

// Whether the calling thread holds the_mutex.
bool Holds_The_Mutex(const Module_State& state) {
  return state.the_mutex.Owner() == std::this_thread::get_id();
}

const inet::Address& As_Inet(const lower_layer::Address& address) {
  const auto* inet = dynamic_cast<const inet::Address*>(&address);
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

inet::Address& As_Inet(lower_layer::Address& address) {
  auto* inet = dynamic_cast<inet::Address*>(&address);
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

std::string Error_Name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const support::Named_Error*>(&error)) {
    return named->Full_Name();
  }
  return error.what();
}

// ---------------------------------------------------------------------------------------
// Registration records

bool Recv_Info::Try_Receive(Stream&, Address_CA&) {
  return false;
}

size_t Recv_Info::Try_Receive_Many(std::span<Stream* const> buffers,
                                   std::span<Sender_Fields> from) {
  size_t read = 0;
  Address_CA sender;
  while (read < buffers.size() && read < from.size() && Try_Receive(*buffers[read], sender)) {
    const inet::Address& fields = As_Inet(*sender);
    from[read++] = {fields.IP(), fields.Port()};
  }
  return read;
}

std::string Recv_Info::Image() const {
  return std::string(handler_ ? "Handler present, Address: " : "Handler ausent, Address: ") +
         lower_layer::Image(address_);
}

bool Is_Null(const Recv_Info_CA& info) {
  return info == nullptr;
}

void Free(Recv_Info_CA& info) {
  info = nullptr;
}

std::string Image(const Recv_Info_CA& info) {
  return info == nullptr ? std::string("null") : info->Image();
}

// ---------------------------------------------------------------------------------------
// Module state

void Initialize() {
  static const bool started = [] {
    State();
    udp::Register_Kinds();
    udp::Send_Socket();
    return true;
  }();
  (void)started;
}

concurrency::Mutex& The_Mutex() {
  Initialize();
  return State().the_mutex;
}

concurrency::Mutex& Dummy_Mutex() {
  Initialize();
  return State().dummy_mutex;
}

Addr_Lists& Recv_Addresses() {
  Initialize();
  return State().recv_addresses;
}

std::shared_mutex& Addresses_Lock() {
  Initialize();
  return State().addresses_lock;
}

Sock_Lists& Recv_Sockets() {
  Initialize();
  return State().recv_sockets;
}

void Set_Recv_Address_Change() {
  // Taken again: the caller holds it already.
  Module_State& state = State();
  Hold hold(state.the_mutex);
  state.recv_address_change = true;
}

Host_No My_IP() {
  Initialize();
  Module_State& state = State();
  // A failed resolution raises here and is tried again at the next call.
  std::call_once(state.my_ip_resolved, [&state] {
    state.my_ip = net_sockets::Get_Addr_By_Name(net_sockets::Get_Host_Name());
  });
  return state.my_ip;
}

Host_No First_IP_Multi() {
  Initialize();
  return State().first_ip_multi;
}

Host_No Last_IP_Multi() {
  Initialize();
  return State().last_ip_multi;
}

bool Is_Multicast(Host_No host) {
  return host >= First_IP_Multi() && Last_IP_Multi() >= host;
}

}  // namespace lower_layer::inet
