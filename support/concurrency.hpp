// Public: the re-entrant mutex and the counting semaphore of the library modules.
//
// Both are monitors: one std::mutex guards their state, and callers that cannot proceed
// wait on a condition. Waiting callers are served strictly in the order in which they
// started to wait (no barging): when a state change opens a waiter's guard, the monitor
// performs the waiter's operation on its behalf before it lets go of its lock, exactly
// as if the waiter had run at that instant. No operation takes any other lock, so both
// may be used from any lock context. Any thread may call any operation. Both are created
// in place and must outlive every thread that calls them (none may be destroyed while a
// caller waits in it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/debugging.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"

namespace concurrency {

// The module's trace binding: switch off, error lines always on.
inline constexpr debugging::Module_Trace Trace{"Concurrency", false};

// A lock that the thread holding it may take again. The holder must leave it as many
// times as it entered before another thread gets it.
//
//   free:            Count 1, Owner none, Count_Owner 0
//   held by Id:      Count 0, Owner Id,   Count_Owner = entries on top of the first
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the mutex for `id` (callers pass their own identity), or takes it once more when
  // `id` already holds it. Blocks while another identity holds it; waiters are admitted
  // one at a time, in the order in which they called. Any thread.
  void Enter(std::thread::id id = std::this_thread::get_id()) ACQUIRE();

  // Gives up one level of holding. Does not check the caller: a Leave from any thread
  // releases one level of the holder's hold. On a free mutex it waits until some thread
  // has entered, then undoes that entry. Any thread.
  void Leave() RELEASE();

  // "Count:  1, Count_Owner:  0, Owner: " for a free mutex; a held one ends with the
  // holder's thread identification. Any thread.
  std::string Image() const;

  // Observations of the state, each taken under the monitor's lock. Any thread.
  int32_t Count() const;
  int32_t Count_Owner() const;
  std::thread::id Owner() const;  // std::thread::id() while free
  // How many Enter calls wait for the mutex, and how many Leave calls wait for an entry.
  int Waiting_Enters() const;
  int Waiting_Leaves() const;

 private:
  // What Enter and Leave do.
  void Take(std::thread::id id) EXCLUDES(lock_);
  void Give() EXCLUDES(lock_);
  // Where Enter calls of non-holders wait; admitted only while the mutex is free, in
  // arrival order. Called with lock_ held.
  void Requeued_Enter(thread_safety::Unique_Lock& lock, std::thread::id id) REQUIRES(lock_);
  // Serves the waiters whose guards are open, in arrival order. Called with lock_ held.
  void Serve_Waiters() REQUIRES(lock_);
  // The one-level release behind Leave. Called with lock_ held and Count 0.
  void Release_One_Level() REQUIRES(lock_);

  mutable thread_safety::Mutex lock_;
  std::condition_variable changed_;
  int32_t count_ GUARDED_BY(lock_) = 1;
  std::thread::id owner_ GUARDED_BY(lock_);
  int32_t count_owner_ GUARDED_BY(lock_) = 0;
  std::deque<std::thread::id> enter_queue_ GUARDED_BY(lock_);  // waiting Requeued_Enter calls
  uint64_t enter_tickets_ GUARDED_BY(lock_) = 0;               // tickets handed to waiting enters
  uint64_t enters_served_ GUARDED_BY(lock_) = 0;               // waiting enters admitted so far
  uint64_t leave_tickets_ GUARDED_BY(lock_) = 0;               // tickets handed to waiting leaves
  uint64_t leaves_served_ GUARDED_BY(lock_) = 0;               // waiting leaves performed so far
};

// A counting semaphore. Its count is never negative; Wait calls are let through one per
// unit, in arrival order.
class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Sets the count to n (support::RANGE_ERROR when n is negative). Never blocks. Any thread.
  void Reset(int32_t n);
  // Waits until the count is positive, then decreases it by one. Any thread.
  void Wait();
  // Increases the count by one (support::RANGE_ERROR at the largest 32-bit count). Never
  // blocks. Any thread.
  void Signal();
  // The count's decimal image with one leading blank: " 0". Any thread.
  std::string Image() const;

  // Observations, under the monitor's lock. Any thread.
  int32_t Value() const;
  int Waiting() const;  // Wait and Timed_Wait calls not yet admitted

 private:
  friend bool Timed_Wait(Semaphore* semaphore, std::chrono::nanoseconds timeout);

  struct Waiter {
    bool admitted = false;
  };
  // Admits waiting callers while the count is positive. Called with lock_ held.
  void Serve_Waiters() REQUIRES(lock_);
  // Wait with an optional deadline; true when it gave up. Public forms forward here.
  bool Wait_Until(const std::chrono::steady_clock::time_point* deadline);

  mutable thread_safety::Mutex lock_;
  std::condition_variable changed_;
  int32_t count_ GUARDED_BY(lock_) = 0;
  std::list<Waiter*> waiters_ GUARDED_BY(lock_);  // in arrival order
};

// Performs Wait on the semaphore, but gives up when the timeout (measured from the call)
// passes first; a withdrawn wait leaves the semaphore unchanged. Returns true when it gave
// up, false when it took the semaphore. support::RANGE_ERROR for a null semaphore, before
// waiting. Any thread.
bool Timed_Wait(Semaphore* semaphore, std::chrono::nanoseconds timeout);
// The second variant: forwards to the first.
bool Timed_Wait(Semaphore& semaphore, std::chrono::nanoseconds timeout);

// "null" for a null handle, otherwise the monitor's own Image.
std::string Image(const Mutex* mutex);
std::string Image(const Semaphore* semaphore);

// The module's trace and error lines, as for every tracing module: "=> Concurrency",
// the where tag, ": " and the message. Put_Line prints nothing (switch off); the two
// error forms always print.
void Put_Line(std::string_view message, std::string_view where = "");
void Put_Line_Error(std::string_view message, std::string_view where = "");
void Put_Exception_Error(const support::Named_Error& error, std::string_view message,
                         std::string_view where = "");

}  // namespace concurrency
