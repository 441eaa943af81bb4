// The simulated network of lower_layer_udp: its settings, the delay buffer and its send thread, and
// the loss decision. Datagrams go to a fake end point that records what it was asked to send, when
// and on which thread, so no socket is involved.
#include "transport/lower_layer_udp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/misc_util_terminators.hpp"
#include "tests/fixtures/eventually.hpp"
#include "transport/internal/lower_layer_udp-network.hpp"
#include "transport/lower_layer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lower_layer_udp::Delay_Type;
using lower_layer_udp::End_Point_Type;
using lower_layer_udp::Faults_Mode_Type;
using lower_layer_udp::Faults_Vector_Type;
using lower_layer_udp::Stream;
namespace hooks = lower_layer_udp::network::test_hooks;

// Every wait of these tests ends by itself after this long.
constexpr auto Deadline = 10s;

// The thread id lets a test tell a send made by the caller from one made by the send thread, and
// with_source tells Send_From apart from Send.
struct Sent {
  uint32_t id;
  Clock::time_point at;
  std::thread::id thread;
  bool with_source;
};

// What the fake end points were asked to send, in the order they were asked.
class Send_Log {
 public:
  void Record(uint32_t id, bool with_source) {
    // The time is taken under the lock, so the entries stand in time order and the front one is
    // the earliest send.
    std::lock_guard lock(mutex_);
    sent_.push_back({id, Clock::now(), std::this_thread::get_id(), with_source});
    changed_.notify_all();
  }
  // Waits until at least `count` sends were recorded; false when the deadline passed first.
  bool Wait_For(size_t count, std::chrono::milliseconds timeout = Deadline) {
    // The predicate is checked before the first wait, so a count already reached returns at once.
    // With a short timeout the same call serves to show that nothing arrives.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can walk the result while the send thread goes
  // on recording.
  std::vector<Sent> Sends() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    // Goes through Sends() and takes no lock of its own: mutex_ is not recursive, so holding it
    // here would deadlock.
    for (const auto& sent : Sends()) ids.push_back(sent.id);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// Reads back the id that Send_Id put at the front of the datagram, lowest byte first: bytes 44, 1,
// 0, 0 give 44 + 256 = 300. The buffer must hold at least four bytes.
uint32_t Id_Of(const Stream& buffer) {
  const uint8_t* data = buffer.Data();
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

// An end point that records every datagram sent to it (or from it), or fails every send.
class Fake_Address : public lower_layer::Address {
 public:
  Fake_Address(std::shared_ptr<Send_Log> log, bool failing)
      : log_(std::move(log)), failing_(failing) {}

  void Bind(const lower_layer::Handler_Type&) override {}
  void Bind_Any(const lower_layer::Handler_Type&) override {}
  void Unbind() override {}
  void Send(const Stream& buffer) const override {
    // Raises before anything is recorded, so a failed send leaves no trace in the log and Wait_For
    // counts only the sends that succeeded.
    if (failing_) VOSTREL_RAISE(lower_layer::SENDING_ERROR);
    log_->Record(Id_Of(buffer), false);
  }
  void Send_From(const lower_layer::Address_CA& to, const Stream& buffer) const override {
    // This object is the source here, so the entry goes to the log of the destination. The cast
    // requires `to` to be non-null and to refer to another Fake_Address.
    static_cast<const Fake_Address&>(*to).log_->Record(Id_Of(buffer), true);
  }
  lower_layer::Address_CA Receive(Stream&) override { VOSTREL_RAISE(lower_layer::UNBOUND_ADDRESS); }
  bool Greater_Equal(const lower_layer::Address& right) const override { return this >= &right; }
  const std::string& Kind_Name() const override {
    static const std::string name = "TESTS.FAKE.ADDRESS";
    return name;
  }
  // Two fakes are equal when they share a log and a failing flag, so a clone equals its original.
  // The cast requires the other address to be a Fake_Address too.
  bool Equal(const lower_layer::Address& right) const override {
    const auto& other = static_cast<const Fake_Address&>(right);
    return log_ == other.log_ && failing_ == other.failing_;
  }
  std::shared_ptr<lower_layer::Address> Clone() const override {
    // The copy shares the log, so a send through a clone shows up where the test looks for it.
    return std::make_shared<Fake_Address>(*this);
  }
  void Write_Fields(lower_layer::Root_Stream&) const override {}

 private:
  // Shared ownership keeps the log alive for as long as some end point still refers to it, even
  // after a test has dropped its own handle.
  std::shared_ptr<Send_Log> log_;
  bool failing_;
};

End_Point_Type Fake(const std::shared_ptr<Send_Log>& log, bool failing = false) {
  return End_Point_Type(std::make_shared<Fake_Address>(log, failing));
}

// The id is the whole payload, and Id_Of relies on it being written first. An error raised by Send
// passes through to the test.
void Send_Id(uint32_t id, const End_Point_Type& to) {
  Stream buffer(1024);
  lower_layer::Write_U32(buffer, id);
  lower_layer_udp::Send(to, buffer);
}

// Waits until the delay buffer holds `count` datagrams; false when the deadline passed first.
bool Wait_For_Waiting(int count) {
  // The count must match exactly. Tests that read the log straight after waiting for 0 also rely
  // on a datagram being counted as waiting until its send has finished.
  return fixtures::Eventually([count] { return hooks::Waiting() == count; }, Deadline);
}

// Every test starts from (and leaves) the module's start-up state, with a live send thread.
class Simulated_Network : public ::testing::Test {
 protected:
  // Restarting on both sides matters because some tests call Finalize or leave long delays set,
  // and the module's state is shared by the whole process.
  void SetUp() override { hooks::Restart(); }
  void TearDown() override { hooks::Restart(); }

  // Must be declared before peer_, whose initializer uses it; members are initialized in the order
  // of their declaration.
  std::shared_ptr<Send_Log> log_ = std::make_shared<Send_Log>();
  End_Point_Type peer_ = Fake(log_);
};

// --- settings -------------------------------------------------------------------------------

TEST_F(Simulated_Network, StartsWithNoLossNoDelayAndOneFalseVectorEntry) {
  const auto settings = hooks::Get_Settings();
  EXPECT_EQ(settings.faults_mode, Faults_Mode_Type::NONE);
  EXPECT_EQ(settings.faults_percent, 0);
  EXPECT_EQ(settings.faults_vector, Faults_Vector_Type{false});
  EXPECT_EQ(settings.round_number, 0);
  EXPECT_EQ(settings.propagation_delay_type, Delay_Type::NONE);
  EXPECT_EQ(lower_layer_udp::Get_Faults_Vector(), Faults_Vector_Type{false});
  EXPECT_EQ(lower_layer_udp::Get_Faults_Percent(), 0);
}

TEST_F(Simulated_Network, FaultsVectorOfOneToHundredEntriesIsTakenInOrder) {
  const Faults_Vector_Type one{true};
  Faults_Vector_Type hundred(100, false);
  // Marks the first, one inner and the last entry, so a shifted, reversed or shortened copy would
  // not compare equal.
  hundred[0] = hundred[41] = hundred[99] = true;
  for (const auto& vector : {one, hundred}) {
    lower_layer_udp::Set_Faults_Vector(vector);
    EXPECT_EQ(lower_layer_udp::Get_Faults_Vector(), vector);
    // Setting a vector also selects the mode; there is no separate call to turn it on.
    EXPECT_EQ(hooks::Get_Settings().faults_mode, Faults_Mode_Type::VECTOR);
  }
}

TEST_F(Simulated_Network, FaultsVectorThatIsEmptyOrTooLongIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    Faults_Vector_Type vector;
  };
  // The two refused lengths lie just outside the accepted range of 1 to 100.
  const Case cases[] = {{"empty", {}}, {"101 entries", Faults_Vector_Type(101, true)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the module in a mode that is neither the start-up one nor the one a successful call
    // would select, so a partly applied change would show.
    lower_layer_udp::Set_Faults_Percent(30);
    const auto before = hooks::Get_Settings();
    EXPECT_THROW(lower_layer_udp::Set_Faults_Vector(c.vector), support::RANGE_ERROR);
    const auto after = hooks::Get_Settings();
    EXPECT_EQ(after.faults_mode, Faults_Mode_Type::PERCENT);
    EXPECT_EQ(after.faults_vector, before.faults_vector);
    EXPECT_EQ(after.faults_percent, 30);
  }
}

TEST_F(Simulated_Network, RandomDelayWithMinimumAboveMaximumIsRefusedAndKeepsTheOldSetting) {
  struct Case {
    int minimum, maximum;
    bool accepted;
  };
  // 51..50 is the smallest possible violation, while 50..50 shows that equal bounds are accepted.
  const Case cases[] = {
      {100, 50, false}, {51, 50, false}, {50, 50, true}, {0, 0, true}, {0, 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minimum) + ".." + std::to_string(c.maximum));
    // Starts each case from a fixed delay of 40, so an accepted call must switch the type and a
    // refused one must leave both the type and the 40 alone.
    lower_layer_udp::Set_Fixed_Propagation_Delay(40);
    if (c.accepted) {
      lower_layer_udp::Set_Random_Propagation_Delay(c.minimum, c.maximum);
      const auto settings = hooks::Get_Settings();
      EXPECT_EQ(settings.propagation_delay_type, Delay_Type::RANDOM);
      EXPECT_EQ(settings.min_propagation_delay, c.minimum);
      EXPECT_EQ(settings.max_propagation_delay, c.maximum);
    } else {
      // The bounds are compared with this snapshot rather than with constants, because an earlier
      // accepted case may have changed them.
      const auto before = hooks::Get_Settings();
      EXPECT_THROW(lower_layer_udp::Set_Random_Propagation_Delay(c.minimum, c.maximum),
                   lower_layer_udp::RANDOM_PROPAGATION_DELAY_ERROR);
      const auto after = hooks::Get_Settings();
      EXPECT_EQ(after.propagation_delay_type, Delay_Type::FIXED);
      EXPECT_EQ(after.constant_propagation_delay, 40);
      EXPECT_EQ(after.min_propagation_delay, before.min_propagation_delay);
      EXPECT_EQ(after.max_propagation_delay, before.max_propagation_delay);
    }
  }
}

// The drawn delay is min + u * (max - min) rounded to nearest: every value from min to max occurs,
// the two ends about half as often as each value between.
TEST_F(Simulated_Network, RandomDelayDrawsEveryValueInRangeWithEndsHalfAsOften) {
  struct Case {
    int minimum, maximum;
  };
  const Case cases[] = {{0, 2}, {10, 20}, {50, 50}};
  constexpr int Draws = 40000;
  // A fixed seed makes the counts repeatable from run to run.
  hooks::Seed(20240611);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minimum) + ".." + std::to_string(c.maximum));
    lower_layer_udp::Set_Random_Propagation_Delay(c.minimum, c.maximum);
    // One counter per possible value, both ends included: 10..20 needs 11 of them, and a delay of
    // 13 is counted at index 3.
    std::vector<int> counts(static_cast<size_t>(c.maximum - c.minimum + 1), 0);
    for (int i = 0; i < Draws; ++i) {
      const int delay = hooks::Draw_Delay();
      ASSERT_GE(delay, c.minimum);
      ASSERT_LE(delay, c.maximum);
      ++counts[static_cast<size_t>(delay - c.minimum)];
    }
    // With equal bounds there is a single value and steps would be 0, so this case must leave
    // before the division below.
    if (c.minimum == c.maximum) {
      EXPECT_EQ(counts[0], Draws);
      continue;
    }
    // For 0..2 the inner share is 40000 / 2 = 20000, and the ends get 10000 each, since only u
    // below 0.25 rounds to 0 and only u from about 0.75 rounds to 2. For 10..20 it is 4000 inside
    // and 2000 at the ends.
    const int steps = c.maximum - c.minimum;  // each inner value expects Draws / steps
    const double inner = static_cast<double>(Draws) / steps;
    for (size_t v = 0; v < counts.size(); ++v) {
      const bool end = v == 0 || v + 1 == counts.size();
      const double expected = end ? inner / 2 : inner;
      // The margin is wide compared with chance: an end of 10..20 expects 2000 and may be off by
      // 300, about seven standard deviations, yet a uniform draw over the 11 values (about 3636
      // each) would fail.
      EXPECT_NEAR(counts[v], expected, expected * 0.15) << "value " << c.minimum + int(v);
    }
  }
}

