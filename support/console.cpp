#include "support/console.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.hpp"
#include "support/thread_safety.hpp"
#include "support/wake_up.hpp"

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

// A closed console loses the line; the program goes on.
void Write_All(int fd, std::string_view text) {
  (void)descriptors::Write_All(fd, text);
}

// The queued console: a ring of entries written by one console thread. The thread waits for
// standard output to take more (poll) before each write of at most PIPE_BUF bytes, which a pipe
// or a socket that polls writable takes without blocking, so a stop can always end it: the stop
// wakes the poll (a Wake_Up) and bounds the time left.
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Destroyed at process exit only after Stop has joined the thread.
  ~Queue() = default;

  void Start() {
    if (thread_.joinable()) return;
    if (!wake_) wake_.emplace();
    {
      thread_safety::Lock_Guard lock(mutex_);
      if (entries_.empty()) entries_.resize(Queue_Capacity);  // once; slots keep their room
      first_ = 0;
      length_ = 0;
      unreported_ = 0;
      stopping_ = false;
      last_line_.clear();
      deadline_ = Clock::time_point::max();
      running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
  }

  void Stop(std::string_view last_line, std::chrono::milliseconds flush_time) {
    if (!thread_.joinable()) return;
    {
      thread_safety::Lock_Guard lock(mutex_);
      stopping_ = true;
      last_line_.assign(last_line);
      if (!last_line_.empty()) last_line_.push_back('\n');
      deadline_ = Clock::now() + flush_time;
    }
    changed_.notify_one();
    wake_->Wake();
    thread_.join();
    thread_safety::Lock_Guard lock(mutex_);
    running_ = false;
  }

  // False when the queue does not run: the caller writes the text itself.
  bool Offer(std::string_view text, bool line_end) {
    {
      thread_safety::Lock_Guard lock(mutex_);
      if (!running_) return false;
      if (length_ == Queue_Capacity) {
        ++unreported_;
        dropped_.fetch_add(1);
        return true;
      }
      std::string& slot = entries_[(first_ + length_) % Queue_Capacity];
      slot.assign(text);
      if (line_end) slot.push_back('\n');
      ++length_;
    }
    changed_.notify_one();
    return true;
  }

  uint64_t Dropped() const { return dropped_.load(); }

 private:
  // The next text to write, in `text`; false when the thread is to end.
  bool Next(std::string& text) {
    thread_safety::Unique_Lock lock(mutex_);
    while (length_ == 0 && unreported_ == 0 && !stopping_) lock.Wait(changed_);
    if (length_ > 0) {
      text.swap(entries_[first_]);  // the slot keeps the written text's room
      first_ = (first_ + 1) % Queue_Capacity;
      --length_;
      return true;
    }
    if (unreported_ > 0) {
      text = "(" + std::to_string(unreported_) + " console lines dropped)\n";
      unreported_ = 0;
      return true;
    }
    if (!last_line_.empty()) {
      text.swap(last_line_);
      last_line_.clear();
      return true;
    }
    return false;
  }

  Clock::time_point Deadline() {
    thread_safety::Lock_Guard lock(mutex_);
    return deadline_;
  }

  // Writes the text to standard output as it takes it. False when the stop's time ran out.
  bool Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const Clock::time_point deadline = Deadline();
      int timeout = -1;  // no stop asked: wait for as long as the output needs
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake_->Read_End(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return true;  // cannot wait: the text is lost
      if (ready <= 0) continue;
      if (fds[1].revents & POLLIN) wake_->Take();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return true;  // the console is gone
      if (!(fds[0].revents & POLLOUT)) continue;
      const size_t chunk = std::min<size_t>(text.size() - done, PIPE_BUF);
      const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return true;  // a closed console: the text is lost, the program goes on
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Run() {
    std::string text;
    while (Next(text)) {
      if (!Write(text)) return;  // the stop's time is up: the rest is given up
    }
  }

  thread_safety::Mutex mutex_;  // innermost: taken by Put under any other lock, takes nothing else
  std::condition_variable changed_;
  std::vector<std::string> entries_ GUARDED_BY(mutex_);  // a ring of Queue_Capacity
  int first_ GUARDED_BY(mutex_) = 0;
  int length_ GUARDED_BY(mutex_) = 0;
  uint64_t unreported_ GUARDED_BY(mutex_) = 0;  // dropped since the last note
  bool running_ GUARDED_BY(mutex_) = false;     // Put queues
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::string last_line_ GUARDED_BY(mutex_);
  Clock::time_point deadline_ GUARDED_BY(mutex_) = Clock::time_point::max();
  std::atomic<uint64_t> dropped_{0};
  std::optional<wake_up::Wake_Up> wake_;  // main thread: made by the first Start, then kept
  std::thread thread_;                    // main thread only: started by Start, joined by Stop
};

Queue& The_Queue() {
  static Queue queue;
  return queue;
}

}  // namespace

void Put(std::string_view text) {
  if (The_Queue().Offer(text, false)) return;
  Write_All(STDOUT_FILENO, text);
}

void Put_Line(std::string_view text) {
  if (The_Queue().Offer(text, true)) return;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write_All(STDOUT_FILENO, line);
}

void Put_Error(std::string_view text) {
  Write_All(STDERR_FILENO, text);
}

void Start_Queue() {
  The_Queue().Start();
}

void Stop_Queue(std::string_view last_line, std::chrono::milliseconds flush_time) {
  The_Queue().Stop(last_line, flush_time);
}

uint64_t Dropped_Lines() {
  return The_Queue().Dropped();
}

}  // namespace console
