// Being out of the hub's room, and getting back in: the hub's notice to a stranger (a client it
// dropped, or one it never knew), the term joining again by itself and sending what it kept,
// a leaving term told it is out, what a leave says while it waits, and the signs of life of an
// idle term with the hub's drop of a member that falls silent. The real programs, against fake
// peers and a fake hub on this machine's loopback addresses; the silence tests run the test
// builds of the programs with a short keep-alive period (VOSTREL_TEST_KEEP_ALIVE_MS).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Fake_Hub;
using fixtures::Fake_Term;
using fixtures::Message_Type;
using fixtures::Process;
using fixtures::Seq_N_Type;
using Clock = std::chrono::steady_clock;

// Generous: the sanitizer builds run the programs several times slower.
constexpr auto Long = fixtures::Sanitized ? 60s : 20s;
constexpr auto Quiet = 300ms;

const std::string Dropped_Line = "The hub dropped you from the chat: joining again...";
const std::string Unknown_Line = "The hub does not know this term: joining again...";

struct Network {
  int min_delay = 0;
  int max_delay = 0;
  int fault_pct = 0;
};

std::unique_ptr<Process> Start_Term(const std::string& path, const Fake_Hub& hub,
                                    const std::string& nick, Network network,
                                    Process::Options options = {}) {
  return std::make_unique<Process>(
      path,
      std::vector<std::string>{"127.0.0.1", hub.Port_Text(), nick,
                               std::to_string(network.min_delay), std::to_string(network.max_delay),
                               std::to_string(network.fault_pct)},
      std::move(options));
}

// A term the fake hub admits, welcomed.
std::unique_ptr<Process> Joined_Term(Fake_Hub& hub, const std::string& nick, Network network = {},
                                     const std::string& path = VOSTREL_TERM_PATH,
                                     Process::Options options = {}) {
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  auto term = Start_Term(path, hub, nick, network, std::move(options));
  EXPECT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long)) << term->Output();
  return term;
}

