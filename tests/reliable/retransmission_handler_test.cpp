#include "reliable/retransmission_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using retransmission_handler::End_Point_Type;
using retransmission_handler::Message_Type;
using retransmission_handler::Seq_N_Type;

constexpr auto Deadline = 10s;

// Every datagram that reaches a fake end point, by port.
class Sent_Log {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
  };

  void Add(int port, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[port].push_back(Datagram{std::move(bytes), Clock::now()});
    changed_.notify_all();
  }
  bool Wait_For(int port, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Deadline, [&] { return sent_[port].size() >= count; });
  }
  std::vector<Datagram> To(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_[port];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Datagram>> sent_;  // guarded by mutex_
};

Sent_Log& Log() {
  static Sent_Log log;
  return log;
}

// An end point that records what it is asked to send instead of using a socket; one that
// `fails` raises the transport's sending error instead.
class Fake_Address : public lower_layer::Address {
 public:
  Fake_Address(int port, bool fails) : port_(port), fails_(fails) {}

  std::string Image() const override {
    return Kind_Name() + " IP: 127.0.0.1, Port:  " + std::to_string(port_);
  }
  void Bind(const lower_layer::Handler_Type&) override {}
  void Bind_Any(const lower_layer::Handler_Type&) override {}
  void Unbind() override {}
  void Send(const lower_layer::Stream& buffer) const override {
    if (fails_) VOSTREL_RAISE(lower_layer::SENDING_ERROR);
    Log().Add(port_, buffer.Get_All());
  }
  void Send_From(const lower_layer::Address_CA&, const lower_layer::Stream& buffer) const override {
    Send(buffer);
  }
  lower_layer::Address_CA Receive(lower_layer::Stream&) override {
    VOSTREL_RAISE(lower_layer::FORBIDDEN_CALL);
  }
  bool Greater_Equal(const lower_layer::Address& right) const override {
    return port_ >= static_cast<const Fake_Address&>(right).port_;
  }
  const std::string& Kind_Name() const override {
    static const std::string name = "TEST.FAKE.ADDRESS";
    return name;
  }
  bool Equal(const lower_layer::Address& right) const override {
    return port_ == static_cast<const Fake_Address&>(right).port_;
  }
  std::shared_ptr<lower_layer::Address> Clone() const override {
    return std::make_shared<Fake_Address>(*this);
  }
  void Write_Fields(lower_layer::Root_Stream& stream) const override {
    lower_layer::Write_U16(stream, static_cast<uint16_t>(port_));
  }

 private:
  int port_;
  bool fails_;
};

End_Point_Type Fake(int port, bool fails = false) {
  return End_Point_Type(std::make_shared<Fake_Address>(port, fails));
}

// A port no other test uses, so late datagrams of one test never count in another.
int New_Port() {
  static std::atomic<int> next{20000};
  return next++;
}

// The datagram the handler must rebuild for a stored message.
std::vector<uint8_t> Expected_Datagram(Message_Type mode, const End_Point_Type& from,
                                       Seq_N_Type seq_n, const std::string& nick,
                                       const std::string& text) {
  lower_layer::Stream buffer(1024);
  switch (mode) {
    case Message_Type::WRITER:
      chat_messages::Write_Writer(buffer, from, seq_n, nick, text);
      break;
    case Message_Type::SERVER:
      chat_messages::Write_Server(buffer, from, seq_n, nick, text);
      break;
    default:
      chat_messages::Write_Logout(buffer, from, seq_n, nick);
      break;
  }
  return buffer.Get_All();
}

// The messages the handler gave up, as the registered operation saw them.
class Give_Up_Log {
 public:
  void Add(const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    given_up_.push_back(pending_msgs::Element_Type{key, value});
    changed_.notify_all();
  }
  bool Wait_For(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Deadline, [&] { return given_up_.size() >= count; });
  }
  std::vector<pending_msgs::Element_Type> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_up_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<pending_msgs::Element_Type> given_up_;  // guarded by mutex_
};

class Retransmission_Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    retransmission_handler::Reset_For_Testing();
    retransmission_handler::Set_Give_Up_Procedure(
        [this](const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value) {
          give_ups_.Add(key, value);
        });
  }
  void TearDown() override { retransmission_handler::Reset_For_Testing(); }

  // Waits for a later pass: stores a message of its own and waits for its first resend. The
  // schedule is first in, first out, so every entry stored before has been handled by then.
  void Wait_For_Later_Pass() {
    const int port = New_Port();
    retransmission_handler::Store_Msg(Fake(New_Port()), Fake(port), 1, Message_Type::WRITER,
                                      "probe", "probe");
    ASSERT_TRUE(Log().Wait_For(port, 1));
  }

  Give_Up_Log give_ups_;
};

std::string Mode_Name(const ::testing::TestParamInfo<Message_Type>& param_info) {
  return chat_messages::Image(param_info.param);
}

class Retransmission_Handler_Modes : public Retransmission_Handler,
                                     public ::testing::WithParamInterface<Message_Type> {};

