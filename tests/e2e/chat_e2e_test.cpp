// The whole chat with the real programs: one vostrel_hub and three vostrel_term processes on
// this machine, every one of them simulating a poor network. Each term types its own lines
// at its own pace; every other term must show every one of them exactly once, in the order
// it was typed, and every term must end with status 0 after ".quit".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Process;
using Clock = std::chrono::steady_clock;

// Generous: the sanitizer builds run the programs several times slower.
constexpr auto Long = 30s;
constexpr int Lines_Per_Term = 20;

struct Network {
  std::string min_delay, max_delay, fault_pct;
};
const Network Lossy{"0", "30", "30"};
const Network Perfect{"0", "30", "0"};

std::string Line_Text(const std::string& nick, int k) {
  return nick + " line " + (k < 10 ? "0" : "") + std::to_string(k);
}

class Chat {
 public:
  explicit Chat(const Network& network) : network_(network) {
    host_ = lower_layer_udp::Get_Host_Name();
    fixtures::Running_Hub started = fixtures::Start_Hub(
        VOSTREL_HUB_PATH, 10, {network.min_delay, network.max_delay, network.fault_pct}, Long);
    hub_ = std::move(started.process);
    port_ = started.port;
  }

  bool Hub_Up() const { return hub_ != nullptr; }
  Process& Hub() { return *hub_; }

  // Starts a term and waits until it has joined.
  bool Join(const std::string& nick) {
    auto term = std::make_unique<Process>(
        VOSTREL_TERM_PATH,
        std::vector<std::string>{host_, std::to_string(port_), nick, network_.min_delay,
                                 network_.max_delay, network_.fault_pct});
    bool joined = term->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long);
    terms_[nick] = std::move(term);
    typed_[nick] = 0;
    return joined;
  }

  Process& Term(const std::string& nick) { return *terms_.at(nick); }

  // Each listed term types lines up to `last`, term i one line every pace_ms[i]; the lines
  // go into each term's input at their moments, the term reads them as it gets to them.
  void Type_Up_To(const std::vector<std::string>& nicks, const std::vector<int>& pace_ms,
                  int last) {
    struct Event {
      Clock::time_point at;
      std::string nick;
    };
    std::vector<Event> events;
    const auto start = Clock::now();
    for (size_t i = 0; i < nicks.size(); ++i) {
      for (int k = typed_[nicks[i]] + 1; k <= last; ++k) {
        events.push_back(
            {start + std::chrono::milliseconds(pace_ms[i] * (k - typed_[nicks[i]])), nicks[i]});
      }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const auto& event : events) {
      std::this_thread::sleep_until(event.at);
      int k = ++typed_[event.nick];
      EXPECT_TRUE(Term(event.nick).Type_Line(Line_Text(event.nick, k)));
    }
  }

  // The lines of `sender` that `viewer` has shown, in the order shown.
  std::vector<std::string> Shown(const std::string& viewer, const std::string& sender) {
    std::vector<std::string> shown;
    const std::string prefix = sender + ": ";
    for (const auto& line : Term(viewer).Lines()) {
      if (line.rfind(prefix, 0) == 0) shown.push_back(line.substr(prefix.size()));
    }
    return shown;
  }

  // Waits until every viewer has shown the first `count[sender]` lines of each sender.
  bool Wait_Shown(const std::vector<std::string>& viewers,
                  const std::map<std::string, int>& count) {
    const auto deadline = Clock::now() + Long;
    for (const auto& viewer : viewers) {
      for (;;) {
        bool all = true;
        for (const auto& [sender, n] : count) {
          if (sender == viewer) continue;
          auto shown = Shown(viewer, sender);
          std::set<std::string> distinct(shown.begin(), shown.end());
          for (int k = 1; k <= n && all; ++k) all = distinct.count(Line_Text(sender, k)) > 0;
        }
        if (all) break;
        if (Clock::now() >= deadline) return false;
        // Wait for more output (bounded), then look again.
        Term(viewer).Skip_Output();
        Term(viewer).Wait_For_Text("\n", 200ms);
      }
    }
    return true;
  }

  void Expect_Shown_Exactly(const std::string& viewer, const std::string& sender, int count) {
    std::vector<std::string> expected;
    for (int k = 1; k <= count; ++k) expected.push_back(Line_Text(sender, k));
    EXPECT_EQ(Shown(viewer, sender), expected) << viewer << " showing " << sender;
  }

  void Quit_And_Expect_Clean_Exit(const std::string& nick) {
    auto& term = Term(nick);
    EXPECT_TRUE(term.Type_Line(".quit"));
    auto status = term.Wait_Exit(Long);
    ASSERT_TRUE(status.has_value()) << nick << " still running";
    EXPECT_TRUE(status->exited) << nick << " signal " << status->signal;
    EXPECT_EQ(status->code, 0) << nick << ": " << term.Errors();
    EXPECT_EQ(term.Errors(), "") << nick;
  }

  ~Chat() {
    // Terms first, then the hub; the process objects kill and reap whatever is left.
    terms_.clear();
    if (hub_) {
      hub_->Signal(SIGTERM);
      hub_->Wait_Exit(5s);
    }
  }

 private:
  Network network_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<Process> hub_;
  std::map<std::string, std::unique_ptr<Process>> terms_;
  std::map<std::string, int> typed_;
};

const std::vector<std::string> Nicks{"ana", "bob", "cy"};
const std::vector<int> Paces{60, 110, 170};