// Waits until a line of the term ends with the text (on a terminal the main thread's notices
// may follow the prompt it drew before reading a line).
bool Wait_Notice(Process& term, const std::string& notice, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const auto& line : term.Lines()) {
      if (line.size() >= notice.size() &&
          line.compare(line.size() - notice.size(), notice.size(), notice) == 0) {
        return true;
      }
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int Count_Notices(Process& term, const std::string& notice) {
  int count = 0;
  for (const auto& line : term.Lines()) {
    if (line.size() >= notice.size() &&
        line.compare(line.size() - notice.size(), notice.size(), notice) == 0) {
      ++count;
    }
  }
  return count;
}

std::optional<fixtures::Exit_Status> Exit_Of(Process& term) {
  return term.Wait_Exit(Long);
}

// The WRITERs that arrived after the n-th INIT (1-based), first copy of each number, in order.
std::vector<chat_messages::Writer_Message> Writers_After_Init(
    const std::vector<fixtures::Received_Datagram>& received, size_t n) {
  std::vector<chat_messages::Writer_Message> writers;
  size_t inits = 0;
  for (const auto& datagram : received) {
    if (datagram.Is(Message_Type::INIT)) ++inits;
    if (inits < n || !datagram.Is(Message_Type::WRITER)) continue;
    auto writer = fixtures::As_Writer(datagram);
    if (!writer) continue;
    const bool seen = std::any_of(writers.begin(), writers.end(),
                                  [&](const auto& w) { return w.Seq_N == writer->Seq_N; });
    if (!seen) writers.push_back(*writer);
  }
  return writers;
}

// The ACKs from the term under the number.
size_t Acks_Numbered(const std::vector<fixtures::Received_Datagram>& received, Seq_N_Type seq_n) {
  size_t count = 0;
  for (const auto& datagram : received) {
    auto ack = fixtures::As_Ack(datagram);
    if (ack && ack->Seq_N == seq_n) ++count;
  }
  return count;
}

// ---- the term, told that it is out of the room ----

// Told by its hub that it is out, the term joins again at once with the same nick. A notice
// numbered in the hub's numbering of this term is a drop by a hub that still knows it: the kept
// line goes again under its own number, and the hub's numbering goes on. A notice numbered 0 is
// from a hub that does not know it (started again): the kept line is numbered anew, and so are
// the hub's lines.
TEST(TermOutOfTheRoom, JoinsAgainByItselfAndSendsWhatItKeptUnderTheRightNumbers) {
  struct Case {
    const char* name;
    Seq_N_Type notice;       // the number of "ana leaves the chat"
    const char* told;        // what the term says before it joins again
    Seq_N_Type kept_number;  // the number "two" goes under after the welcome
    Seq_N_Type next_server;  // the number of the hub's next line that the term shows
    Seq_N_Type logout;       // the number of the LOGOUT
    bool sent_again_line;    // "1 of your lines was sent again; ..."
  };
  const Case cases[] = {
      {"dropped", 2, "The hub dropped you from the chat: joining again...", 2, 3, 3, false},
      {"unknown", 0, "The hub does not know this term: joining again...", 1, 1, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;
    hub.Acknowledge_Writers(false);
    auto term = Joined_Term(hub, "ana");
    term->Type_Line("one");
    term->Type_Line("two");
    ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 2, Long));
    hub.Send_Ack(1);  // "one" was taken; "two" is kept
    hub.Send_Server(1, "bob", "hi");
    ASSERT_TRUE(term->Wait_For_Line("bob: hi", Long)) << term->Output();
    ASSERT_TRUE(hub.Wait_Until([](const auto& r) { return Acks_Numbered(r, 1) >= 1; }, Long));
    const size_t acks_before = hub.Count(Message_Type::ACK);

    hub.Send_Server(c.notice, "server", "ana leaves the chat");
    ASSERT_TRUE(Wait_Notice(*term, c.told, Long)) << term->Output();
    ASSERT_TRUE(hub.Wait_For(Message_Type::INIT, 2, Long)) << term->Output();
    ASSERT_TRUE(Wait_Notice(*term, "Back in the chat as ana", Long)) << term->Output();
    // A drop's notice is acknowledged; the word of a hub that does not know the term is not.
    EXPECT_EQ(hub.Count(Message_Type::ACK) - acks_before, c.notice == 0 ? 0u : 1u);

    ASSERT_TRUE(
        hub.Wait_Until([](const auto& r) { return !Writers_After_Init(r, 2).empty(); }, Long))
        << term->Output();
    auto again = Writers_After_Init(hub.Received(), 2);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].Text, "two");
    EXPECT_EQ(again[0].Seq_N, c.kept_number);
    EXPECT_EQ(Wait_Notice(*term, "1 of your lines was sent again; some may be shown twice",
                          c.sent_again_line ? Long : 0ms),
              c.sent_again_line)
        << term->Output();
    hub.Send_Ack(c.kept_number);

    // The hub's numbering of its lines to the term, as the notice implies.
    hub.Send_Server(c.next_server, "bob", "back");
    ASSERT_TRUE(term->Wait_For_Line("bob: back", Long)) << term->Output();
    hub.Acknowledge_Logouts(true);
    term->Type_Line(".quit");
    auto status = Exit_Of(*term);
    ASSERT_TRUE(status.has_value()) << term->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << term->Output();
    auto logouts = hub.Received(Message_Type::LOGOUT);
    ASSERT_FALSE(logouts.empty());
    EXPECT_EQ(fixtures::As_Logout(logouts[0])->Seq_N, c.logout);
    EXPECT_EQ(Count_Notices(*term, c.told), 1);
  }
}

