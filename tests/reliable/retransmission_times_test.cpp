/*
 * Pins down the retransmission schedule as a queue of key and instant pairs, appended at the back
 * and read or removed at the front. The parameterised test feeds each list of entries through Put,
 * walks it with a cursor, then drains it with Get_Oldest and Delete_Oldest. The other tests cover
 * the empty schedule, a cursor past the end, reuse after running empty, interleaved use, copying
 * and a very long queue. Instants are built from a fixed base instead of being read from a clock,
 * so no result here depends on timing.
 */
#include "reliable/retransmission_times.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using retransmission_times::Collection;
using retransmission_times::Key_Type;
using retransmission_times::Time_Type;

// Keys told apart by their number; the schedule never looks inside them.
Key_Type Key(chat_messages::Seq_N_Type n) {
  return Key_Type{nullptr, nullptr, n};
}
// Equal offsets give equal instants: At(10ms) is the default Time_Type plus 1000.010 s on every
// call.
Time_Type At(std::chrono::milliseconds offset) {
  return Time_Type{} + 1000s + offset;
}

struct Entry {
  chat_messages::Seq_N_Type seq_n;
  std::chrono::milliseconds offset;
};

struct Order_Case {
  const char* name;
  std::vector<Entry> entries;  // appended in this order, and expected out in this order
};

class Schedule_Order : public ::testing::TestWithParam<Order_Case> {};

TEST_P(Schedule_Order, EntriesComeOutFirstInFirstOutWhateverTheirInstants) {
  const Order_Case& c = GetParam();
  Collection schedule;
  for (const Entry& e : c.entries) retransmission_times::Put(schedule, Key(e.seq_n), At(e.offset));
  // A wrong length ends the case here, because the loops below index and drain by the expected
  // count.
  ASSERT_EQ(schedule.Length(), static_cast<int>(c.entries.size()));

  // Iteration visits them front to back without removing anything.
  size_t visited = 0;
  for (auto cursor = retransmission_times::First(schedule);
       retransmission_times::Has_Element(cursor); retransmission_times::Next(cursor)) {
    // Stops a walk that yields too many entries before it can index past the end of the expected
    // list.
    ASSERT_LT(visited, c.entries.size());
    const auto element = retransmission_times::Element(cursor);
    EXPECT_EQ(element.Key.Seq_N, c.entries[visited].seq_n);
    EXPECT_EQ(element.Time, At(c.entries[visited].offset));
    ++visited;
  }
  EXPECT_EQ(visited, c.entries.size());
  EXPECT_EQ(schedule.Length(), static_cast<int>(c.entries.size()));

  for (const Entry& e : c.entries) {
    const auto oldest = retransmission_times::Get_Oldest(schedule);
    EXPECT_EQ(oldest.Key.Seq_N, e.seq_n);
    EXPECT_EQ(oldest.Time, At(e.offset));
    // Get_Oldest leaves the entry in place, so it takes this separate call to bring the next one
    // to the front.
    retransmission_times::Delete_Oldest(schedule);
  }
  EXPECT_EQ(schedule.Length(), 0);
  EXPECT_THROW(retransmission_times::Get_Oldest(schedule), retransmission_times::Empty_Collection);
}

// The lists are chosen to rule out sorting. With instants 50, 60 and 5 ms a time-ordered queue
// would hand out key 3 first, while 1, 2, 3 is expected; keys 5, 3, 9 at one instant rule out
// ordering by key.
INSTANTIATE_TEST_SUITE_P(
    Cases, Schedule_Order,
    ::testing::Values(Order_Case{"One", {{1, 10ms}}},
                      Order_Case{"Increasing", {{1, 10ms}, {2, 20ms}, {3, 30ms}}},
                      Order_Case{"EqualInstantsKeepAppendOrder", {{5, 10ms}, {3, 10ms}, {9, 10ms}}},
                      Order_Case{"EarlierInstantAppendedLastStaysLast",
                                 {{1, 50ms}, {2, 60ms}, {3, 5ms}}},
                      Order_Case{"SameKeyTwiceIsTwoEntries", {{7, 10ms}, {8, 20ms}, {7, 30ms}}}),
    [](const ::testing::TestParamInfo<Order_Case>& param_info) {
      // GoogleTest builds the test's name from this text, so each case name must be unique and
      // made of letters and digits, without spaces.
      return std::string(param_info.param.name);
    });

TEST(Schedule, EmptyScheduleRaisesItsErrors) {
  Collection schedule;
  EXPECT_EQ(schedule.Length(), 0);
  EXPECT_THROW(retransmission_times::Get_Oldest(schedule), retransmission_times::Empty_Collection);
  auto cursor = retransmission_times::First(schedule);
  EXPECT_FALSE(retransmission_times::Has_Element(cursor));
  EXPECT_THROW(retransmission_times::Element(cursor), retransmission_times::No_Element);
  retransmission_times::Next(cursor);  // no effect past the end
  EXPECT_FALSE(retransmission_times::Has_Element(cursor));
  retransmission_times::Delete_Oldest(schedule);  // no effect on an empty schedule
  EXPECT_EQ(schedule.Length(), 0);
}

