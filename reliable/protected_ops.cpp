#include "reliable/protected_ops.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace protected_ops {

namespace {

using Clock = std::chrono::steady_clock;

// The global lock and the one-shot timer of the program.
//
// The timer thread is started by Start, or else by the first arming, and ended and joined by
// Stop; nothing else joins it, so whoever started the program's machinery stops it. It sleeps on
// `armed_changed_` until the armed deadline has passed, disarms, and then runs the operation armed
// with that deadline while holding the global lock. Arming only stores the operation and the
// deadline under `timer_mutex_` and wakes the thread; it never runs anything itself. `timer_mutex_`
// comes after the global lock in the lock order and is never held while an operation runs.
class Module_State {
 public:
  Module_State() = default;
  Module_State(const Module_State&) = delete;
  Module_State& operator=(const Module_State&) = delete;
  // Destroyed at process exit only after Stop has joined the timer thread.
  ~Module_State() = default;

  std::mutex& Global_Lock() { return global_lock_; }

  void Arm(std::function<void()> proc, Clock::time_point at_time) {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (stopped_) return;
    timed_procedure_ = std::move(proc);
    deadline_ = at_time;
    armed_ = true;
    ++generation_;
    Start_Locked();
    armed_changed_.notify_one();
  }

  void Start() {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    if (!stopped_) Start_Locked();
  }

  void Stop() {
    std::thread to_join;
    {
      std::lock_guard<std::mutex> lock(timer_mutex_);
      stopped_ = true;
      armed_ = false;
      timed_procedure_ = nullptr;
      armed_changed_.notify_all();
      // The timer thread cannot join itself: a later Stop from another thread joins it.
      if (timer_thread_.joinable() && timer_thread_.get_id() != std::this_thread::get_id()) {
        to_join = std::move(timer_thread_);
      }
    }
    if (to_join.joinable()) to_join.join();
  }

 private:
  // Starts the timer thread unless it has been started. Caller holds timer_mutex_.
  void Start_Locked() {
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { Run_Timer(); });
  }

  void Run_Timer() {
    std::unique_lock<std::mutex> lock(timer_mutex_);
    for (;;) {
      while (!stopped_ && !armed_) armed_changed_.wait(lock);
      if (stopped_) return;
      if (Clock::now() < deadline_) {
        // Woken early, by a new arming or spuriously: look at the state again.
        armed_changed_.wait_until(lock, deadline_);
        continue;
      }
      armed_ = false;
      std::function<void()> proc = std::move(timed_procedure_);
      timed_procedure_ = nullptr;
      const uint64_t fired_generation = generation_;
      lock.unlock();
      {
        std::lock_guard<std::mutex> global(global_lock_);
        // An arming made while this thread waited for the global lock replaces this firing:
        // its own deadline stands, and this operation must not run in its place.
        bool superseded;
        {
          std::lock_guard<std::mutex> timer(timer_mutex_);
          superseded = stopped_ || generation_ != fired_generation;
        }
        if (!superseded && proc) {
          try {
            proc();
          } catch (...) {
            // An error of the timed operation reaches no caller; it ends that firing only.
          }
        }
      }
      proc = nullptr;
      lock.lock();
    }
  }

  std::mutex global_lock_;  // the global lock itself; not re-entrant

  std::mutex timer_mutex_;
  std::condition_variable armed_changed_;  // guarded by timer_mutex_
  std::function<void()> timed_procedure_;  // guarded by timer_mutex_
  Clock::time_point deadline_;             // guarded by timer_mutex_
  bool armed_ = false;                     // guarded by timer_mutex_
  bool stopped_ = false;                   // guarded by timer_mutex_
  uint64_t generation_ = 0;                // guarded by timer_mutex_; counts armings
  std::thread timer_thread_;               // guarded by timer_mutex_
};

Module_State& The_State() {
  static Module_State state;
  return state;
}

}  // namespace

void Protected_Call(const std::function<void()>& proc) {
  std::lock_guard<std::mutex> lock(The_State().Global_Lock());
  proc();
}

void Program_Timer_Procedure(std::function<void()> proc,
                             std::chrono::steady_clock::time_point at_time) {
  The_State().Arm(std::move(proc), at_time);
}

void Shutdown() {
  The_State().Stop();
}

void Start() {
  The_State().Start();
}

}  // namespace protected_ops