TEST_P(Retransmission_Handler_Modes, NeverAcknowledgedMessageIsSentMaxTimesInAllThenGivenUp) {
  const Message_Type mode = GetParam();
  constexpr auto period = 20ms;
  constexpr int32_t max = 4;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(max);
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  const std::string text = mode == Message_Type::LOGOUT ? "" : "hello";

  const Clock::time_point start = Clock::now();
  retransmission_handler::Store_Msg(from, to, 7, mode, "ana", text);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 1);
  ASSERT_TRUE(give_ups_.Wait_For(1));

  // The caller's own transmission plus max - 1 resends, each a full period after the last.
  const auto sent = Log().To(to_port);
  ASSERT_EQ(sent.size(), static_cast<size_t>(max - 1));
  const auto expected = Expected_Datagram(mode, from, 7, "ana", text);
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].bytes, expected) << "resend " << k;
    EXPECT_GE(sent[k].at, start + (k + 1) * period) << "resend " << k;
  }

  const auto given_up = give_ups_.All();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_TRUE(given_up[0].Key == (pending_msgs::Key_Type{from, to, 7}));
  EXPECT_EQ(given_up[0].Value.Mode, mode);
  EXPECT_EQ(given_up[0].Value.Nick, "ana");
  EXPECT_EQ(given_up[0].Value.Text, text);
  EXPECT_EQ(given_up[0].Value.Times_Sent, max);

  // A given-up LOGOUT counts as settled; other kinds leave the flag alone.
  EXPECT_EQ(retransmission_handler::Client_Logged_Out(), mode == Message_Type::LOGOUT);
  // The message has left the table: its cell is free and it is no longer pending.
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 7), Message_Type::ACK);

  Wait_For_Later_Pass();
  EXPECT_EQ(Log().To(to_port).size(), static_cast<size_t>(max - 1));
  EXPECT_EQ(give_ups_.All().size(), 1u);
}

TEST_P(Retransmission_Handler_Modes, GetAckModeAnswersTheModeOfAPendingMessageElseAck) {
  const Message_Type mode = GetParam();
  retransmission_handler::Set_Retransmission_Time(100s);  // no resend during the test
  const End_Point_Type from = Fake(New_Port());
  const End_Point_Type to = Fake(New_Port());
  retransmission_handler::Store_Msg(from, to, 3, mode, "ana", "x");

  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 3), mode);
  // Other handles to the same end points name the same message.
  EXPECT_EQ(
      retransmission_handler::Get_Ack_Mode(lower_layer::Get_New(from), lower_layer::Get_New(to), 3),
      mode);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 4), Message_Type::ACK);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(to, from, 3), Message_Type::ACK);

  retransmission_handler::Delete_Msg(from, to, 3);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 3), Message_Type::ACK);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
  retransmission_handler::Delete_Msg(from, to, 3);  // a late duplicate ACK is ignored
  EXPECT_FALSE(retransmission_handler::Client_Logged_Out());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Retransmission_Handler_Modes,
                         ::testing::Values(Message_Type::WRITER, Message_Type::SERVER,
                                           Message_Type::LOGOUT),
                         Mode_Name);

struct Ack_Case {
  const char* name;
  size_t resends_before_ack;
};

class Retransmission_Handler_Ack : public Retransmission_Handler,
                                   public ::testing::WithParamInterface<Ack_Case> {};

TEST_P(Retransmission_Handler_Ack, AcknowledgedMessageIsNotResentAgain) {
  const Ack_Case& c = GetParam();
  constexpr auto period = 20ms;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(50);
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);

  const Clock::time_point stored = Clock::now();
  retransmission_handler::Store_Msg(from, to, 11, Message_Type::WRITER, "ana", "hi");
  if (c.resends_before_ack > 0) {
    ASSERT_TRUE(Log().Wait_For(to_port, c.resends_before_ack));
  }
  retransmission_handler::Delete_Msg(from, to, 11);
  const Clock::time_point acked = Clock::now();
  // The pass resends under the lock that Delete_Msg takes, and an undelayed send is done when it
  // returns: every resend before the acknowledgement is in the log now. How many there were
  // depends on how long this thread took to get here; what the schedule guarantees is that the
  // k-th came no earlier than k periods after the store, and none after the acknowledgement.
  const auto sent = Log().To(to_port);
  const size_t sent_at_ack = sent.size();
  EXPECT_GE(sent_at_ack, c.resends_before_ack);
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_GE(sent[k].at, stored + (k + 1) * period) << "resend " << k;
    EXPECT_LE(sent[k].at, acked) << "resend " << k;
  }

  Wait_For_Later_Pass();
  Wait_For_Later_Pass();
  EXPECT_EQ(Log().To(to_port).size(), sent_at_ack);
  EXPECT_TRUE(give_ups_.All().empty());
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 11), Message_Type::ACK);
}

