/*
 * Exercises a re-entrant mutex, a counting semaphore, timed waits and the module's console lines,
 * mostly with real threads. Where arrival order matters, a test starts a thread, waits through
 * Eventually until the waiting count shows it queued, and only then releases the lock or a unit.
 * Threads that may block are held by Joined_Thread, and an On_Exit declared after them unblocks
 * them first when an assertion leaves the test early. Results are read from the counts, the owner,
 * the images and the order in which threads recorded themselves.
 */
#include "support/concurrency.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/eventually.hpp"

namespace {

using namespace std::chrono_literals;

VOSTREL_NAMED_ERROR(TEST_ERROR, "TESTING.TEST_ERROR");

using fixtures::Eventually;

// A thread id gives its text through stream output, which makes it comparable with the owner part
// of a mutex image.
std::string Id_Text(std::thread::id id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

// Joins its thread even when an assertion leaves the test early.
class Joined_Thread {
 public:
  explicit Joined_Thread(std::function<void()> body) : thread_(std::move(body)) {}
  // After Join the thread is no longer joinable and nothing is left to do. Joining it again would
  // throw out of a destructor and end the process.
  ~Joined_Thread() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id Id() const { return thread_.get_id(); }
  // Call this at most once, since std::thread throws when it is joined a second time.
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

// Runs an action when the scope ends, also when an assertion leaves the test early; declared
// after the threads it must unblock, so it runs before they are joined.
class On_Exit {
 public:
  explicit On_Exit(std::function<void()> action) : action_(std::move(action)) {}
  ~On_Exit() { action_(); }
  // A copy would run the action a second time, for example leaving a mutex twice.
  On_Exit(const On_Exit&) = delete;
  On_Exit& operator=(const On_Exit&) = delete;

 private:
  std::function<void()> action_;
};

TEST(Mutex, ImagesOfFreeHeldNestedAndNullMutexes) {
  concurrency::Mutex mutex;
  // Count is 1 while the mutex is free and 0 while it is held. Count_Owner counts only the levels
  // beyond the first, so two Enters by one thread show 0 and 1.
  EXPECT_EQ(mutex.Image(), "Count:  1, Count_Owner:  0, Owner: ");
  EXPECT_EQ(concurrency::Image(&mutex), mutex.Image());
  // The cast names the type, because a bare nullptr would not tell the mutex image from the
  // semaphore image.
  EXPECT_EQ(concurrency::Image(static_cast<const concurrency::Mutex*>(nullptr)), "null");

  const std::string me = Id_Text(std::this_thread::get_id());
  ASSERT_FALSE(me.empty());
  mutex.Enter();
  EXPECT_EQ(mutex.Image(), "Count:  0, Count_Owner:  0, Owner: " + me);
  mutex.Enter();
  EXPECT_EQ(mutex.Image(), "Count:  0, Count_Owner:  1, Owner: " + me);
  mutex.Leave();
  mutex.Leave();
  EXPECT_EQ(mutex.Image(), "Count:  1, Count_Owner:  0, Owner: ");
}

TEST(Mutex, NestedHoldKeepsOthersWaitingUntilTheLastLeave) {
  concurrency::Mutex mutex;
  mutex.Enter();
  mutex.Enter();
  mutex.Leave();  // one level left

  std::atomic<bool> b_holds{false};
  // Levels the main thread still has to give back if the test ends early. It is set to 0 before
  // the final Leave, because one Leave too many would block on a free mutex.
  int main_levels = 1;
  Joined_Thread b([&] {
    mutex.Enter();
    b_holds = true;
    mutex.Leave();
  });
  On_Exit release([&] {
    while (main_levels-- > 0) mutex.Leave();
  });
  // Once B is counted as waiting, the checks below see a settled state: one level is still held by
  // the main thread and B is outside.
  ASSERT_TRUE(Eventually([&] { return mutex.Waiting_Enters() == 1; }));
  EXPECT_FALSE(b_holds);
  EXPECT_EQ(mutex.Owner(), std::this_thread::get_id());
  EXPECT_EQ(mutex.Count(), 0);
  EXPECT_EQ(mutex.Count_Owner(), 0);

  main_levels = 0;
  mutex.Leave();  // the last level: B is admitted
  ASSERT_TRUE(Eventually([&] { return b_holds.load(); }));
  b.Join();
  EXPECT_EQ(mutex.Count(), 1);
  EXPECT_EQ(mutex.Owner(), std::thread::id());
}

TEST(Mutex, WaitersAreAdmittedInTheOrderTheyCalled) {
  constexpr int kWaiters = 5;
  concurrency::Mutex mutex;
  std::vector<int> order;  // guarded by mutex
  mutex.Enter();
  bool main_holds = true;
  std::vector<std::unique_ptr<Joined_Thread>> threads;
  On_Exit release([&] {
    if (main_holds) mutex.Leave();
  });
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(std::make_unique<Joined_Thread>([&mutex, &order, i] {
      mutex.Enter();
      order.push_back(i);
      mutex.Leave();
    }));
    // The next thread starts only once this one waits, so the arrival order is known.
    ASSERT_TRUE(Eventually([&] { return mutex.Waiting_Enters() == i + 1; }));
  }
  // Cleared before the Leave so that the guard does not leave again at the end of the test; with
  // the mutex free, that call would wait for an entry that never comes.
  main_holds = false;
  mutex.Leave();
  for (auto& t : threads) t->Join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Mutex, AHolderThatLeavesAndEntersAgainQueuesBehindTheWaiter) {
  concurrency::Mutex mutex;
  std::vector<std::string> order;  // guarded by mutex
  mutex.Enter();
  bool main_holds = true;
  Joined_Thread waiter([&] {
    mutex.Enter();
    order.push_back("waiter");
    mutex.Leave();
  });
  On_Exit release([&] {
    if (main_holds) mutex.Leave();
  });
  ASSERT_TRUE(Eventually([&] { return mutex.Waiting_Enters() == 1; }));
  main_holds = false;
  mutex.Leave();
  // The waiter was queued before the Leave, so this call returns only after the waiter has
  // entered, recorded itself and left. "main" is therefore pushed second.
  mutex.Enter();  // must not overtake the thread that was already waiting
  order.push_back("main");
  mutex.Leave();
  waiter.Join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "main"}));
}