void Run_Full_Chat(const Network& network) {
  Chat chat(network);
  ASSERT_TRUE(chat.Hub_Up());
  for (const auto& nick : Nicks) ASSERT_TRUE(chat.Join(nick)) << chat.Term(nick).Output();

  chat.Type_Up_To(Nicks, Paces, Lines_Per_Term);
  std::map<std::string, int> all;
  for (const auto& nick : Nicks) all[nick] = Lines_Per_Term;
  EXPECT_TRUE(chat.Wait_Shown(Nicks, all));
  for (const auto& nick : Nicks) chat.Quit_And_Expect_Clean_Exit(nick);

  for (const auto& viewer : Nicks) {
    for (const auto& sender : Nicks) {
      if (sender == viewer) {
        EXPECT_TRUE(chat.Shown(viewer, sender).empty()) << viewer << " shows its own lines";
      } else {
        chat.Expect_Shown_Exactly(viewer, sender, Lines_Per_Term);
      }
    }
  }
  EXPECT_TRUE(chat.Hub().Running());
  EXPECT_EQ(chat.Hub().Errors(), "");
}

TEST(ChatEndToEnd, ThreeTermsOnALossyNetworkSeeEveryOtherLineOnceAndInOrder) {
  Run_Full_Chat(Lossy);
}

TEST(ChatEndToEnd, ThreeTermsOnAPerfectNetworkSeeEveryOtherLineOnceAndInOrder) {
  Run_Full_Chat(Perfect);
}

// A newcomer is first told who is in the chat, then sees the room's lines; ".who" lists the
// others from that line and the notices after it.
TEST(ChatEndToEnd, ANewcomerSeesWhoIsInTheChatFirstThenTheRoomsLinesAndWhoListsThem) {
  Chat chat(Perfect);
  ASSERT_TRUE(chat.Hub_Up());
  ASSERT_TRUE(chat.Join("ana")) << chat.Term("ana").Output();
  EXPECT_TRUE(
      chat.Term("ana").Wait_For_Line_Containing("server: you are the first in the chat", Long))
      << chat.Term("ana").Output();
  ASSERT_TRUE(chat.Join("bob")) << chat.Term("bob").Output();
  ASSERT_TRUE(chat.Term("ana").Wait_For_Line_Containing("server: bob joins the chat", Long));
  // Lines said once the newcomer is in wait in its queue behind its presence line. (A line
  // typed while it joins may reach the hub before it is admitted, and is then not its to see.)
  ASSERT_TRUE(chat.Join("cy")) << chat.Term("cy").Output();
  ASSERT_TRUE(chat.Term("ana").Type_Line(Line_Text("ana", 1)));
  ASSERT_TRUE(chat.Term("ana").Type_Line(Line_Text("ana", 2)));
  ASSERT_TRUE(chat.Term("bob").Type_Line(Line_Text("bob", 1)));
  ASSERT_TRUE(chat.Wait_Shown({"cy"}, {{"ana", 2}, {"bob", 1}})) << chat.Term("cy").Output();

  // The first line cy shows from anyone is the hub's account of who was there.
  std::vector<std::string> from_others;
  for (const std::string& line : chat.Term("cy").Lines()) {
    if (line.rfind("server: ", 0) == 0 || line.rfind("ana: ", 0) == 0 ||
        line.rfind("bob: ", 0) == 0) {
      from_others.push_back(line);
    }
  }
  ASSERT_FALSE(from_others.empty());
  EXPECT_EQ(from_others.front(), "server: in the chat: ana, bob") << chat.Term("cy").Output();
  EXPECT_EQ(std::count(from_others.begin(), from_others.end(), from_others.front()), 1);

  ASSERT_TRUE(chat.Term("cy").Type_Line(".who"));
  EXPECT_TRUE(chat.Term("cy").Wait_For_Line_Containing("In the chat: ana, bob, cy (you)", Long))
      << chat.Term("cy").Output();
  ASSERT_TRUE(chat.Term("ana").Type_Line(".who"));
  EXPECT_TRUE(chat.Term("ana").Wait_For_Line_Containing("In the chat: ana (you), bob, cy", Long))
      << chat.Term("ana").Output();
  for (const auto& nick : {"ana", "bob", "cy"}) chat.Quit_And_Expect_Clean_Exit(nick);
}

TEST(ChatEndToEnd, WhenOneTermIsKilledHalfWayTheOthersGoOnAndFinish) {
  Chat chat(Lossy);
  ASSERT_TRUE(chat.Hub_Up());
  for (const auto& nick : Nicks) ASSERT_TRUE(chat.Join(nick)) << chat.Term(nick).Output();

  const int half = Lines_Per_Term / 2;
  chat.Type_Up_To(Nicks, Paces, half);
  std::map<std::string, int> first_half;
  for (const auto& nick : Nicks) first_half[nick] = half;
  ASSERT_TRUE(chat.Wait_Shown(Nicks, first_half));

  // "cy" dies without a word; the hub keeps it as an active client.
  chat.Term("cy").Signal(SIGKILL);
  ASSERT_TRUE(chat.Term("cy").Wait_Exit(Long).has_value());

  const std::vector<std::string> living{"ana", "bob"};
  chat.Type_Up_To(living, {Paces[0], Paces[1]}, Lines_Per_Term);
  EXPECT_TRUE(chat.Wait_Shown(living, {{"ana", Lines_Per_Term}, {"bob", Lines_Per_Term}}));
  for (const auto& nick : living) chat.Quit_And_Expect_Clean_Exit(nick);

  chat.Expect_Shown_Exactly("ana", "bob", Lines_Per_Term);
  chat.Expect_Shown_Exactly("bob", "ana", Lines_Per_Term);
  chat.Expect_Shown_Exactly("ana", "cy", half);
  chat.Expect_Shown_Exactly("bob", "cy", half);
  EXPECT_TRUE(chat.Hub().Running());
  EXPECT_EQ(chat.Hub().Errors(), "");
}

}  // namespace
