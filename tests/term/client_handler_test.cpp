// The client's receive handler on in-memory end points: what it shows, what it acknowledges,
// which datagrams it refuses, and how the hub's ACKs reach the pending table.
#include "term/client_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "messages/chat_messages.hpp"
#include "reliable/retransmission_handler.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/shown_text.hpp"
#include "tests/fixtures/test_address.hpp"

namespace {

using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;
using fixtures::Test_Address;
using fixtures::Test_Network;
using lower_layer::Address_CA;
using lower_layer::Stream;

const Address_CA Hub = Test_Address::Make({127, 0, 0, 1}, 5000);
const Address_CA Own = Test_Address::Make({127, 0, 0, 1}, 6000);
// The hub sends from an unbound socket: same host, another port.
const Address_CA Hub_Source = Test_Address::Make({127, 0, 0, 1}, 41000);

class ClientHandler : public testing::Test {
 protected:
  void SetUp() override {
    Test_Network::Instance().Clear();
    retransmission_handler::Reset_For_Testing();
    client_handler::Set_Server_EP(Hub);
    client_handler::Set_Expected_Seq_N(1);
  }
  void TearDown() override {
    client_handler::Set_Show_Procedure(nullptr);
    client_handler::Set_Removal_Procedure(nullptr);
    client_handler::Set_Own_Nick("");
    retransmission_handler::Reset_For_Testing();
  }

