#include "hub/client_maps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/shown_text.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using client_maps::Time_Type;
using fixtures::Fake_Peer;
using fixtures::Message_Type;
using fixtures::Seq_N_Type;

// 2025-12-22 10:40:00 UTC.
const Time_Type Base = Time_Type(std::chrono::seconds(1766400000));

// A clock the test moves by hand.
Time_Type fake_now = Base;

class ClientMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    retransmission_handler::Reset_For_Testing();
    client_maps::Reset_For_Testing(2);
    fake_now = Base;
    client_maps::Set_Clock_For_Testing([] { return fake_now; });
    client_maps::Set_Server_EP(hub_.End_Point());
  }
  void TearDown() override {
    client_maps::Reset_For_Testing(2);
    retransmission_handler::Reset_For_Testing();
  }

  // Admits a client as the handler does, its console line included.
  bool Admit(Fake_Peer& peer, const std::string& nick, Time_Type at) {
    fake_now = at;
    client_maps::Put("INIT received from " + nick);
    return client_maps::Add_Client(peer.End_Point(), nick);
  }

  // A new room of max_clients, with the fake clock and the hub's end point set again.
  void Reset_Room(int max_clients) {
    client_maps::Reset_For_Testing(max_clients);
    client_maps::Set_Clock_For_Testing([] { return fake_now; });
    client_maps::Set_Server_EP(hub_.End_Point());
  }

  // Admits ana, bob and cid at Base, their console lines captured; the nick of the first one
  // refused, if any (said outside the capture, so that a failure message stays visible).
  std::optional<std::string> Admit_Three(Fake_Peer& ana, Fake_Peer& bob, Fake_Peer& cid) {
    fixtures::Capture_Stdout out;
    if (!Admit(ana, "ana", Base)) return "ana";
    if (!Admit(bob, "bob", Base)) return "bob";
    if (!Admit(cid, "cid", Base)) return "cid";
    return std::nullopt;
  }

  // Acknowledges the copy to the peer under that number, as the message handler does when the
  // ACK comes.
  void Acknowledge(Fake_Peer& peer, uint32_t seq_n) {
    if (retransmission_handler::Delete_Msg(hub_.End_Point(), peer.End_Point(), seq_n)) {
      client_maps::Copy_Acknowledged(peer.End_Point(), seq_n);
    }
  }
  // Acknowledges every copy sent to the nick so far.
  void Acknowledge_All(Fake_Peer& peer, const std::string& nick) {
    const auto entry = client_maps::Get_Active(nick);
    ASSERT_TRUE(entry.has_value()) << nick;
    for (uint32_t n = 1; n <= entry->Seq_N; ++n) Acknowledge(peer, n);
  }

  // The hub's own end point: SERVER messages name it as their sender, and ACKs go there.
  Fake_Peer hub_;
};

TEST(ClientMapsHash, IsTheSumOfCodesModulo50) {
  struct Case {
    const char* nick;
    int bucket;
  };
  const Case cases[] = {{"", 0},     {"ab", 45},       {"ba", 45}, {"2", 0}, {"d", 0},
                        {"\xff", 5}, {"\xff\xff", 10}, {"ana", 4} /* 97 + 110 + 97 = 304 */};
  for (const auto& test : cases) {
    EXPECT_EQ(client_maps::Hash(test.nick), test.bucket) << test.nick;
  }
}

TEST(ClientMapsImages, TimePictureEndPointAndSafeText) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(client_maps::Time_Image(Base + 45ms), "22-Dec-25 10:40:00.045");
  EXPECT_EQ(client_maps::Time_Image(Base + 13h + 5min + 7s + 999ms), "22-Dec-25 23:45:07.999");
  EXPECT_EQ(client_maps::Time_Image(Time_Type(std::chrono::seconds(1709251200))),
            "01-Mar-24 00:00:00.000");
  EXPECT_EQ(client_maps::End_Point_Image(lower_layer_udp::Build("127.0.0.1", 6000)),
            "127.0.0.1:6000");
  EXPECT_EQ(client_maps::End_Point_Image(lower_layer_udp::Build("10.200.3.4", 65535)),
            "10.200.3.4:65535");
  EXPECT_EQ(client_maps::End_Point_Image(lower_layer::Address_CA()), "null");
  EXPECT_EQ(client_maps::End_Point_IP(lower_layer_udp::Build("10.200.3.4", 80)), 0x0ac80304u);
  EXPECT_FALSE(client_maps::End_Point_IP(lower_layer::Address_CA()).has_value());

  struct Case {
    std::string text;
    std::string safe;
  };
  const Case cases[] = {
      {"plain text", "plain text"},          {"tab\tis a space", "tab is a space"},
      {"\x1b[2Jclear", "?[2Jclear"},         {std::string("nul\0byte", 8), "nul?byte"},
      {"bell\a cr\r lf\n", "bell? cr? lf?"}, {"del\x7f", "del?"},
      {"\x1f\x20\x7e\x80\xff", "? ~??"},
  };
  for (const auto& test : cases) EXPECT_EQ(client_maps::Safe_Text(test.text), test.safe);
  for (const auto& test : fixtures::Shown_Text_Cases()) {
    EXPECT_EQ(client_maps::Safe_Text(test.text), test.shown);
  }
}

