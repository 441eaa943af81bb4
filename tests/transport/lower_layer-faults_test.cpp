/*
 * Installs fault models in the injector and checks which questions reach them, what is answered
 * and what is printed. The injector keeps one model per fault type and one switch for printing,
 * both shared by the whole process, so the fixture clears them after each test. Should_Fail asks
 * the model of the given type, and Print_Failed writes a report line only while Print_Information
 * is on.
 */
#include "transport/lower_layer-faults.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/counting_fault_model.hpp"

namespace {

namespace faults = lower_layer::faults;
using faults::Fault_Action;
using faults::Fault_Type;

// TearDown walks this list, so a fault type left out of it would keep its model into the next
// test.
constexpr Fault_Type kAllTypes[] = {Fault_Type::SEND, Fault_Type::RECEIVE, Fault_Type::ANY};

// Gives a fixed answer and counts how often it was asked.
using fixtures::Counting_Model;

// Asks the base class for its answer.
class Base_Answer_Model : public faults::Fault_Model {
 public:
  // Counts the question first and then hands it to the base class, so a test can tell a false from
  // a model that was asked from the false given when no model is set.
  bool Should_Fail() override {
    asked_.fetch_add(1);
    return Fault_Model::Should_Fail();
  }
  int Asked() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
};

// Adds nothing to its base; the tests use only the address of such an object, as the info a model
// holds.
class Test_Info : public faults::Fault_Info {};

class FaultInjector : public ::testing::Test {
 protected:
  // The models are locals of the test bodies and the injector holds plain pointers to them, so
  // those pointers must not stay in place for the next test.
  void TearDown() override {
    for (Fault_Type type : kAllTypes) faults::Set_Fault_Model(nullptr, nullptr, type);
    faults::Print_Information(false);
  }
};

TEST_F(FaultInjector, WithoutModelsNothingFailsAndNothingPrints) {
  fixtures::Capture_Stdout capture;
  for (Fault_Type type : kAllTypes) {
    EXPECT_FALSE(faults::Should_Fail(type)) << faults::Image(type);
  }
  faults::Print_Failed(true, Fault_Action::SENDING);
  faults::Print_Failed(false, Fault_Action::RECEIVING);
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(FaultInjector, ReportLinesHaveTheirExactTexts) {
  struct Case {
    bool failed;
    Fault_Action action;
    const char* line;
  };
  const Case cases[] = {
      {true, Fault_Action::SENDING,
       "  ** Failure injector   .   .   .   .   .   (sending): FAILURE\n"},
      {false, Fault_Action::SENDING,
       "  ** Failure injector   .   .   .   .   .   (sending): CORRECT\n"},
      {true, Fault_Action::RECEIVING, "  ** Failure injector (receiving): FAILURE\n"},
      {false, Fault_Action::RECEIVING, "  ** Failure injector (receiving): CORRECT\n"},
  };
  faults::Print_Information(true);
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the text to one report line, which can then be compared
    // whole.
    fixtures::Capture_Stdout capture;
    faults::Print_Failed(c.failed, c.action);
    EXPECT_EQ(capture.Text(), c.line);
  }
  // The dotted run between the prefix and "(sending): " is 33 characters with it.
  EXPECT_EQ(std::string("  .   .   .   .   .   (sending): ").size(), 33u);

  faults::Print_Information(false);
  fixtures::Capture_Stdout silent;
  for (const Case& c : cases) faults::Print_Failed(c.failed, c.action);
  EXPECT_EQ(silent.Text(), "");
}

TEST_F(FaultInjector, AModelAnswersOnlyForItsFaultType) {
  Counting_Model send_model(true);
  faults::Set_Fault_Model(&send_model, nullptr, Fault_Type::SEND);
  EXPECT_TRUE(faults::Should_Fail(Fault_Type::SEND));
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::RECEIVE));
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::ANY));
  EXPECT_EQ(send_model.Asked(), 1);

  Counting_Model any_model(true);
  faults::Set_Fault_Model(&any_model, nullptr, Fault_Type::ANY);
  EXPECT_TRUE(faults::Should_Fail(Fault_Type::ANY));
  // ANY is a type of its own and no wildcard: the model set for it is not asked about RECEIVE, and
  // its count stays at 1.
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::RECEIVE));
  EXPECT_EQ(any_model.Asked(), 1);
  // Setting a model for ANY leaves the SEND model in place, and questions about other types still
  // do not reach it.
  EXPECT_EQ(send_model.Asked(), 1);
}