// Joining again a hub that does not know it, the term numbers anew what it kept, so the numbers
// its old copies carry now belong to other lines. No such copy may reach the hub after the INIT
// that starts the new numbering, whatever delay each was drawn: the hub would take it for a
// line of the new conversation sent ahead of its turn, relay it as well as the line it really
// is, and take the line that truly has its number for a repeat. Here 29 lines are being resent
// at their own times when the notice comes, each copy delayed up to 230 ms; the term sends its
// kept lines again only a probe period after its welcome, so every WRITER in the second after
// the INIT is an old copy.
TEST(TermOutOfTheRoom, NoCopyOfTheOldNumberingReachesAHubStartedAgainAfterTheJoin) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana", Network{0, 230, 0});  // resent every 460 ms
  ASSERT_TRUE(term->Type_Line("line 1"));
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));  // acknowledged
  hub.Acknowledge_Writers(false);
  constexpr Seq_N_Type Lines = 30;
  std::string paste;
  for (Seq_N_Type k = 2; k <= Lines; ++k) paste += "line " + std::to_string(k) + "\n";
  ASSERT_TRUE(term->Type(paste));
  ASSERT_TRUE(hub.Wait_Until(
      [](const auto& received) { return Writers_After_Init(received, 1).size() >= Lines; }, Long))
      << term->Output();

  hub.Send_Server(0, "server", "ana leaves the chat");
  ASSERT_TRUE(hub.Wait_For(Message_Type::INIT, 2, Long)) << term->Output();
  std::this_thread::sleep_for(1s);
  // Under the new numbering "line 2" is 1, "line 3" is 2, ...
  for (const auto& writer : Writers_After_Init(hub.Received(), 2)) {
    EXPECT_EQ(writer.Text, "line " + std::to_string(writer.Seq_N + 1))
        << "an old copy numbered " << writer.Seq_N << " arrived after the INIT";
  }
  ASSERT_TRUE(Wait_Notice(*term, "Back in the chat as ana", Long)) << term->Output();
}

// A join again that fails ends the term as a first join would, and says how many lines it
// leaves behind. A second WELCOME of the first join (the hub answered two of its INITs), still
// waiting on the reply end point, is no answer to the join again.
TEST(TermOutOfTheRoom, AJoinAgainThatFailsEndsTheTermWithStatusOneAndTheReason) {
  struct Case {
    const char* name;
    Fake_Hub::Init_Answer answer;
    const char* reason;
    bool welcome_left = false;
  };
  const Case cases[] = {
      {"refused", Fake_Hub::Init_Answer::REFUSE,
       "Vostrel v3.0: IGNORED new user ana, nick already used"},
      {"unanswered", Fake_Hub::Init_Answer::NONE, "Server unreachable"},
      {"unanswered, a welcome of the first join left", Fake_Hub::Init_Answer::NONE,
       "Server unreachable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;
    hub.Acknowledge_Writers(false);
    auto term = Joined_Term(hub, "ana", {0, 5, 0});  // period 10 ms: ten INITs take 100 ms
    term->Type_Line("kept");
    ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
    hub.Answer_Init(c.answer);
    if (c.welcome_left) {
      hub.Send(hub.Reply_EP(), fixtures::Welcome_Datagram(true));
      std::this_thread::sleep_for(Quiet);  // queued at the term before it learns it is out
    }
    hub.Send_Server(0, "server", "ana leaves the chat");
    auto status = Exit_Of(*term);
    ASSERT_TRUE(status.has_value()) << term->Output();
    EXPECT_TRUE(status->exited && status->code == 1) << term->Output();
    EXPECT_EQ(Count_Notices(*term, Unknown_Line), 1) << term->Output();
    EXPECT_EQ(Count_Notices(*term, c.reason), 1) << term->Output();
    EXPECT_EQ(Count_Notices(*term, "1 line was never acknowledged by the hub"), 1)
        << term->Output();
    EXPECT_EQ(Count_Notices(*term, "Back in the chat as ana"), 0) << term->Output();
  }
}

// The hub's removal of an expelled client stays final: no join again.
TEST(TermOutOfTheRoom, AnExpulsionStillEndsTheTermWithoutJoiningAgain) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  hub.Send_Server(1, "server", "ana banned for being idle too long");
  auto status = Exit_Of(*term);
  ASSERT_TRUE(status.has_value()) << term->Output();
  EXPECT_TRUE(status->exited && status->code == 1);
  EXPECT_EQ(hub.Count(Message_Type::INIT), 1u);
  EXPECT_TRUE(Wait_Notice(
      *term, "The hub removed you: the room was full and you had been idle longest", 0ms))
      << term->Output();
}

