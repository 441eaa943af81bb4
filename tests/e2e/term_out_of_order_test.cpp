// Lines that reach a term out of order, with the real vostrel_term (and, for the busy room,
// the real vostrel_hub). The network's delay reorders datagrams; a term that takes only the
// expected number and drops what comes ahead of it shows about one line per retransmission
// period while it is behind, so in a busy room the lines waiting behind a lost one used up
// their transmissions and the term never showed a line again. A term keeps what arrives
// shortly ahead and shows it as soon as the gap is filled, without acknowledging it early.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "messages/chat_messages.hpp"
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
using Clock = std::chrono::steady_clock;

using fixtures::Sanitized;

constexpr auto Long = Sanitized ? 60s : 30s;

using fixtures::Shown;
using fixtures::Wait_Shown;

std::set<Seq_N_Type> Acknowledged(const std::vector<fixtures::Received_Datagram>& datagrams) {
  std::set<Seq_N_Type> numbers;
  for (const auto& datagram : datagrams) {
    if (auto ack = fixtures::As_Ack(datagram)) numbers.insert(ack->Seq_N);
  }
  return numbers;
}

// A term on a perfect network (max_delay 5: a 10 ms retransmission period) joined to a fake
// hub; the hook, when given, sets the number before the first one.
class Term_Out_Of_Order : public ::testing::Test {
 protected:
  void TearDown() override {
    term_.reset();
    ::unsetenv("VOSTREL_TEST_FIRST_SEQ_N");
  }

