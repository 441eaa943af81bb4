// Where a number stands against the expected one, on both sides of the wrap of the numbers.
#include "chat/seq_order.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using seq_order::Place;
using seq_order::Seq_N_Type;

// The numbers run from 0 to Last, 2147483647 of them in all. The value 2147483647 itself is
// therefore outside, and is Far whether it is the number or the expected one.
constexpr Seq_N_Type Last = 2147483646u;  // followed by 0
// The expected number takes the first place in the span: with 7 expected, 8 to 106 are Ahead and
// 107 is Far.
constexpr Seq_N_Type Span = 100;

struct Case {
  const char* name;
  Seq_N_Type seq_n;
  Seq_N_Type expected;
  Place place;
};

// Places are compared as words so that a failed check prints a readable name.
std::string Name(Place place) {
  switch (place) {
    case Place::Expected:
      return "Expected";
    case Place::Ahead:
      return "Ahead";
    case Place::Taken:
      return "Taken";
    case Place::Far:
      return "Far";
  }
  return "?";
}

TEST(SeqOrder, ClassifiesEveryNumberModuloTheWrap) {
  // Distances are counted round the wrap: 5 is nine past Last - 3, hence Ahead, and Last - 10 is
  // 31 before 20, hence Taken. Taken reaches back 1073741823 numbers, half of them rounded down;
  // one further back is Far.
  const Case cases[] = {
      {"equal", 7, 7, Place::Expected},
      {"equal at the last number", Last, Last, Place::Expected},
      {"equal at zero", 0, 0, Place::Expected},
      {"one ahead", 8, 7, Place::Ahead},
      {"last one within the span", 7 + Span - 1, 7, Place::Ahead},
      {"first one beyond the span", 7 + Span, 7, Place::Far},
      {"zero just ahead of the last number", 0, Last, Place::Ahead},
      {"ahead across the wrap", 5, Last - 3, Place::Ahead},
      {"beyond the span across the wrap", Span, Last, Place::Far},
      {"one before", 6, 7, Place::Taken},
      {"the last number just before zero", Last, 0, Place::Taken},
      {"the last number two before one", Last, 1, Place::Taken},
      {"taken across the wrap", Last - 10, 20, Place::Taken},
      {"half the numbers before", 0, 1073741823u, Place::Taken},
      {"one more than half the numbers before", 0, 1073741824u, Place::Far},
      {"far ahead, not yet half way round", 1000000, 7, Place::Far},
      {"outside the numbers", 2147483647u, 7, Place::Far},
      {"outside the numbers, highest value", 0xFFFFFFFFu, 0, Place::Far},
      {"expected outside the numbers", 3, 2147483647u, Place::Far},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Name(seq_order::Classify(c.seq_n, c.expected, Span)), Name(c.place)) << c.name;
  }
}

TEST(SeqOrder, TheSpanBoundsWhatCountsAsAhead) {
  // 39 is 32 past 7, the furthest a span of 33 allows; 40 is 33 past and falls outside.
  EXPECT_EQ(Name(seq_order::Classify(39, 7, 33)), Name(Place::Ahead));
  EXPECT_EQ(Name(seq_order::Classify(40, 7, 33)), Name(Place::Far));
  // A span of 1 leaves nothing ahead.
  EXPECT_EQ(Name(seq_order::Classify(8, 7, 1)), Name(Place::Far));
}

}  // namespace
