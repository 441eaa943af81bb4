// Public: the one global lock of the program and its one-shot timer.
//
// Protected_Call runs an operation while holding the global lock. Program_Timer_Procedure
// arms the timer so that an operation runs at an instant, on the timer's own thread, also
// while holding the global lock. Everything that touches the reliable layer's shared state
// (the pending-message table, the retransmission schedule) and the server's client registry
// runs through this lock, from the main thread, the receiver thread and the timer thread.
//
// Where this lock stands in the lock order: CONTRIBUTING.md, "Threads, lifetimes and the lock
// order". The global lock is not re-entrant: code that holds it must not call
// Protected_Call, nor bind or unbind end points; it may call Program_Timer_Procedure and the
// transport's Send.
#pragma once

#include <chrono>
#include <functional>

namespace protected_ops {

// Takes the global lock, runs `proc`, releases the lock. Waits while another thread holds the
// lock. An error raised by `proc` reaches the caller after the lock has been released.
// Any thread that does not already hold the global lock.
void Protected_Call(const std::function<void()>& proc);

// Stores `proc` and arms the timer for `at_time`, replacing any deadline armed before (there is
// never more than one pending firing; the operation and its deadline are replaced together).
// Returns at once: it neither takes the global lock nor runs `proc`, even for a past instant.
// When the deadline is reached the timer thread takes the global lock and runs the operation
// armed with that deadline; it may re-arm the timer. An error escaping it is dropped.
// Any thread, with or without the global lock held. Does nothing after Shutdown.
void Program_Timer_Procedure(std::function<void()> proc,
                             std::chrono::steady_clock::time_point at_time);

// Starts the timer thread, which the first arming would otherwise start. Does nothing once it
// runs, or after Shutdown. Any thread.
void Start();

// Cancels a still-armed timer (its operation does not run), waits for a firing in progress to
// end and joins the timer thread. Idempotent. Nothing else joins the timer thread: a program that
// has armed the timer calls it before it ends (the reliable layer's runtime::Stop does). Any
// thread that does not hold the global lock; on the timer thread itself it only stops the timer,
// and the next call from another thread joins the thread.
void Shutdown();

}  // namespace protected_ops