TEST(Mutex, LeaveOnAFreeMutexWaitsForAnEntryAndUndoesIt) {
  concurrency::Mutex mutex;
  std::atomic<bool> left{false};
  bool entered = false;
  Joined_Thread leaver([&] {
    // Nobody has entered yet, so there is no level to give back and the call stays counted in
    // Waiting_Leaves until the main thread enters.
    mutex.Leave();
    left = true;
  });
  On_Exit release([&] {
    if (!entered) mutex.Enter();  // gives the waiting Leave its entry
  });
  ASSERT_TRUE(Eventually([&] { return mutex.Waiting_Leaves() == 1; }));
  EXPECT_FALSE(left);
  EXPECT_EQ(mutex.Count(), 1);

  // Set first so that the guard does not enter once more; no waiting Leave would be there to undo
  // that entry.
  entered = true;
  mutex.Enter();
  // The waiting Leave is served as soon as the entry is made, before anyone else runs.
  EXPECT_EQ(mutex.Count(), 1);
  EXPECT_EQ(mutex.Owner(), std::thread::id());
  EXPECT_EQ(mutex.Waiting_Leaves(), 0);
  // The count and owner are already settled above, but the other thread still needs time to wake
  // up and set its flag.
  ASSERT_TRUE(Eventually([&] { return left.load(); }));
  leaver.Join();

  // The mutex is free again for anyone.
  Joined_Thread other([&] {
    mutex.Enter();
    mutex.Leave();
  });
  other.Join();
  EXPECT_EQ(mutex.Image(), "Count:  1, Count_Owner:  0, Owner: ");
}