// A leaving term that the hub answers with "out of the room" ends at once, well within its
// LOGOUT's window (20 s on 0 1000 0): status 0 when no line was left unacknowledged.
TEST(TermOutOfTheRoom, ALeavingTermToldItIsOutEndsAtOnce) {
  struct Case {
    const char* name;
    bool line_pending;
    int status;
  };
  const Case cases[] = {{"nothing pending", false, 0}, {"a line pending", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;
    hub.Acknowledge_Logouts(false);
    hub.Acknowledge_Writers(!c.line_pending);
    auto term = Joined_Term(hub, "ana", {0, 1000, 0});
    if (c.line_pending) {
      term->Type_Line("unanswered");
      ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
    }
    term->Type_Line(".quit");
    ASSERT_TRUE(hub.Wait_For(Message_Type::LOGOUT, 1, Long));
    hub.Send_Server(0, "server", "ana leaves the chat");
    auto status = term->Wait_Exit(10s);
    ASSERT_TRUE(status.has_value()) << "still waiting for the LOGOUT's ACK:\n" << term->Output();
    EXPECT_TRUE(status->exited && status->code == c.status) << term->Output();
    EXPECT_EQ(Count_Notices(*term, "1 line was never acknowledged by the hub"),
              c.line_pending ? 1 : 0)
        << term->Output();
    EXPECT_EQ(hub.Count(Message_Type::INIT), 1u) << "a leaving term joins no more";
  }
}

// A leave that waits more than a second for the hub's ACK says so, with the window it may
// wait; one acknowledged at once says nothing.
TEST(TermLeaving, AWaitForTheHubsAcknowledgementSaysHowLongItMayLast) {
  struct Case {
    const char* name;
    Network network;
    bool acknowledged_at_once;
    const char* said;  // empty: nothing
  };
  const Case cases[] = {
      {"defaults", {0, 0, 0}, false, "Leaving: waiting for the hub to acknowledge (at most 10 s)"},
      {"0 1000 50",
       {0, 1000, 50},
       false,
       "Leaving: waiting for the hub to acknowledge (at most 70 s)"},
      {"acknowledged at once", {0, 0, 0}, true, ""},
  };
  const std::string prefix = "Leaving: waiting for the hub";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;
    hub.Acknowledge_Logouts(c.acknowledged_at_once);
    auto term = Joined_Term(hub, "ana", c.network);
    term->Type_Line(".quit");
    if (!c.acknowledged_at_once) {
      ASSERT_TRUE(Wait_Notice(*term, c.said, Long)) << term->Output();
      ASSERT_TRUE(hub.Wait_For(Message_Type::LOGOUT, 1, Long));
      hub.Send_Ack(fixtures::As_Logout(hub.Received(Message_Type::LOGOUT)[0])->Seq_N);
    }
    auto status = Exit_Of(*term);
    ASSERT_TRUE(status.has_value()) << term->Output();
    EXPECT_TRUE(status->exited && status->code == 0) << term->Output();
    int said = 0;
    for (const auto& line : term->Lines()) said += line.find(prefix) != std::string::npos;
    EXPECT_EQ(said, c.acknowledged_at_once ? 0 : 1) << term->Output();
  }
}

// ---- signs of life ----

constexpr int Keep_Alive_Ms = 200;  // the hub's silence limit is then 600 ms
const std::string Keep_Alive_Setting =
    "VOSTREL_TEST_KEEP_ALIVE_MS=" + std::to_string(Keep_Alive_Ms);