TEST_F(ClientMaps, AdmitsNewNickAndCompletesTheOpenLine) {
  Fake_Peer ana;
  fixtures::Capture_Stdout out;
  EXPECT_TRUE(Admit(ana, "ana", Base));
  EXPECT_EQ(out.Text(), "INIT received from ana: ACCEPTED\n");
  auto entry = client_maps::Get_Active("ana");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->EP == ana.End_Point());
  EXPECT_EQ(entry->Last_Time, Base);
  EXPECT_EQ(entry->Seq_N, 0u);
  EXPECT_EQ(entry->Expected_Seq_N, 1u);
  EXPECT_EQ(client_maps::Get_Expected_Seq_N("ana"), 1u);
  EXPECT_EQ(client_maps::Get_Expected_Seq_N("never seen"), 0u);
  EXPECT_TRUE(client_maps::Writer_In_A_Map("ana", ana.End_Point()));
  Fake_Peer other;
  EXPECT_FALSE(client_maps::Writer_In_A_Map("ana", other.End_Point()));
  EXPECT_FALSE(client_maps::Writer_In_A_Map("bob", ana.End_Point()));
}

TEST_F(ClientMaps, ActiveNickIsRefusedEvenFromTheSameEndPoint) {
  Fake_Peer ana, elsewhere;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  for (Fake_Peer* peer : {&ana, &elsewhere}) {
    fixtures::Capture_Stdout out;
    fake_now = Base + 5s;
    EXPECT_FALSE(client_maps::Add_Client(peer->End_Point(), "ana"));
    EXPECT_EQ(out.Text(), "");
  }
  auto entry = client_maps::Get_Active("ana");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->EP == ana.End_Point());
  EXPECT_EQ(entry->Last_Time, Base);
  EXPECT_EQ(client_maps::Active_Nicks(), std::vector<std::string>{"ana"});
}

// With the table full, the client idle longest is expelled: the oldest Last_Time, and among
// equal times the first in iteration order (bucket order, then insertion order), which need not
// be the first admitted.
TEST_F(ClientMaps, ExpellOldestPicksOldestTimeThenIterationOrder) {
  struct Case {
    const char* name;
    const char* first;  // admitted first
    Time_Type first_at;
    const char* second;  // admitted second
    Time_Type second_at;
    const char* expelled;
    const char* kept;
  };
  // Buckets: "b" 98 % 50 = 48, "d" 100 % 50 = 0, "ab" and "ba" 45.
  const Case cases[] = {
      {"older first", "b", Base, "d", Base + 1s, "b", "d"},
      {"older second", "b", Base + 1s, "d", Base, "d", "b"},
      {"tie: earlier bucket wins over earlier admission", "b", Base, "d", Base, "d", "b"},
      {"tie: same bucket, earlier admission wins", "ab", Base, "ba", Base, "ab", "ba"},
      {"tie, reversed admission", "ba", Base, "ab", Base, "ba", "ab"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Reset_Room(2);
    retransmission_handler::Reset_For_Testing();
    Fake_Peer first, second, newcomer;
    ASSERT_TRUE(Admit(first, test.first, test.first_at));
    ASSERT_TRUE(Admit(second, test.second, test.second_at));

    fixtures::Capture_Stdout out;
    ASSERT_TRUE(Admit(newcomer, "cid", Base + 10s));
    const std::string notice = std::string(test.expelled) + " banned for being idle too long";
    EXPECT_EQ(out.Text(), "INIT received from cid: ACCEPTED\n--> " + notice + "\n");

    // Both earlier clients, the expelled one included, are told; the newcomer is not.
    for (Fake_Peer* peer : {&first, &second}) {
      auto m = peer->Receive_Kind(Message_Type::SERVER, 2s);
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(m->Parsed);
      EXPECT_TRUE(m->Sender_EP == hub_.End_Point());
      EXPECT_EQ(m->Seq_N, 1u);
      EXPECT_EQ(m->Nick, "server");
      EXPECT_EQ(m->Text, notice);
    }
    EXPECT_TRUE(newcomer.Silent_For(50ms));

    EXPECT_FALSE(client_maps::Get_Active(test.expelled).has_value());
    auto old = client_maps::Get_Old(test.expelled);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->Leave_Time, Base + 10s);
    EXPECT_EQ(old->Expected_Seq_N, 1u);
    EXPECT_TRUE(client_maps::Get_Active(test.kept).has_value());
    EXPECT_TRUE(client_maps::Get_Active("cid").has_value());
    EXPECT_EQ(client_maps::Get_Active(test.kept)->Seq_N, 1u);
    EXPECT_EQ(client_maps::Get_Active("cid")->Seq_N, 0u);
    // Each notice waits for its acknowledgement.
    EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 2);
  }
}