TEST(Mutex, LeaveFromAnotherThreadReleasesOneLevelOfTheHolder) {
  concurrency::Mutex mutex;
  mutex.Enter();
  mutex.Enter();
  // The temporary thread is joined within this statement, so its Leave is complete before the
  // checks. The first one takes Count_Owner from 1 to 0 and the second takes Count from 0 to 1,
  // although neither thread is the owner.
  Joined_Thread([&] { mutex.Leave(); }).Join();
  EXPECT_EQ(mutex.Count(), 0);
  EXPECT_EQ(mutex.Count_Owner(), 0);
  EXPECT_EQ(mutex.Owner(), std::this_thread::get_id());
  Joined_Thread([&] { mutex.Leave(); }).Join();
  EXPECT_EQ(mutex.Count(), 1);
  EXPECT_EQ(mutex.Owner(), std::thread::id());
}

TEST(Mutex, TheGivenIdentityDecidesWhoHoldsIt) {
  concurrency::Mutex mutex;
  std::thread::id other_id;
  // The thread only lends its id and has ended before the id is used.
  Joined_Thread([&] { other_id = std::this_thread::get_id(); }).Join();
  // Entering on behalf of another identity, then again as that identity, nests.
  mutex.Enter(other_id);
  mutex.Enter(other_id);
  EXPECT_EQ(mutex.Owner(), other_id);
  // The second entry nests because the identity passed in matches the owner; the thread that makes
  // the call plays no part.
  EXPECT_EQ(mutex.Count_Owner(), 1);
  mutex.Leave();
  mutex.Leave();
  EXPECT_EQ(mutex.Count(), 1);
}

TEST(Mutex, ManyThreadsNestingKeepMutualExclusion) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  concurrency::Mutex mutex;
  int inside = 0;  // guarded by mutex
  int total = 0;   // guarded by mutex
  // Atomic so that an overlap is still recorded properly when the exclusion under test fails and
  // several threads write at once.
  std::atomic<bool> overlap{false};
  std::vector<std::unique_ptr<Joined_Thread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<Joined_Thread>([&] {
      for (int r = 0; r < kRounds; ++r) {
        mutex.Enter();
        mutex.Enter();
        // A second thread inside at the same moment would raise this to 2.
        if (++inside != 1) overlap = true;
        ++total;
        mutex.Leave();
        if (inside != 1) overlap = true;  // still held after the inner Leave
        --inside;
        mutex.Leave();
      }
    }));
  }
  for (auto& t : threads) t->Join();
  EXPECT_FALSE(overlap);
  // 4 threads times 500 rounds make 2000; a lost update of the plain integer would leave less.
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(mutex.Count(), 1);
}

TEST(Mutex, TraceLinesAreSwitchedOff) {
  fixtures::Capture_Stdout out;
  concurrency::Mutex mutex;
  mutex.Enter();
  mutex.Enter();
  mutex.Leave();
  mutex.Leave();
  // Covers a direct call as well as the lines the mutex itself might print above.
  concurrency::Put_Line("message", " (Mutex.Enter)");
  EXPECT_EQ(out.Text(), "");
}

TEST(Concurrency, ErrorLinesAlwaysPrint) {
  fixtures::Capture_Stdout out;
  // The tag brings its own leading space and parentheses and lands between the module name and the
  // colon. Put_Exception_Error also adds the error's full name after the message.
  concurrency::Put_Line_Error("lost", " (Mutex.Leave)");
  concurrency::Put_Exception_Error(TEST_ERROR(__FILE__, __LINE__), "raised", " (Timed_Wait)");
  EXPECT_EQ(out.Text(),
            "=> Concurrency (Mutex.Leave): lost\n"
            "=> Concurrency (Timed_Wait): raised TESTING.TEST_ERROR\n");
}

// Runs `body` on a thread and tells whether it finished within the limit; on failure the
// semaphore is flooded so the thread can end.
bool Finishes(concurrency::Semaphore& semaphore, const std::function<void()>& body,
              std::chrono::milliseconds limit = 5s) {
  std::atomic<bool> done{false};
  Joined_Thread worker([&] {
    body();
    done = true;
  });
  const bool finished = Eventually([&] { return done.load(); }, limit);
  // This has to happen before the return, because the worker's destructor joins the thread and
  // would hang on a body still blocked in Wait.
  if (!finished) semaphore.Reset(1000);
  return finished;
}

