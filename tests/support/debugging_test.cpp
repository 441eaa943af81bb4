/*
 * Checks the exact text of module trace lines, a small text builder, and how named errors carry
 * their name, place and context up to the program's exit. Trace and error lines are compared
 * through captured standard output. Errors are raised by macro, gain text in With_Context on the
 * way up, and end in Run_Main as one line on standard error and exit status 1.
 */
#include "support/debugging.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/errors.hpp"
#include "tests/fixtures/capture_stdout.hpp"

namespace {

VOSTREL_NAMED_ERROR(TEST_ERROR, "TESTING.TEST_ERROR");

TEST(Debugging, SwitchedOffTracePrintsNothingAtAll) {
  fixtures::Capture_Stdout out;
  constexpr debugging::Module_Trace trace{"Lower_Layer", false};
  trace.Put_Line("message", " (Send)");
  trace.Put("message", " (Send)");
  trace.New_Line();
  // The free functions take the switch as an argument instead of from a trace object, and must
  // keep just as quiet.
  debugging::Put_Line("Net_Sockets", false, "x");
  debugging::Put("prefix", false, "x");
  debugging::New_Line(false);
  EXPECT_EQ(out.Text(), "");
}

TEST(Debugging, SwitchedOnTraceLinesHaveTheirExactForm) {
  fixtures::Capture_Stdout out;
  constexpr debugging::Module_Trace trace{"Concurrency", true};
  trace.Put_Line("Entering, Count:  1", " (Mutex.Enter)");
  trace.Put_Line("no tag");
  // Put writes the tag and then the text, without arrow, module name or line end, so New_Line has
  // to finish the line.
  trace.Put("rest", "tag:");
  trace.New_Line();
  EXPECT_EQ(out.Text(),
            "=> Concurrency (Mutex.Enter): Entering, Count:  1\n"
            "=> Concurrency: no tag\n"
            "tag:rest\n");
}

TEST(Debugging, ErrorLinesPrintEvenWithTheSwitchOff) {
  fixtures::Capture_Stdout out;
  constexpr debugging::Module_Trace trace{"Lower_Layer.Inet", false};
  trace.Put_Line_Error("Everything should terminate...", " (Receiver_Task)");
  trace.Put_Exception_Error(TEST_ERROR(__FILE__, __LINE__), "Unexpected exception raised",
                            " (Receiver_Task)");
  EXPECT_EQ(out.Text(),
            "=> Lower_Layer.Inet (Receiver_Task): Everything should terminate...\n"
            "=> Lower_Layer.Inet (Receiver_Task): Unexpected exception raised "
            "TESTING.TEST_ERROR\n");
}

TEST(Debugging, DebugStringStartsEmptyAndAppends) {
  debugging::Debug_String text;
  EXPECT_EQ(debugging::To_String(text), "");
  debugging::Add_To(text, "Length: (");
  debugging::Add_To(text, "1..2)");
  EXPECT_EQ(debugging::To_String(text), "Length: (1..2)");
  EXPECT_EQ(text.To_String(), "Length: (1..2)");  // the builder keeps its text
}

TEST(NamedErrors, CarryTheirFullNameAndWhereTheyWereRaised) {
  try {
    VOSTREL_RAISE(TEST_ERROR);
    FAIL() << "not raised";
  } catch (const support::Named_Error& error) {
    EXPECT_STREQ(error.what(), "TESTING.TEST_ERROR");
    EXPECT_EQ(error.Full_Name(), "TESTING.TEST_ERROR");
    // Searched for instead of compared, because __FILE__ may include a directory that depends on
    // how the build names its sources.
    EXPECT_NE(std::string(error.File()).find("debugging_test.cpp"), std::string::npos);
    EXPECT_GT(error.Line(), 0);
  }
}

TEST(NamedErrors, RunMainReportsAnEscapedErrorInOneLineWithoutItsPlaceAndExitsNonZero) {
  // Without an error, the operation's own result is the exit status.
  EXPECT_EQ(support::Run_Main("prog", [] { return 0; }), 0);
  const struct {
    std::function<int()> operation;
    std::string line;
  } cases[] = {
      {[]() -> int { VOSTREL_RAISE(support::END_OF_DATA); },
       "prog: unexpected error [END_OF_DATA]\n"},
      {[]() -> int { VOSTREL_RAISE_WITH(TEST_ERROR, "name not found"); },
       "prog: name not found [TESTING.TEST_ERROR]\n"},
      // Each caller on the way up puts what it was doing in front.
      {[]() -> int {
         // The inner empty context adds nothing, not even a separator. The outer one then puts its
         // text and ": " before "name not found".
         return support::With_Context("cannot resolve host \"x\"", []() -> int {
           return support::With_Context(
               "", []() -> int { VOSTREL_RAISE_WITH(TEST_ERROR, "name not found"); });
         });
       },
       "prog: cannot resolve host \"x\": name not found [TESTING.TEST_ERROR]\n"},
      {[]() -> int {
         // This error has no message of its own, so the context stands alone, with no trailing
         // colon before the bracketed name.
         return support::With_Context("cannot bind a port",
                                      []() -> int { VOSTREL_RAISE(TEST_ERROR); });
       },
       "prog: cannot bind a port [TESTING.TEST_ERROR]\n"},
  };
  for (const auto& c : cases) {
    // Capturing must begin before Run_Main writes, and it is repeated per case so that each line
    // is compared alone.
    testing::internal::CaptureStderr();
    const int status = support::Run_Main("prog", c.operation);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.line);
  }
}

TEST(NamedErrors, WithContextKeepsTheErrorsTypeAndPlace) {
  int line = 0;
  try {
    support::With_Context("doing it", [&] {
      // Takes the number of the line right below, so the raise must stay directly under this
      // statement.
      line = __LINE__ + 1;
      VOSTREL_RAISE_WITH(TEST_ERROR, "because");
    });
    FAIL() << "not raised";
  } catch (const TEST_ERROR& error) {
    // Being caught as TEST_ERROR already shows that the type survived. The context reads from the
    // outside in, and the line is still that of the raise.
    EXPECT_EQ(error.Context(), "doing it: because");
    EXPECT_EQ(error.Line(), line);
  }
}

}  // namespace