// A full room makes room for a newcomer with a client that has not acknowledged its presence
// line yet before any that has, whatever their times: newcomers that never read expel only one
// another. Among clients alike, the idlest goes.
TEST_F(ClientMaps, ExpellingPrefersAClientThatHasNotAcknowledgedItsPresenceLine) {
  struct Case {
    const char* name;
    bool first_acknowledged;   // "b", admitted at Base
    bool second_acknowledged;  // "d", admitted at Base + 1s
    const char* expelled;
  };
  const Case cases[] = {
      {"neither: the idlest", false, false, "b"},
      {"both: the idlest", true, true, "b"},
      {"only the idlest has: the other", true, false, "d"},
      {"only the other has: the idlest", false, true, "b"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Reset_Room(2);
    retransmission_handler::Reset_For_Testing();
    Fake_Peer first, second, newcomer;
    ASSERT_TRUE(Admit(first, "b", Base));
    client_maps::Greet("b");
    ASSERT_TRUE(Admit(second, "d", Base + 1s));
    client_maps::Greet("d");
    if (test.first_acknowledged) Acknowledge(first, 1);
    if (test.second_acknowledged) Acknowledge(second, 1);

    fixtures::Capture_Stdout out;
    ASSERT_TRUE(Admit(newcomer, "cid", Base + 10s));
    EXPECT_EQ(out.Text(), "INIT received from cid: ACCEPTED\n--> " + std::string(test.expelled) +
                              " banned for being idle too long\n");
    EXPECT_FALSE(client_maps::Get_Active(test.expelled).has_value());
    EXPECT_EQ(client_maps::Active_Nicks().size(), 2u);
  }
}

TEST_F(ClientMaps, SendAllSkipsTheExcludedAndNumbersEachClientOnItsOwn) {
  Reset_Room(3);
  Fake_Peer ana, bob, cid;
  ASSERT_EQ(Admit_Three(ana, bob, cid), std::nullopt);

  client_maps::Send_All("ana", "ana", "one");
  client_maps::Send_All("bob", "bob", "two");
  client_maps::Send_All("", "server", "three");

  struct Expected {
    Fake_Peer* peer;
    std::vector<std::pair<std::string, std::string>> lines;  // author, text, numbered from 1
  };
  const Expected expected[] = {
      {&ana, {{"bob", "two"}, {"server", "three"}}},
      {&bob, {{"ana", "one"}, {"server", "three"}}},
      {&cid, {{"ana", "one"}, {"bob", "two"}, {"server", "three"}}},
  };
  // Each is sent its first line, and the next ones as it acknowledges.
  for (const auto& e : expected) {
    for (size_t i = 0; i < e.lines.size(); ++i) {
      auto m = e.peer->Receive_Kind(Message_Type::SERVER, 2s);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Seq_N, i + 1);
      EXPECT_EQ(m->Nick, e.lines[i].first);
      EXPECT_EQ(m->Text, e.lines[i].second);
      Acknowledge(*e.peer, m->Seq_N);
    }
    EXPECT_TRUE(e.peer->Silent_For(20ms));
  }
  EXPECT_EQ(client_maps::Get_Active("ana")->Seq_N, 2u);
  EXPECT_EQ(client_maps::Get_Active("bob")->Seq_N, 2u);
  EXPECT_EQ(client_maps::Get_Active("cid")->Seq_N, 3u);
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max);
}

// A client is sent one line until it acknowledges one, then up to a window of lines waiting for
// their ACKs; the rest waits in its own queue, in order, and the others go on at their pace.
TEST_F(ClientMaps, EachClientIsSentWhatItsWindowHoldsAndTheRestInOrderAsItAcknowledges) {
  retransmission_handler::Set_Retransmission_Time(60s);  // no resends within the test
  Fake_Peer ana, bob;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  ASSERT_TRUE(Admit(bob, "bob", Base));
  const int window = client_maps::Member_Window;
  auto received = [](Fake_Peer& peer) {
    std::vector<std::string> texts;
    for (const auto& m : peer.Receive_All_For(50ms)) {
      if (m.Kind == Message_Type::SERVER) texts.push_back(m.Text);
    }
    return texts;
  };
  auto lines = [](int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) texts.push_back("l" + std::to_string(i));
    return texts;
  };
  for (int i = 0; i < 5; ++i) client_maps::Send_All("", "server", "l" + std::to_string(i));
  EXPECT_EQ(received(ana), lines(0, 1));
  EXPECT_EQ(received(bob), lines(0, 1));
  ASSERT_TRUE(client_maps::Get_Window("ana").has_value());
  EXPECT_EQ(client_maps::Get_Window("ana")->Window, 1);
  EXPECT_EQ(client_maps::Get_Window("ana")->Queued, 4);

  // Ana acknowledges her first: her window opens, and the next lines go to her at once.
  Acknowledge(ana, 1);
  EXPECT_EQ(received(ana), lines(1, 5));
  EXPECT_TRUE(bob.Silent_For(20ms));
  for (int i = 5; i < window + 10; ++i) {
    client_maps::Send_All("", "server", "l" + std::to_string(i));
  }
  // A full window in flight (l1 .. l64), the others queued.
  EXPECT_EQ(received(ana), lines(5, window + 1));
  const auto ana_now = client_maps::Get_Window("ana");
  ASSERT_TRUE(ana_now.has_value());
  EXPECT_EQ(ana_now->Window, window);
  EXPECT_EQ(ana_now->In_Flight, window);
  EXPECT_EQ(ana_now->Queued, 9);
  // Each ACK lets the next one out, in order.
  Acknowledge(ana, 2);
  Acknowledge(ana, 3);
  EXPECT_EQ(received(ana), lines(window + 1, window + 3));
  // Bob still has his first only, and a queue of his own.
  EXPECT_TRUE(bob.Silent_For(20ms));
  EXPECT_EQ(client_maps::Get_Window("bob")->Queued, window + 9);
  EXPECT_EQ(client_maps::Get_Active("bob")->Seq_N, 1u);

  // A line that cannot fit one 1024-byte message is refused before anything happens.
  const int queued = client_maps::Backlog_Length();
  EXPECT_THROW(client_maps::Send_All("", "server", std::string(1000, 'x')),
               lower_layer::STREAM_OVERFLOW);
  EXPECT_EQ(client_maps::Backlog_Length(), queued);
}