  // Hands the bytes to the handler as the receiver thread would.
  static void Deliver(const Address_CA& from, const std::vector<uint8_t>& bytes) {
    Stream buffer(65507);
    std::copy(bytes.begin(), bytes.end(), buffer.Data());
    buffer.Reset(static_cast<int64_t>(bytes.size()));
    client_handler::Handler(from, Own, buffer);
  }
  static std::vector<uint8_t> Server(Seq_N_Type seq_n, const std::string& nick,
                                     const std::string& text, const Address_CA& sender = Hub) {
    Stream buffer(1024);
    chat_messages::Write_Server(buffer, sender, seq_n, nick, text);
    return buffer.Get_All();
  }
  static std::vector<uint8_t> Ack(Seq_N_Type seq_n, const Address_CA& sender = Hub) {
    Stream buffer(1024);
    chat_messages::Write_Ack(buffer, sender, seq_n);
    return buffer.Get_All();
  }
  // The numbers of the ACKs sent so far, all of which must go to the hub.
  static std::vector<Seq_N_Type> Acks_Sent() {
    std::vector<Seq_N_Type> numbers;
    for (const auto& sent : Test_Network::Instance().Sent_Datagrams()) {
      EXPECT_EQ(sent.to, "127.0.0.1:5000");
      Stream buffer(1024);
      std::copy(sent.bytes.begin(), sent.bytes.end(), buffer.Data());
      buffer.Reset(static_cast<int64_t>(sent.bytes.size()));
      EXPECT_EQ(chat_messages::Read_Mode(buffer), Message_Type::ACK);
      auto ack = chat_messages::Read_Ack(buffer);
      EXPECT_TRUE(ack.Sender_EP == Own);
      numbers.push_back(ack.Seq_N);
    }
    return numbers;
  }
};

TEST_F(ClientHandler, ShowsTheExpectedLineAcknowledgesItAndExpectsTheNext) {
  fixtures::Capture_Stdout out;
  Deliver(Hub_Source, Server(1, "bob", "hi"));
  EXPECT_EQ(out.Text(), "\nbob: hi\n>> ");
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 2u);
  auto sent = Test_Network::Instance().Sent_Datagrams();
  ASSERT_EQ(sent.size(), 1u);
  // ACK: kind 5, the own end point (marker, 32-character kind name, host, port), number 1.
  std::vector<uint8_t> expected{0x05, 0x01, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00};
  std::string kind = fixtures::Test_Kind::Name;
  expected.insert(expected.end(), kind.begin(), kind.end());
  for (uint8_t b : {127, 0, 0, 1, 0x17, 0x70, 0x01, 0x00, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(sent[0].bytes, expected);
}

struct Sequence_Case {
  const char* name;
  std::vector<Seq_N_Type> arriving;
  std::vector<Seq_N_Type> shown;  // each one line "bob: <number>" and the prompt after it
  std::vector<Seq_N_Type> acknowledged;
  Seq_N_Type expected_after;
  Seq_N_Type expected_before = 1;
};

class ClientHandlerSequence : public ClientHandler,
                              public testing::WithParamInterface<Sequence_Case> {};

TEST_P(ClientHandlerSequence, ShowsEachNumberOnceInOrder) {
  client_handler::Set_Expected_Seq_N(GetParam().expected_before);
  fixtures::Capture_Stdout out;
  for (Seq_N_Type n : GetParam().arriving) Deliver(Hub_Source, Server(n, "bob", std::to_string(n)));
  std::string shown;
  for (Seq_N_Type n : GetParam().shown) shown += "\nbob: " + std::to_string(n) + "\n>> ";
  EXPECT_EQ(out.Text(), shown);
  EXPECT_EQ(Acks_Sent(), GetParam().acknowledged);
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), GetParam().expected_after);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ClientHandlerSequence,
    testing::Values(
        Sequence_Case{"InOrder", {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 4},
        Sequence_Case{"DuplicateOnlyAcknowledged", {1, 1, 2, 1}, {1, 2}, {1, 1, 2, 1}, 3},
        Sequence_Case{"FutureHeldAndAcknowledgedUntilTheGapIsFilled",
                      {1, 3, 2, 3},
                      {1, 2, 3},
                      {1, 3, 2, 3},
                      4},
        Sequence_Case{"NothingBeforeAdmissionNumberZeroIsOld", {0}, {}, {0}, 1},
        // Two before 1 across the wrap: a repeat, whatever came before.
        Sequence_Case{"LastNumberBeforeTheFirstIsOld", {2147483646}, {}, {2147483646}, 1},
        Sequence_Case{"FarFuture", {1000}, {}, {}, 1},
        Sequence_Case{"FarFutureAcrossTheWrap", {900}, {}, {}, 2147483600, 2147483600},
        Sequence_Case{"DuplicateFromBeforeTheWrapAcknowledgedAfterIt",
                      {2147483646, 0, 2147483646, 0},
                      {2147483646, 0},
                      {2147483646, 0, 2147483646, 0},
                      1,
                      2147483646},
        Sequence_Case{"AheadAcrossTheWrapHeldUntilTheGapIsFilled",
                      {0, 2147483645, 2147483646, 0},
                      {2147483645, 2147483646, 0},
                      {0, 2147483645, 2147483646, 0},
                      1,
                      2147483645}),
    [](const testing::TestParamInfo<Sequence_Case>& param_info) { return param_info.param.name; });

TEST_F(ClientHandler, TheLastNumberIsFollowedByZero) {
  client_handler::Set_Expected_Seq_N(2147483646);
  fixtures::Capture_Stdout out;
  Deliver(Hub_Source, Server(2147483646, "bob", "last"));
  Deliver(Hub_Source, Server(0, "bob", "wrapped"));
  EXPECT_EQ(out.Text(), "\nbob: last\n>> \nbob: wrapped\n>> ");
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 1u);
}

TEST_F(ClientHandler, DatagramsFromAnotherHostAreDropped) {
  fixtures::Capture_Stdout out;
  const Address_CA stranger = Test_Address::Make({10, 0, 0, 9}, 5000);
  // Naming the hub as sender does not help: the source address decides.
  Deliver(stranger, Server(1, "eve", "forged"));
  retransmission_handler::Store_Msg(Own, Hub, 1, Message_Type::WRITER, "ana", "hi");
  Deliver(stranger, Ack(1));
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 1u);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 1), Message_Type::WRITER);
  // The same ACK from the hub's host is taken.
  Deliver(Hub_Source, Ack(1));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 1), Message_Type::ACK);
}

TEST_F(ClientHandler, AServerNamingASenderOffTheHubsHostIsNeitherShownNorAcknowledged) {
  fixtures::Capture_Stdout out;
  const Address_CA elsewhere = Test_Address::Make({10, 0, 0, 9}, 5000);
  // From the hub's host, but naming another host as the one to acknowledge.
  Deliver(Hub_Source, Server(1, "eve", "forged", elsewhere));
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 1u);
  // The hub under another loopback alias is still the hub.
  Deliver(Hub_Source, Server(1, "bob", "hi", Test_Address::Make({127, 0, 0, 2}, 5000)));
  EXPECT_EQ(out.Text(), "\nbob: hi\n>> ");
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 2u);
}