TEST_F(Simulated_Network, FixedDelayDrawIsTheConstant) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(123);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hooks::Draw_Delay(), 123);
}

// --- the delay buffer and the send thread -----------------------------------------------------

TEST_F(Simulated_Network, WithoutDelayTheCallersThreadSendsBeforeSendReturns) {
  Send_Id(7, peer_);
  // Read without waiting on purpose: the datagram has to be in the log by the time Send_Id
  // returns.
  const auto sends = log_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].id, 7u);
  EXPECT_EQ(sends[0].thread, std::this_thread::get_id());
  EXPECT_EQ(hooks::Waiting(), 0);
}

TEST_F(Simulated_Network, FixedDelayOf100MsIsNeverUndercut) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(100);
  constexpr uint32_t Count = 6;
  std::vector<Clock::time_point> sent_at;
  for (uint32_t id = 0; id < Count; ++id) {
    // Taken before the send, so the time measured can only be longer than the real delay. The ids
    // run from 0 and double as indexes into this vector.
    sent_at.push_back(Clock::now());
    Send_Id(id, peer_);
    // Ids 0 to 3 form the first group, and 4 and 5 follow about 30 ms later.
    if (id == Count / 2) std::this_thread::sleep_for(30ms);  // a second group, due later
  }
  ASSERT_TRUE(log_->Wait_For(Count));
  for (const auto& sent : log_->Sends()) {
    // Only the lower bound is checked; a busy machine may send late, so an upper bound would make
    // the test unreliable.
    EXPECT_GE(sent.at - sent_at[sent.id], 100ms) << "datagram " << sent.id;
    EXPECT_NE(sent.thread, std::this_thread::get_id());
  }
}