// With nothing on its way, the term repeats the ACK of the last line it took, once a period; a
// line awaiting its ACK is life enough, and no keep-alive goes while it waits.
TEST(TermKeepAlive, AnIdleTermRepeatsTheAckOfTheLastLineItTookAndABusyOneDoesNot) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana", {}, VOSTREL_TERM_HOOKED_PATH,
                          Process::Options{.Environment = {Keep_Alive_Setting}});
  // Before any line: the number before the first.
  ASSERT_TRUE(hub.Wait_Until([](const auto& r) { return Acks_Numbered(r, 0) >= 2; }, Long));
  hub.Send_Server(1, "bob", "one");
  hub.Send_Server(2, "bob", "two");
  ASSERT_TRUE(term->Wait_For_Line("bob: two", Long)) << term->Output();
  // Its own ACK of line 2, then two keep-alives repeating it.
  ASSERT_TRUE(hub.Wait_Until([](const auto& r) { return Acks_Numbered(r, 2) >= 3; }, Long));

  hub.Acknowledge_Writers(false);
  term->Type_Line("waiting");
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
  // One keep-alive may have been on its way; none after it, over five periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(Keep_Alive_Ms));
  const size_t before = Acks_Numbered(hub.Received(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * Keep_Alive_Ms));
  EXPECT_EQ(Acks_Numbered(hub.Received(), 2), before);
  term->Signal(SIGKILL);
}

// On a lossy network each sign of life goes out several times (one more per 10 % of loss), so
// a living term is not taken for a dead one after a few lost datagrams. At 50 % loss and 6
// copies a period, ten periods bring about 30 to the hub; one copy a period could bring at most
// 11.
TEST(TermKeepAlive, OnALossyNetworkEachSignOfLifeGoesOutSeveralTimes) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana", {0, 5, 50}, VOSTREL_TERM_HOOKED_PATH,
                          Process::Options{.Environment = {Keep_Alive_Setting}});
  const size_t before = Acks_Numbered(hub.Received(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * Keep_Alive_Ms));
  EXPECT_GE(Acks_Numbered(hub.Received(), 0) - before, 14u);
  term->Signal(SIGKILL);
}

class HubSilence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fixtures::Start_Hub(VOSTREL_HUB_HOOKED_PATH, {"10", "0", "0", "0"}, Long,
                                       Process::Options{.Environment = {Keep_Alive_Setting}});
    ASSERT_NE(started.process, nullptr);
    hub_ = std::move(started.process);
    port_ = static_cast<uint16_t>(started.port);
  }
  Process& Hub() { return *hub_; }

  std::unique_ptr<Fake_Term> Join(const std::string& nick) {
    auto term = std::make_unique<Fake_Term>(port_, nick);
    EXPECT_EQ(term->Join(Long), std::optional<bool>(true)) << nick;
    EXPECT_TRUE(Hub().Wait_For_Line("INIT received from " + nick + ": ACCEPTED", Long));
    // Its presence line, read and acknowledged.
    EXPECT_TRUE(term->Expect_Server(Long).has_value()) << nick;
    return term;
  }

  // The keep-alive: an ACK repeating the number of the last SERVER message the term was sent.
  static void Keep_Alive(Fake_Term& term, Seq_N_Type last, uint16_t port) {
    lower_layer::Stream buffer(1024);
    chat_messages::Write_Ack(buffer, term.EP(), last);
    term.Peer().Send(buffer, port);
  }

  int Count(const std::string& line) {
    const auto lines = Hub().Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  std::unique_ptr<Process> hub_;
  uint16_t port_ = 0;
};

// A member that has given a keep-alive and then falls silent is dropped (told, the others told,
// the console saying why), and its nick joins again at once. A member that follows the plain
// protocol and never sends one stays, however long it idles (three times the limit here, as
// three minutes are to the shipped 60 s).
TEST_F(HubSilence, AMemberSilentAfterAKeepAliveIsDroppedAndOneThatNeverSentOneIsNot) {
  auto ana = Join("ana");
  auto bob = Join("bob");  // a plain member: it only acknowledges what it is sent
  auto bob_joins = ana->Expect_Server(Long);
  ASSERT_TRUE(bob_joins.has_value());
  Keep_Alive(*ana, bob_joins->Seq_N, port_);

  ASSERT_TRUE(Hub().Wait_For_Line("--> ana dropped: silent", Long)) << Hub().Output();
  auto notice = ana->Expect_Server(Long);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->Nick, "server");
  EXPECT_EQ(notice->Text, "ana leaves the chat");
  auto told = bob->Expect_Server(Long);
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->Text, "ana leaves the chat");

  // The nick is free at once.
  auto again = Join("ana");
  auto joined = bob->Expect_Server(Long);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Text, "ana joins the chat");

  // bob has idled since it joined; another three limits (1.8 s) change nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(9 * Keep_Alive_Ms));
  EXPECT_EQ(Count("--> bob dropped: silent"), 0) << Hub().Output();
  EXPECT_EQ(Count("--> ana dropped: silent"), 1) << Hub().Output();
}

