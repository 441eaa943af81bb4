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

void Mutex::Enter(std::thread::id id) {
  std::unique_lock lock(lock_);
  if (Trace.On()) Trace.Put_Line("Entering, Count: " + Integer_Image(count_), " (Mutex.Enter)");
  if (count_ == 0 && id == owner_) {
    ++count_owner_;
    return;
  }
  Requeued_Enter(lock, id);
}

void Mutex::Requeued_Enter(std::unique_lock<std::mutex>& lock, std::thread::id id) {
  const uint64_t ticket = enter_tickets_++;
  enter_queue_.push_back(id);
  Serve_Waiters();
  changed_.wait(lock, [&] { return enters_served_ > ticket; });
}

void Mutex::Leave() {
  std::unique_lock lock(lock_);
  if (Trace.On()) Trace.Put_Line("Entering, Count: " + Integer_Image(count_), " (Mutex.Leave)");
  if (count_ == 0) {  // no Leave waits while the mutex is held
    Release_One_Level();
    Serve_Waiters();
    return;
  }
  const uint64_t ticket = leave_tickets_++;
  Serve_Waiters();
  changed_.wait(lock, [&] { return leaves_served_ > ticket; });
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
  std::lock_guard lock(lock_);
  return "Count: " + Integer_Image(count_) + ", Count_Owner: " + Integer_Image(count_owner_) +
         ", Owner: " + Thread_Image(owner_);
}

int32_t Mutex::Count() const {
  std::lock_guard lock(lock_);
  return count_;
}

int32_t Mutex::Count_Owner() const {
  std::lock_guard lock(lock_);
  return count_owner_;
}

std::thread::id Mutex::Owner() const {
  std::lock_guard lock(lock_);
  return owner_;
}

int Mutex::Waiting_Enters() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(enter_queue_.size());
}

int Mutex::Waiting_Leaves() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(leave_tickets_ - leaves_served_);
}

// ---- Semaphore ---------------------------------------------------------------------------
//
// Waiters queue in arrival order; whenever the count is positive and someone waits, the
// count is handed to the first waiter under the lock (Serve_Waiters). A timed-out waiter
// that was not admitted removes itself, leaving the count as it was.

void Semaphore::Reset(int32_t n) {
  if (n < 0) VOSTREL_RAISE(support::RANGE_ERROR);
  std::lock_guard lock(lock_);
  count_ = n;
  Serve_Waiters();
}

void Semaphore::Signal() {
  std::lock_guard lock(lock_);
  if (count_ == std::numeric_limits<int32_t>::max()) VOSTREL_RAISE(support::RANGE_ERROR);
  ++count_;
  Serve_Waiters();
}

void Semaphore::Wait() {
  Wait_Until(nullptr);
}

bool Semaphore::Wait_Until(const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lock(lock_);
  Waiter me;
  waiters_.push_back(&me);
  const auto position = std::prev(waiters_.end());
  Serve_Waiters();
  if (deadline == nullptr) {
    changed_.wait(lock, [&] { return me.admitted; });
    return false;
  }
  if (changed_.wait_until(lock, *deadline, [&] { return me.admitted; })) return false;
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
  std::lock_guard lock(lock_);
  return Integer_Image(count_);
}

int32_t Semaphore::Value() const {
  std::lock_guard lock(lock_);
  return count_;
}

int Semaphore::Waiting() const {
  std::lock_guard lock(lock_);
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
