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
//
// For clang's thread-safety analysis the global lock is the capability `Global_Lock`: state it
// guards is marked GUARDED_BY(protected_ops::Global_Lock), code that runs under it
// REQUIRES(protected_ops::Global_Lock), and a scope takes it with a `Global_Hold`. An operation
// run through Protected_Call or the timer is a callable the analysis does not follow: it names
// what it needs by calling functions marked REQUIRES from a scope that holds the lock, or by
// being such a function itself (the timer's operations).
#pragma once

#include <chrono>
#include <functional>

#include "support/thread_safety.hpp"

namespace protected_ops {

// The global lock itself; not re-entrant. Take it through Global_Hold or Protected_Call only.
extern thread_safety::Mutex Global_Lock;

// Holds the global lock for a scope. Any thread that does not already hold it.
class SCOPED_CAPABILITY Global_Hold {
 public:
  Global_Hold() ACQUIRE(Global_Lock) { Global_Lock.lock(); }
  Global_Hold(const Global_Hold&) = delete;
  Global_Hold& operator=(const Global_Hold&) = delete;
  ~Global_Hold() RELEASE() { Global_Lock.unlock(); }
};

// Takes the global lock, runs `proc`, releases the lock. Waits while another thread holds the
// lock. An error raised by `proc` reaches the caller after the lock has been released.
// Any thread that does not already hold the global lock.
void Protected_Call(const std::function<void()>& proc) EXCLUDES(Global_Lock);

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
void Shutdown() EXCLUDES(Global_Lock);

}  // namespace protected_ops