// A client whose queue grows beyond Queue_Bound is dropped: told directly, moved to the old
// clients, announced to the others; the ones that keep up are not. One that has not
// acknowledged a copy yet may hold the whole ring before it is.
TEST_F(ClientMaps, AClientTooFarBehindIsDroppedAndTheOthersGoOn) {
  retransmission_handler::Set_Retransmission_Time(60s);
  Reset_Room(3);
  Fake_Peer ana, bob, cid;
  ASSERT_EQ(Admit_Three(ana, bob, cid), std::nullopt);
  // Ana writes; bob acknowledges everything, cid its first line only (then a window is in
  // flight to it).
  const int window = client_maps::Member_Window;
  // Bob's socket is read as the lines come, so that none is lost to its buffer.
  std::vector<std::string> to_bob;
  auto read_bob = [&](std::chrono::milliseconds time = 1ms) {
    for (const auto& m : bob.Receive_All_For(time)) {
      if (m.Kind == Message_Type::SERVER) to_bob.push_back(m.Text);
    }
  };
  int written = 0;
  for (; written < client_maps::Queue_Bound + window + 1; ++written) {
    client_maps::Send_All("ana", "ana", "line " + std::to_string(written));
    Acknowledge_All(bob, "bob");
    if (written % 50 == 0) read_bob();
    if (written == 0) Acknowledge(cid, 1);
    ASSERT_TRUE(client_maps::Get_Active("cid").has_value()) << "dropped after " << written;
  }
  EXPECT_EQ(client_maps::Get_Window("cid")->Queued, client_maps::Queue_Bound);
  // One line more than its queue holds.
  std::string dropped;
  {
    fixtures::Capture_Stdout out;
    client_maps::Send_All("ana", "ana", "one too many");
    dropped = out.Text();
  }
  EXPECT_FALSE(client_maps::Get_Active("cid").has_value());
  EXPECT_TRUE(client_maps::Get_Old("cid").has_value());
  EXPECT_EQ(dropped, "--> cid dropped: too far behind\n");
  EXPECT_EQ(client_maps::Get_Counts().Clients_Dropped, 1u);
  // Its queue went with it; bob's is not held up.
  Acknowledge_All(bob, "bob");
  EXPECT_EQ(client_maps::Backlog_Length(), 0);
  // Cid is told directly (after the one line it had), bob through the room.
  std::vector<std::string> to_cid;
  for (const auto& m : cid.Receive_All_For(100ms)) {
    if (m.Kind == Message_Type::SERVER) to_cid.push_back(m.Nick + ": " + m.Text);
  }
  ASSERT_EQ(to_cid.size(), static_cast<size_t>(window + 2));
  EXPECT_EQ(to_cid[window], "ana: line " + std::to_string(window));
  EXPECT_EQ(to_cid.back(), "server: cid leaves the chat");
  read_bob(100ms);
  ASSERT_EQ(to_bob.size(), static_cast<size_t>(written + 2));
  EXPECT_EQ(to_bob[written], "one too many");
  EXPECT_EQ(to_bob.back(), "cid leaves the chat");
}

// The fair share: a writer's lines still waiting for a client that keeps up may not exceed
// Backlog_Capacity / active clients (at least Min_Backlog_Share), nor, with its WRITERs kept
// ahead, leave no place for the line that fills their gap; lines waiting only for a client
// that has never acknowledged do not count.
TEST_F(ClientMaps, AWritersShareOfTheBacklogCountsItsWaitingAndKeptLines) {
  retransmission_handler::Set_Retransmission_Time(60s);
  Reset_Room(3);
  Fake_Peer ana, bob, cid;
  ASSERT_EQ(Admit_Three(ana, bob, cid), std::nullopt);
  const int share = client_maps::Backlog_Capacity / 3;
  EXPECT_EQ(client_maps::Fair_Share(), share);
  // Cid has never acknowledged: what waits for it alone does not count.
  for (int i = 0; i < share + 5; ++i) {
    client_maps::Send_All("ana", "ana", "x");
    Acknowledge_All(bob, "bob");
  }
  EXPECT_TRUE(client_maps::Backlog_Has_Room_For("ana"));
  // Bob keeps up no longer: once a window is in flight to him, ana's lines wait for him.
  client_maps::Reset_For_Testing(3);
  client_maps::Set_Server_EP(hub_.End_Point());
  ASSERT_EQ(Admit_Three(ana, bob, cid), std::nullopt);
  client_maps::Send_All("", "server", "open");
  Acknowledge_All(bob, "bob");
  const int waiting_for_bob = share - 3;
  for (int i = 0; i < client_maps::Member_Window + waiting_for_bob; ++i) {
    client_maps::Send_All("ana", "ana", "y");
  }
  EXPECT_EQ(client_maps::Get_Window("bob")->Queued, waiting_for_bob);
  EXPECT_TRUE(client_maps::Backlog_Has_Room_For("ana"));
  // Kept lines count when one more is to be kept, with one place left for the line that fills
  // the gap before them; that line itself is not held up by them.
  EXPECT_EQ(client_maps::Keep_Ahead("ana", 50, "a"), client_maps::Keep_Result::Kept);
  EXPECT_EQ(client_maps::Keep_Ahead("ana", 50, "a"), client_maps::Keep_Result::Already_Kept);
  EXPECT_EQ(client_maps::Keep_Ahead("ana", 51, "b"), client_maps::Keep_Result::Kept);
  EXPECT_EQ(client_maps::Keep_Ahead("ana", 52, "c"), client_maps::Keep_Result::Refused);
  EXPECT_TRUE(client_maps::Backlog_Has_Room_For("ana"));
  // Three more lines waiting for bob use up the share.
  for (int i = 0; i < 3; ++i) client_maps::Send_All("ana", "ana", "z");
  EXPECT_FALSE(client_maps::Backlog_Has_Room_For("ana"));
  // The others' shares are their own.
  EXPECT_TRUE(client_maps::Backlog_Has_Room_For("bob"));
  EXPECT_TRUE(client_maps::Backlog_Has_Room_For("cid"));
  // A kept line is handed back once.
  EXPECT_EQ(client_maps::Take_Kept("ana", 51), std::optional<std::string>("b"));
  EXPECT_EQ(client_maps::Take_Kept("ana", 51), std::nullopt);
}