TEST_F(Simulated_Network, RandomDelayOfZeroStillGoesThroughTheSendThread) {
  // The delay type decides the path, not the delay drawn: even when each draw is 0, the datagram
  // is handed over instead of being sent by the caller.
  lower_layer_udp::Set_Random_Propagation_Delay(0, 0);
  constexpr uint32_t Count = 50;
  for (uint32_t id = 0; id < Count; ++id) Send_Id(id, peer_);
  ASSERT_TRUE(log_->Wait_For(Count));
  // Ids are collected in a set because this test makes no claim about the order of sending.
  std::set<uint32_t> ids;
  for (const auto& sent : log_->Sends()) {
    ids.insert(sent.id);
    EXPECT_NE(sent.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(ids.size(), Count);
  EXPECT_TRUE(Wait_For_Waiting(0));
}

TEST_F(Simulated_Network, RandomDelaysReorderDatagrams) {
  // The range is wide compared with the time the loop takes, so the order of leaving follows the
  // drawn delays. Twenty draws that happen to come out in rising order are practically impossible.
  lower_layer_udp::Set_Random_Propagation_Delay(0, 300);
  hooks::Seed(99);
  constexpr uint32_t Count = 20;
  for (uint32_t id = 0; id < Count; ++id) Send_Id(id, peer_);
  ASSERT_TRUE(log_->Wait_For(Count));
  const auto ids = log_->Ids();
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), Count);
  std::vector<uint32_t> in_order(Count);
  for (uint32_t id = 0; id < Count; ++id) in_order[id] = id;
  EXPECT_NE(ids, in_order);
}