INSTANTIATE_TEST_SUITE_P(Moments, Retransmission_Handler_Ack,
                         ::testing::Values(Ack_Case{"BeforeTheFirstResend", 0},
                                           Ack_Case{"AfterTwoResends", 2}),
                         [](const ::testing::TestParamInfo<Ack_Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Retransmission_Handler, FullTableRefusesAMessageAndGivenUpMessagesFreeTheirCells) {
  retransmission_handler::Set_Retransmission_Time(1s);
  retransmission_handler::Set_Max_Retransmissions(1);  // given up when first due, never resent
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  for (Seq_N_Type n = 0; n < 100; ++n) {
    retransmission_handler::Store_Msg(from, to, n, Message_Type::SERVER, "ana", "line");
  }
  EXPECT_EQ(retransmission_handler::Free_Cells(), 0);
  EXPECT_THROW(
      retransmission_handler::Store_Msg(from, to, 100, Message_Type::SERVER, "ana", "line"),
      pending_msgs::Full_Map);
  // The refused message was not scheduled either.
  {
    fixtures::Capture_Stdout capture;
    {
      protected_ops::Global_Hold global;
      retransmission_handler::Print_Retransmission_Times();
    }
    const std::string text = capture.Text();
    size_t ids = 0;
    for (size_t at = text.find("Id: "); at != std::string::npos; at = text.find("Id: ", at + 1)) {
      ++ids;
    }
    EXPECT_EQ(ids, 100u);
    EXPECT_EQ(text.find("# 100\n"), std::string::npos);
  }

  ASSERT_TRUE(give_ups_.Wait_For(100));
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
  EXPECT_TRUE(Log().To(to_port).empty());
  // The table takes a full load again.
  retransmission_handler::Set_Retransmission_Time(100s);
  for (Seq_N_Type n = 100; n < 200; ++n) {
    retransmission_handler::Store_Msg(from, to, n, Message_Type::SERVER, "ana", "line");
  }
  EXPECT_EQ(retransmission_handler::Free_Cells(), 0);
}

struct Failure_Case {
  const char* name;
  bool failing_end_point;
  size_t text_length;
};

class Retransmission_Handler_Failure : public Retransmission_Handler,
                                       public ::testing::WithParamInterface<Failure_Case> {};

TEST_P(Retransmission_Handler_Failure, FailingResendDoesNotStopThePassForOtherMessages) {
  const Failure_Case& c = GetParam();
  retransmission_handler::Set_Retransmission_Time(20ms);
  retransmission_handler::Set_Max_Retransmissions(3);
  const End_Point_Type from = Fake(New_Port());
  const int bad_port = New_Port();
  const int good_port = New_Port();
  const End_Point_Type bad = Fake(bad_port, c.failing_end_point);
  const End_Point_Type good = Fake(good_port);

  // The failing message is first in the schedule, so every pass meets it before the other.
  retransmission_handler::Store_Msg(from, bad, 1, Message_Type::WRITER, "ana",
                                    std::string(c.text_length, 'x'));
  retransmission_handler::Store_Msg(from, good, 2, Message_Type::WRITER, "ana", "fine");
  ASSERT_TRUE(give_ups_.Wait_For(2));

  EXPECT_TRUE(Log().To(bad_port).empty());
  EXPECT_EQ(Log().To(good_port).size(), 2u);
  const auto given_up = give_ups_.All();
  EXPECT_EQ(given_up[0].Key.Seq_N, 1u);
  EXPECT_EQ(given_up[0].Value.Times_Sent, 3);
  EXPECT_EQ(given_up[1].Key.Seq_N, 2u);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
}

INSTANTIATE_TEST_SUITE_P(Causes, Retransmission_Handler_Failure,
                         ::testing::Values(Failure_Case{"SendRaises", true, 5},
                                           Failure_Case{"MessageOverflowsTheBuffer", false, 2000}),
                         [](const ::testing::TestParamInfo<Failure_Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Retransmission_Handler, ErrorOfTheGiveUpOperationDoesNotStopThePass) {
  retransmission_handler::Set_Retransmission_Time(20ms);
  retransmission_handler::Set_Max_Retransmissions(2);
  retransmission_handler::Set_Give_Up_Procedure(
      [this](const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value) {
        give_ups_.Add(key, value);
        VOSTREL_RAISE(support::RANGE_ERROR);
      });
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  for (Seq_N_Type n = 1; n <= 3; ++n) {
    retransmission_handler::Store_Msg(from, Fake(to_port), n, Message_Type::LOGOUT, "ana", "");
  }
  ASSERT_TRUE(give_ups_.Wait_For(3));
  EXPECT_EQ(Log().To(to_port).size(), 3u);
  EXPECT_TRUE(retransmission_handler::Client_Logged_Out());
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
}

TEST_F(Retransmission_Handler, StoringAPresentKeyReplacesItsValue) {
  retransmission_handler::Set_Retransmission_Time(20ms);
  retransmission_handler::Set_Max_Retransmissions(3);
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  retransmission_handler::Store_Msg(from, to, 5, Message_Type::WRITER, "ana", "first");
  retransmission_handler::Store_Msg(from, to, 5, Message_Type::WRITER, "ana", "second");
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 1);
  ASSERT_TRUE(give_ups_.Wait_For(1));
  const auto expected = Expected_Datagram(Message_Type::WRITER, from, 5, "ana", "second");
  const auto sent = Log().To(to_port);
  ASSERT_FALSE(sent.empty());
  for (const auto& datagram : sent) EXPECT_EQ(datagram.bytes, expected);
  EXPECT_EQ(give_ups_.All()[0].Value.Text, "second");
}

// Store_Msgs keeps each copy of a fanned-out message under its own destination and number,
// each resent as Store_Msg would resend it, and runs the caller's change once under the same
// taking of the lock; a table that runs full on the way keeps the copies stored before it.
TEST_F(Retransmission_Handler, StoreMsgsKeepsEveryCopyUnderItsOwnKeyAndRunsTheChangeOnce) {
  retransmission_handler::Set_Retransmission_Time(20ms);
  retransmission_handler::Set_Max_Retransmissions(2);
  const End_Point_Type from = Fake(New_Port());
  const int ports[] = {New_Port(), New_Port(), New_Port()};
  const End_Point_Type to[] = {Fake(ports[0]), Fake(ports[1]), Fake(ports[2])};
  const retransmission_handler::Stored_Copy copies[] = {{&to[0], 4}, {&to[1], 9}, {&to[2], 1}};
  int changes = 0;
  retransmission_handler::Store_Msgs(from, copies, Message_Type::SERVER, "ana", "fan",
                                     [&] { ++changes; });
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 3);
  ASSERT_TRUE(give_ups_.Wait_For(3));
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto expected =
        Expected_Datagram(Message_Type::SERVER, from, copies[k].seq_n, "ana", "fan");
    const auto sent = Log().To(ports[k]);
    ASSERT_FALSE(sent.empty());
    for (const auto& datagram : sent) EXPECT_EQ(datagram.bytes, expected);
  }
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);

  retransmission_handler::Set_Retransmission_Time(100s);
  for (Seq_N_Type n = 0; n < pending_msgs::Max - 1; ++n) {
    retransmission_handler::Store_Msg(from, to[0], n + 100, Message_Type::SERVER, "ana", "x");
  }
  EXPECT_THROW(retransmission_handler::Store_Msgs(from, copies, Message_Type::SERVER, "ana", "fan"),
               pending_msgs::FULL_MAP);
  EXPECT_EQ(retransmission_handler::Free_Cells(), 0);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to[0], 4), Message_Type::SERVER);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to[1], 9), Message_Type::ACK);
}