TEST_F(FaultInjector, ANullModelSwitchesTheFaultTypeOffAgain) {
  Counting_Model model(true);
  faults::Set_Fault_Model(&model, nullptr, Fault_Type::RECEIVE);
  EXPECT_TRUE(faults::Should_Fail(Fault_Type::RECEIVE));
  faults::Set_Fault_Model(nullptr, nullptr, Fault_Type::RECEIVE);
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::RECEIVE));
  // The count stays at 1 because the second question found no model to ask.
  EXPECT_EQ(model.Asked(), 1);
}

TEST_F(FaultInjector, ModelThatAnswersFalseIsAskedAndTheBaseAnswersFalse) {
  Base_Answer_Model model;
  faults::Set_Fault_Model(&model, nullptr, Fault_Type::ANY);
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::ANY));
  EXPECT_FALSE(faults::Should_Fail(Fault_Type::ANY));
  EXPECT_EQ(model.Asked(), 2);
}

TEST_F(FaultInjector, SetFaultModelGivesTheModelItsInfo) {
  Test_Info info;
  Counting_Model model(false);
  EXPECT_EQ(model.Info(), nullptr);
  faults::Set_Fault_Model(&model, &info, Fault_Type::SEND);
  EXPECT_EQ(model.Info(), &info);
  faults::Set_Fault_Model(&model, nullptr, Fault_Type::SEND);
  // Setting the same model again with a null info replaces the info it had; the old one is not
  // kept.
  EXPECT_EQ(model.Info(), nullptr);
}

TEST_F(FaultInjector, ModelsAreEqualWhenTheirInfosAre) {
  Test_Info info;
  Counting_Model a(true);
  Counting_Model b(false);
  EXPECT_TRUE(a == b);  // both without info
  a.Set_Info(&info);
  // Only the infos are compared: the two models give opposite answers and yet were equal while
  // neither had an info.
  EXPECT_FALSE(a == b);
  b.Set_Info(&info);
  EXPECT_TRUE(a == b);
}

TEST_F(FaultInjector, FaultTypeImages) {
  EXPECT_EQ(faults::Image(Fault_Type::SEND), "SEND");
  EXPECT_EQ(faults::Image(Fault_Type::RECEIVE), "RECEIVE");
  EXPECT_EQ(faults::Image(Fault_Type::ANY), "ANY");
}

// Four threads ask 500 times each, so the model must count exactly 4 * 500 = 2000 questions. No
// model is set for SEND, which means each failure comes from the ANY model alone. A lost update in
// the counting would show as a smaller number.
TEST_F(FaultInjector, SeveralThreadsMayAskAtOnce) {
  Counting_Model model(true);
  faults::Set_Fault_Model(&model, nullptr, Fault_Type::ANY);
  constexpr int kThreads = 4;
  constexpr int kQuestions = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kQuestions; ++i) {
        // Both questions are asked, whatever the first answer.
        const bool send_failed = faults::Should_Fail(Fault_Type::SEND);
        const bool any_failed = faults::Should_Fail(Fault_Type::ANY);
        const bool failed = send_failed || any_failed;
        // Printing is off in this test, so this call only reads the switch from several threads at
        // once and leaves the output clean.
        faults::Print_Failed(failed, Fault_Action::SENDING);
        if (failed) failures.fetch_add(1);
      }
    });
  }
  // All threads must have ended before the counts are read, and before the model they ask goes out
  // of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(model.Asked(), kThreads * kQuestions);
  EXPECT_EQ(failures.load(), kThreads * kQuestions);
}

}  // namespace