TEST_F(ClientHandler, AServerOrAckNamingAnotherPortOfTheHubsHostIsNotTheHubs) {
  // A second hub on the host, still resending to a port this term reuses, names its own port.
  fixtures::Capture_Stdout out;
  const Address_CA other_hub = Test_Address::Make({127, 0, 0, 1}, 5001);
  Deliver(Hub_Source, Server(1, "server", "bob leaves the chat", other_hub));
  retransmission_handler::Store_Msg(Own, Hub, 1, Message_Type::LOGOUT, "ana", "");
  Deliver(Hub_Source, Ack(1, other_hub));
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 1u);
  EXPECT_FALSE(retransmission_handler::Client_Logged_Out());
  // Nor is it a sign of life of this term's hub.
  EXPECT_FALSE(retransmission_handler::Peer_Alive(Hub));
  Deliver(Hub_Source, Server(1, "bob", "hi"));
  EXPECT_TRUE(retransmission_handler::Peer_Alive(Hub));
}

// The hub's last word to this client ends it whatever its number: the lines before it may
// have been given up by the hub. Numbered 0 (the number before the first), it is the word of a
// hub that does not know this client: shown, but neither acknowledged nor counted. Other texts
// from "server", and the same texts from a member, are lines like any other.
TEST_F(ClientHandler, TheHubsRemovalNoticeIsShownAtOnceAndTellsHowTheClientWasRemoved) {
  struct Case {
    std::string nick, text;
    Seq_N_Type seq_n;
    client_handler::Removal removal;
    bool acknowledged;
    Seq_N_Type expected_after;
  };
  const std::vector<Case> cases{
      {"server", "ana leaves the chat", 7, client_handler::Removal::DROPPED, true, 8},
      {"server", "ana leaves the chat", 0, client_handler::Removal::UNKNOWN, false, 1},
      {"server", "ana banned for being idle too long", 1, client_handler::Removal::EXPELLED, true,
       2},
      {"server", "anabel leaves the chat", 1, client_handler::Removal::NONE, true, 2},
      {"eve", "ana leaves the chat", 1, client_handler::Removal::NONE, true, 2},
  };
  for (const auto& c : cases) {
    SetUp();
    client_handler::Set_Own_Nick("ana");
    int told = 0;
    client_handler::Set_Removal_Procedure([&](client_handler::Removal) { ++told; });
    fixtures::Capture_Stdout out;
    Deliver(Hub_Source, Server(c.seq_n, c.nick, c.text));
    EXPECT_EQ(client_handler::Removed(), c.removal) << c.text;
    EXPECT_EQ(told, c.removal == client_handler::Removal::NONE ? 0 : 1) << c.text;
    EXPECT_NE(out.Text().find(c.nick + ": " + c.text), std::string::npos) << c.text;
    EXPECT_EQ(Test_Network::Instance().Sent_Datagrams().size(), c.acknowledged ? 1u : 0u) << c.text;
    EXPECT_EQ(client_handler::Get_Expected_Seq_N(), c.expected_after) << c.text;
    client_handler::Set_Removal_Procedure(nullptr);
    TearDown();
  }
}

// Joining again: a repeat of the drop's notice (its ACK was lost) is one shown before; the word
// of a hub that does not know the term counts only once such words are no longer ignored.
TEST_F(ClientHandler, AfterJoiningAgainOldNoticesAreNoRemoval) {
  client_handler::Set_Own_Nick("ana");
  fixtures::Capture_Stdout out;
  Deliver(Hub_Source, Server(1, "server", "ana leaves the chat"));
  ASSERT_EQ(client_handler::Removed(), client_handler::Removal::DROPPED);
  client_handler::Clear_Removal();
  const std::string shown = out.Text();

  Deliver(Hub_Source, Server(1, "server", "ana leaves the chat"));
  EXPECT_EQ(client_handler::Removed(), client_handler::Removal::NONE);
  EXPECT_EQ(Acks_Sent(), (std::vector<Seq_N_Type>{1, 1}));

  client_handler::Ignore_Unknown_Until(std::chrono::steady_clock::now() + std::chrono::hours(1));
  Deliver(Hub_Source, Server(0, "server", "ana leaves the chat"));
  EXPECT_EQ(client_handler::Removed(), client_handler::Removal::NONE);
  EXPECT_EQ(out.Text(), shown);
  client_handler::Ignore_Unknown_Until(std::chrono::steady_clock::now());
  Deliver(Hub_Source, Server(0, "server", "ana leaves the chat"));
  EXPECT_EQ(client_handler::Removed(), client_handler::Removal::UNKNOWN);
  EXPECT_EQ(Acks_Sent().size(), 2u);
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 2u);
}

