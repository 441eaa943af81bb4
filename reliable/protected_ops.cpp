#include "reliable/protected_ops.hpp"

#include <condition_variable>
#include <cstdint>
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

  void Arm(std::function<void()> proc, Clock::time_point at_time) {
    thread_safety::Lock_Guard lock(timer_mutex_);
    if (stopped_) return;
    timed_procedure_ = std::move(proc);
    deadline_ = at_time;
    armed_ = true;
    ++generation_;
    Start_Locked();
    armed_changed_.notify_one();
  }

  void Start() {
    thread_safety::Lock_Guard lock(timer_mutex_);
    if (!stopped_) Start_Locked();
  }

  void Stop() {
    std::thread to_join;
    {
      thread_safety::Lock_Guard lock(timer_mutex_);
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
  // Starts the timer thread unless it has been started.
  void Start_Locked() REQUIRES(timer_mutex_) {
    if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { Run_Timer(); });
  }

  void Run_Timer() {
    thread_safety::Unique_Lock lock(timer_mutex_);
    for (;;) {
      while (!stopped_ && !armed_) lock.Wait(armed_changed_);
      if (stopped_) return;
      if (Clock::now() < deadline_) {
        // Woken early, by a new arming or spuriously: look at the state again.
        lock.Wait_Until(armed_changed_, deadline_);
        continue;
      }
      armed_ = false;
      std::function<void()> proc = std::move(timed_procedure_);
      timed_procedure_ = nullptr;
      const uint64_t fired_generation = generation_;
      lock.Unlock();
      {
        Global_Hold global;
        // An arming made while this thread waited for the global lock replaces this firing:
        // its own deadline stands, and this operation must not run in its place.
        bool superseded;
        {
          thread_safety::Lock_Guard timer(timer_mutex_);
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
      lock.Lock();
    }
  }

  thread_safety::Mutex timer_mutex_;
  std::condition_variable armed_changed_;  // waited on with timer_mutex_
  std::function<void()> timed_procedure_ GUARDED_BY(timer_mutex_);
  Clock::time_point deadline_ GUARDED_BY(timer_mutex_);
  bool armed_ GUARDED_BY(timer_mutex_) = false;
  bool stopped_ GUARDED_BY(timer_mutex_) = false;
  uint64_t generation_ GUARDED_BY(timer_mutex_) = 0;  // counts armings
  std::thread timer_thread_ GUARDED_BY(timer_mutex_);
};

Module_State& The_State() {
  static Module_State state;
  return state;
}

}  // namespace

// Constant-initialised, so it exists before any static constructor could take it.
constinit thread_safety::Mutex Global_Lock;

void Protected_Call(const std::function<void()>& proc) {
  Global_Hold lock;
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