// At most Ahead_Capacity WRITERs are kept for one client.
TEST_F(ClientMaps, KeptLinesAreBoundedPerClient) {
  Fake_Peer ana;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  for (int i = 0; i < client_maps::Ahead_Capacity; ++i) {
    ASSERT_EQ(client_maps::Keep_Ahead("ana", static_cast<uint32_t>(10 + i), "k"),
              client_maps::Keep_Result::Kept)
        << i;
  }
  EXPECT_EQ(client_maps::Keep_Ahead("ana", 100, "k"), client_maps::Keep_Result::Refused);
  EXPECT_EQ(client_maps::Keep_Ahead("nobody", 11, "k"), client_maps::Keep_Result::Refused);
  // They leave with their client.
  client_maps::Deactivate_Client("ana");
  EXPECT_EQ(client_maps::Take_Kept("ana", 10), std::nullopt);
}

TEST_F(ClientMaps, DeactivateKeepsTheLatestLeaveAndTheExpectedNumber) {
  Fake_Peer ana;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  client_maps::Set_Expected_Seq_N("ana", 7);
  fake_now = Base + 1s;
  client_maps::Deactivate_Client("ana");
  EXPECT_FALSE(client_maps::Get_Active("ana").has_value());
  ASSERT_TRUE(client_maps::Get_Old("ana").has_value());
  EXPECT_EQ(client_maps::Get_Old("ana")->Leave_Time, Base + 1s);
  EXPECT_EQ(client_maps::Get_Expected_Seq_N("ana"), 7u);

  // Old only: the old entry's number is read and written.
  client_maps::Set_Expected_Seq_N("ana", 8);
  EXPECT_EQ(client_maps::Get_Old("ana")->Expected_Seq_N, 8u);

  // Rejoined from another end point (a new term): the active entry wins, with numbers anew,
  // and the old entry stays as it was.
  Fake_Peer ana_again;
  ASSERT_TRUE(Admit(ana_again, "ana", Base + 2s));
  EXPECT_EQ(client_maps::Get_Expected_Seq_N("ana"), 1u);
  client_maps::Set_Expected_Seq_N("ana", 3);
  EXPECT_EQ(client_maps::Get_Active("ana")->Expected_Seq_N, 3u);
  EXPECT_EQ(client_maps::Get_Old("ana")->Expected_Seq_N, 8u);

  // Left twice: one old entry, with the later time.
  fake_now = Base + 3s;
  client_maps::Deactivate_Client("ana");
  auto old = client_maps::Get_Old("ana");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Leave_Time, Base + 3s);
  EXPECT_EQ(old->Expected_Seq_N, 3u);

  // A nick never seen: nothing to set.
  client_maps::Set_Expected_Seq_N("nobody", 5);
  EXPECT_EQ(client_maps::Get_Expected_Seq_N("nobody"), 0u);
}

TEST_F(ClientMaps, FullOldTableForgetsTheClientGoneLongestToTakeANewLeaver) {
  Reset_Room(50);
  Fake_Peer peer;
  fixtures::Capture_Stdout out;  // the admission lines
  // They leave one second apart, but n0 last of all: n1 has been gone longest.
  for (int i = 1; i <= client_maps::Max_Old_Clients; ++i) {
    const std::string nick = "n" + std::to_string(i % client_maps::Max_Old_Clients);
    ASSERT_TRUE(Admit(peer, nick, Base));
    fake_now = Base + std::chrono::seconds(i);
    client_maps::Deactivate_Client(nick);
  }
  ASSERT_TRUE(Admit(peer, "late", Base));
  fake_now = Base + 1h;
  client_maps::Deactivate_Client("late");
  EXPECT_FALSE(client_maps::Get_Active("late").has_value());
  ASSERT_TRUE(client_maps::Get_Old("late").has_value());
  EXPECT_EQ(client_maps::Get_Old("late")->Leave_Time, Base + 1h);
  EXPECT_FALSE(client_maps::Get_Old("n1").has_value()) << "the one gone longest makes room";
  EXPECT_TRUE(client_maps::Get_Old("n0").has_value());
  EXPECT_TRUE(client_maps::Get_Old("n2").has_value());
  // A nick already in the old table leaves without forgetting anyone.
  ASSERT_TRUE(Admit(peer, "n7", Base + 1s));
  fake_now = Base + 2h;
  client_maps::Deactivate_Client("n7");
  EXPECT_FALSE(client_maps::Get_Active("n7").has_value());
  EXPECT_EQ(client_maps::Get_Old("n7")->Leave_Time, Base + 2h);
  EXPECT_TRUE(client_maps::Get_Old("n2").has_value());
}

TEST_F(ClientMaps, PrintsBothTables) {
  {
    fixtures::Capture_Stdout out;
    {
      protected_ops::Global_Hold global;
      client_maps::Print_A_Map();
      client_maps::Print_I_Map();
    }
    EXPECT_EQ(
        out.Text(),
        "\nACTIVE CLIENTS (joined or last spoke)\n=====================================\nEmpty\n\n"
        "\nOLD CLIENTS (left)\n==================\nEmpty\n\n");
  }
  Fake_Peer b_peer, d_peer;
  Reset_Room(3);
  {
    fixtures::Capture_Stdout out;
    ASSERT_TRUE(Admit(b_peer, "b", Base + 45ms));
    ASSERT_TRUE(Admit(d_peer, "d", Base + 1s));
    ASSERT_TRUE(Admit(d_peer, "zed\x1b", Base + 2s));
    fake_now = Base + 3s + 7ms;
    client_maps::Deactivate_Client("zed\x1b");
    fake_now = Base + 4s;
    client_maps::Deactivate_Client("b");
  }
  ASSERT_TRUE(Admit(b_peer, "b", Base + 5s));
  const std::string b_ep = "127.0.0.1:" + std::to_string(b_peer.Port());
  const std::string d_ep = "127.0.0.1:" + std::to_string(d_peer.Port());
  fixtures::Capture_Stdout out;
  {
    protected_ops::Global_Hold global;
    client_maps::Print_A_Map();
    client_maps::Print_I_Map();
  }
  // Active in iteration order ("d" in bucket 0 before "b" in bucket 48); old in nick order.
  EXPECT_EQ(out.Text(),
            "\nACTIVE CLIENTS (joined or last spoke)\n=====================================\n"
            "d (" +
                d_ep +
                "): 22-Dec-25 10:40:01.000\n"
                "b (" +
                b_ep +
                "): 22-Dec-25 10:40:05.000\n\n"
                "\nOLD CLIENTS (left)\n==================\n"
                "b: 22-Dec-25 10:40:04.000\n"
                "zed?: 22-Dec-25 10:40:03.007\n\n");
}

