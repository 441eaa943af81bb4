// The registry's drain thread: it drops the members the retransmission pass gave up on and
// those silent too long, relays what waits once cells are free, and writes the refused lines'
// summaries that fall due.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "chat/seq_order.hpp"
#include "hub/client_maps-internal.hpp"
#include "hub/client_maps.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"
#include "transport/lower_layer.hpp"

namespace client_maps {

using namespace internal;

namespace internal {

namespace {

// The drain thread. Giving a message up frees a cell without any datagram arriving, so the
// retransmission pass wakes this thread when lines wait; the pass itself holds the global lock
// and may take neither the monitor nor, through Store_Msg, the global lock again, so it must not
// relay. The thread takes the monitor, serialised with the message handler, and drains like it.
class Drainer {
 public:
  Drainer() = default;
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  // Destroyed at process exit only after Stop has joined the thread.
  ~Drainer() = default;

  // Starts the thread unless it runs. Main thread.
  void Start() {
    if (thread_.joinable()) return;
    {
      thread_safety::Lock_Guard lock(mutex_);
      stopping_ = false;
      woken_ = false;
    }
    thread_ = std::thread([this] { Run(); });
  }

  // Withdraws the wake-up from the retransmission handler, then ends and joins the thread.
  // Idempotent. Main thread, not holding the global lock.
  void Stop() {
    retransmission_handler::Set_Give_Up_Procedure(nullptr);
    {
      thread_safety::Lock_Guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Registers the wake-up as the retransmission handler's give-up operation. It runs on the
  // timer thread holding the global lock and takes only this object's monitor. A SERVER given
  // up means its client was silent for a whole window: the thread drops that client.
  void Register() {
    retransmission_handler::Set_Give_Up_Procedure(
        [this](const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value) {
          if (value.Mode == Message_Type::SERVER) {
            Ask_Drop(key.To);
          } else if (State().waiting.load() > 0) {
            Wake();
          }
        });
  }

  void Forget_Drops() {
    thread_safety::Lock_Guard lock(mutex_);
    drops_length_ = 0;
    summary_at_ = std::chrono::steady_clock::time_point::max();
  }

  // Has the thread sum up the refused lines at `at` at the latest (Sum_Up_Refusals), should no
  // datagram come before.
  void Sum_Up_At(std::chrono::steady_clock::time_point at) {
    {
      thread_safety::Lock_Guard lock(mutex_);
      if (at >= summary_at_) return;
      summary_at_ = at;
    }
    wake_.notify_one();
  }

 private:
  void Wake() {
    {
      thread_safety::Lock_Guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  // Queues the end point to be dropped, once. The queue holds as many as the pending table:
  // every request comes from a message that has left it.
  void Ask_Drop(const End_Point_Type& end_point) {
    {
      thread_safety::Lock_Guard lock(mutex_);
      woken_ = true;
      const auto queued = drops_.begin() + drops_length_;
      if (drops_length_ < pending_msgs::Max &&
          std::find(drops_.begin(), queued, end_point) == queued) {
        drops_[drops_length_++] = end_point;
      }
    }
    wake_.notify_one();
  }

  void Run() {
    std::array<End_Point_Type, pending_msgs::Max> drops;
    auto look_at = std::chrono::steady_clock::now();
    for (;;) {
      int drops_length = 0;
      bool woken = false;
      bool sum_up = false;
      {
        thread_safety::Unique_Lock lock(mutex_);
        // Until a wake-up, the stop, the next look or the next summary, whichever comes
        // first; a summary asked for while waiting may be due before the deadline waited for.
        while (!woken_ && !stopping_) {
          const auto until = std::min(look_at, summary_at_);
          if (std::chrono::steady_clock::now() >= until) break;
          (void)lock.Wait_Until(wake_, until);
        }
        if (stopping_) return;
        woken = std::exchange(woken_, false);
        for (int i = 0; i < drops_length_; ++i) drops[i] = std::move(drops_[i]);
        drops_length = std::exchange(drops_length_, 0);
        if (std::chrono::steady_clock::now() >= summary_at_) {
          summary_at_ = std::chrono::steady_clock::time_point::max();
          sum_up = true;
        }
      }
      if (sum_up) {
        try {
          Sum_Up_Refusals();
        } catch (...) {
          // A summary that cannot be written now waits for the next datagram.
        }
      }
      if (std::chrono::steady_clock::now() >= look_at) {
        try {
          Serialised serialised;
          Drop_Silent();
          look_at = std::chrono::steady_clock::now() + Silence_Look_Period();
        } catch (...) {
          look_at = std::chrono::steady_clock::now() + Silence_Look_Period();
        }
      }
      // A look for silent members only: lines wait until a message given up wakes the thread.
      if (!woken) continue;
      for (int i = 0; i < drops_length; ++i) {
        try {
          Serialised serialised;
          Drop_Unreachable(drops[i]);
        } catch (...) {
          // One client that cannot be dropped now stays; its next given-up message asks again.
        }
        drops[i] = End_Point_Type();
      }
      try {
        Drain_Backlog();
      } catch (...) {
        // The line that failed has left the backlog; the next wake-up or datagram goes on.
      }
    }
  }

  thread_safety::Mutex mutex_;  // innermost: taken under the global lock, takes nothing else
  std::condition_variable wake_;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::array<End_Point_Type, pending_msgs::Max> drops_ GUARDED_BY(mutex_);
  int drops_length_ GUARDED_BY(mutex_) = 0;
  // When the refused lines are next to be summed up.
  std::chrono::steady_clock::time_point summary_at_ GUARDED_BY(mutex_) =
      std::chrono::steady_clock::time_point::max();
  std::thread thread_;  // main thread only: started by Start, joined by Stop
};

Drainer& The_Drainer() {
  static Drainer drainer;
  return drainer;
}

}  // namespace

void Start_Drain_Thread() {
  The_Drainer().Start();
  The_Drainer().Register();
}

void Stop_Drain_Thread() {
  The_Drainer().Stop();
}

void Forget_Queued_Drops() {
  The_Drainer().Forget_Drops();
}

void Sum_Up_Refusals_By(std::chrono::steady_clock::time_point at) {
  The_Drainer().Sum_Up_At(at);
}

}  // namespace internal

}  // namespace client_maps