// The orders in which the hub's first lines and the term's counting of its welcome may meet.
// The count starts at the number before the first one (0, or near the wrap in the test builds);
// the welcome advances it to the first; the hub's presence line carries that first number and
// may come before the welcome has been counted, as may the line after it. Every line is shown
// once, in its order, and none of them before the welcome line unless a later SERVER message
// comes first. A hub started again (a new conversation) numbers from the first again: a line
// held from the old conversation is no line of the new one.
TEST_F(ClientHandler, TheHubsFirstLinesAreShownOnceWhateverTheOrderAroundTheWelcome) {
  enum class Do { COUNT, NEW_CONVERSATION, DELIVER, WELCOME_SHOWN, SHOW_HELD };
  struct Step {
    Do what;
    Seq_N_Type n = 0;  // the count, or the number of the SERVER delivered
    const char* text = "";
  };
  struct Case {
    const char* name;
    Seq_N_Type before_first;
    std::vector<Step> steps;
    std::vector<std::string> shown;  // "welcome" where the program shows its welcome line
    Seq_N_Type expected_after;
  };
  const auto cases = [] {
    std::vector<Case> all;
    for (const Seq_N_Type f : {Seq_N_Type{0}, Seq_N_Type{2147483645}}) {
      const Seq_N_Type p = chat_messages::Next(f);  // the presence line
      const Seq_N_Type n = chat_messages::Next(p);  // the line after it
      const Seq_N_Type after = chat_messages::Next(n);
      const Step count{Do::COUNT, f}, welcome{Do::COUNT, p}, shown{Do::WELCOME_SHOWN},
          show_held{Do::SHOW_HELD}, presence{Do::DELIVER, p, "in the chat"},
          next{Do::DELIVER, n, "next"};
      all.push_back({"presence after the welcome",
                     f,
                     {count, welcome, shown, show_held, presence},
                     {"welcome", "server: in the chat"},
                     n});
      all.push_back({"presence before the welcome",
                     f,
                     {count, presence, welcome, shown, show_held},
                     {"welcome", "server: in the chat"},
                     n});
      all.push_back({"presence and the next line before the welcome",
                     f,
                     {count, next, presence, welcome, shown, show_held},
                     {"welcome", "server: in the chat", "server: next"},
                     after});
      all.push_back({"the next line before the welcome, presence after it",
                     f,
                     {count, next, welcome, shown, show_held, presence},
                     {"welcome", "server: in the chat", "server: next"},
                     after});
      all.push_back({"presence before the welcome and again after it",
                     f,
                     {count, presence, welcome, shown, show_held, presence},
                     {"welcome", "server: in the chat"},
                     n});
      all.push_back({"presence before the welcome, the next line before it is shown",
                     f,
                     {count, presence, welcome, next, shown, show_held},
                     {"server: in the chat", "server: next", "welcome"},
                     after});
      // Line 3 of the old conversation is held (2 was missing) when the hub stops; the new
      // hub's lines 1, 2 and 3 are shown, its own 3 included.
      all.push_back(
          {"a hub started again",
           f,
           {count,
            welcome,
            presence,
            {Do::DELIVER, after, "old"},
            {Do::NEW_CONVERSATION, p},
            shown,
            show_held,
            presence,
            next,
            {Do::DELIVER, after, "new"}},
           {"server: in the chat", "welcome", "server: in the chat", "server: next", "server: new"},
           chat_messages::Next(after)});
    }
    return all;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.before_first));
    SetUp();
    std::vector<std::string> shown;
    client_handler::Set_Show_Procedure(
        [&](std::string_view line, bool) { shown.emplace_back(line); });
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Do::COUNT:
          client_handler::Set_Expected_Seq_N(step.n);
          break;
        case Do::NEW_CONVERSATION:
          client_handler::Set_Expected_Seq_N(step.n, client_handler::Held::FORGET);
          break;
        case Do::DELIVER:
          Deliver(Hub_Source, Server(step.n, "server", step.text));
          break;
        case Do::WELCOME_SHOWN:
          shown.emplace_back("welcome");
          break;
        case Do::SHOW_HELD:
          client_handler::Show_Held();
          break;
      }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(client_handler::Get_Expected_Seq_N(), c.expected_after);
    // Every SERVER message was acknowledged, held ones included.
    size_t delivered = 0;
    for (const Step& step : c.steps) delivered += step.what == Do::DELIVER ? 1 : 0;
    EXPECT_EQ(Acks_Sent().size(), delivered);
    TearDown();
  }
}