// Refused lines are summed up per host: the first is written, the others from that host within
// the second are counted, and the count is written once the second is over (by the drain
// thread, without any further datagram). One host more than the registry follows sums up the
// one followed longest at once, and that host's next line is written again.
TEST_F(ClientMaps, RefusedLinesAreSummedUpPerHostOnceASecond) {
  auto from = [](const std::string& ip) { return lower_layer_udp::Build(ip, 4000); };
  fixtures::Capture_Stdout out;
  client_maps::Put("LOGOUT received from a");
  client_maps::Put_Refused_Line(from("127.4.0.1"), ": IGNORED, banned client");
  for (int i = 0; i < 2; ++i) {
    client_maps::Put("LOGOUT received from a");
    client_maps::Put_Refused_Line(from("127.4.0.1"), ": IGNORED, banned client");
  }
  // Another host's line is its own; one that is no internet end point is always written.
  client_maps::Put_Refused_Line(from("127.4.0.2"), "b");
  client_maps::Put_Refused_Line(from("127.4.0.2"), "b again");
  client_maps::Put_Refused_Line(nullptr, "nowhere");
  client_maps::Put_Refused_Line(nullptr, "nowhere");
  EXPECT_EQ(out.Text(), "LOGOUT received from a: IGNORED, banned client\nb\nnowhere\nnowhere\n");
  ASSERT_TRUE(fixtures::Eventually(
      [&] { return out.Text().find("(1 more like this from 127.4.0.2)\n") != std::string::npos; },
      5s));
  EXPECT_NE(out.Text().find("(2 more like this from 127.4.0.1)\n"), std::string::npos);
  // The second is over: each host's next line is written again.
  const size_t before = out.Text().size();
  client_maps::Put_Refused_Line(from("127.4.0.1"), "a later");
  EXPECT_EQ(out.Text().substr(before), "a later\n");

  // A host more than are followed: the one followed longest (127.4.0.1, one more line counted)
  // is summed up at once, ahead of the newcomer's line.
  client_maps::Put_Refused_Line(from("127.4.0.1"), "a counted");
  for (int k = 1; k < client_maps::Refusal_Hosts; ++k) {
    client_maps::Put_Refused_Line(from("127.5.0." + std::to_string(k)), "host");
  }
  const size_t full = out.Text().size();
  client_maps::Put_Refused_Line(from("127.6.0.1"), "one more host");
  EXPECT_EQ(out.Text().substr(full), "(1 more like this from 127.4.0.1)\none more host\n");
  // Its place goes to the next newcomer, and the one then followed longest, which had nothing
  // more, leaves without a line.
  client_maps::Put_Refused_Line(from("127.4.0.1"), "a again");
  EXPECT_EQ(out.Text().substr(full), "(1 more like this from 127.4.0.1)\none more host\na again\n");
}

TEST_F(ClientMaps, UpdateTimeMovesOnlyTheActiveEntry) {
  Fake_Peer ana;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  fake_now = Base + 9s;
  client_maps::Update_Time("ana");
  EXPECT_EQ(client_maps::Get_Active("ana")->Last_Time, Base + 9s);
  client_maps::Update_Time("nobody");
  EXPECT_FALSE(client_maps::Get_Active("nobody").has_value());
}

TEST_F(ClientMaps, OpenLineIsWrittenWhole) {
  fixtures::Capture_Stdout out;
  client_maps::End_Line();
  EXPECT_EQ(out.Text(), "");
  client_maps::Put("LOGOUT received from ");
  client_maps::Put("ana");
  EXPECT_EQ(out.Text(), "");
  client_maps::Put_Line();
  client_maps::Put("WRITER received from ");
  client_maps::End_Line();
  client_maps::End_Line();
  EXPECT_EQ(out.Text(), "LOGOUT received from ana\nWRITER received from \n");
}

// ---- the relay backlog ----

// Three clients, and a table kept busy by messages to an end point that never acknowledges;
// "acknowledging" one of them frees its cell. No resends within a test unless it asks for them.
class ClientMapsBacklog : public ClientMaps {
 protected:
  void SetUp() override {
    ClientMaps::SetUp();
    // Set before anything is stored: the schedule keeps its entries in the order of their times.
    retransmission_handler::Set_Retransmission_Time(period_);
    Reset_Room(3);
    fixtures::Capture_Stdout out;  // the admission lines
    ASSERT_TRUE(Admit(ana_, "ana", Base));
    ASSERT_TRUE(Admit(bob_, "bob", Base));
    ASSERT_TRUE(Admit(cid_, "cid", Base));
    // Every client acknowledges a first line, so that its window is open.
    client_maps::Send_All("", "server", "open");
    Acknowledge(ana_, 1);
    Acknowledge(bob_, 1);
    Acknowledge(cid_, 1);
    for (Fake_Peer* peer : {&ana_, &bob_, &cid_}) {
      ASSERT_TRUE(peer->Receive_Kind(Message_Type::SERVER, 2s).has_value());
    }
  }