// A Wait on a new semaphore blocks until a Signal, or a Reset to a positive count, lets it
// through; it takes one unit.
TEST(Semaphore, AWaitOnANewSemaphoreBlocksUntilASignalOrAPositiveReset) {
  struct Case {
    const char* name;
    void (*release)(concurrency::Semaphore&);
    const char* image_after;
  };
  // A Signal adds one unit and the waiter takes it, which leaves 0. A Reset to 2 leaves 1 after
  // the same waiter has passed. The image puts a space before the number.
  const Case cases[] = {
      {"signal", [](concurrency::Semaphore& semaphore) { semaphore.Signal(); }, " 0"},
      {"reset to 2", [](concurrency::Semaphore& semaphore) { semaphore.Reset(2); }, " 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    concurrency::Semaphore semaphore;
    EXPECT_EQ(semaphore.Image(), " 0");
    std::atomic<bool> passed{false};
    Joined_Thread waiter([&] {
      semaphore.Wait();
      passed = true;
    });
    On_Exit flood([&] { semaphore.Reset(1000); });
    ASSERT_TRUE(Eventually([&] { return semaphore.Waiting() == 1; }));
    EXPECT_FALSE(passed);
    c.release(semaphore);
    ASSERT_TRUE(Eventually([&] { return passed.load(); }));
    waiter.Join();
    EXPECT_EQ(semaphore.Image(), c.image_after);
  }
}

TEST(Semaphore, ResetToThreeLetsThreeWaitsThroughWithoutBlocking) {
  concurrency::Semaphore semaphore;
  semaphore.Reset(3);
  EXPECT_EQ(semaphore.Image(), " 3");
  // The waits run on a worker, so one that blocks by mistake fails this check after the limit
  // instead of hanging the whole test.
  EXPECT_TRUE(Finishes(semaphore, [&] {
    semaphore.Wait();
    semaphore.Wait();
    semaphore.Wait();
  }));
  EXPECT_EQ(semaphore.Value(), 0);
  // A fourth one has nothing left to take.
  EXPECT_TRUE(concurrency::Timed_Wait(&semaphore, 0ms));
}

TEST(Semaphore, WaitersPassInArrivalOrder) {
  constexpr int kWaiters = 4;
  concurrency::Semaphore semaphore;
  // The semaphore may let several threads through at once, so unlike the mutex in the tests above
  // it cannot guard the vector itself.
  std::mutex order_lock;
  std::vector<int> order;  // guarded by order_lock
  std::vector<std::unique_ptr<Joined_Thread>> threads;
  On_Exit flood([&] { semaphore.Reset(1000); });
  for (int i = 0; i < kWaiters; ++i) {
    threads.push_back(std::make_unique<Joined_Thread>([&, i] {
      semaphore.Wait();
      std::lock_guard lock(order_lock);
      order.push_back(i);
    }));
    // Each thread must be queued before the next one starts, otherwise the arrival order would be
    // up to the scheduler.
    ASSERT_TRUE(Eventually([&] { return semaphore.Waiting() == i + 1; }));
  }
  for (int i = 0; i < kWaiters; ++i) {
    semaphore.Signal();
    // Waiting for the push before the next Signal keeps two released threads from racing for
    // order_lock and swapping their numbers.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(order_lock);
      return order.size() == static_cast<size_t>(i + 1);
    }));
  }
  for (auto& t : threads) t->Join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Semaphore, NegativeResetIsARangeErrorAndKeepsTheCount) {
  concurrency::Semaphore semaphore;
  semaphore.Reset(2);
  // The rejected Reset must leave the earlier count of 2 as it was.
  EXPECT_THROW(semaphore.Reset(-1), support::RANGE_ERROR);
  EXPECT_EQ(semaphore.Value(), 2);
}