// The main thread starts a new count (the welcome, or a join again after a restart of the hub)
// while the receiver thread is in the middle of a SERVER message: here, while that message shows
// a line. The count set is the one that holds afterwards; the receiver's step must not overwrite
// it with a number it worked out before, or the term waits for a number that never comes and
// shows nothing again.
TEST_F(ClientHandler, ACountStartedWhileALineIsShownIsTheOneThatHolds) {
  struct Case {
    const char* name;
    std::vector<Seq_N_Type> held;  // arriving before: kept ahead of 1
    Seq_N_Type count_before;       // then the count set, 1 when it is
    Seq_N_Type arriving;           // the message during whose showing the new count is set
    std::string nick, text;
    Seq_N_Type new_count;
  };
  const std::vector<Case> cases{
      {"the expected line", {}, 1, 1, "bob", "hi", 50},
      {"a held line the new count catches up with", {3}, 3, 5, "bob", "hi", 50},
      {"the hub's notice that it dropped this term", {}, 1, 7, "server", "ana leaves the chat", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    client_handler::Set_Own_Nick("ana");
    for (Seq_N_Type n : c.held) Deliver(Hub_Source, Server(n, "bob", "held"));
    client_handler::Set_Expected_Seq_N(c.count_before);
    std::vector<std::string> shown;
    std::future<void> counting;
    client_handler::Set_Show_Procedure([&](std::string_view line, bool) {
      shown.emplace_back(line);
      if (counting.valid()) return;
      counting =
          std::async(std::launch::async, [&c] { client_handler::Set_Expected_Seq_N(c.new_count); });
      // Long enough for the count to be set, if nothing holds it back until this message has
      // been handled.
      counting.wait_for(std::chrono::milliseconds(100));
    });
    Deliver(Hub_Source, Server(c.arriving, c.nick, c.text));
    ASSERT_TRUE(counting.valid());
    counting.get();
    EXPECT_EQ(client_handler::Get_Expected_Seq_N(), c.new_count);
    // The new count shows its first line.
    Deliver(Hub_Source, Server(c.new_count, "cid", "first"));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "cid: first");
    TearDown();
  }
}

TEST_F(ClientHandler, NothingIsTakenBeforeTheHubIsKnown) {
  client_handler::Set_Server_EP(Address_CA());
  fixtures::Capture_Stdout out;
  Deliver(Hub_Source, Server(1, "bob", "hi"));
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
}

TEST_F(ClientHandler, AckOfAWriterOnlyStopsItAndAckOfTheLogoutEndsTheWait) {
  retransmission_handler::Store_Msg(Own, Hub, 1, Message_Type::WRITER, "ana", "hi");
  retransmission_handler::Store_Msg(Own, Hub, 2, Message_Type::LOGOUT, "ana", "");
  Deliver(Hub_Source, Ack(1));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 1), Message_Type::ACK);
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 2), Message_Type::LOGOUT);
  EXPECT_FALSE(retransmission_handler::Client_Logged_Out());
  Deliver(Hub_Source, Ack(1));  // a duplicate: nothing pending under it, no effect
  EXPECT_FALSE(retransmission_handler::Client_Logged_Out());
  Deliver(Hub_Source, Ack(2));
  EXPECT_TRUE(retransmission_handler::Client_Logged_Out());
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 2), Message_Type::ACK);
  EXPECT_EQ(retransmission_handler::Free_Cells(), 100);
  // ACKs are never answered.
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
}