// The entry holds its own references to the end points: the caller may let go of them at once.
TEST_F(Simulated_Network, DelayedDatagramOutlivesTheCallersEndPointHandles) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(30);
  {
    End_Point_Type from = Fake(log_);
    End_Point_Type to = Fake(log_);
    // The buffer goes out of scope together with the handles, before the 30 ms are over, so the
    // waiting entry cannot depend on the caller's stream either.
    Stream buffer(1024);
    lower_layer::Write_U32(buffer, 5);
    lower_layer_udp::Send_From(from, to, buffer);
    lower_layer_udp::Send(to, buffer);
  }
  ASSERT_TRUE(log_->Wait_For(2));
  const auto sends = log_->Sends();
  EXPECT_EQ(sends[0].id, 5u);
  EXPECT_EQ(sends[1].id, 5u);
  // Comparing the two flags with each other accepts either order of sending.
  EXPECT_NE(sends[0].with_source,
            sends[1].with_source);  // one from each kind of send
}

TEST_F(Simulated_Network, InvalidSendsFailAtOnceAndNothingWaits) {
  const auto other_log = std::make_shared<Send_Log>();
  Stream too_big(70000);
  // One byte more than the limit, the smallest size that has to be refused.
  lower_layer::Write_Raw(too_big, std::vector<uint8_t>(lower_layer_udp::Max_Buffer_Size + 1, 0));
  struct Case {
    const char* name;
    bool with_source;
    End_Point_Type from, to;
    const Stream* buffer;
    bool range_error;  // else NULL_ADDRESS
  };
  Stream small(16);
  lower_layer::Write_U32(small, 1);
  // The two null cases differ in their error: a missing destination raises NULL_ADDRESS, a missing
  // source RANGE_ERROR. The streams are held by pointer and must outlive this table.
  const Case cases[] = {
      {"null destination", false, nullptr, nullptr, &small, false},
      {"null destination with source", true, peer_, nullptr, &small, false},
      {"null source", true, nullptr, peer_, &small, true},
      {"larger than a delay entry", false, nullptr, peer_, &too_big, true},
  };
  // With a delay set, a datagram accepted by mistake would sit in the buffer and show up in the
  // Waiting() check after each case.
  lower_layer_udp::Set_Fixed_Propagation_Delay(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto send = [&] {
      if (c.with_source) {
        lower_layer_udp::Send_From(c.from, c.to, *c.buffer);
      } else {
        lower_layer_udp::Send(c.to, *c.buffer);
      }
    };
    if (c.range_error) {
      EXPECT_THROW(send(), support::RANGE_ERROR);
    } else {
      EXPECT_THROW(send(), lower_layer::NULL_ADDRESS);
    }
    EXPECT_EQ(hooks::Waiting(), 0);
  }
}