TEST(Semaphore, ImageOfANullHandleIsNull) {
  concurrency::Semaphore semaphore;
  semaphore.Signal();
  EXPECT_EQ(concurrency::Image(&semaphore), " 1");
  EXPECT_EQ(concurrency::Image(static_cast<const concurrency::Semaphore*>(nullptr)), "null");
}

TEST(TimedWait, GivesUpAfterTheTimeoutAndLeavesTheSemaphoreUnchanged) {
  concurrency::Semaphore semaphore;
  const auto start = std::chrono::steady_clock::now();
  // True means that the wait gave up, false that it took a unit.
  EXPECT_TRUE(concurrency::Timed_Wait(&semaphore, 100ms));
  // Only the lower bound is checked, since a busy machine may wake the thread later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(semaphore.Value(), 0);
  EXPECT_EQ(semaphore.Waiting(), 0);
  // The withdrawn wait takes no later unit.
  semaphore.Signal();
  // The unit stays in the count; a waiter left behind in the queue would have taken it and shown
  // 0.
  EXPECT_EQ(semaphore.Value(), 1);
}

TEST(TimedWait, TakesAnAvailableUnitAtOnce) {
  concurrency::Semaphore semaphore;
  semaphore.Signal();
  EXPECT_FALSE(concurrency::Timed_Wait(&semaphore, 100ms));
  EXPECT_EQ(semaphore.Value(), 0);
  semaphore.Signal();
  EXPECT_FALSE(concurrency::Timed_Wait(semaphore, 100ms));  // the forwarding variant
  EXPECT_EQ(semaphore.Value(), 0);
  EXPECT_TRUE(concurrency::Timed_Wait(semaphore, 1ms));
}

// A timed wait signalled before its timeout is admitted (it did not give up), whatever the
// timeout, the longest one included.
TEST(TimedWait, IsAdmittedWhenSignalledBeforeTheTimeout) {
  // The longest duration is included because adding it to a clock reading past the epoch
  // overflows, so a deadline cannot come from plain addition.
  for (const std::chrono::nanoseconds timeout :
       {std::chrono::nanoseconds(30s), std::chrono::nanoseconds::max()}) {
    SCOPED_TRACE(timeout.count());
    concurrency::Semaphore semaphore;
    // Stays -1 until the wait returns, then becomes 1 for giving up or 0 for being admitted.
    std::atomic<int> result{-1};
    Joined_Thread waiter([&] { result = concurrency::Timed_Wait(&semaphore, timeout) ? 1 : 0; });
    On_Exit flood([&] { semaphore.Reset(1000); });
    ASSERT_TRUE(Eventually([&] { return semaphore.Waiting() == 1; }));
    semaphore.Signal();
    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
    waiter.Join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(semaphore.Value(), 0);
  }
}

TEST(TimedWait, AWithdrawnWaiterDoesNotBlockTheOnesBehindIt) {
  concurrency::Semaphore semaphore;
  std::atomic<int> first{-1};
  Joined_Thread short_waiter([&] { first = concurrency::Timed_Wait(&semaphore, 50ms) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return semaphore.Waiting() == 1; }));
  std::atomic<bool> second{false};
  Joined_Thread long_waiter([&] {
    semaphore.Wait();
    second = true;
  });
  On_Exit flood([&] { semaphore.Reset(1000); });
  ASSERT_TRUE(Eventually([&] { return first.load() != -1; }));
  EXPECT_EQ(first.load(), 1);
  // The first waiter has given up, so the one still counted is the long waiter behind it.
  ASSERT_TRUE(Eventually([&] { return semaphore.Waiting() == 1; }));
  // One unit only: if the withdrawn waiter still stood at the front, the unit would go to it and
  // `second` would stay false.
  semaphore.Signal();
  ASSERT_TRUE(Eventually([&] { return second.load(); }));
  long_waiter.Join();
  short_waiter.Join();
  EXPECT_EQ(semaphore.Value(), 0);
}

TEST(TimedWait, NullSemaphoreIsARangeError) {
  EXPECT_THROW(concurrency::Timed_Wait(static_cast<concurrency::Semaphore*>(nullptr), 1s),
               support::RANGE_ERROR);
}

}  // namespace
