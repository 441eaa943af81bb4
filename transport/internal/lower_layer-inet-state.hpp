// Internal: the state the modules of the internet layer share (lower_layer-inet*.cpp): the
// registries, the receiver's life, and what the sends count. Only the transport's own
// modules include it.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "support/concurrency.hpp"
#include "support/thread_safety.hpp"
#include "transport/internal/lower_layer-inet.hpp"

namespace lower_layer::inet {

// The receiver's life. Its lock is innermost: taken under The_Mutex, it takes nothing else.
// Start_Receiver and Stop_Receiver, serialised by Dummy_Mutex, start and join the thread.
struct Receiver_Life {
  thread_safety::Mutex lock;
  std::condition_variable changed;  // `running` or `alive` changed
  // The thread last started; touched only with The_Mutex held. Joined once `running` is false,
  // when the thread touches nothing but `lock` before it returns.
  std::thread thread;
  // A receiver is in its loop: set by Start_Receiver, cleared by the receiver's exit path.
  bool running GUARDED_BY(lock) = false;
  // The one stop flag: set by Stop_Receiver, read by the receiver at the top of each pass,
  // cleared by the next start.
  bool stop GUARDED_BY(lock) = false;
  int alive GUARDED_BY(lock) = 0;         // receiver functions not yet returned
  uint64_t started GUARDED_BY(lock) = 0;  // receivers started since the process began
};

// The state of Lower_Layer.Inet, one per process, created on first use. It is destroyed at
// process exit, after Finalize has stopped and joined the receiver.
struct Module_State {
  Module_State()
      : first_ip_multi(net_sockets::To_Host("224.0.0.0")),
        last_ip_multi(net_sockets::To_Host("239.255.255.255")) {}
  Module_State(const Module_State&) = delete;
  Module_State& operator=(const Module_State&) = delete;
  // A stop that runs after the state is gone (from an exit handler) finds nothing to stop.
  ~Module_State();

  concurrency::Mutex dummy_mutex;
  concurrency::Mutex the_mutex;
  // Changes also take addresses_lock, exclusively.
  Addr_Lists recv_addresses GUARDED_BY(the_mutex){Lists_Capacity};
  Sock_Lists recv_sockets GUARDED_BY(the_mutex){Lists_Capacity};
  std::shared_mutex addresses_lock;  // innermost
  // Resolved when first asked for, not at start-up: a program that never binds on this host's
  // address (one given an address of its own) works when the host's name does not resolve.
  std::once_flag my_ip_resolved;
  Host_No my_ip{};
  const Host_No first_ip_multi;
  const Host_No last_ip_multi;

  bool recv_address_change GUARDED_BY(the_mutex) = false;
  // The dummy address and its socket while a receiver runs.
  Address_CA dummy_address GUARDED_BY(the_mutex);
  Socket dummy_socket GUARDED_BY(the_mutex) = -1;

  // The receiver's life, in one struct (see Receiver_Life).
  Receiver_Life receiver;
};

// The state, made on first use (see Module_State).
Module_State& State();
// The state when it has been made, else null: Stop_Receiver asks it, so that stopping a
// module that was never used does not resolve the host's name.
Module_State* Made_State();

// Whether the calling thread holds the_mutex.
bool Holds_The_Mutex(const Module_State& state);

// The address as an internet one; support::RANGE_ERROR for another class.
const inet::Address& As_Inet(const lower_layer::Address& address);
inet::Address& As_Inet(lower_layer::Address& address);

// The error's full name when it is a named error, else its text.
std::string Error_Name(const std::exception& error);

// The last failed socket-level send of this thread (the sends' module).
extern thread_local int last_send_errno;
// Counts of Send_Many, for the test suite.
extern std::atomic<uint64_t> send_many_calls;
extern std::atomic<uint64_t> send_many_datagrams;

}  // namespace lower_layer::inet