TEST_F(Retransmission_Handler, StoreRefusesKindsThatAreNeverRetransmitted) {
  for (Message_Type mode : {Message_Type::INIT, Message_Type::WELCOME, Message_Type::ACK}) {
    EXPECT_THROW(retransmission_handler::Store_Msg(Fake(1), Fake(2), 1, mode, "ana", ""),
                 support::RANGE_ERROR)
        << chat_messages::Image(mode);
  }
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
}

TEST_F(Retransmission_Handler, SettingsHaveTheirDefaultsAndFlagStartsClear) {
  EXPECT_EQ(retransmission_handler::Get_Retransmission_Time(), 1s);
  EXPECT_EQ(retransmission_handler::Get_Max_Retransmissions(), 10);
  EXPECT_FALSE(retransmission_handler::Client_Logged_Out());
  retransmission_handler::Set_Client_Logged_Out();
  EXPECT_TRUE(retransmission_handler::Client_Logged_Out());
}

std::string Print(void (*print)()) {
  fixtures::Capture_Stdout capture;
  protected_ops::Protected_Call(print);
  return capture.Text();
}

TEST_F(Retransmission_Handler, PrintsOfEmptyTableAndScheduleShowOnlyTheirHeaders) {
  EXPECT_EQ(Print(retransmission_handler::Print_Pending_Msgs), "Pending messages: \n");
  EXPECT_EQ(Print(retransmission_handler::Print_Retransmission_Times), "Retransmission times: \n");
}

// The home cell of a key in the handler's table (its default capacity), as the table has it.
int Home_Cell(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  return pending_msgs::Home_Cell(pending_msgs::Map(), pending_msgs::Key_Type{from, to, seq_n});
}

