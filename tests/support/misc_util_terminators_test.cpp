/*
 * Exercises a process-wide registry of named cleanup operations: registering puts an operation at
 * the front of a list, and executing runs from the front until the list is empty. Most tests share
 * a fixture that demands an empty registry beforehand and drains it afterwards, and check both the
 * order of runs and the list as Image prints it. The harder cases change the registry during a
 * run: registering, throwing, or calling Execute_Terminators again from the same or another
 * thread. The last test works on a list object of its own instead.
 */
#include "support/misc_util_terminators.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "tests/fixtures/capture_stdout.hpp"

namespace {

namespace terminators = misc_util_terminators;

VOSTREL_NAMED_ERROR(TEST_ERROR, "TESTING.TEST_ERROR");

// The registry is process-wide: every test starts and ends with it empty.
class Terminators : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so leftovers from an earlier test
  // cannot distort the expected images.
  void SetUp() override { ASSERT_EQ(terminators::Image(), "()"); }
  void TearDown() override {
    // A terminator that throws stays registered and ends that attempt, so draining may take
    // several. The limit of ten keeps one that throws every time from looping forever.
    for (int attempt = 0; attempt < 10 && terminators::Image() != "()"; ++attempt) {
      try {
        terminators::Execute_Terminators();
      } catch (...) {
      }
    }
  }

  // A terminator that records its name when it runs.
  std::function<void()> Recorder(const std::string& name) {
    // The closure holds the fixture's address, so it has to run or be dropped while the fixture
    // lives; the draining in TearDown sees to that.
    return [this, name] { ran.push_back(name); };
  }

  std::vector<std::string> ran;
};

TEST_F(Terminators, ExecutingAnEmptyRegistryReturnsAtOnce) {
  terminators::Execute_Terminators();
  EXPECT_EQ(terminators::Image(), "()");
}

TEST_F(Terminators, TheLastRegisteredRunsFirstAndEachRunsOnce) {
  terminators::Register_Terminator(Recorder("A"), "A");
  terminators::Register_Terminator(Recorder("B"), "B");
  terminators::Execute_Terminators();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(terminators::Image(), "()");
  // A second run must find nothing left, so the recorded names stay the same.
  terminators::Execute_Terminators();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "A"}));
}

TEST_F(Terminators, TheSameOperationRegisteredTwiceRunsTwice) {
  int runs = 0;
  const std::function<void()> count = [&] { ++runs; };
  terminators::Register_Terminator(count, "Count");
  terminators::Register_Terminator(count, "Count");
  EXPECT_EQ(terminators::Image(), "(Count, Count)");
  terminators::Execute_Terminators();
  EXPECT_EQ(runs, 2);
}

TEST_F(Terminators, ATerminatorRegisteredWhileRunningRunsNext) {
  terminators::Register_Terminator(Recorder("A"), "A");
  terminators::Register_Terminator(
      [this] {
        ran.push_back("B");
        terminators::Register_Terminator(Recorder("C"), "C");
        // B is still listed while it runs, now behind C. Its removal afterwards must therefore
        // take out B itself and not whatever is in front, or C would be lost and B would run
        // again.
        EXPECT_EQ(terminators::Image(), "(C, B, A)");
      },
      "B");
  terminators::Execute_Terminators();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(terminators::Image(), "()");
}

TEST_F(Terminators, AnErrorReachesTheCallerAndTheTerminatorStaysInFront) {
  int failures_left = 1;
  terminators::Register_Terminator(Recorder("A"), "A");
  terminators::Register_Terminator(
      [&] {
        ran.push_back("B");
        // The first run sees 1 and throws, the second sees 0 and completes.
        if (failures_left-- > 0) VOSTREL_RAISE(TEST_ERROR);
      },
      "B");
  EXPECT_THROW(terminators::Execute_Terminators(), TEST_ERROR);
  EXPECT_EQ(ran, std::vector<std::string>{"B"});  // A has not run
  EXPECT_EQ(terminators::Image(), "(B, A)");

  // This call also shows that the exception ended the first run: were it still marked as running,
  // the call would return at once and leave B and A listed.
  terminators::Execute_Terminators();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "B", "A"}));
  EXPECT_EQ(terminators::Image(), "()");
}

