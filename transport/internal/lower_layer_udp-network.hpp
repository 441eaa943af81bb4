// Internal: the simulated network beneath lower_layer_udp (loss and propagation delay). Only
// lower_layer_udp.cpp and the tests include this header.
//
// Every datagram sent through lower_layer_udp is routed here. With no delay configured, the
// caller's thread makes the loss decision and sends at once. Otherwise the datagram is copied
// into the delay buffer (Delay_Buffer_Size entries) with a due time of now plus the delay (fixed,
// or drawn between a minimum and a maximum), and the send thread makes the loss decision and sends
// it when it is due. Datagrams due in the same pass leave in the order they were stored, so random
// delays reorder. The send thread makes the loss decision and asks the fault injector for each
// datagram of a pass in turn, then hands the UDP ones that are to leave to
// lower_layer::inet::udp::Send_Batch together, so that the ones sharing a socket reach the system
// in one call; end points of other classes send through their own Send and Send_From. The handles
// are checked once, by lower_layer_udp, before a datagram is routed here, and the UDP form of each
// send is worked out once, when it is routed.
//
// The send thread sleeps on a condition variable until the earliest due time, or until a new
// datagram or the end of the module wakes it. No datagram leaves before its due time. An error
// raised while sending one due datagram loses that datagram only; the others still go and the
// thread carries on.
//
// A delay entry keeps its own copies of the two end-point handles (shared ownership) until its
// datagram has left, so a caller may drop its handles as soon as Send returns.
//
// Locks (their order: CONTRIBUTING.md, "Threads, lifetimes and the lock order"): the
// delay-buffer monitor, and the settings lock, which guards the settings, the position in the
// faults vector and both random generators, and is the one small lock that serialises the loss
// decision of sending threads when no delay is configured. Neither is held while a datagram is
// sent, so the send thread never holds a lock of this module while the internet layer takes its
// own.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <chrono>
#include <cstdint>
#include <span>

#include "transport/lower_layer_udp.hpp"

namespace lower_layer_udp::network {

// Starts the module if it has not started yet: the faults vector of 100 false entries, the delay
// buffer, the send thread, then both generators seeded from the clock. Every other operation
// starts it too. Any thread.
void Start();

// The setters and getters of lower_layer_udp. Any thread; the programs call them from the main
// thread before traffic starts.
void Set_Faults_Percent(int percent);
int Get_Faults_Percent();
// support::RANGE_ERROR, and no change, for an empty vector or more than 100 entries.
void Set_Faults_Vector(const Faults_Vector_Type& vector);
Faults_Vector_Type Get_Faults_Vector();
void Set_Fixed_Propagation_Delay(int milliseconds);
// RANDOM_PROPAGATION_DELAY_ERROR, and no change, when minimum > maximum.
void Set_Random_Propagation_Delay(int minimum_ms, int maximum_ms);

// Routes one datagram (`from` null for a plain send): straight to the loss decision and
// lower_layer::Send on the caller's thread when no delay is configured, else into the delay
// buffer, waiting while all 300 entries are taken. Returns at once without sending once the
// module has been told to die. Errors of the direct send pass to the caller;
// support::RANGE_ERROR when the buffer does not fit a delay entry. Any thread.
void Send_With_Or_Without_From(const End_Point_Type& from, const End_Point_Type& to,
                               const Stream& buffer);

// Routes the copies of a fan-out (destinations checked by lower_layer_udp), each as
// Send_With_Or_Without_From routes a plain send: the loss decision, then the fault injector,
// copy by copy, in order; the UDP copies that leave at once go to
// lower_layer::inet::udp::Send_Batch together, in runs of at most Copies_Run. Never raises for
// a failed send: returns how many copies failed (each lost alone, and traced). Any thread.
inline constexpr size_t Copies_Run = 64;
int Send_Copies(const End_Point_Type& from, std::span<const Copy_Item> copies);

// Waits at most `limit` until every datagram routed into the delay buffer before the call has
// left it; see lower_layer_udp::Wait_Sent. Any thread but the send thread.
bool Wait_Sent(std::chrono::nanoseconds limit);

// Tells the send thread to end and waits until it has ended. Datagrams still waiting are never
// sent, and later sends return at once. Any thread but the send thread. The send thread never
// waits for the internet layer's mutex (a Send_From looks its source up under the innermost
// registry lock alone), so the caller may hold that mutex.
void Set_Time_To_Die();

// Test hooks: for the test suite only, never called by the programs.
namespace test_hooks {

// A copy of every setting of the simulated network.
struct Settings {
  Faults_Mode_Type faults_mode;
  int faults_percent;
  Faults_Vector_Type faults_vector;  // the entries in use
  int round_number;
  Delay_Type propagation_delay_type;
  int constant_propagation_delay;
  int min_propagation_delay;
  int max_propagation_delay;
};
Settings Get_Settings();

// Returns the module to its start-up state: stops the send thread, forgets every waiting
// datagram, restores the initial settings (position in the faults vector 0, draw count 0),
// starts a new send thread and seeds both generators from the clock. Call only while no other
// thread uses the module.
void Restart();
// Seeds both generators with fixed values, for reproducible draws.
void Seed(uint32_t seed);
// How many numbers the loss decision has drawn from the percent generator.
uint64_t Percent_Draws();
// One delay drawn as Send would draw it under the current delay setting, in milliseconds.
int Draw_Delay();
// Entries of the delay buffer that hold a datagram (waiting, or leaving right now).
int Waiting();

}  // namespace test_hooks

}  // namespace lower_layer_udp::network

// Test hooks of the receive queues (defined in lower_layer_udp.cpp): for the test suite only.
namespace lower_layer_udp::test_hooks {

// Datagrams queued in the end point's receive slot; -1 when it has none.
int Queued(const End_Point_Type& end_point);
// Datagrams dropped so far because their receive queue was full.
uint64_t Dropped_Full();
// Threads waiting in Receive on the end point's slot; -1 when it has none.
int Receivers(const End_Point_Type& end_point);

}  // namespace lower_layer_udp::test_hooks