  // Fills the pending table but for `free` cells.
  void Fill(int free) {
    while (retransmission_handler::Free_Cells() > free) {
      retransmission_handler::Store_Msg(hub_.End_Point(), nowhere_, next_filler_++,
                                        Message_Type::SERVER, "x", "filler");
    }
    ASSERT_EQ(retransmission_handler::Free_Cells(), free);
  }
  // Acknowledges the oldest `count` fillers, as the handler does for an ACK.
  void Free(int count) {
    for (int i = 0; i < count && first_filler_ < next_filler_; ++i) {
      retransmission_handler::Delete_Msg(hub_.End_Point(), nowhere_, first_filler_++);
    }
  }

  struct Line {
    uint32_t seq_n;
    std::string author;
    std::string text;
  };
  // The peer receives exactly these SERVER messages, in this order, and nothing more.
  static void Expect_Lines(Fake_Peer& peer, const std::string& name,
                           const std::vector<Line>& lines) {
    SCOPED_TRACE(name);
    for (const Line& line : lines) {
      auto m = peer.Receive_Kind(Message_Type::SERVER, 5s);
      ASSERT_TRUE(m.has_value()) << "missing " << line.text;
      EXPECT_EQ(m->Seq_N, line.seq_n);
      EXPECT_EQ(m->Nick, line.author);
      EXPECT_EQ(m->Text, line.text);
    }
    EXPECT_TRUE(peer.Silent_For(30ms));
  }

  std::chrono::nanoseconds period_ = 60s;
  Fake_Peer ana_, bob_, cid_;
  const lower_layer_udp::End_Point_Type nowhere_ = lower_layer_udp::Build("127.0.0.1", 9);
  uint32_t first_filler_ = 1000, next_filler_ = 1000;
};

// Lines short of cells wait; each client is sent them in order, once, as cells free, and a
// client that the table has room for is not held up by one it has not.
TEST_F(ClientMapsBacklog, LinesShortOfCellsWaitAndLeaveInOrderAsCellsFree) {
  Fill(1);
  client_maps::Send_All("ana", "ana", "one");    // to bob and cid
  client_maps::Send_All("", "server", "two");    // to all three
  client_maps::Send_All("ana", "ana", "three");  // to bob and cid
  // The one free cell took "one" to bob; cid waits for it.
  Expect_Lines(bob_, "bob, one cell", {{2, "ana", "one"}});
  EXPECT_TRUE(cid_.Silent_For(0ms));
  EXPECT_TRUE(ana_.Silent_For(0ms));
  EXPECT_EQ(client_maps::Backlog_Length(), 3);

  Free(pending_msgs::Max);
  client_maps::Drain_Backlog();
  EXPECT_EQ(client_maps::Backlog_Length(), 0);
  Expect_Lines(ana_, "ana", {{2, "server", "two"}});
  Expect_Lines(bob_, "bob", {{3, "server", "two"}, {4, "ana", "three"}});
  Expect_Lines(cid_, "cid", {{2, "ana", "one"}, {3, "server", "two"}, {4, "ana", "three"}});
  // Each relayed copy waits for its acknowledgement: 2 (one) + 3 + 2.
  EXPECT_EQ(retransmission_handler::Free_Cells(), pending_msgs::Max - 7);
}

// A line goes to the clients active when it was said: one who leaves before it is sent is not
// sent it, one who comes in after it is not either.
TEST_F(ClientMapsBacklog, AWaitingLineGoesToTheClientsActiveWhenItWasSaid) {
  Fill(0);
  client_maps::Send_All("ana", "ana", "hi");
  fake_now = Base + 1s;
  client_maps::Deactivate_Client("bob");  // leaves before the line goes out
  client_maps::Send_All("bob", "server", "bob leaves the chat");
  Fake_Peer dan;
  {
    fixtures::Capture_Stdout out;
    ASSERT_TRUE(Admit(dan, "dan", Base + 2s));  // comes in before it goes out
  }
  client_maps::Send_All("dan", "server", "dan joins the chat");
  EXPECT_EQ(client_maps::Backlog_Length(), 3);

  Free(pending_msgs::Max);
  client_maps::Drain_Backlog();
  Expect_Lines(ana_, "ana",
               {{2, "server", "bob leaves the chat"}, {3, "server", "dan joins the chat"}});
  EXPECT_TRUE(bob_.Silent_For(0ms));
  Expect_Lines(cid_, "cid",
               {{2, "ana", "hi"},
                {3, "server", "bob leaves the chat"},
                {4, "server", "dan joins the chat"}});
  EXPECT_TRUE(dan.Silent_For(0ms));
}

// Lines no client can be sent pile up only to Queue_Bound: one more, and the clients that
// wait for them all are dropped as too far behind, which empties the backlog.
TEST_F(ClientMapsBacklog, TheBacklogHoldsNoMoreThanOneQueue) {
  Fill(0);
  for (int i = 0; i < client_maps::Queue_Bound; ++i) {
    client_maps::Send_All("ana", "ana", "line " + std::to_string(i));
  }
  EXPECT_EQ(client_maps::Backlog_Length(), client_maps::Queue_Bound);
  std::string dropped;
  {
    fixtures::Capture_Stdout out;
    client_maps::Send_All("ana", "ana", "one too many");
    dropped = out.Text();
  }
  EXPECT_EQ(dropped, "--> bob dropped: too far behind\n--> cid dropped: too far behind\n");
  EXPECT_EQ(client_maps::Active_Nicks(), std::vector<std::string>{"ana"});
  EXPECT_LE(client_maps::Backlog_Length(), 2);  // the notices of their leaving, for ana
}