TEST_F(Retransmission_Handler, PrintsListTheTableInCellOrderAndTheScheduleInStoreOrder) {
  constexpr auto period = 100s;  // nothing comes due during the test
  retransmission_handler::Set_Retransmission_Time(period);
  const int from_port = New_Port();
  const int to_port = New_Port();
  const End_Point_Type from = Fake(from_port);
  const End_Point_Type to = Fake(to_port);
  const std::string prefix = "From: 127.0.0.1:" + std::to_string(from_port) +
                             " - To: 127.0.0.1:" + std::to_string(to_port) + " # ";
  // Two numbers whose keys have different home cells, stored with the later cell first.
  Seq_N_Type a = 1, b = 2;
  while (Home_Cell(from, to, a) == Home_Cell(from, to, b)) ++b;
  if (Home_Cell(from, to, a) < Home_Cell(from, to, b)) std::swap(a, b);

  const Clock::time_point before = Clock::now();
  retransmission_handler::Store_Msg(from, to, a, Message_Type::WRITER, "ana", "hello there");
  retransmission_handler::Store_Msg(from, to, b, Message_Type::LOGOUT, "ana", "");
  const Clock::time_point after = Clock::now();

  EXPECT_EQ(Print(retransmission_handler::Print_Pending_Msgs),
            "Pending messages: \n"
            "Key: " +
                prefix + std::to_string(b) +
                "\n"
                "Value: LOGOUT ana \n"
                "Key: " +
                prefix + std::to_string(a) +
                "\n"
                "Value: WRITER ana hello there\n");

  const std::string times = Print(retransmission_handler::Print_Retransmission_Times);
  std::vector<std::string> lines;
  std::istringstream stream(times);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << times;
  EXPECT_EQ(lines[0], "Retransmission times: ");
  EXPECT_EQ(lines[1], "Id: " + prefix + std::to_string(a));
  EXPECT_EQ(lines[3], "Id: " + prefix + std::to_string(b));
  for (size_t entry = 0; entry < 2; ++entry) {
    // "Time:  <seconds>: 0.<nine digits>", read back into an instant.
    const std::string& line = lines[2 + 2 * entry];
    const std::string head = "Time:  ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const size_t colon = line.find(": 0.", head.size());
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string seconds = line.substr(head.size(), colon - head.size());
    const std::string fraction = line.substr(colon + 4);
    ASSERT_EQ(fraction.size(), 9u) << line;
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << line;
    ASSERT_EQ(fraction.find_first_not_of("0123456789"), std::string::npos) << line;
    const auto due = Clock::time_point(std::chrono::seconds(std::stoll(seconds)) +
                                       std::chrono::nanoseconds(std::stoll(fraction)));
    EXPECT_GE(due, before + period) << "entry " << entry;
    EXPECT_LE(due, after + period) << "entry " << entry;
  }
}

// The "Id: " lines of the schedule print, in schedule order.
std::vector<std::string> Schedule_Ids() {
  const std::string text = Print(retransmission_handler::Print_Retransmission_Times);
  std::vector<std::string> ids;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("Id: ", 0) == 0) ids.push_back(line);
  }
  return ids;
}

TEST_F(Retransmission_Handler, AcknowledgedMessagesDoNotPileUpInTheSchedule) {
  retransmission_handler::Set_Retransmission_Time(100s);  // nothing comes due during the test
  const End_Point_Type from = Fake(New_Port());
  const End_Point_Type to = Fake(New_Port());
  const auto store_and_acknowledge = [&](Seq_N_Type first, Seq_N_Type count) {
    for (Seq_N_Type n = first; n < first + count; ++n) {
      retransmission_handler::Store_Msg(from, to, n, Message_Type::SERVER, "ana", "line");
      retransmission_handler::Delete_Msg(from, to, n);
    }
  };
  // Two messages stay pending, with many acknowledged ones around them.
  retransmission_handler::Store_Msg(from, to, 0, Message_Type::SERVER, "ana", "kept first");
  store_and_acknowledge(10, 150);
  retransmission_handler::Store_Msg(from, to, 1, Message_Type::SERVER, "ana", "kept second");
  // Few enough that, without any sweep, the print still fits the capture pipe.
  store_and_acknowledge(1000, 450);

  const std::vector<std::string> ids = Schedule_Ids();
  EXPECT_LE(ids.size(), static_cast<size_t>(2 * pending_msgs::Max + 2));
  // The pending ones keep their entries, in the order they were stored.
  const auto at = [&](const std::string& suffix) {
    return std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
      return id.size() >= suffix.size() &&
             id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  ASSERT_NE(at(" # 0"), ids.end());
  ASSERT_NE(at(" # 1"), ids.end());
  EXPECT_LT(at(" # 0"), at(" # 1"));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 0), Message_Type::SERVER);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, to, 1), Message_Type::SERVER);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 2);
}

// ---- signs of life, kept messages ----

