#include "reliable/protected_ops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bound of every wait for something that must happen.
constexpr auto Deadline = 10s;

// Records each run of a timed operation: which one, when and on which thread.
class Run_Log {
 public:
  struct Run {
    std::string tag;
    Clock::time_point at;
    std::thread::id thread;
  };

  void Add(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(Run{tag, Clock::now(), std::this_thread::get_id()});
    changed_.notify_all();
  }

  // Waits until at least `count` runs are recorded; false when the deadline passed first.
  bool Wait_For(size_t count, std::chrono::nanoseconds limit = Deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return runs_.size() >= count; });
  }

  std::vector<Run> Runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Run> runs_;
};

// Arms a last operation and waits for it: since firings are serial and there is only one
// pending firing, everything armed before has run or been replaced once it has run.
void Drain_Timer() {
  Run_Log sentinel;
  protected_ops::Program_Timer_Procedure([&sentinel] { sentinel.Add("sentinel"); }, Clock::now());
  ASSERT_TRUE(sentinel.Wait_For(1));
}

struct Rearm_Case {
  const char* name;
  std::chrono::milliseconds first_delay;
  std::chrono::milliseconds second_delay;
};

class Protected_Ops_Rearm : public ::testing::TestWithParam<Rearm_Case> {};

TEST_P(Protected_Ops_Rearm, ArmingTwiceRunsOnlyTheSecondOperationAtTheSecondDeadline) {
  const Rearm_Case& c = GetParam();
  Run_Log log;
  const Clock::time_point start = Clock::now();
  protected_ops::Program_Timer_Procedure([&log] { log.Add("first"); }, start + c.first_delay);
  const Clock::time_point second_deadline = Clock::now() + c.second_delay;
  protected_ops::Program_Timer_Procedure([&log] { log.Add("second"); }, second_deadline);

  ASSERT_TRUE(log.Wait_For(1));
  Drain_Timer();
  // Wait past the first deadline too, so a firing left over from the first arming shows.
  const Clock::time_point first_deadline = start + c.first_delay;
  while (Clock::now() <= first_deadline + 20ms) std::this_thread::sleep_for(5ms);
  Drain_Timer();

  const auto runs = log.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tag, "second");
  EXPECT_GE(runs[0].at, second_deadline);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, Protected_Ops_Rearm,
                         ::testing::Values(Rearm_Case{"SecondLater", 300ms, 400ms},
                                           Rearm_Case{"SecondEarlier", 400ms, 50ms}),
                         [](const ::testing::TestParamInfo<Rearm_Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(Protected_Ops, PastDeadlineRunsPromptlyOnTheTimerThreadNotInsideTheArmingCall) {
  Run_Log log;
  bool ran_inside_arming = true;
  protected_ops::Protected_Call([&] {
    // Armed while holding the global lock: the call must neither take the lock (it would
    // block on itself) nor run the operation here.
    protected_ops::Program_Timer_Procedure([&log] { log.Add("past"); }, Clock::now() - 1s);
    ran_inside_arming = !log.Runs().empty();
  });
  EXPECT_FALSE(ran_inside_arming);
  ASSERT_TRUE(log.Wait_For(1));
  const auto runs = log.Runs();
  EXPECT_NE(runs[0].thread, std::this_thread::get_id());
}

TEST(Protected_Ops, OperationCanReArmAndEachFiringComesAtOrAfterItsDeadline) {
  Run_Log log;
  std::mutex deadlines_mutex;
  std::vector<Clock::time_point> deadlines;  // guarded by deadlines_mutex
  std::function<void()> step;
  step = [&] {
    log.Add("step");
    if (log.Runs().size() < 4) {
      const Clock::time_point next = Clock::now() + 15ms;
      {
        std::lock_guard<std::mutex> lock(deadlines_mutex);
        deadlines.push_back(next);
      }
      protected_ops::Program_Timer_Procedure(step, next);
    }
  };
  const Clock::time_point first = Clock::now() + 15ms;
  {
    std::lock_guard<std::mutex> lock(deadlines_mutex);
    deadlines.push_back(first);
  }
  protected_ops::Program_Timer_Procedure(step, first);

  ASSERT_TRUE(log.Wait_For(4));
  Drain_Timer();
  const auto runs = log.Runs();
  std::lock_guard<std::mutex> lock(deadlines_mutex);
  ASSERT_EQ(runs.size(), 4u);
  ASSERT_EQ(deadlines.size(), 4u);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_GE(runs[i].at, deadlines[i]) << "firing " << i;
}

TEST(Protected_Ops, FiringWaitsForProtectedCallInProgress) {
  Run_Log log;
  std::atomic<bool> inside_call{false};
  std::atomic<bool> ran_while_inside{false};
  protected_ops::Protected_Call([&] {
    inside_call = true;
    protected_ops::Program_Timer_Procedure(
        [&] {
          if (inside_call) ran_while_inside = true;
          log.Add("fired");
        },
        Clock::now());
    // Give the timer ample opportunity to fire; it must not run before this call ends.
    EXPECT_FALSE(log.Wait_For(1, 200ms));
    inside_call = false;
  });
  ASSERT_TRUE(log.Wait_For(1));
  EXPECT_FALSE(ran_while_inside);
}

TEST(Protected_Ops, ArmingWhileAFiringWaitsForTheLockReplacesThatFiring) {
  Run_Log log;
  Clock::time_point second_deadline;
  protected_ops::Protected_Call([&] {
    protected_ops::Program_Timer_Procedure([&log] { log.Add("first"); }, Clock::now());
    // Let the first deadline pass, so that the timer is waiting for this lock.
    EXPECT_FALSE(log.Wait_For(1, 100ms));
    second_deadline = Clock::now() + 200ms;
    protected_ops::Program_Timer_Procedure([&log] { log.Add("second"); }, second_deadline);
  });
  ASSERT_TRUE(log.Wait_For(1));
  Drain_Timer();
  const auto runs = log.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].tag, "second");
  EXPECT_GE(runs[0].at, second_deadline);
}