// A hub that was itself stopped longer than the limit counts the stop as nobody's silence.
TEST_F(HubSilence, AStoppedHubDropsNoMemberForTheTimeItWasStopped) {
  auto ana = Join("ana");
  Keep_Alive(*ana, 0, port_);
  Hub().Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(10 * Keep_Alive_Ms));
  Hub().Signal(SIGCONT);
  // Alive again at once, and for a while: no drop.
  for (int i = 0; i < 5; ++i) {
    Keep_Alive(*ana, 0, port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(Keep_Alive_Ms));
  }
  auto bob = Join("bob");  // the hub has handled everything before it
  EXPECT_EQ(Count("--> ana dropped: silent"), 0) << Hub().Output();
}

// A real term killed in a quiet room: its keep-alives stop, the hub drops it, and the nick
// joins again at once.
TEST_F(HubSilence, AKilledTermInAQuietRoomIsDroppedAndItsNickJoinsAgainAtOnce) {
  const Process::Options options{.Environment = {Keep_Alive_Setting}};
  const std::vector<std::string> arguments{
      fixtures::Host_IP(), std::to_string(port_), "ana", "0", "0", "0"};
  auto term = std::make_unique<Process>(VOSTREL_TERM_HOOKED_PATH, arguments, options);
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Output();
  // Two periods: it has sent a keep-alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * Keep_Alive_Ms + 100));
  term->Signal(SIGKILL);
  ASSERT_TRUE(term->Wait_Exit(Long).has_value());
  ASSERT_TRUE(Hub().Wait_For_Line("--> ana dropped: silent", Long)) << Hub().Output();

  auto next = std::make_unique<Process>(VOSTREL_TERM_HOOKED_PATH, arguments, options);
  EXPECT_TRUE(next->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << next->Output();
  next->Signal(SIGKILL);
}

// ---- the notice to strangers ----

// A flood of WRITERs from end points the hub does not have in its room: each is told at most
// once a second, each for itself.
TEST(HubStrangers, AFloodOfUnknownWritersIsAnsweredAtMostOnceASecondPerEndPoint) {
  auto started = fixtures::Start_Hub(VOSTREL_HUB_PATH, {"10", "0", "0", "0"}, Long);
  ASSERT_NE(started.process, nullptr);
  const auto port = static_cast<uint16_t>(started.port);
  Fake_Term zoe(port, "zoe"), yan(port, "yan");
  const auto first = Clock::now();
  for (int i = 0; i < 60; ++i) {
    zoe.Send_Writer(static_cast<Seq_N_Type>(i + 1), "anyone?");
    yan.Send_Writer(static_cast<Seq_N_Type>(i + 1), "hello?");
    std::this_thread::sleep_for(25ms);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first);
  for (Fake_Term* stranger : {&zoe, &yan}) {
    SCOPED_TRACE(stranger->Nick());
    stranger->Peer().Set_Auto_Ack(false);
    int notices = 0;
    for (const auto& message : stranger->Peer().Receive_All_For(Quiet)) {
      ASSERT_TRUE(message.Parsed && message.Kind == Message_Type::SERVER);
      EXPECT_EQ(message.Nick, "server");
      EXPECT_EQ(message.Text, stranger->Nick() + " leaves the chat");
      EXPECT_EQ(message.Seq_N, 0u);  // a nick the hub never saw
      ++notices;
    }
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, seconds.count() + 1);
  }
}

}  // namespace
