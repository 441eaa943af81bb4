// Sequence numbers across their wrap (2,147,483,646 is followed by 0), with the real programs.
// The test builds of both programs take the number before the first one of a conversation from
// the test hook VOSTREL_TEST_FIRST_SEQ_N, so a chat can start two steps before the wrap:
// - a term against a fake hub numbers its WRITER and LOGOUT messages on across the wrap and
//   shows the hub's SERVER messages numbered on across it;
// - through the real hub, lines flow across the wrap in both directions: from the terms to the
//   hub (their WRITER numbers wrap) and from the hub to every other client (the SERVER
//   numbers wrap), watched by a fake client that records the numbers it is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "messages/chat_messages.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;
using fixtures::Process;

constexpr auto Long = 30s;
// The number before the first one: the conversation then uses ..645, ..646, 0, 1, 2 ...
constexpr Seq_N_Type Before_First = 2147483644u;
constexpr const char* Hook = "VOSTREL_TEST_FIRST_SEQ_N";
// min_delay, max_delay, fault_pct: a 10-ms period. The fake members acknowledge from the test's
// own loop, which a sanitized test process among others on two CPUs may not run for longer than
// that period's 100-ms window; there the period is 50 ms (a window of 500 ms).
const std::vector<std::string> Network{"0", fixtures::Sanitized ? "25" : "5", "0"};

// The numbers a conversation starting after `Before_First` uses, in order.
std::vector<Seq_N_Type> Numbers(int count) {
  std::vector<Seq_N_Type> numbers;
  Seq_N_Type n = Before_First;
  for (int k = 0; k < count; ++k) numbers.push_back(n = chat_messages::Next(n));
  return numbers;
}

// Sets the hook for the programs this test starts, and removes it afterwards.
class Seq_Wrap : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(Hook, std::to_string(Before_First).c_str(), 1); }
  void TearDown() override {
    bob_.reset();
    ana_.reset();
    terms_.clear();
    fixtures::Kill_Hub(hub_);
    ::unsetenv(Hook);
  }

  // Starts the hub with the hook; its port (hub_ is empty when it did not start).
  int Start_Hooked_Hub() {
    fixtures::Running_Hub started = fixtures::Start_Hub(VOSTREL_HUB_HOOKED_PATH, 10, Network, Long);
    hub_ = std::move(started.process);
    return started.port;
  }

  // Starts the hooked hub; two fake terms, ana_ and bob_, join it in turn. Ana takes (and
  // acknowledges) her presence line and the notice of bob's join, bob his presence line, as a
  // term does: a client that acknowledges nothing is dropped within a window.
  void Start_Hub_And_Join_Ana_Then_Bob() {
    const int port = Start_Hooked_Hub();
    ASSERT_TRUE(hub_);
    ana_.emplace(static_cast<uint16_t>(port), "ana");
    bob_.emplace(static_cast<uint16_t>(port), "bob");
    ASSERT_EQ(ana_->Join(Long), std::optional<bool>(true));
    ASSERT_EQ(bob_->Join(Long), std::optional<bool>(true));
    ASSERT_TRUE(ana_->Expect_Server(Long).has_value());
    ASSERT_TRUE(ana_->Expect_Server(Long).has_value());
    ASSERT_TRUE(bob_->Expect_Server(Long).has_value());
  }

  // Adds the lines from ana that bob is sent within 300 ms, by their numbers (the delay may
  // reorder the datagrams).
  void Read_Relayed_To_Bob(std::map<Seq_N_Type, std::string>& relayed) {
    for (const auto& message : bob_->Peer().Receive_All_For(300ms)) {
      if (message.Parsed && message.Kind == Message_Type::SERVER && message.Nick == "ana") {
        relayed.emplace(message.Seq_N, message.Text);
      }
    }
  }

  // The term writes its lines 1 to count ("<nick> 1" ...) under the first numbers, each one
  // acknowledged before the next.
  void Write_Acknowledged(fixtures::Fake_Term& term, const std::vector<Seq_N_Type>& numbers,
                          size_t count) {
    for (size_t k = 0; k < count; ++k) {
      term.Send_Writer(numbers[k], term.Nick() + " " + std::to_string(k + 1));
      auto ack = term.Expect_Ack(Long);
      ASSERT_TRUE(ack && ack->Parsed && ack->Seq_N == numbers[k]) << "line " << k + 1;
    }
  }

  std::unique_ptr<Process> Start_Term(const std::string& host, int port, const std::string& nick) {
    std::vector<std::string> arguments{host, std::to_string(port), nick};
    arguments.insert(arguments.end(), Network.begin(), Network.end());
    return std::make_unique<Process>(VOSTREL_TERM_HOOKED_PATH, arguments);
  }

  // Waits until the viewer has shown `count` lines of the sender (looking at all its output).
  static bool Wait_Shown(Process& viewer, const std::string& sender, size_t count) {
    return fixtures::Wait_Shown(viewer, sender, count, Long);
  }

  std::unique_ptr<Process> hub_;
  std::vector<std::unique_ptr<Process>> terms_;
  std::optional<fixtures::Fake_Term> ana_, bob_;
};

