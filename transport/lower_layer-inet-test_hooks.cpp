#include <chrono>
#include <vector>

#include "transport/internal/lower_layer-inet-state.hpp"

// The observations of the internet layer for the test suite; the shipped programs call none
// (their link leaves them out). The receiver's before-wait hook is in its test build only.
namespace lower_layer::inet {

namespace test_hooks {

int Receiver_Threads() {
  Module_State& state = State();
  thread_safety::Lock_Guard lock(state.receiver.lock);
  return state.receiver.alive;
}

uint64_t Receivers_Started() {
  Module_State& state = State();
  thread_safety::Lock_Guard lock(state.receiver.lock);
  return state.receiver.started;
}

bool Wait_No_Receiver(std::chrono::nanoseconds timeout) {
  Module_State& state = State();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  thread_safety::Unique_Lock lock(state.receiver.lock);
  while (state.receiver.alive != 0) {
    if (!lock.Wait_Until(state.receiver.changed, deadline)) break;
  }
  return state.receiver.alive == 0;
}

std::vector<Socket> Watched_Sockets() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.recv_sockets.Get_Keys();
}

int Bound_Addresses() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.recv_addresses.Size_Of();
}

Socket Dummy_Socket() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.dummy_socket;
}

uint64_t Send_Many_Calls() {
  return send_many_calls.load(std::memory_order_relaxed);
}

uint64_t Send_Many_Datagrams() {
  return send_many_datagrams.load(std::memory_order_relaxed);
}

int Last_Send_Errno() {
  return last_send_errno;
}

}  // namespace test_hooks

}  // namespace lower_layer::inet