  void Join(const char* first_seq_n = nullptr) {
    if (first_seq_n != nullptr) ::setenv("VOSTREL_TEST_FIRST_SEQ_N", first_seq_n, 1);
    hub_.Answer_Init(fixtures::Fake_Hub::Init_Answer::WELCOME);
    term_ = std::make_unique<Process>(
        VOSTREL_TERM_HOOKED_PATH,
        std::vector<std::string>{"127.0.0.1", hub_.Port_Text(), "ana", "0", "5", "0"});
    ASSERT_TRUE(term_->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term_->Output();
  }

  // Sends each number once, in the order given, and checks that the term shows the lines in
  // number order without any of them being sent again and acknowledges each on arrival, then
  // acknowledges each one again when it comes again, showing none twice.
  // `again` are the numbers acknowledged when they come again: every one shown, those from
  // before the wrap included.
  void Expect_Shown_In_Order(const std::vector<Seq_N_Type>& in_order,
                             const std::vector<size_t>& arrival,
                             const std::set<Seq_N_Type>& again) {
    for (size_t k : arrival) hub_.Send_Server(in_order[k], "bob", "bob " + std::to_string(k + 1));
    std::vector<std::string> expected;
    for (size_t k = 0; k < in_order.size(); ++k) expected.push_back("bob " + std::to_string(k + 1));
    ASSERT_TRUE(Wait_Shown(*term_, "bob", in_order.size(), Long)) << term_->Output();
    EXPECT_EQ(Shown(*term_, "bob"), expected);
    // Every one was acknowledged on arrival, those held for their turn too.
    const std::set<Seq_N_Type> every(in_order.begin(), in_order.end());
    ASSERT_TRUE(hub_.Wait_Until(
        [&](const std::vector<fixtures::Received_Datagram>& received) {
          return Acknowledged(received) == every;
        },
        Long));
    // The hub sends them all again: none is shown twice, and they are acknowledged again.
    for (size_t k : arrival) hub_.Send_Server(in_order[k], "bob", "bob " + std::to_string(k + 1));
    std::set<Seq_N_Type> acknowledged = again;
    acknowledged.insert(every.begin(), every.end());
    ASSERT_TRUE(hub_.Wait_Until(
        // Called under the fake hub's lock, with everything it received.
        [&](const std::vector<fixtures::Received_Datagram>& all) {
          return Acknowledged(all) == acknowledged;
        },
        Long));
    hub_.Send_Server(chat_messages::Next(in_order.back()), "bob", "bob last");
    ASSERT_TRUE(Wait_Shown(*term_, "bob", in_order.size() + 1, Long));
    expected.push_back("bob last");
    EXPECT_EQ(Shown(*term_, "bob"), expected);
  }

  fixtures::Fake_Hub hub_;
  std::unique_ptr<Process> term_;
};

TEST_F(Term_Out_Of_Order, LinesArrivingInReverseAreShownInOrderOnceTheFirstArrives) {
  Join();
  Expect_Shown_In_Order({1, 2, 3, 4, 5}, {4, 3, 1, 2, 0}, {1, 2, 3, 4, 5});
}

TEST_F(Term_Out_Of_Order, LinesFromAfterTheWrapArrivingFirstAreNotTakenForOldOnes) {
  // Expected first: 2,147,483,645; then ..646, 0, 1. Lines 0 and 1 arrive first: they are
  // ahead across the wrap, not lines shown before (which would be acknowledged and lost).
  Join("2147483644");
  Expect_Shown_In_Order({2147483645u, 2147483646u, 0, 1}, {2, 3, 1, 0},
                        {2147483645u, 2147483646u, 0, 1});
}

TEST_F(Term_Out_Of_Order, NumbersFarAheadAreStillIgnoredAndNeverShown) {
  Join();
  hub_.Send_Server(1 + 100, "bob", "too far");  // beyond what the term keeps
  hub_.Send_Server(1, "bob", "first");
  ASSERT_TRUE(Wait_Shown(*term_, "bob", 1, Long));
  for (Seq_N_Type n = 2; n <= 100; ++n) hub_.Send_Server(n, "bob", "n" + std::to_string(n));
  ASSERT_TRUE(Wait_Shown(*term_, "bob", 100, Long));
  // Number 101 came before it was within reach: it waits for its resend.
  EXPECT_EQ(Shown(*term_, "bob").back(), "n100");
  hub_.Send_Server(101, "bob", "too far");
  ASSERT_TRUE(Wait_Shown(*term_, "bob", 101, Long));
  EXPECT_EQ(Shown(*term_, "bob").back(), "too far");
}

// A busy small room: eight terms on a lossy network, each typing as fast as a term reads its
// input (ten lines a second), so every term is sent seventy lines a second. Each must show
// every other term's lines once and in order, and none may be told that the hub stopped
// acknowledging.
// A sanitized build has five terms (each is sent forty lines a second) on a 200-ms period: nine
// sanitized programs among the other tests on two CPUs were sometimes held back for longer than
// the 560-ms window of a 40-ms period, so that the hub dropped terms and terms gave up their
// lines. The longer period also spreads the delays over many more lines, so more of them arrive
// out of order.
TEST(Busy_Room, EightFastTermsOnALossyNetworkShowEveryLineOnceInOrder) {
  constexpr int Terms = Sanitized ? 5 : 8;
  constexpr int Lines = 100;
  const std::vector<std::string> network{"0", Sanitized ? "100" : "20", "20"};
  const std::string host = lower_layer_udp::Get_Host_Name();
  fixtures::Running_Hub started = fixtures::Start_Hub(VOSTREL_HUB_HOOKED_PATH, 10, network, Long);
  std::unique_ptr<Process> hub = std::move(started.process);
  const int port = started.port;
  ASSERT_TRUE(hub);
  std::vector<std::string> nicks;
  std::map<std::string, std::unique_ptr<Process>> terms;
  for (int i = 0; i < Terms; ++i) {
    const std::string nick = "t" + std::to_string(i);
    std::vector<std::string> arguments{host, std::to_string(port), nick};
    arguments.insert(arguments.end(), network.begin(), network.end());
    terms[nick] = std::make_unique<Process>(VOSTREL_TERM_HOOKED_PATH, arguments);
    ASSERT_TRUE(terms[nick]->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long))
        << terms[nick]->Output();
    nicks.push_back(nick);
  }
  // All lines at once: each term reads one every 0.1 s.
  for (int k = 1; k <= Lines; ++k) {
    for (const auto& nick : nicks) {
      ASSERT_TRUE(terms[nick]->Type_Line(nick + " line " + std::to_string(k)));
    }
  }
  std::vector<std::string> faults;
  // Ten seconds of typing, then the last lines on their way: one deadline for all.
  const auto deadline = Clock::now() + Long + 10s;
  for (const auto& viewer : nicks) {
    for (const auto& sender : nicks) {
      if (viewer == sender) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Wait_Shown(*terms[viewer], sender, Lines, std::max(left, std::chrono::milliseconds(0)));
      std::vector<std::string> expected;
      for (int k = 1; k <= Lines; ++k) expected.push_back(sender + " line " + std::to_string(k));
      auto shown = Shown(*terms[viewer], sender);
      if (shown != expected) {
        faults.push_back(viewer + " showing " + sender + ": " + std::to_string(shown.size()) +
                         " lines");
      }
    }
    for (const auto& line : terms[viewer]->Lines()) {
      if (line.find("The hub stopped acknowledging") != std::string::npos) {
        faults.push_back(viewer + ": " + line);
      }
    }
  }
  std::string first;
  for (size_t k = 0; k < faults.size() && k < 10; ++k) first += "\n  " + faults[k];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << first;
  for (const auto& nick : nicks) {
    ASSERT_TRUE(terms[nick]->Type_Line(".quit"));
    auto status = terms[nick]->Wait_Exit(Long);
    ASSERT_TRUE(status.has_value()) << nick << " still running";
    EXPECT_TRUE(status->exited && status->code == 0) << nick << ": " << terms[nick]->Errors();
  }
  EXPECT_TRUE(hub->Running());
  terms.clear();
  hub->Signal(SIGKILL);
  hub->Wait_Exit(10s);
}

}  // namespace
