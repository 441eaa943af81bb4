#include "hub/join_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "support/errors.hpp"

namespace {

using namespace std::chrono_literals;
using join_limit::Clock;
using join_limit::Join_Limit;

const Clock::time_point T0 = Clock::time_point(1000s);
constexpr uint32_t Ana_Host = 0x7f000001;  // 127.0.0.1
constexpr uint32_t Bob_Host = 0x0a000002;  // 10.0.0.2

// Each host may have Limit admissions in any span: one more is refused until the oldest of them
// has left the span, then allowed again; other hosts are not held up by it.
TEST(JoinLimit, AHostMayHaveLimitAdmissionsInAnySpan) {
  struct Case {
    const char* name;
    int limit;
    std::vector<Clock::duration> admitted;  // times after T0, admitted in order
    uint32_t asking;
    Clock::duration asked_at;
    bool may;
  };
  const Case cases[] = {
      {"nothing admitted yet", 5, {}, Ana_Host, 0s, true},
      {"four of five", 5, {0s, 1s, 2s, 3s}, Ana_Host, 4s, true},
      {"five of five, all in the span", 5, {0s, 1s, 2s, 3s, 4s}, Ana_Host, 9s, false},
      {"five of five, the oldest just out", 5, {0s, 1s, 2s, 3s, 4s}, Ana_Host, 10s, true},
      {"five of five, the oldest just in", 5, {0s, 1s, 2s, 3s, 4s}, Ana_Host, 10s - 1ms, false},
      {"the ring's oldest after wrapping", 2, {0s, 11s, 12s}, Ana_Host, 21s - 1ms, false},
      {"the ring's oldest after wrapping, out", 2, {0s, 11s, 12s}, Ana_Host, 21s, true},
      {"another host", 5, {0s, 1s, 2s, 3s, 4s}, Bob_Host, 5s, true},
      {"a limit of one", 1, {0s}, Ana_Host, 5s, false},
      {"a limit of one, a span later", 1, {0s}, Ana_Host, 10s, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Join_Limit joins(test.limit, 10s);
    for (const auto at : test.admitted) {
      ASSERT_TRUE(joins.May_Admit(Ana_Host, T0 + at));
      joins.Note_Admission(Ana_Host, T0 + at);
    }
    EXPECT_EQ(joins.May_Admit(test.asking, T0 + test.asked_at), test.may);
  }
}

// The hosts kept are bounded: one more host takes the place of the one admitted longest ago,
// which is then as new; the others keep their counts.
TEST(JoinLimit, ManyHostsForgetTheOneAdmittedLongestAgo) {
  Join_Limit joins(1, 10s);
  for (uint32_t host = 1; host <= join_limit::Max_Hosts; ++host) {
    joins.Note_Admission(host, T0 + std::chrono::milliseconds(host));
  }
  for (uint32_t host = 1; host <= join_limit::Max_Hosts; ++host) {
    EXPECT_FALSE(joins.May_Admit(host, T0 + 1s)) << host;
  }
  joins.Note_Admission(Bob_Host, T0 + 1s);
  EXPECT_FALSE(joins.May_Admit(Bob_Host, T0 + 2s));
  EXPECT_TRUE(joins.May_Admit(1, T0 + 2s));  // forgotten
  for (uint32_t host = 2; host <= join_limit::Max_Hosts; ++host) {
    EXPECT_FALSE(joins.May_Admit(host, T0 + 2s)) << host;
  }
}

TEST(JoinLimit, TheLimitMustBeOneToOneThousand) {
  EXPECT_THROW(Join_Limit(0), support::RANGE_ERROR);
  EXPECT_THROW(Join_Limit(1001), support::RANGE_ERROR);
  EXPECT_EQ(Join_Limit(1).Limit(), 1);
  EXPECT_EQ(Join_Limit(1000).Limit(), 1000);
  EXPECT_EQ(Join_Limit().Limit(), 5);
}

}  // namespace