TEST_F(Simulated_Network, The301stSendWaitsUntilOneDatagramHasLeft) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(300);
  // Fills every place. The 300 ms delay has to outlast this loop, or the first datagrams would
  // leave before the count is checked.
  for (uint32_t id = 0; id < lower_layer_udp::Delay_Buffer_Size; ++id) Send_Id(id, peer_);
  EXPECT_EQ(hooks::Waiting(), lower_layer_udp::Delay_Buffer_Size);
  // Sent from another thread because this call is expected to block; the time it returns is kept
  // for the comparison with the first send.
  auto last = std::async(std::launch::async, [&] {
    Send_Id(lower_layer_udp::Delay_Buffer_Size, peer_);
    return Clock::now();
  });
  ASSERT_TRUE(log_->Wait_For(lower_layer_udp::Delay_Buffer_Size + 1));
  ASSERT_EQ(last.wait_for(Deadline), std::future_status::ready);
  const Clock::time_point returned = last.get();
  const auto sends = log_->Sends();
  // Room appears only when a datagram has left, so the blocked call cannot return before the
  // earliest recorded send.
  EXPECT_GE(returned, sends.front().at);
  EXPECT_EQ(sends.back().id, uint32_t{lower_layer_udp::Delay_Buffer_Size});
}

TEST_F(Simulated_Network, AnErrorWhileSendingLosesOnlyThatDatagramAndTheThreadGoesOn) {
  // Shares log_ with peer_, so ids 100 and 101 would appear in the final list if their sends were
  // recorded.
  const End_Point_Type failing = Fake(log_, true);
  lower_layer_udp::Set_Fixed_Propagation_Delay(50);
  Send_Id(100, failing);
  Send_Id(1, peer_);
  Send_Id(101, failing);
  Send_Id(2, peer_);
  ASSERT_TRUE(log_->Wait_For(2));
  // The failed datagrams must give up their places too, otherwise the count would stay above 0.
  ASSERT_TRUE(Wait_For_Waiting(0));
  // Sent after both errors have happened, which shows that the thread is still running.
  Send_Id(3, peer_);
  ASSERT_TRUE(log_->Wait_For(3));
  EXPECT_EQ(log_->Ids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(Simulated_Network, WithoutDelayAnErrorWhileSendingReachesTheCaller) {
  EXPECT_THROW(Send_Id(1, Fake(log_, true)), lower_layer::SENDING_ERROR);
  // The error has no lasting effect: the next send to a working end point goes through.
  Send_Id(2, peer_);
  EXPECT_EQ(log_->Ids(), std::vector<uint32_t>{2});
}

// --- the loss decision --------------------------------------------------------------------------

TEST_F(Simulated_Network, LossByPercentLosesTheRightShareAndDrawsOnlyWhenNeeded) {
  struct Case {
    int percent;
    bool delayed;
    int sends;
    int min_arrived, max_arrived;
    uint64_t draws;
  };
  // At 0 percent no random number is drawn, while 100 percent still draws one for each datagram.
  // The ranges leave room for chance: 50 percent of 1000 expects 500 arrivals, 10 percent loss
  // expects 900.
  const Case cases[] = {
      {0, false, 200, 200, 200, 0},      {0, true, 200, 200, 200, 0},
      {100, false, 200, 0, 0, 200},      {100, true, 200, 0, 0, 200},
      {50, false, 1000, 400, 600, 1000}, {10, true, 1000, 850, 950, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.percent) + (c.delayed ? "% delayed" : "%"));
    // Each case needs a fresh start because its number of draws is compared as an absolute value,
    // not as a difference from the case before.
    hooks::Restart();
    hooks::Seed(4242);
    const auto log = std::make_shared<Send_Log>();
    const End_Point_Type peer = Fake(log);
    lower_layer_udp::Set_Faults_Percent(c.percent);
    EXPECT_EQ(lower_layer_udp::Get_Faults_Percent(), c.percent);
    if (c.delayed) lower_layer_udp::Set_Random_Propagation_Delay(0, 0);
    for (int id = 0; id < c.sends; ++id) Send_Id(static_cast<uint32_t>(id), peer);
    // Lost datagrams never reach the log, so the number of arrivals is not known beforehand; an
    // empty buffer is the sign that each one has been decided.
    ASSERT_TRUE(Wait_For_Waiting(0));
    const auto arrived = static_cast<int>(log->Sends().size());
    EXPECT_GE(arrived, c.min_arrived);
    EXPECT_LE(arrived, c.max_arrived);
    EXPECT_EQ(hooks::Percent_Draws(), c.draws);
  }
}

TEST_F(Simulated_Network, LossByVectorWithoutDelayLosesTheSecondFifthAndEighth) {
  lower_layer_udp::Set_Faults_Vector({false, true, false});
  for (uint32_t id = 1; id <= 9; ++id) Send_Id(id, peer_);
  EXPECT_EQ(log_->Ids(), (std::vector<uint32_t>{1, 3, 4, 6, 7, 9}));
  // The vector alone decides in this mode, so no random number is used.
  EXPECT_EQ(hooks::Percent_Draws(), 0u);
}

// Datagram 1 waits while 2 .. 9 overtake it, so the pattern counts them first.
TEST_F(Simulated_Network, LossByVectorCountsDatagramsInTheOrderTheyLeave) {
  lower_layer_udp::Set_Faults_Vector({false, true, false});
  lower_layer_udp::Set_Fixed_Propagation_Delay(500);
  Send_Id(1, peer_);
  // Changes only later sends; datagram 1 keeps the 500 ms it was given when it was queued.
  lower_layer_udp::Set_Fixed_Propagation_Delay(0);
  for (uint32_t id = 2; id <= 9; ++id) {
    Send_Id(id, peer_);
    ASSERT_TRUE(Wait_For_Waiting(1));  // only datagram 1 still waits
  }
  ASSERT_TRUE(Wait_For_Waiting(0));
  // The order of leaving is 2, 3, 4, 5, 6, 7, 8, 9, 1. The second, fifth and eighth of these are
  // 3, 6 and 9, which are lost, while datagram 1 comes ninth and falls on a false entry.
  EXPECT_EQ(log_->Ids(), (std::vector<uint32_t>{2, 4, 5, 7, 8, 1}));
}

TEST_F(Simulated_Network, NewFaultsVectorGoesOnFromThePositionReached) {
  lower_layer_udp::Set_Faults_Vector({true, false});
  Send_Id(1, peer_);  // entry 1 of 2: lost
  lower_layer_udp::Set_Faults_Vector({false, false, true});
  // The position survives the change of vector, so datagram 2 meets the second entry of the new
  // one and datagram 3 its third, which loses it.
  EXPECT_EQ(hooks::Get_Settings().round_number, 1);
  for (uint32_t id = 2; id <= 4; ++id) Send_Id(id, peer_);  // entries 2, 3, 1 of the new one
  EXPECT_EQ(log_->Ids(), (std::vector<uint32_t>{2, 4}));
}

TEST_F(Simulated_Network, ConcurrentSendersShareOneLossPattern) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed" : "direct");
    hooks::Restart();
    const auto log = std::make_shared<Send_Log>();
    const End_Point_Type peer = Fake(log);
    lower_layer_udp::Set_Faults_Vector({false, true, false});
    // A small random delay sends everything through the buffer. The 1200 datagrams exceed its 300
    // places, so senders may also have to wait for room.
    if (delayed) lower_layer_udp::Set_Random_Propagation_Delay(0, 2);
    constexpr int Threads = 4;
    constexpr int Per_Thread = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; ++t) {
      // t is captured by value because the loop goes on changing it; the rest may be captured by
      // reference since the threads are joined before it goes out of scope.
      senders.emplace_back([&, t] {
        for (int i = 0; i < Per_Thread; ++i)
          Send_Id(static_cast<uint32_t>(t * Per_Thread + i), peer);
      });
    }
    for (auto& sender : senders) sender.join();
    // Comes after the joins, so no sender can add a datagram once the count has reached 0.
    ASSERT_TRUE(Wait_For_Waiting(0));
    // Which ids are lost depends on how the threads interleave, but the number does not: 400
    // rounds of three lose one each, leaving 800. Two senders using the same position would upset
    // this total.
    EXPECT_EQ(log->Sends().size(), size_t{Threads * Per_Thread * 2 / 3});
    // The position stays at 3 after a full round instead of going back to 0; it starts over only
    // with the next datagram.
    EXPECT_EQ(hooks::Get_Settings().round_number,
              3);  // 1200 datagrams: a whole number of rounds
  }
}