// Notes a sign of life from the peer every few milliseconds until stopped (or a deadline).
class Living_Peer {
 public:
  explicit Living_Peer(End_Point_Type peer)
      : thread_([this, peer = std::move(peer)] {
          const auto deadline = Clock::now() + Deadline;
          while (!stop_.load() && Clock::now() < deadline) {
            retransmission_handler::Note_Sign_Of_Life(peer);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  Living_Peer(const Living_Peer&) = delete;
  Living_Peer& operator=(const Living_Peer&) = delete;
  ~Living_Peer() { Stop(); }
  // Returns once the last sign of life has been noted.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Retransmission_Handler, AMessageIsResentPastItsLimitWhileItsPeerLivesAndGivenUpOnceSilent) {
  constexpr auto period = 20ms;
  constexpr int32_t max = 3;  // a window of 60 ms
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(max);
  const End_Point_Type from = Fake(New_Port());
  const int living_port = New_Port();
  const int silent_port = New_Port();
  const End_Point_Type living = Fake(living_port);
  const End_Point_Type silent = Fake(silent_port);

  Living_Peer peer(living);
  retransmission_handler::Store_Msg(from, living, 1, Message_Type::SERVER, "ana", "alive?");
  retransmission_handler::Store_Msg(from, silent, 1, Message_Type::SERVER, "ana", "silent?");
  // Four times the limit: the living peer's message is still being resent, and only the
  // silent peer's was given up, after its max transmissions.
  ASSERT_TRUE(Log().Wait_For(living_port, size_t{4} * max));
  EXPECT_TRUE(retransmission_handler::Peer_Alive(living));
  EXPECT_FALSE(retransmission_handler::Peer_Alive(silent));
  ASSERT_TRUE(give_ups_.Wait_For(1));
  EXPECT_TRUE(give_ups_.All()[0].Key == (pending_msgs::Key_Type{from, silent, 1}));
  EXPECT_EQ(Log().To(silent_port).size(), static_cast<size_t>(max - 1));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, living, 1), Message_Type::SERVER);

  // Silent from now on: given up a whole window after the last sign of life, not before.
  peer.Stop();
  const Clock::time_point last_life = Clock::now();
  ASSERT_TRUE(give_ups_.Wait_For(2));
  const auto given_up = give_ups_.All();
  EXPECT_TRUE(given_up[1].Key == (pending_msgs::Key_Type{from, living, 1}));
  EXPECT_EQ(given_up[1].Value.Times_Sent, max);
  EXPECT_FALSE(retransmission_handler::Peer_Alive(living));
  const auto sent = Log().To(living_port);
  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent.back().at + period, last_life) << "resends stopped while the peer lived";
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
}

TEST_F(Retransmission_Handler, APassHeldUpFarBeyondItsDueTimeRestartsTheWindowInsteadOfGivingUp) {
  constexpr auto period = 100ms;
  constexpr int32_t max = 3;  // a window of 300 ms; a pass 1 s late was held up
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(max);
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  retransmission_handler::Store_Msg(from, to, 1, Message_Type::SERVER, "ana", "wait");
  // Its last resend: the next pass would give it up, the peer never having shown life.
  ASSERT_TRUE(Log().Wait_For(to_port, max - 1));
  // The program stops for 1.5 s (the timer cannot take the lock meanwhile): that silence is
  // its own, so the message gets a new window.
  protected_ops::Protected_Call([] { std::this_thread::sleep_for(1500ms); });
  ASSERT_TRUE(Log().Wait_For(to_port, max));
  EXPECT_EQ(give_ups_.All().size(), 0u) << "given up for the program's own stop";
  // Then, the peer still silent, it is given up a window later.
  ASSERT_TRUE(give_ups_.Wait_For(1));
  EXPECT_GE(Log().To(to_port).size(), static_cast<size_t>(max));
}

TEST_F(Retransmission_Handler,
       KeptKindIsParkedProbedWithTheFirstAndResentInOrderOnceItIsAcknowledged) {
  constexpr auto period = 10ms;
  constexpr int32_t max = 3;
  constexpr auto probe = 60ms;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(max);
  retransmission_handler::Keep_Given_Up(Message_Type::WRITER, probe);
  std::atomic<int> resumed{0};
  retransmission_handler::Set_Resume_Procedure([&] { ++resumed; });
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  for (Seq_N_Type seq_n = 1; seq_n <= 4; ++seq_n) {
    retransmission_handler::Store_Msg(from, to, seq_n, Message_Type::WRITER, "ana",
                                      "line " + std::to_string(seq_n));
  }
  retransmission_handler::Store_Msg(from, to, 5, Message_Type::LOGOUT, "ana", "");

  // The silent peer's lines are kept (and told of), its LOGOUT is given up as before.
  ASSERT_TRUE(give_ups_.Wait_For(5));
  EXPECT_EQ(retransmission_handler::Parked_Count(), 4);
  EXPECT_EQ(retransmission_handler::Pending_Count(Message_Type::WRITER), 4);
  EXPECT_EQ(retransmission_handler::Pending_Count(Message_Type::LOGOUT), 0);
  EXPECT_TRUE(retransmission_handler::Client_Logged_Out());
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 4);

  // Only the first is sent again, once every probe period.
  const size_t parked_at = Log().To(to_port).size();
  ASSERT_TRUE(Log().Wait_For(to_port, parked_at + 2));
  auto sent = Log().To(to_port);
  const auto first = Expected_Datagram(Message_Type::WRITER, from, 1, "ana", "line 1");
  EXPECT_EQ(sent[parked_at].bytes, first);
  EXPECT_EQ(sent[parked_at + 1].bytes, first);
  EXPECT_GE(sent[parked_at + 1].at - sent[parked_at].at, probe - 1ms);

  // A later one acknowledged leaves the others parked; the first one resumes the rest, in order.
  retransmission_handler::Delete_Msg(from, to, 3);
  EXPECT_EQ(retransmission_handler::Parked_Count(), 3);
  EXPECT_EQ(resumed.load(), 0);
  const size_t before = Log().To(to_port).size();
  retransmission_handler::Delete_Msg(from, to, 1);
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(retransmission_handler::Parked_Count(), 0);
  sent = Log().To(to_port);
  ASSERT_GE(sent.size(), before + 2);
  EXPECT_EQ(sent[before].bytes, Expected_Datagram(Message_Type::WRITER, from, 2, "ana", "line 2"));
  EXPECT_EQ(sent[before + 1].bytes,
            Expected_Datagram(Message_Type::WRITER, from, 4, "ana", "line 4"));
  // Resent as usual from there: the silent peer has them parked again after max in all.
  ASSERT_TRUE(give_ups_.Wait_For(7));
  EXPECT_EQ(retransmission_handler::Parked_Count(), 2);
}