TEST_F(Seq_Wrap, TermNumbersItsMessagesAndShowsTheHubsOnAcrossTheWrap) {
  fixtures::Fake_Hub hub;
  hub.Answer_Init(fixtures::Fake_Hub::Init_Answer::WELCOME);
  terms_.push_back(Start_Term("127.0.0.1", hub.Port(), "ana"));
  Process& ana = *terms_.back();
  ASSERT_TRUE(ana.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << ana.Output();

  const auto numbers = Numbers(5);  // ..645, ..646, 0, 1 for the lines, 2 for the LOGOUT
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(ana.Type_Line("ana " + std::to_string(k)));
  std::vector<Seq_N_Type> sent;
  std::vector<std::string> texts;
  // The WRITERs in the order their numbers first arrived. A copy resent before the ACK came
  // back carries the same number and text, and may come before a later line's first copy.
  const auto read_sent = [&] {
    sent.clear();
    texts.clear();
    for (const auto& datagram : hub.Received(Message_Type::WRITER)) {
      auto writer = fixtures::As_Writer(datagram);
      if (!writer) continue;
      if (std::find(sent.begin(), sent.end(), writer->Seq_N) != sent.end()) continue;
      sent.push_back(writer->Seq_N);
      texts.push_back(writer->Text);
    }
    return sent.size() >= 4;
  };
  ASSERT_TRUE(fixtures::Eventually(read_sent, std::chrono::milliseconds(Long)));
  for (const auto& datagram : hub.Received(Message_Type::WRITER)) {
    EXPECT_TRUE(fixtures::As_Writer(datagram).has_value()) << "a WRITER the hub cannot read";
  }
  // The lines are typed at once and sent 0.1 s apart, so they arrive in order.
  EXPECT_EQ(sent, std::vector<Seq_N_Type>(numbers.begin(), numbers.begin() + 4));
  EXPECT_EQ(texts, (std::vector<std::string>{"ana 1", "ana 2", "ana 3", "ana 4"}));

  // The hub's lines, numbered on across the wrap, are shown in order and acknowledged.
  for (int k = 0; k < 4; ++k) {
    hub.Send_Server(numbers[static_cast<size_t>(k)], "bob", "bob " + std::to_string(k + 1));
  }
  ASSERT_TRUE(Wait_Shown(ana, "bob", 4)) << ana.Output();
  EXPECT_EQ(fixtures::Shown(ana, "bob"),
            (std::vector<std::string>{"bob 1", "bob 2", "bob 3", "bob 4"}));
  ASSERT_TRUE(hub.Wait_Until(
      [&](const std::vector<fixtures::Received_Datagram>& all) {
        // The ACKs leave through the term's delay, so they may arrive in any order.
        std::set<Seq_N_Type> acked;
        for (const auto& datagram : all) {
          if (auto ack = fixtures::As_Ack(datagram)) acked.insert(ack->Seq_N);
        }
        return acked == std::set<Seq_N_Type>(numbers.begin(), numbers.begin() + 4);
      },
      Long));

  // The LOGOUT takes the next number after the wrap, and its ACK ends the term.
  ASSERT_TRUE(ana.Type_Line(".quit"));
  ASSERT_TRUE(hub.Wait_For(Message_Type::LOGOUT, 1, Long));
  auto logout = fixtures::As_Logout(hub.Received(Message_Type::LOGOUT).front());
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->Seq_N, numbers[4]);
  auto status = ana.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << ana.Errors();
}