TEST_F(Terminators, ACallWhileAnotherThreadRunsThemReturnsAtOnceAndEachRunsOnce) {
  // The slow terminator runs first and holds the run open until the second call has returned.
  constexpr int Count = 50;
  std::array<std::atomic<int>, Count> runs{};
  for (int i = 0; i < Count; ++i) {
    terminators::Register_Terminator([&runs, i] { ++runs[static_cast<size_t>(i)]; }, "Count");
  }
  std::promise<void> second_returned;
  std::future<void> second_done = second_returned.get_future();
  std::atomic<bool> second_returned_in_time{false};
  terminators::Register_Terminator(
      [&] {
        // The outer call cannot get past this terminator while it waits, so a ready future proves
        // that the second call returned during the run.
        std::thread second([&] {
          terminators::Execute_Terminators();
          second_returned.set_value();
        });
        second_returned_in_time =
            second_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The thread uses locals by reference, and destroying a std::thread that is still joinable
        // ends the process.
        second.join();
      },
      "Slow");
  terminators::Execute_Terminators();
  EXPECT_TRUE(second_returned_in_time) << "the second call waited for the first";
  // A count of 0 would mean a skipped terminator, 2 one that ran twice.
  for (int i = 0; i < Count; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << i;
  EXPECT_EQ(terminators::Image(), "()");
}

TEST_F(Terminators, ACallFromATerminatorReturnsAtOnceAndTheOuterCallRunsTheRest) {
  terminators::Register_Terminator(Recorder("A"), "A");
  terminators::Register_Terminator(
      [this] {
        ran.push_back("B");
        // If the nested call ran the remaining terminators itself, "A" would be recorded before "B
        // returned".
        terminators::Execute_Terminators();
        ran.push_back("B returned");
      },
      "B");
  terminators::Execute_Terminators();
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "B returned", "A"}));
  EXPECT_EQ(terminators::Image(), "()");
}

TEST_F(Terminators, ImageListsTheNamesFromFrontToBack) {
  terminators::Register_Terminator([] {}, "Terminate_Receiver");
  EXPECT_EQ(terminators::Image(), "(Terminate_Receiver)");
  terminators::Register_Terminator([] {}, "X");
  EXPECT_EQ(terminators::Image(), "(X, Terminate_Receiver)");
}

TEST_F(Terminators, TheNameIsCopiedAtRegistration) {
  std::string name = "Original";
  terminators::Register_Terminator([] {}, name);
  // Both texts have eight characters, so the string can be overwritten in place; a registry that
  // kept only a view of it would now print the new text.
  name.assign("Changed!");
  EXPECT_EQ(terminators::Image(), "(Original)");
}

TEST_F(Terminators, AnEmptyOperationIsRefused) {
  terminators::Register_Terminator(Recorder("A"), "A");
  // A std::function without a target throws when called, so it is refused on registration, and the
  // list keeps only A.
  EXPECT_THROW(terminators::Register_Terminator(std::function<void()>(), "Empty"),
               support::RANGE_ERROR);
  EXPECT_EQ(terminators::Image(), "(A)");
}

TEST_F(Terminators, TraceIsSwitchedOff) {
  terminators::Register_Terminator(Recorder("A"), "A");
  fixtures::Capture_Stdout out;
  terminators::Execute_Terminators();
  EXPECT_EQ(out.Text(), "");
  // Shows that the silence is not just the result of nothing having run.
  EXPECT_EQ(ran, std::vector<std::string>{"A"});
}

TEST(TerminatorLists, ErrorsAreNamedAfterTheRegistryList) {
  EXPECT_STREQ(terminators::Terminator_Lists::OUT_OF_LIST::Name,
               "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS.OUT_OF_LIST");
  EXPECT_STREQ(terminators::Terminator_Lists::EMPTY_LIST::Name,
               "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS.EMPTY_LIST");
  EXPECT_STREQ(terminators::Terminator_Lists::STORAGE_EXHAUSTED::Name,
               "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS.STORAGE_EXHAUSTED");
  terminators::Terminator_Lists list;
  EXPECT_THROW((void)list.Get_Element(terminators::Terminator_Lists::None),
               terminators::Terminator_Lists::EMPTY_LIST);
}

}  // namespace