TEST_F(ClientHandler, AnAckNamingTheHubUnderAnotherLoopbackAliasStillMatches) {
  retransmission_handler::Store_Msg(Own, Hub, 1, Message_Type::WRITER, "ana", "hi");
  Deliver(Hub_Source, Ack(1, Test_Address::Make({127, 0, 1, 1}, 5000)));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 1), Message_Type::ACK);
  // Another port is another end point.
  retransmission_handler::Store_Msg(Own, Hub, 2, Message_Type::WRITER, "ana", "hi");
  Deliver(Hub_Source, Ack(2, Test_Address::Make({127, 0, 0, 1}, 5001)));
  EXPECT_EQ(retransmission_handler::Get_Ack_Mode(Own, Hub, 2), Message_Type::WRITER);
}

TEST_F(ClientHandler, UnreadableAndOtherDatagramsHaveNoEffect) {
  fixtures::Capture_Stdout out;
  auto whole = Server(1, "bob", "hello");
  std::vector<std::vector<uint8_t>> others{
      {},                                                      // empty
      std::vector<uint8_t>(whole.begin(), whole.end() - 1),    // cut inside the text
      std::vector<uint8_t>(whole.begin(), whole.begin() + 5),  // cut inside the end point
      {0x01, 0x01},                                            // WELCOME
      {0x00},                                                  // INIT, cut
      {0x02, 0x00},                                            // WRITER
      {0x04, 0x00},                                            // LOGOUT
      {0x05, 0x01, 0x01},                                      // ACK, cut
      {0x06},                                                  // no kind
      {0xFF, 0x01, 0x02},                                      // no kind
  };
  for (const auto& bytes : others) Deliver(Hub_Source, bytes);
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), 1u);
  // And the handler goes on as usual.
  Deliver(Hub_Source, whole);
  EXPECT_EQ(out.Text(), "\nbob: hello\n>> ");
}

// Every line and nick is shown in its printable form, the line shown at once and the one held
// for a gap alike.
TEST_F(ClientHandler, NicksAndLinesAreShownInTheirPrintableForm) {
  Seq_N_Type seq_n = 1;
  for (const auto& c : fixtures::Shown_Text_Cases()) {
    SCOPED_TRACE(c.shown);
    fixtures::Capture_Stdout out;
    // The second line comes first and is held until the first fills the gap.
    Deliver(Hub_Source, Server(seq_n + 1, c.text, "held " + c.text));
    Deliver(Hub_Source, Server(seq_n, "bob" + c.text, c.text));
    EXPECT_EQ(out.Text(), "\nbob" + c.shown + ": " + c.shown + "\n>> \n" + c.shown + ": held " +
                              c.shown + "\n>> ");
    seq_n += 2;
  }
}

TEST(ClientHandlerSameHost, LoopbackAddressesAreOneHost) {
  struct Case {
    std::array<uint8_t, 4> left, right;
    bool same;
  };
  const std::vector<Case> cases{
      {{127, 0, 0, 1}, {127, 0, 0, 1}, true},   {{127, 0, 0, 1}, {127, 0, 1, 1}, true},
      {{127, 255, 0, 3}, {127, 0, 0, 1}, true}, {{10, 0, 0, 1}, {10, 0, 0, 1}, true},
      {{10, 0, 0, 1}, {10, 0, 0, 2}, false},    {{127, 0, 0, 1}, {10, 0, 0, 1}, false},
      {{128, 0, 0, 1}, {127, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        client_handler::Same_Host(Test_Address::Make(c.left, 1), Test_Address::Make(c.right, 2)),
        c.same)
        << int(c.left[0]) << "." << int(c.left[2]) << " vs " << int(c.right[0]);
  }
  EXPECT_FALSE(client_handler::Same_Host(Address_CA(), Hub));
  EXPECT_FALSE(client_handler::Same_Host(Hub, Address_CA()));
}

}  // namespace