TEST_F(Seq_Wrap, LinesFlowAcrossTheWrapFromTermsThroughTheHubToEveryOtherClient) {
  const std::string host = lower_layer_udp::Get_Host_Name();
  const int port = Start_Hooked_Hub();
  ASSERT_TRUE(hub_);

  // The watcher joins first and records the numbers of every SERVER message it is sent. It
  // reads (and acknowledges) them all along on a thread of its own, as a term does: a client
  // silent for a whole window would be dropped.
  fixtures::Fake_Term watcher(static_cast<uint16_t>(port), "watcher");
  ASSERT_EQ(watcher.Join(Long), std::optional<bool>(true));
  std::atomic<bool> watching{true};
  std::vector<fixtures::Message> to_watcher;
  std::atomic<size_t> numbers_seen{0};  // distinct numbers of the SERVER messages in to_watcher
  std::thread watch([&] {
    const auto deadline = std::chrono::steady_clock::now() + 2 * Long;
    std::set<Seq_N_Type> seen;
    while (watching.load() && std::chrono::steady_clock::now() < deadline) {
      for (auto& message : watcher.Peer().Receive_All_For(20ms)) {
        if (message.Parsed && message.Kind == Message_Type::SERVER) seen.insert(message.Seq_N);
        to_watcher.push_back(std::move(message));
      }
      numbers_seen.store(seen.size());
    }
  });
  struct Join_Watch {
    std::atomic<bool>& watching;
    std::thread& watch;
    ~Join_Watch() {
      watching.store(false);
      if (watch.joinable()) watch.join();
    }
  } join_watch{watching, watch};
  terms_.push_back(Start_Term(host, port, "ana"));
  Process& ana = *terms_.back();
  ASSERT_TRUE(ana.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << ana.Output();
  terms_.push_back(Start_Term(host, port, "bob"));
  Process& bob = *terms_.back();
  ASSERT_TRUE(bob.Wait_For_Line("Vostrel v3.0: Welcome bob", Long)) << bob.Output();
  // Ana has been told that bob joined (her number ..645), so her lines cross her wrap next.
  ASSERT_TRUE(ana.Wait_For_Line("server: bob joins the chat", Long));

  // Four lines each: their WRITER numbers are ..645, ..646, 0 and 1.
  constexpr int Lines = 4;
  for (int k = 1; k <= Lines; ++k) {
    ASSERT_TRUE(ana.Type_Line("ana " + std::to_string(k)));
    ASSERT_TRUE(Wait_Shown(bob, "ana", static_cast<size_t>(k))) << bob.Output();
    ASSERT_TRUE(bob.Type_Line("bob " + std::to_string(k)));
    ASSERT_TRUE(Wait_Shown(ana, "bob", static_cast<size_t>(k))) << ana.Output();
  }
  std::vector<std::string> ana_lines, bob_lines;
  for (int k = 1; k <= Lines; ++k) {
    ana_lines.push_back("ana " + std::to_string(k));
    bob_lines.push_back("bob " + std::to_string(k));
  }
  EXPECT_EQ(fixtures::Shown(bob, "ana"), ana_lines);
  EXPECT_EQ(fixtures::Shown(ana, "bob"), bob_lines);

  // The watcher was sent its presence line, the two joins and the eight lines, numbered on across
  // the wrap (a resent copy of a number is the same line). The copies of a line leave together, so
  // the watcher's copy of the last one may still be on its way when the term has shown its own.
  EXPECT_TRUE(fixtures::Eventually([&] { return numbers_seen.load() >= 3 + 2 * Lines; },
                                   std::chrono::milliseconds(Long)));
  watching.store(false);
  watch.join();
  std::map<Seq_N_Type, std::string> sent_to_watcher;
  for (const auto& message : to_watcher) {
    if (!message.Parsed || message.Kind != Message_Type::SERVER) continue;
    const std::string line = message.Nick + ": " + message.Text;
    auto [at, added] = sent_to_watcher.emplace(message.Seq_N, line);
    EXPECT_EQ(at->second, line) << "two lines under number " << message.Seq_N;
  }
  std::map<Seq_N_Type, std::string> expected;
  const auto numbers = Numbers(3 + 2 * Lines);
  expected[numbers[0]] = "server: you are the first in the chat";
  expected[numbers[1]] = "server: ana joins the chat";
  expected[numbers[2]] = "server: bob joins the chat";
  for (size_t k = 0; k < static_cast<size_t>(Lines); ++k) {
    expected[numbers[3 + 2 * k]] = "ana: " + ana_lines[k];
    expected[numbers[4 + 2 * k]] = "bob: " + bob_lines[k];
  }
  EXPECT_EQ(sent_to_watcher, expected);

  // Leaving across the wrap: each LOGOUT is taken and announced, and each term ends.
  ASSERT_TRUE(ana.Type_Line(".quit"));
  EXPECT_TRUE(hub_->Wait_For_Line("LOGOUT received from ana", Long));
  EXPECT_TRUE(bob.Wait_For_Line("server: ana leaves the chat", Long));
  auto status = ana.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << ana.Errors();
  ASSERT_TRUE(bob.Type_Line(".quit"));
  EXPECT_TRUE(hub_->Wait_For_Line("LOGOUT received from bob", Long));
  status = bob.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << bob.Errors();
  EXPECT_TRUE(hub_->Running());
}

TEST_F(Seq_Wrap, HubKeepsALineFromAfterTheWrapThatOvertookItsPredecessorsForItsTurn) {
  ASSERT_NO_FATAL_FAILURE(Start_Hub_And_Join_Ana_Then_Bob());
  fixtures::Fake_Term& ana = *ana_;
  // Bob's numbers go on after his presence line, ana's WRITERs start afresh.
  const auto to_bob = Numbers(4);
  const auto numbers = Numbers(3);  // ..645 and ..646 before the wrap, then 0

  // Line 3 (number 0) overtakes lines 1 and 2: it is still to come, so it is kept and
  // acknowledged, not taken for a repeat, and relayed once they are in.
  ana.Send_Writer(numbers[2], "ana 3");
  auto early = ana.Expect_Ack(Long);
  ASSERT_TRUE(early && early->Parsed && early->Seq_N == numbers[2]);
  EXPECT_FALSE(hub_->Wait_For_Line("WRITER received from ana: ana 3", 300ms));
  ASSERT_NO_FATAL_FAILURE(Write_Acknowledged(ana, numbers, 2));
  EXPECT_TRUE(hub_->Wait_For_Line("WRITER received from ana: ana 3", Long));
  // Bob is sent each line once in turn, numbered on across his own wrap (the delay may
  // reorder the datagrams, so they are matched by number).
  std::map<Seq_N_Type, std::string> relayed;
  Read_Relayed_To_Bob(relayed);
  EXPECT_EQ(relayed, (std::map<Seq_N_Type, std::string>{
                         {to_bob[1], "ana 1"}, {to_bob[2], "ana 2"}, {to_bob[3], "ana 3"}}));
}

// Repeats of lines taken on both sides of the wrap are acknowledged again and not relayed; a
// number far ahead of the expected one is neither.
TEST_F(Seq_Wrap, HubAcknowledgesRepeatsFromBothSidesOfTheWrapAndIgnoresFarNumbers) {
  ASSERT_NO_FATAL_FAILURE(Start_Hub_And_Join_Ana_Then_Bob());
  fixtures::Fake_Term& ana = *ana_;
  // Bob's numbers go on after his presence line, ana's WRITERs start afresh.
  const auto to_bob = Numbers(4);
  const auto numbers = Numbers(4);  // ..645, ..646, 0, 1
  ASSERT_NO_FATAL_FAILURE(Write_Acknowledged(ana, numbers, 3));
  ASSERT_TRUE(hub_->Wait_For_Line("WRITER received from ana: ana 3", Long));
  // Bob reads (and acknowledges) what he is sent, before and after the repeats.
  std::map<Seq_N_Type, std::string> relayed;
  auto read_bob = [&] { Read_Relayed_To_Bob(relayed); };
  read_bob();

  struct Case {
    const char* name;
    Seq_N_Type seq_n;
    bool acknowledged;
  };
  const Case cases[] = {
      {"the last line, after the wrap", numbers[2], true},
      {"the line just before the wrap", numbers[1], true},
      {"two before the wrap", numbers[0], true},
      {"far ahead of the expected one", chat_messages::Next(numbers[3]) + 500, false},
      {"far ahead, nearly half way round", numbers[3] + 1000000000, false},
  };
  for (const Case& c : cases) {
    ana.Send_Writer(c.seq_n, "again");
    const auto ack = ana.Expect_Ack(c.acknowledged ? Long : std::chrono::milliseconds(300));
    if (c.acknowledged) {
      EXPECT_TRUE(ack && ack->Parsed && ack->Seq_N == c.seq_n) << c.name;
    } else {
      EXPECT_FALSE(ack.has_value()) << c.name;
    }
  }
  // Not one of them was relayed: bob was sent the three lines and nothing else of ana's.
  read_bob();
  EXPECT_EQ(relayed, (std::map<Seq_N_Type, std::string>{
                         {to_bob[1], "ana 1"}, {to_bob[2], "ana 2"}, {to_bob[3], "ana 3"}}));
  EXPECT_FALSE(hub_->Wait_For_Line("WRITER received from ana: again", 300ms));
}

// The hooks are compiled into the test builds only: the shipped programs contain no trace of
// them (the environment variables they read), nor of the libraries' test hooks (their names
// stay in the symbol table when linked in).
TEST(Test_Hooks, OnlyTheTestBuildsOfTheProgramsCarryTheHook) {
  struct Case {
    const char* path;
    bool hooked;
    std::vector<const char*> hooks;
  };
  const char* Term_Pause = "VOSTREL_TEST_PAUSE_AFTER_SEND_MS";
  const Case cases[] = {{VOSTREL_HUB_PATH, false, {Hook}},
                        {VOSTREL_TERM_PATH, false, {Hook, Term_Pause}},
                        {VOSTREL_HUB_HOOKED_PATH, true, {Hook}},
                        {VOSTREL_TERM_HOOKED_PATH, true, {Hook, Term_Pause}}};
  for (const Case& c : cases) {
    // Read in one piece: a character at a time through stream iterators takes the
    // instrumented code of a sanitized test tens of seconds over a sanitized program.
    std::ifstream file(c.path, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(file) << c.path;
    std::string bytes(static_cast<size_t>(file.tellg()), '\0');
    file.seekg(0);
    ASSERT_TRUE(file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) << c.path;
    ASSERT_GT(bytes.size(), 1000u) << c.path;
    for (const char* hook : c.hooks) {
      EXPECT_EQ(bytes.find(hook) != std::string::npos, c.hooked) << c.path << ": " << hook;
    }
    // A sanitizer's instrumentation keeps every function it registers; the shipped programs
    // are the ones built without it.
    if (c.hooked || fixtures::Sanitized) continue;
    // The symbol table as nm lists it (debug information may still name what was left out).
    std::string symbols;
    const std::string command = std::string("nm -C '") + c.path + "' 2>/dev/null";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, nm)) > 0;) symbols.append(chunk, n);
    ASSERT_EQ(::pclose(nm), 0) << "nm failed on " << c.path;
    ASSERT_NE(symbols.find("main"), std::string::npos) << c.path;
    for (const char* name : {"test_hooks::", "_For_Testing(", "Before_Wait", "before_wait"}) {
      EXPECT_EQ(symbols.find(name), std::string::npos) << c.path << " carries " << name;
    }
  }
}

}  // namespace