// A peer that acknowledges nothing gets one resend a period when the program asks for it, yet
// every copy to it is given up on time, with its transmissions counted; a living peer next to
// it gets every copy resent as before. Off (the default), the silent peer gets every copy.
class Retransmission_Handler_Silent_Peers : public Retransmission_Handler,
                                            public ::testing::WithParamInterface<bool> {};

TEST_P(Retransmission_Handler_Silent_Peers, ASilentPeerGetsOneResendAPeriodAndIsGivenUpOnTime) {
  const bool probe_only = GetParam();
  constexpr auto period = 20ms;
  constexpr int32_t max = 5;  // a window of 100 ms
  constexpr Seq_N_Type copies = 8;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(max);
  retransmission_handler::Set_Probe_Silent_Peers(probe_only);
  const End_Point_Type from = Fake(New_Port());
  const int living_port = New_Port();
  const int silent_port = New_Port();
  const End_Point_Type living = Fake(living_port);
  const End_Point_Type silent = Fake(silent_port);
  retransmission_handler::Note_Sign_Of_Life(silent);  // heard from once, then never again

  Living_Peer peer(living);
  for (Seq_N_Type seq_n = 1; seq_n <= copies; ++seq_n) {
    retransmission_handler::Store_Msg(from, silent, seq_n, Message_Type::SERVER, "ana", "x");
    retransmission_handler::Store_Msg(from, living, seq_n, Message_Type::SERVER, "ana", "y");
  }
  ASSERT_TRUE(give_ups_.Wait_For(copies));
  const auto given_up = give_ups_.All();
  for (const auto& element : given_up) {
    EXPECT_TRUE(element.Key.To == silent) << "a living peer's copy was given up";
    EXPECT_EQ(element.Value.Times_Sent, max);
  }
  const auto sent = Log().To(silent_port);
  if (probe_only) {
    // About one a period over the window (the copies' own max - 1 periods), never one a copy.
    ASSERT_FALSE(sent.empty());
    EXPECT_LE(sent.size(), static_cast<size_t>(max + 2));
    for (size_t k = 1; k < sent.size(); ++k) {
      EXPECT_GE(sent[k].at - sent[k - 1].at, period / 2) << "two resends in one period";
    }
  } else {
    EXPECT_EQ(sent.size(), static_cast<size_t>(copies * (max - 1)));
  }
  // The living peer's copies went on being resent, each of them.
  EXPECT_TRUE(Log().Wait_For(living_port, static_cast<size_t>(copies * (max - 1))));
}

INSTANTIATE_TEST_SUITE_P(Modes, Retransmission_Handler_Silent_Peers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("OneResendAPeriod")
                                                   : std::string("EveryCopy");
                         });

// Acknowledgements earn resends up to the ceiling; without one, a period's resends are the
// budget's own.
struct Budget_Case {
  const char* name;
  int ceiling;
  size_t resent_at_once;
};

class Retransmission_Handler_Budget : public Retransmission_Handler,
                                      public ::testing::WithParamInterface<Budget_Case> {};

