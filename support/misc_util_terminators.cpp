#include "support/misc_util_terminators.hpp"

#include <mutex>
#include <utility>

#include "support/errors.hpp"
#include "support/thread_safety.hpp"

namespace misc_util_terminators {

namespace {

// The one registry of the process and its lock. Only the thread that runs the terminators
// removes nodes, and registrations only insert at the front, so the position it took stays
// valid while its terminator runs without the lock.
class Registry {
 public:
  void Register(Terminator_Record record) {
    thread_safety::Lock_Guard lock(mutex_);
    list_.Insert_Head(std::move(record));
  }

  void Execute() {
    thread_safety::Unique_Lock lock(mutex_);
    // Another thread runs them now, and runs every one, those registered meanwhile included.
    if (running_) return;
    running_ = true;
    while (!list_.Is_Empty()) {
      const Terminator_Lists::Cursor position = list_.First();
      // A copy, so the operation runs from storage that registrations cannot touch.
      const Terminator_Record record = list_.Get_Element(position);
      lock.Unlock();
      if (Trace.On()) Trace.Put_Line("Executing terminator " + record.Name);
      try {
        record.Terminator();
      } catch (...) {
        lock.Lock();
        running_ = false;
        throw;  // the terminator stays where it was
      }
      lock.Lock();
      // The node stays where it was even when the operation registered more in front of it.
      list_.Remove(position);
    }
    running_ = false;
  }

  std::string Image() {
    thread_safety::Lock_Guard lock(mutex_);
    return list_.Image();
  }

 private:
  thread_safety::Mutex mutex_;  // held only for the list operations, never while a terminator runs
  Terminator_Lists list_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // a thread is in Execute
};

// Created on first use, so that modules may register from their own initialisation.
Registry& The_Registry() {
  static Registry registry;
  return registry;
}

}  // namespace

void Register_Terminator(std::function<void()> terminator, std::string_view name) {
  if (!terminator) VOSTREL_RAISE(support::RANGE_ERROR);
  The_Registry().Register(Terminator_Record{std::move(terminator), std::string(name)});
}

void Execute_Terminators() {
  The_Registry().Execute();
}

std::string Image() {
  return The_Registry().Image();
}

}  // namespace misc_util_terminators