// --- Finalize ------------------------------------------------------------------------------------

TEST_F(Simulated_Network, FinalizeDropsWaitingDatagramsThenRunsTheTerminators) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(100);
  for (uint32_t id = 0; id < 5; ++id) Send_Id(id, peer_);
  // Atomic, so the check holds whichever thread runs the terminator.
  std::atomic<bool> ran{false};
  misc_util_terminators::Register_Terminator([&] { ran = true; }, "Test_Terminator");
  const auto finalized = Clock::now();
  lower_layer_udp::Finalize();
  // Checked right after the call, so the terminators must have run by the time Finalize returns.
  EXPECT_TRUE(ran);
  Send_Id(5, peer_);  // returns at once without sending
  // Well past the due time of all six, nothing has been sent.
  EXPECT_FALSE(log_->Wait_For(1, 300ms));
  EXPECT_GE(Clock::now() - finalized, 300ms);
  EXPECT_TRUE(log_->Sends().empty());
}

TEST_F(Simulated_Network, SendAfterFinalizeReturnsAtOnceWithoutSending) {
  struct Case {
    const char* name;
    bool delayed;
    bool fill_first;  // 300 datagrams wait before Finalize
  };
  const Case cases[] = {
      {"no delay", false, false}, {"delay", true, false}, {"full delay buffer", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended with Finalize, after which nothing is sent, so the module has to be
    // started again.
    hooks::Restart();
    const auto log = std::make_shared<Send_Log>();
    const End_Point_Type peer = Fake(log);
    // A minute is far longer than Deadline, so no place comes free by itself and a send that
    // returns in time owes it to Finalize.
    if (c.delayed) lower_layer_udp::Set_Fixed_Propagation_Delay(60000);
    if (c.fill_first) {
      for (uint32_t id = 0; id < lower_layer_udp::Delay_Buffer_Size; ++id) Send_Id(id, peer);
    }
    lower_layer_udp::Finalize();
    // Run on another thread so that the test can put a time limit on a call that ought to return
    // at once.
    auto send = std::async(std::launch::async, [&] { Send_Id(999, peer); });
    EXPECT_EQ(send.wait_for(Deadline), std::future_status::ready);
    EXPECT_TRUE(log->Sends().empty());
  }
}

TEST_F(Simulated_Network, FinalizeReleasesASenderWaitingForRoom) {
  lower_layer_udp::Set_Fixed_Propagation_Delay(60000);
  for (uint32_t id = 0; id < lower_layer_udp::Delay_Buffer_Size; ++id) Send_Id(id, peer_);
  std::atomic<bool> returned{false};
  auto blocked = std::async(std::launch::async, [&] {
    // All 300 places are taken by ids 0 to 299, so this send has to wait for room.
    Send_Id(300, peer_);
    returned = true;
  });
  EXPECT_EQ(blocked.wait_for(50ms),
            std::future_status::timeout);  // it does wait for room
  EXPECT_FALSE(returned);
  lower_layer_udp::Finalize();
  EXPECT_EQ(blocked.wait_for(Deadline), std::future_status::ready);
  // The released datagram is dropped like the 300 that were waiting; being let go does not mean
  // being sent.
  EXPECT_TRUE(log_->Sends().empty());
}

}  // namespace