// Messages given up by the retransmission pass free their cells on the timer thread: the
// waiting line goes out without any further call or datagram.
class ClientMapsBacklogFast : public ClientMapsBacklog {
 protected:
  ClientMapsBacklogFast() { period_ = 50ms; }
};

TEST_F(ClientMapsBacklogFast, GiveUpDrainsWithoutAnyDatagram) {
  retransmission_handler::Set_Max_Retransmissions(2);
  Fill(0);
  client_maps::Send_All("", "server", "after the give-up");
  ASSERT_EQ(client_maps::Backlog_Length(), 1);
  for (Fake_Peer* peer : {&ana_, &bob_, &cid_}) {
    auto m = peer->Receive_Kind(Message_Type::SERVER, 10s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Seq_N, 2u);
    EXPECT_EQ(m->Text, "after the give-up");
  }
  EXPECT_EQ(client_maps::Backlog_Length(), 0);
}

TEST(ClientMapsInitialize, CapacityMustBeTwoToFifty) {
  for (int bad : {-1, 0, 1, 51, 1000}) {
    EXPECT_THROW(client_maps::Initialize(bad), support::RANGE_ERROR) << bad;
  }
  for (int good : {2, 50}) EXPECT_NO_THROW(client_maps::Initialize(good)) << good;
  client_maps::Reset_For_Testing(2);
}

}  // namespace

namespace {

// A client back from the end point it left from goes on with both numberings, its own lines'
// as they were when it left (not as a stranger's lines moved them since); from anywhere else
// it starts anew. The notice to a stranger carries the number of the last line sent to that
// end point when it was a member there, and the number before the first one otherwise.
TEST_F(ClientMaps, AClientBackFromItsEndPointGoesOnWithBothNumberings) {
  struct Case {
    const char* name;
    bool same_end_point;
    Seq_N_Type seq_n, expected;
  };
  const Case cases[] = {{"same end point", true, 3, 5}, {"another end point", false, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fixtures::Capture_Stdout out;
    Fake_Peer ana, elsewhere;
    ASSERT_TRUE(Admit(ana, "ana", Base));
    for (int i = 0; i < 3; ++i) client_maps::Send_All("", "server", "line");
    // Her first ACK opens her window, and the two lines queued behind it go out.
    client_maps::Copy_Acknowledged(ana.End_Point(), 1);
    client_maps::Set_Expected_Seq_N("ana", 5);
    client_maps::Deactivate_Client("ana");
    client_maps::Set_Expected_Seq_N("ana", 6);  // a line of hers while she was out

    EXPECT_EQ(client_maps::Stranger_Notice_Seq_N("ana", ana.End_Point()), 3u);
    EXPECT_EQ(client_maps::Stranger_Notice_Seq_N("ana", elsewhere.End_Point()), 0u);
    EXPECT_EQ(client_maps::Stranger_Notice_Seq_N("zed", ana.End_Point()), 0u);
    client_maps::Set_First_Seq_N(100);
    EXPECT_EQ(client_maps::Stranger_Notice_Seq_N("zed", ana.End_Point()), 100u);
    client_maps::Set_First_Seq_N(0);

    ASSERT_TRUE(Admit(c.same_end_point ? ana : elsewhere, "ana", Base + 1s));
    const auto back = client_maps::Get_Active("ana");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Seq_N, c.seq_n);
    EXPECT_EQ(back->Expected_Seq_N, c.expected);
    TearDown();
  }
}

// A member that has sent a keep-alive (an ACK repeating the number of the last line it was
// sent, with nothing pending under it) is dropped once silent for the limit: told, the others
// told, the console saying why. One that never sent one stays, however long it is silent.
TEST_F(ClientMaps, AMemberSilentAfterAKeepAliveIsDroppedAndOneThatNeverSentOneIsNot) {
  Reset_Room(4);
  constexpr auto Limit = 150ms;
  client_maps::Set_Silence_Limit(Limit);
  fixtures::Capture_Stdout out;
  Fake_Peer ana, bob, stranger;
  ASSERT_TRUE(Admit(ana, "ana", Base));
  ASSERT_TRUE(Admit(bob, "bob", Base));

  // Only the number of the last line sent to that member is one.
  EXPECT_TRUE(client_maps::Is_Keep_Alive(ana.End_Point(), 0));
  EXPECT_FALSE(client_maps::Is_Keep_Alive(ana.End_Point(), 1));
  EXPECT_FALSE(client_maps::Is_Keep_Alive(stranger.End_Point(), 0));
  client_maps::Note_Heard(ana.End_Point(), true);
  client_maps::Note_Heard(bob.End_Point());

  ASSERT_TRUE(fixtures::Eventually([] { return !client_maps::Get_Active("ana").has_value(); }));
  auto notice = ana.Receive_Kind(Message_Type::SERVER, 2s);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->Text, "ana leaves the chat");
  auto told = bob.Receive_Kind(Message_Type::SERVER, 2s);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->Text, "ana leaves the chat");
  EXPECT_EQ(client_maps::Get_Counts().Clients_Dropped, 1u);

  // bob has been silent as long, and stays three limits more.
  std::this_thread::sleep_for(3 * Limit);
  EXPECT_TRUE(client_maps::Get_Active("bob").has_value());
  EXPECT_NE(out.Text().find("--> ana dropped: silent\n"), std::string::npos) << out.Text();
  EXPECT_EQ(out.Text().find("--> bob dropped"), std::string::npos) << out.Text();
}

}  // namespace