TEST_P(Retransmission_Handler_Budget, AcknowledgedMessagesEarnResendsUpToTheCeiling) {
  const Budget_Case& test_case = GetParam();
  constexpr auto period = 200ms;
  constexpr Seq_N_Type copies = 12;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(50);  // nothing is given up meanwhile
  retransmission_handler::Set_Resend_Budget(2, test_case.ceiling);
  const End_Point_Type from = Fake(New_Port());
  const End_Point_Type answered = Fake(New_Port());
  const int waiting_port = New_Port();
  const End_Point_Type waiting = Fake(waiting_port);
  for (Seq_N_Type seq_n = 1; seq_n <= copies; ++seq_n) {
    retransmission_handler::Store_Msg(from, answered, seq_n, Message_Type::SERVER, "ana", "x");
    ASSERT_TRUE(retransmission_handler::Delete_Msg(from, answered, seq_n));
    retransmission_handler::Store_Msg(from, waiting, seq_n, Message_Type::SERVER, "ana", "x");
  }
  // The copies all come due at once, a period later; the credit is spent on the first of them
  // and hardly refilled in the 50 ms after.
  ASSERT_TRUE(Log().Wait_For(waiting_port, 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Log().To(waiting_port).size(), test_case.resent_at_once);
}

INSTANTIATE_TEST_SUITE_P(Cases, Retransmission_Handler_Budget,
                         ::testing::Values(Budget_Case{"NoCeiling", 0, 2},
                                           Budget_Case{"CeilingOfTwelve", 12, 12},
                                           Budget_Case{"CeilingOfSix", 6, 6}),
                         [](const ::testing::TestParamInfo<Budget_Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Retransmission_Handler, ForgetPeerDropsEveryMessageToThatPeerAndNoOther) {
  retransmission_handler::Set_Retransmission_Time(100s);  // no resend during the test
  const End_Point_Type from = Fake(New_Port());
  const End_Point_Type gone = Fake(New_Port());
  const End_Point_Type staying = Fake(New_Port());
  for (Seq_N_Type seq_n = 1; seq_n <= 3; ++seq_n) {
    retransmission_handler::Store_Msg(from, gone, seq_n, Message_Type::SERVER, "a", "x");
  }
  retransmission_handler::Store_Msg(from, staying, 1, Message_Type::SERVER, "a", "x");
  retransmission_handler::Store_Msg(gone, staying, 9, Message_Type::WRITER, "a", "x");
  retransmission_handler::Forget_Peer(lower_layer::Get_New(gone));
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 2);
  for (Seq_N_Type seq_n = 1; seq_n <= 3; ++seq_n) {
    EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, gone, seq_n), Message_Type::ACK);
  }
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(from, staying, 1), Message_Type::SERVER);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(gone, staying, 9), Message_Type::WRITER);
  EXPECT_EQ(retransmission_handler::Pending_Count(Message_Type::SERVER), 1);
}

// A term that joins again takes what it kept: every pending message of the kind, parked ones
// too (and then nothing is left to probe), and nothing of another kind. Delete_Msg tells whether
// it found the message.
TEST_F(Retransmission_Handler, TakeMsgsTakesEveryPendingMessageOfTheKindParkedOnesToo) {
  constexpr auto period = 10ms;
  retransmission_handler::Set_Retransmission_Time(period);
  retransmission_handler::Set_Max_Retransmissions(2);
  retransmission_handler::Keep_Given_Up(Message_Type::WRITER, 20ms);
  const End_Point_Type from = Fake(New_Port());
  const int to_port = New_Port();
  const End_Point_Type to = Fake(to_port);
  retransmission_handler::Store_Msg(from, to, 1, Message_Type::WRITER, "ana", "parked");
  ASSERT_TRUE(give_ups_.Wait_For(1));
  ASSERT_EQ(retransmission_handler::Parked_Count(), 1);
  // It is probed.
  ASSERT_TRUE(Log().Wait_For(to_port, Log().To(to_port).size() + 1));
  retransmission_handler::Set_Retransmission_Time(100s);  // no resend of the others
  retransmission_handler::Store_Msg(from, to, 2, Message_Type::WRITER, "ana", "pending");
  retransmission_handler::Store_Msg(from, to, 3, Message_Type::LOGOUT, "ana", "");

  auto taken = retransmission_handler::Take_Msgs(Message_Type::WRITER);
  std::sort(taken.begin(), taken.end(),
            [](const auto& a, const auto& b) { return a.Key.Seq_N < b.Key.Seq_N; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].Key.Seq_N, 1u);
  EXPECT_EQ(taken[0].Value.Text, "parked");
  EXPECT_EQ(taken[1].Key.Seq_N, 2u);
  EXPECT_EQ(taken[1].Value.Text, "pending");
  EXPECT_EQ(retransmission_handler::Parked_Count(), 0);
  EXPECT_EQ(retransmission_handler::Pending_Count(Message_Type::WRITER), 0);
  EXPECT_EQ(retransmission_handler::Pending_Count(Message_Type::LOGOUT), 1);
  EXPECT_TRUE(retransmission_handler::Delete_Msg(from, to, 3));
  EXPECT_FALSE(retransmission_handler::Delete_Msg(from, to, 3));
  EXPECT_FALSE(retransmission_handler::Delete_Msg(from, to, 1));

  // Nothing left to probe: no more copies of the parked line, over three probe periods.
  const size_t sent = Log().To(to_port).size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(Log().To(to_port).size(), sent);
}

struct Time_Case {
  const char* name;
  std::chrono::nanoseconds since_origin;
  const char* image;
};

class Retransmission_Time_Image : public ::testing::TestWithParam<Time_Case> {};

TEST_P(Retransmission_Time_Image, SecondsThenFractionWithNineDigits) {
  EXPECT_EQ(retransmission_handler::Time_Image(Clock::time_point(GetParam().since_origin)),
            GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(
    Instants, Retransmission_Time_Image,
    ::testing::Values(Time_Case{"SecondsAndAQuarter", 75250ms, " 75: 0.250000000"},
                      Time_Case{"Origin", 0ns, " 0: 0.000000000"},
                      Time_Case{"OneNanosecond", 1ns, " 0: 0.000000001"},
                      Time_Case{"LastNanosecondOfASecond", 3999999999ns, " 3: 0.999999999"},
                      Time_Case{"SixDigitSeconds", 123456s + 7ms, " 123456: 0.007000000"}),
    [](const ::testing::TestParamInfo<Time_Case>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
