// Public: clang's thread-safety attributes behind the project's macros, and the annotated
// lock types that let the analysis follow the standard library's mutexes.
//
// The macros expand to the attributes under clang and to nothing elsewhere, so g++ builds
// see plain declarations. The clang build checks them with -Wthread-safety: a member marked
// GUARDED_BY(m) may be touched only while m is held, a function marked REQUIRES(m) only by a
// caller that holds m. libstdc++'s std::mutex carries no annotations, so the monitors hold a
// Mutex of this header instead, take it through Lock_Guard or Unique_Lock, and wait on a
// std::condition_variable through Unique_Lock. The lock order itself is written in
// CONTRIBUTING.md ("Threads, lifetimes and the lock order"). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VOSTREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VOSTREL_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VOSTREL_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VOSTREL_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VOSTREL_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VOSTREL_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VOSTREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VOSTREL_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VOSTREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VOSTREL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VOSTREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VOSTREL_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VOSTREL_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VOSTREL_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VOSTREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VOSTREL_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VOSTREL_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VOSTREL_THREAD_ATTRIBUTE(lock_returned(x))
#define ASSERT_CAPABILITY(x) VOSTREL_THREAD_ATTRIBUTE(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS VOSTREL_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace thread_safety {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex itself, for Unique_Lock.
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for a scope, like std::lock_guard.
class SCOPED_CAPABILITY Lock_Guard {
 public:
  explicit Lock_Guard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  Lock_Guard(const Lock_Guard&) = delete;
  Lock_Guard& operator=(const Lock_Guard&) = delete;
  ~Lock_Guard() RELEASE() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

// Holds a Mutex for a scope and waits on condition variables with it, like std::unique_lock.
// A wait releases the mutex and holds it again when it returns, so to the analysis the mutex
// is held throughout; the caller writes the guard's loop itself (while (!guard) Wait(...)),
// where the analysis checks what the guard reads.
class SCOPED_CAPABILITY Unique_Lock {
 public:
  explicit Unique_Lock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.Native()) {}
  Unique_Lock(const Unique_Lock&) = delete;
  Unique_Lock& operator=(const Unique_Lock&) = delete;
  ~Unique_Lock() RELEASE() = default;

  // Lets go of the mutex before the scope ends, and takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& changed) { changed.wait(lock_); }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool Wait_Until(std::condition_variable& changed,
                  const std::chrono::time_point<Clock, Duration>& deadline) {
    return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool Wait_For(std::condition_variable& changed,
                const std::chrono::duration<Rep, Period>& timeout) {
    return changed.wait_for(lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace thread_safety
