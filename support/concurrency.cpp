#include "support/concurrency.hpp"

#include <limits>
#include <sstream>

namespace concurrency {

namespace {

// " 1" / "-1": integer images carry one leading blank when non-negative.
std::string Integer_Image(long long value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

// The holder's identification in a mutex image; empty when nobody holds it.
std::string Thread_Image(std::thread::id id) {
  if (id == std::thread::id()) return "";
  std::ostringstream text;
  text << id;
  return text.str();
}

}  // namespace

// ---- Mutex -------------------------------------------------------------------------------
//
// Two queues of waiters, each served in arrival order: Enter calls of non-holders wait in
// enter_queue_ until the mutex is free, Leave calls on a free mutex wait until it is held.
// Only one of the two guards can be open at a time (Count 1 or Count 0). Whenever the state
// changes, Serve_Waiters performs the operation of the first waiter whose guard is open,
// under the same lock, and marks it done by advancing the served counter; the waiter then
// only has to notice that its ticket was served. So no newcomer can slip in between.

void Mutex::Take(std::thread::id id) {
  thread_safety::Unique_Lock lock(lock_);
  if (Trace.On()) Trace.Put_Line("Entering, Count: " + Integer_Image(count_), " (Mutex.Enter)");
  if (count_ == 0 && id == owner_) {
    ++count_owner_;
    return;
  }
  Requeued_Enter(lock, id);
}

void Mutex::Requeued_Enter(thread_safety::Unique_Lock& lock, std::thread::id id) {
  const uint64_t ticket = enter_tickets_++;
  enter_queue_.push_back(id);
  Serve_Waiters();
  while (enters_served_ <= ticket) lock.Wait(changed_);
}

// The analysis sees Enter and Leave as the acquisition and the release of this mutex; what
// they do to its state is checked in Take and Give.
void Mutex::Enter(std::thread::id id) NO_THREAD_SAFETY_ANALYSIS {
  Take(id);
}

void Mutex::Leave() NO_THREAD_SAFETY_ANALYSIS {
  Give();
}

void Mutex::Give() {
  thread_safety::Unique_Lock lock(lock_);
  if (Trace.On()) Trace.Put_Line("Entering, Count: " + Integer_Image(count_), " (Mutex.Leave)");
  if (count_ == 0) {  // no Leave waits while the mutex is held
    Release_One_Level();
    Serve_Waiters();
    return;
  }
  const uint64_t ticket = leave_tickets_++;
  Serve_Waiters();
  while (leaves_served_ <= ticket) lock.Wait(changed_);
}

void Mutex::Release_One_Level() {
  if (count_owner_ > 0) {
    --count_owner_;
  } else {
    count_ = 1;
    owner_ = std::thread::id();
  }
}

void Mutex::Serve_Waiters() {
  bool served = false;
  for (;;) {
    if (count_ == 1 && !enter_queue_.empty()) {
      if (Trace.On()) {
        Trace.Put_Line("Entering, Count: " + Integer_Image(count_), " (Mutex.Enter)");
      }
      count_ = 0;
      owner_ = enter_queue_.front();
      count_owner_ = 0;
      enter_queue_.pop_front();
      ++enters_served_;
      served = true;
    } else if (count_ == 0 && leaves_served_ < leave_tickets_) {
      Release_One_Level();
      ++leaves_served_;
      served = true;
    } else {
      break;
    }
  }
  if (served) changed_.notify_all();
}

std::string Mutex::Image() const {
  thread_safety::Lock_Guard lock(lock_);
  return "Count: " + Integer_Image(count_) + ", Count_Owner: " + Integer_Image(count_owner_) +
         ", Owner: " + Thread_Image(owner_);
}

int32_t Mutex::Count() const {
  thread_safety::Lock_Guard lock(lock_);
  return count_;
}

int32_t Mutex::Count_Owner() const {
  thread_safety::Lock_Guard lock(lock_);
  return count_owner_;
}

std::thread::id Mutex::Owner() const {
  thread_safety::Lock_Guard lock(lock_);
  return owner_;
}

int Mutex::Waiting_Enters() const {
  thread_safety::Lock_Guard lock(lock_);
  return static_cast<int>(enter_queue_.size());
}

int Mutex::Waiting_Leaves() const {
  thread_safety::Lock_Guard lock(lock_);
  return static_cast<int>(leave_tickets_ - leaves_served_);
}

// ---- Semaphore ---------------------------------------------------------------------------
//
// Waiters queue in arrival order; whenever the count is positive and someone waits, the
// count is handed to the first waiter under the lock (Serve_Waiters). A timed-out waiter
// that was not admitted removes itself, leaving the count as it was.

void Semaphore::Reset(int32_t n) {
  if (n < 0) VOSTREL_RAISE(support::RANGE_ERROR);
  thread_safety::Lock_Guard lock(lock_);
  count_ = n;
  Serve_Waiters();
}

void Semaphore::Signal() {
  thread_safety::Lock_Guard lock(lock_);
  if (count_ == std::numeric_limits<int32_t>::max()) VOSTREL_RAISE(support::RANGE_ERROR);
  ++count_;
  Serve_Waiters();
}

void Semaphore::Wait() {
  Wait_Until(nullptr);
}

bool Semaphore::Wait_Until(const std::chrono::steady_clock::time_point* deadline) {
  thread_safety::Unique_Lock lock(lock_);
  Waiter me;
  waiters_.push_back(&me);
  const auto position = std::prev(waiters_.end());
  Serve_Waiters();
  if (deadline == nullptr) {
    while (!me.admitted) lock.Wait(changed_);
    return false;
  }
  while (!me.admitted) {
    if (!lock.Wait_Until(changed_, *deadline)) break;
  }
  if (me.admitted) return false;
  waiters_.erase(position);  // withdrawn: never admitted, so the count is untouched
  return true;
}

void Semaphore::Serve_Waiters() {
  bool served = false;
  while (count_ > 0 && !waiters_.empty()) {
    --count_;
    waiters_.front()->admitted = true;
    waiters_.pop_front();
    served = true;
  }
  if (served) changed_.notify_all();
}

std::string Semaphore::Image() const {
  thread_safety::Lock_Guard lock(lock_);
  return Integer_Image(count_);
}

int32_t Semaphore::Value() const {
  thread_safety::Lock_Guard lock(lock_);
  return count_;
}

int Semaphore::Waiting() const {
  thread_safety::Lock_Guard lock(lock_);
  return static_cast<int>(waiters_.size());
}

// ---- Module operations -------------------------------------------------------------------

bool Timed_Wait(Semaphore* semaphore, std::chrono::nanoseconds timeout) {
  if (semaphore == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  const auto now = std::chrono::steady_clock::now();
  // A timeout beyond the clock's range waits as long as the clock can express.
  const auto deadline =
      timeout > std::chrono::steady_clock::time_point::max() - now
          ? std::chrono::steady_clock::time_point::max()
          : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return semaphore->Wait_Until(&deadline);
}

bool Timed_Wait(Semaphore& semaphore, std::chrono::nanoseconds timeout) {
  return Timed_Wait(&semaphore, timeout);
}

std::string Image(const Mutex* mutex) {
  return mutex == nullptr ? std::string("null") : mutex->Image();
}

std::string Image(const Semaphore* semaphore) {
  return semaphore == nullptr ? std::string("null") : semaphore->Image();
}

void Put_Line(std::string_view message, std::string_view where) {
  Trace.Put_Line(message, where);
}

void Put_Line_Error(std::string_view message, std::string_view where) {
  Trace.Put_Line_Error(message, where);
}

void Put_Exception_Error(const support::Named_Error& error, std::string_view message,
                         std::string_view where) {
  Trace.Put_Exception_Error(error, message, where);
}

}  // namespace concurrency