TEST(Protected_Ops, ProtectedCallWaitsForFiringInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_timer = false;    // guarded by mutex
  bool timer_done = false;  // guarded by mutex
  protected_ops::Program_Timer_Procedure(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        in_timer = true;
        changed.notify_all();
        // Hold the global lock for a while; a Protected_Call must wait for the end.
        changed.wait_for(lock, 200ms, [] { return false; });
        in_timer = false;
        timer_done = true;
        changed.notify_all();
      },
      Clock::now());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Deadline, [&] { return in_timer || timer_done; }));
  }
  bool saw_timer_running = true;
  protected_ops::Protected_Call([&] {
    std::lock_guard<std::mutex> lock(mutex);
    saw_timer_running = in_timer;
    EXPECT_TRUE(timer_done);
  });
  EXPECT_FALSE(saw_timer_running);
}

TEST(Protected_Ops, ErrorInsideProtectedCallReachesCallerAndFreesTheLock) {
  EXPECT_THROW(protected_ops::Protected_Call([] { VOSTREL_RAISE(support::RANGE_ERROR); }),
               support::RANGE_ERROR);
  EXPECT_THROW(protected_ops::Protected_Call([] { throw std::runtime_error("other"); }),
               std::runtime_error);
  // The timer needs the lock: it can only run if the lock was released.
  Run_Log log;
  protected_ops::Program_Timer_Procedure([&log] { log.Add("after error"); }, Clock::now());
  EXPECT_TRUE(log.Wait_For(1));
  bool ran = false;
  protected_ops::Protected_Call([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Protected_Ops, ErrorInTimedOperationIsDroppedAndTheTimerKeepsWorking) {
  Run_Log log;
  protected_ops::Program_Timer_Procedure(
      [&log] {
        log.Add("throws");
        VOSTREL_RAISE(support::RANGE_ERROR);
      },
      Clock::now());
  ASSERT_TRUE(log.Wait_For(1));
  protected_ops::Program_Timer_Procedure([&log] { log.Add("next"); }, Clock::now() + 5ms);
  ASSERT_TRUE(log.Wait_For(2));
  EXPECT_EQ(log.Runs()[1].tag, "next");
}

// Shutdown stops the timer for good, so it runs in a child process of its own.
TEST(Protected_Ops_Death, ShutdownCancelsAnArmedTimer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> ran{false};
        const Clock::time_point deadline = Clock::now() + 100ms;
        protected_ops::Program_Timer_Procedure([&ran] { ran = true; }, deadline);
        protected_ops::Shutdown();
        // Arming after Shutdown does nothing either.
        protected_ops::Program_Timer_Procedure([&ran] { ran = true; }, Clock::now());
        while (Clock::now() <= deadline + 100ms) std::this_thread::sleep_for(10ms);
        // Ends as a program does: the transport's threads, started with the test program's
        // machinery, are joined first.
        lower_layer_udp::Finalize();
        std::exit(ran ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
