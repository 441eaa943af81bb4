// The client's receive handler on in-memory end points: what it shows, what it acknowledges,
// which datagrams it refuses, and how the hub's ACKs reach the pending table.
#include "term/client_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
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
  void TearDown() override { retransmission_handler::Reset_For_Testing(); }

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
  std::string shown;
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
  EXPECT_EQ(out.Text(), GetParam().shown);
  EXPECT_EQ(Acks_Sent(), GetParam().acknowledged);
  EXPECT_EQ(client_handler::Get_Expected_Seq_N(), GetParam().expected_after);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ClientHandlerSequence,
    testing::Values(
        Sequence_Case{
            "InOrder", {1, 2, 3}, "\nbob: 1\n>> \nbob: 2\n>> \nbob: 3\n>> ", {1, 2, 3}, 4},
        Sequence_Case{"DuplicateOnlyAcknowledged",
                      {1, 1, 2, 1},
                      "\nbob: 1\n>> \nbob: 2\n>> ",
                      {1, 1, 2, 1},
                      3},
        Sequence_Case{"FutureHeldAndAcknowledgedUntilTheGapIsFilled",
                      {1, 3, 2, 3},
                      "\nbob: 1\n>> \nbob: 2\n>> \nbob: 3\n>> ",
                      {1, 3, 2, 3},
                      4},
        Sequence_Case{"NothingBeforeAdmissionNumberZeroIsOld", {0}, "", {0}, 1},
        // Two before 1 across the wrap: a repeat, whatever came before.
        Sequence_Case{"LastNumberBeforeTheFirstIsOld", {2147483646}, "", {2147483646}, 1},
        Sequence_Case{"FarFuture", {1000}, "", {}, 1},
        Sequence_Case{"FarFutureAcrossTheWrap", {900}, "", {}, 2147483600, 2147483600},
        Sequence_Case{"DuplicateFromBeforeTheWrapAcknowledgedAfterIt",
                      {2147483646, 0, 2147483646, 0},
                      "\nbob: 2147483646\n>> \nbob: 0\n>> ",
                      {2147483646, 0, 2147483646, 0},
                      1,
                      2147483646},
        Sequence_Case{"AheadAcrossTheWrapHeldUntilTheGapIsFilled",
                      {0, 2147483645, 2147483646, 0},
                      "\nbob: 2147483645\n>> \nbob: 2147483646\n>> \nbob: 0\n>> ",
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