TEST(Schedule, ErrorsCarryTheirFullNames) {
  EXPECT_STREQ(retransmission_times::Empty_Collection::Name,
               "RETRANSMISSION_TIMES.EMPTY_COLLECTION");
  EXPECT_STREQ(retransmission_times::No_Element::Name, "RETRANSMISSION_TIMES.NO_ELEMENT");
}

TEST(Schedule, CursorPastTheLastEntryHasNoElement) {
  Collection schedule;
  for (chat_messages::Seq_N_Type n = 1; n <= 3; ++n)
    retransmission_times::Put(schedule, Key(n), At(1ms));
  auto cursor = retransmission_times::First(schedule);
  // Three steps over three entries leave the cursor just past the last one.
  for (int i = 0; i < 3; ++i) retransmission_times::Next(cursor);
  EXPECT_FALSE(retransmission_times::Has_Element(cursor));
  EXPECT_THROW(retransmission_times::Element(cursor), retransmission_times::No_Element);
}

TEST(Schedule, AppendingAfterRunningEmptyStartsAFreshQueue) {
  Collection schedule;
  retransmission_times::Put(schedule, Key(1), At(1ms));
  retransmission_times::Put(schedule, Key(2), At(2ms));
  retransmission_times::Delete_Oldest(schedule);
  retransmission_times::Delete_Oldest(schedule);
  // The back of the old queue is gone: new entries must form a queue of their own.
  retransmission_times::Put(schedule, Key(3), At(3ms));
  retransmission_times::Put(schedule, Key(4), At(4ms));
  ASSERT_EQ(schedule.Length(), 2);
  EXPECT_EQ(retransmission_times::Get_Oldest(schedule).Key.Seq_N, 3u);
  retransmission_times::Delete_Oldest(schedule);
  EXPECT_EQ(retransmission_times::Get_Oldest(schedule).Key.Seq_N, 4u);
  retransmission_times::Delete_Oldest(schedule);
  EXPECT_THROW(retransmission_times::Get_Oldest(schedule), retransmission_times::Empty_Collection);
}

TEST(Schedule, InterleavedPutAndDeleteKeepOrder) {
  Collection schedule;
  std::vector<chat_messages::Seq_N_Type> out;
  chat_messages::Seq_N_Type next = 0;
  // Two entries go in and one comes out per round, so the schedule grows by one each time. After
  // 50 rounds keys 0 to 49 are out and 50 to 99 remain for the loop below.
  for (int round = 0; round < 50; ++round) {
    retransmission_times::Put(schedule, Key(next++), At(1ms));
    retransmission_times::Put(schedule, Key(next++), At(1ms));
    out.push_back(retransmission_times::Get_Oldest(schedule).Key.Seq_N);
    retransmission_times::Delete_Oldest(schedule);
  }
  while (schedule.Length() > 0) {
    out.push_back(retransmission_times::Get_Oldest(schedule).Key.Seq_N);
    retransmission_times::Delete_Oldest(schedule);
  }
  ASSERT_EQ(out.size(), 100u);
  // Keys were put in as 0 to 99, so position i must hold key i.
  for (chat_messages::Seq_N_Type i = 0; i < 100; ++i) EXPECT_EQ(out[i], i);
}

TEST(Schedule, ElementAndOldestAreCopiesOfTheKey) {
  Collection schedule;
  auto end_point = lower_layer::Address_CA();  // null: the handle is kept as given
  retransmission_times::Put(schedule, Key_Type{end_point, end_point, 42}, At(7ms));
  auto oldest = retransmission_times::Get_Oldest(schedule);
  // Changes only the returned copy; the stored entry is read again below and must still say 42.
  oldest.Key.Seq_N = 1;
  EXPECT_EQ(retransmission_times::Get_Oldest(schedule).Key.Seq_N, 42u);
}

TEST(Schedule, LongScheduleIsDestroyedWithoutDeepRecursion) {
  // A recursive release of the cell chain would exhaust the stack long before this length.
  auto schedule = std::make_unique<Collection>();
  for (chat_messages::Seq_N_Type n = 0; n < 1'000'000; ++n) {
    retransmission_times::Put(*schedule, Key(n), At(1ms));
  }
  EXPECT_EQ(schedule->Length(), 1'000'000);
  // All the cells are released here. Getting past this line is the actual check, since an
  // exhausted stack would end the process instead of failing an expectation.
  schedule.reset();
  SUCCEED();
}

}  // namespace
