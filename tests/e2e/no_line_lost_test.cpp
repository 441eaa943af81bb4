// No line of a living term is lost: the real vostrel_hub and vostrel_term programs (and fake
// peers where a misbehaving member is needed) under loss, bursts, members that never answer, a
// stopped term, a stopped hub, a churned old-client table and a stranger answering the join.
// In every case each living term shows every line of every other living member exactly once
// and in the order it was typed; the figures of each run (deliveries required, shown, lost,
// duplicated, the longest delay from typing to showing) are printed and recorded as test
// properties.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"
#include "tests/fixtures/udp_ports.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Fake_Term;
using fixtures::Message_Type;
using fixtures::Process;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: the sanitizer builds run the programs several times slower.
constexpr auto Long = fixtures::Sanitized ? 120s : 40s;

const std::string Silence_Line =
    "The hub stopped acknowledging: your lines are kept and will be sent when it answers";
const std::string Answers_Again_Line = "The hub answers again";
const std::string Dropped_Line = "The hub dropped you from the chat: joining again...";
const std::string Unknown_Line = "The hub does not know this term: joining again...";

// min_delay, max_delay and fault_pct of a program's command line.
struct Network {
  std::string min_delay, max_delay, fault_pct;
  std::vector<std::string> Arguments() const { return {min_delay, max_delay, fault_pct}; }
};

// A retransmission period of 100 ms and a window of 1 s; the probe every 5 s.
const Network Hundred_Ms_Period{"0", "50", "0"};

std::string Line_Text(const std::string& nick, int k) {
  char number[16];
  std::snprintf(number, sizeof number, "%03d", k);
  return nick + " line " + number;
}

// What one viewer showed of one sender, against what the sender typed.
struct Figures {
  long required = 0;    // (viewer, line) pairs that had to be shown
  long shown = 0;       // lines of those senders the viewers showed
  long lost = 0;        // required and never shown
  long duplicated = 0;  // shown more than once
  long out_of_order = 0;
  milliseconds longest{0};  // from typing to the first showing

  std::string Summary() const {
    std::ostringstream text;
    text << "deliveries required " << required << ", shown " << shown << ", lost " << lost
         << ", duplicated " << duplicated << ", out of order " << out_of_order << ", longest delay "
         << longest.count() << " ms";
    return text.str();
  }
};

// A hub, the real terms in its room and what they typed. Every line a term shows is stamped with
// the moment Watch first saw it, so delays can be measured; the check compares what each viewer
// showed of each sender with what that sender typed.
class Room : public ::testing::Test {
 protected:
  void TearDown() override {
    terms_.clear();
    if (hub_) {
      hub_->Signal(SIGCONT);
      hub_->Signal(SIGKILL);
      hub_->Wait_Exit(10s);
    }
  }

  bool Open(int max_clients, const Network& network) {
    host_ = lower_layer_udp::Get_Host_Name();
    auto started = fixtures::Start_Hub(VOSTREL_HUB_PATH, max_clients, network.Arguments(), Long);
    hub_ = std::move(started.process);
    port_ = started.port;
    return hub_ != nullptr;
  }
  // As Open, with the hub told to listen on `ip` (this machine's address) on a free port.
  bool Open_On(const std::string& ip, int max_clients, const Network& network) {
    host_ = ip;
    port_ = fixtures::Free_Udp_Port(ip);
    std::vector<std::string> arguments = fixtures::Test_Hub_Options;
    for (const std::string& value :
         {std::string("--listen"), ip, std::to_string(port_), std::to_string(max_clients)}) {
      arguments.push_back(value);
    }
    for (const auto& value : network.Arguments()) arguments.push_back(value);
    hub_ = std::make_unique<Process>(VOSTREL_HUB_PATH, arguments);
    return hub_->Wait_For_Line("Vostrel v3.0: Welcome server", Long);
  }
  // Kills the hub (SIGKILL: nothing of it is left) and starts a new one on the same port.
  bool Restart_Hub(int max_clients, const Network& network) {
    hub_->Signal(SIGKILL);
    if (!hub_->Wait_Exit(Long)) return false;
    std::vector<std::string> arguments = fixtures::Test_Hub_Options;
    arguments.push_back(std::to_string(port_));
    arguments.push_back(std::to_string(max_clients));
    for (const auto& value : network.Arguments()) arguments.push_back(value);
    hub_ = std::make_unique<Process>(VOSTREL_HUB_PATH, arguments);
    return hub_->Wait_For_Line("Vostrel v3.0: Welcome server", Long);
  }
  Process& Hub() { return *hub_; }
  uint16_t Port() const { return static_cast<uint16_t>(port_); }

  // Starts a term without waiting for it.
  Process& Start(const std::string& nick, const Network& network) {
    std::vector<std::string> arguments{host_, std::to_string(port_), nick};
    for (const auto& value : network.Arguments()) arguments.push_back(value);
    auto& term = terms_[nick];
    term.process = std::make_unique<Process>(VOSTREL_TERM_PATH, arguments);
    return *term.process;
  }
  // Waits until the term shows its welcome.
  bool Welcomed(const std::string& nick) {
    Process& term = Term(nick);
    return term.Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long);
  }
  bool Join(const std::string& nick, const Network& network) {
    Start(nick, network);
    return Welcomed(nick);
  }
  Process& Term(const std::string& nick) { return *terms_.at(nick).process; }

  // Types the lines in one write, as a paste; they count as typed now.
  bool Paste(const std::string& nick, const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts) all += text + "\n";
    Note_Typed(nick, texts);
    return Term(nick).Type(all);
  }
  bool Type(const std::string& nick, const std::string& text) { return Paste(nick, {text}); }
  // Lines a fake member sent count as typed by it.
  void Note_Typed(const std::string& nick, const std::vector<std::string>& texts) {
    const auto now = Clock::now();
    for (const auto& text : texts) typed_[nick].push_back({text, now});
  }
  // The next line of the nick's numbered lines.
  std::string Next_Line(const std::string& nick) {
    return Line_Text(nick, static_cast<int>(typed_[nick].size()) + 1);
  }

  // Each of the nicks types `count` lines of its own, one nick after the other.
  void Type_Each(const std::vector<std::string>& nicks, int count) {
    for (const auto& nick : nicks) {
      for (int k = 0; k < count; ++k) ASSERT_TRUE(Type(nick, Next_Line(nick))) << nick;
    }
  }

  // Every term of the nicks says that the hub is silent and its lines are kept.
  void Wait_Kept(const std::vector<std::string>& nicks) {
    for (const auto& nick : nicks) {
      ASSERT_TRUE(Term(nick).Wait_For_Line(Silence_Line, Long)) << Term(nick).Output();
    }
  }

  // Opens a hub of 10; the nicks join, and a first line of each reaches the others.
  void Open_And_Chat(const Network& network, const std::vector<std::string>& nicks) {
    ASSERT_TRUE(Open(10, network));
    for (const auto& nick : nicks) ASSERT_TRUE(Join(nick, network)) << Term(nick).Output();
    ASSERT_NO_FATAL_FAILURE(Type_Each(nicks, 1));
    ASSERT_TRUE(Wait_Delivered(nicks, nicks));
  }

  // Reads what every term printed since the last look and stamps the new lines.
  void Watch() {
    const auto now = Clock::now();
    for (auto& [nick, term] : terms_) {
      const auto lines = term.process->Lines();
      for (size_t k = term.seen; k < lines.size(); ++k) {
        const size_t colon = lines[k].find(": ");
        if (colon == std::string::npos) continue;
        term.shown[lines[k].substr(0, colon)].push_back({lines[k].substr(colon + 2), now});
      }
      term.seen = lines.size();
    }
  }

  // Waits until every viewer has shown every line the senders typed (its own excepted).
  bool Wait_Delivered(const std::vector<std::string>& viewers,
                      const std::vector<std::string>& senders, Clock::duration timeout = Long) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      Watch();
      bool all = true;
      for (const auto& viewer : viewers) {
        for (const auto& sender : senders) {
          if (sender == viewer) continue;
          std::set<std::string> shown;
          for (const auto& line : terms_[viewer].shown[sender]) shown.insert(line.text);
          for (const auto& line : typed_[sender]) all = all && shown.count(line.text) > 0;
        }
      }
      if (all) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Each viewer must have shown each sender's typed lines exactly once and in order; the
  // figures are added up, recorded under the label and printed on one line.
  Figures Check(const std::string& label, const std::vector<std::string>& viewers,
                const std::vector<std::string>& senders) {
    Watch();
    Figures figures;
    for (const auto& viewer : viewers) {
      for (const auto& sender : senders) {
        if (sender == viewer) continue;
        const auto& typed = typed_[sender];
        const auto& shown = terms_[viewer].shown[sender];
        std::map<std::string, Clock::time_point> first;
        std::vector<std::string> order;
        for (const auto& line : shown) {
          if (first.emplace(line.text, line.at).second) order.push_back(line.text);
        }
        std::vector<std::string> expected;
        for (const auto& line : typed) {
          expected.push_back(line.text);
          auto found = first.find(line.text);
          if (found == first.end()) {
            ++figures.lost;
            continue;
          }
          figures.longest = std::max(
              figures.longest, std::chrono::duration_cast<milliseconds>(found->second - line.at));
        }
        figures.required += static_cast<long>(typed.size());
        figures.shown += static_cast<long>(shown.size());
        figures.duplicated += static_cast<long>(shown.size() - order.size());
        // Shown once each, in the order typed, nothing else in the sender's name.
        if (order != expected) {
          ++figures.out_of_order;
          ADD_FAILURE() << viewer << " showing " << sender << ": typed " << expected.size()
                        << ", shown " << shown.size() << " (" << order.size() << " distinct)"
                        << (order.empty() ? "" : ", first \"" + order.front() + "\"")
                        << (order.empty() ? "" : ", last \"" + order.back() + "\"") << "\n"
                        << viewer << "'s output:\n"
                        << Term(viewer).Output();
        }
      }
    }
    std::printf("%s: %s\n", label.c_str(), figures.Summary().c_str());
    RecordProperty(label + "_deliveries_required", static_cast<int>(figures.required));
    RecordProperty(label + "_deliveries_shown", static_cast<int>(figures.shown));
    RecordProperty(label + "_lost", static_cast<int>(figures.lost));
    RecordProperty(label + "_duplicated", static_cast<int>(figures.duplicated));
    RecordProperty(label + "_longest_delay_ms", static_cast<int>(figures.longest.count()));
    EXPECT_EQ(figures.lost, 0) << label;
    EXPECT_EQ(figures.duplicated, 0) << label;
    EXPECT_EQ(figures.out_of_order, 0) << label;
    return figures;
  }

  // How many of the term's lines equal the text.
  int Count(Process& process, const std::string& text) {
    const auto lines = process.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
  // Waits until the viewer has shown the sender's last typed line, wherever in its output.
  bool Wait_Shown_Last(const std::string& viewer, const std::string& sender) {
    const std::string line = sender + ": " + typed_[sender].back().text;
    const auto deadline = Clock::now() + Long;
    while (Count(Term(viewer), line) == 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The viewer showed no line of the senders twice (it need not have shown them all).
  void Expect_None_Shown_Twice(const std::string& viewer, const std::vector<std::string>& senders) {
    const auto lines = Term(viewer).Lines();
    for (const auto& sender : senders) {
      std::map<std::string, int> shown;
      for (const auto& line : lines) {
        if (line.rfind(sender + ": ", 0) == 0) ++shown[line];
      }
      for (const auto& [line, times] : shown) EXPECT_EQ(times, 1) << viewer << " showed " << line;
    }
  }
  // The hub dropped no one of these.
  void Expect_None_Dropped(const std::vector<std::string>& nicks) {
    for (const auto& nick : nicks) {
      EXPECT_EQ(Count(Hub(), "--> " + nick + " dropped: no acknowledgement"), 0) << nick;
      EXPECT_EQ(Count(Hub(), "--> " + nick + " dropped: silent"), 0) << nick;
    }
  }

  // Every listed term leaves with ".quit" and ends with status 0, having lost no line.
  void Quit_All(const std::vector<std::string>& nicks) {
    for (const auto& nick : nicks) EXPECT_TRUE(Term(nick).Type_Line(".quit")) << nick;
    for (const auto& nick : nicks) {
      auto status = Term(nick).Wait_Exit(Long);
      ASSERT_TRUE(status.has_value()) << nick << " still running after .quit";
      EXPECT_TRUE(status->exited && status->code == 0)
          << nick << " signal " << status->signal << ":\n"
          << Term(nick).Output();
      EXPECT_EQ(Term(nick).Output().find("never acknowledged"), std::string::npos)
          << nick << ":\n"
          << Term(nick).Output();
      EXPECT_EQ(Term(nick).Errors(), "") << nick;
    }
  }

  struct Stamped {
    std::string text;
    Clock::time_point at;
  };
  struct Running_Term {
    std::unique_ptr<Process> process;
    size_t seen = 0;                                    // lines Watch has read
    std::map<std::string, std::vector<Stamped>> shown;  // by sender, in the order shown
  };

  std::string host_;
  int port_ = 0;
  std::unique_ptr<Process> hub_;
  std::map<std::string, Running_Term> terms_;
  std::map<std::string, std::vector<Stamped>> typed_;  // by sender, in the order typed
};

std::vector<std::string> Nicks(const std::string& prefix, int count) {
  std::vector<std::string> nicks;
  for (int i = 0; i < count; ++i) {
    char nick[16];
    std::snprintf(nick, sizeof nick, "%s%02d", prefix.c_str(), i);
    nicks.push_back(nick);
  }
  return nicks;
}

// ---------------------------------------------------------------------------------------
// Real terms typing on a poor network: at a steady pace, or every term pasting at once.

struct Traffic_Case {
  const char* name;
  int terms;
  int max_clients;
  Network network;  // of every program
  int lines;        // per term
  int pace_ms;      // between two lines of a term; 0: all pasted at once
  // Time for every line to arrive (in the default build). The hub relays a line only when its
  // pending table (100 messages) has a cell for every recipient: with 34 recipients that is two
  // lines at a time, each waiting for its slowest recipient.
  std::chrono::seconds deliver_within;
};

void PrintTo(const Traffic_Case& c, std::ostream* os) {
  *os << c.name;
}

class NoLineLostTraffic : public Room, public ::testing::WithParamInterface<Traffic_Case> {};

TEST_P(NoLineLostTraffic, EveryTermShowsEveryOtherTermsLinesOnceInOrder) {
  const Traffic_Case& c = GetParam();
  ASSERT_TRUE(Open(c.max_clients, c.network));
  // A sanitized build runs the room with at most 12 terms: the full room's wait for its lines
  // (about a minute, two lines at a time behind their slowest recipient) adds nothing there
  // that the smaller room and the soak do not, and the sanitized suites must fit a small
  // machine's time. The full room runs in the other builds.
  const int terms = fixtures::Sanitized ? std::min(c.terms, 12) : c.terms;
  const auto nicks = Nicks("t", terms);
  // A few at a time, so that the joins do not all meet at the hub at once.
  for (size_t first = 0; first < nicks.size(); first += 5) {
    const size_t last = std::min(nicks.size(), first + 5);
    for (size_t i = first; i < last; ++i) Start(nicks[i], c.network);
    for (size_t i = first; i < last; ++i) {
      ASSERT_TRUE(Welcomed(nicks[i])) << nicks[i] << ":\n" << Term(nicks[i]).Output();
    }
  }

  if (c.pace_ms == 0) {
    for (const auto& nick : nicks) {
      std::vector<std::string> texts;
      for (int k = 1; k <= c.lines; ++k) texts.push_back(Line_Text(nick, k));
      ASSERT_TRUE(Paste(nick, texts)) << nick;
    }
  } else {
    const auto start = Clock::now();
    for (int k = 1; k <= c.lines; ++k) {
      std::this_thread::sleep_until(start + milliseconds(c.pace_ms) * k);
      for (const auto& nick : nicks) ASSERT_TRUE(Type(nick, Line_Text(nick, k))) << nick;
      Watch();
    }
  }
  EXPECT_TRUE(Wait_Delivered(nicks, nicks, c.deliver_within * (fixtures::Sanitized ? 3 : 1)));
  Check(c.name, nicks, nicks);
  Expect_None_Dropped(nicks);
  for (const auto& nick : nicks) EXPECT_EQ(Count(Term(nick), Silence_Line), 0) << nick;
  Quit_All(nicks);
  EXPECT_TRUE(Hub().Running()) << Hub().Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NoLineLostTraffic,
    testing::Values(Traffic_Case{"TwoTermsTypingTenLinesASecondAtThirtyPercentLoss", 2, 10,
                                 Network{"0", "200", "30"}, 60, 100, 60s},
                    Traffic_Case{"ThirtyFiveTermsPastingTenLinesAtOnceAtThirtyPercentLoss", 35, 50,
                                 Network{"0", "100", "30"}, 10, 0, 240s}),
    [](const testing::TestParamInfo<Traffic_Case>& param_info) {
      return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------
// Members that never answer, and a writer that fills the relay backlog.

class NoLineLost : public Room {};

TEST_F(NoLineLost, SilentMembersAreDroppedAndAFloodingWriterDelaysNoOneElsesLines) {
  const Network network{"0", "20", "0"};  // period 40 ms, window 10 periods
  ASSERT_TRUE(Open(20, network));
  ASSERT_TRUE(Join("ana", network)) << Term("ana").Output();
  ASSERT_TRUE(Join("bob", network)) << Term("bob").Output();

  // Seven members that join and then never acknowledge anything (their sockets are never read).
  std::vector<std::unique_ptr<Fake_Term>> silent;
  for (int i = 0; i < 7; ++i) {
    silent.push_back(std::make_unique<Fake_Term>(Port(), "mute" + std::to_string(i)));
    silent.back()->Peer().Set_Auto_Ack(false);
    ASSERT_EQ(silent.back()->Join(Long), std::optional<bool>(true)) << i;
  }
  // A writer that sends 200 lines at once and, like a term, resends what is not acknowledged.
  Fake_Term flood(Port(), "flood");
  ASSERT_EQ(flood.Join(Long), std::optional<bool>(true));
  std::vector<std::string> flood_texts;
  for (int k = 1; k <= 200; ++k) flood_texts.push_back(Line_Text("flood", k));
  for (const auto& text : flood_texts) flood.Write(text);
  Note_Typed("flood", flood_texts);
  std::set<fixtures::Seq_N_Type> acknowledged;
  auto resend_at = Clock::now();
  auto pump_flood = [&] {
    for (const auto& message : flood.Peer().Receive_All_For(5ms)) {
      if (message.Parsed && message.Kind == Message_Type::ACK) acknowledged.insert(message.Seq_N);
    }
    if (Clock::now() < resend_at) return;
    resend_at = Clock::now() + 100ms;
    for (int k = 1; k <= 200; ++k) {
      const auto seq_n = static_cast<fixtures::Seq_N_Type>(k);
      if (acknowledged.count(seq_n) == 0) flood.Send_Writer(seq_n, flood_texts[k - 1]);
    }
  };

  // Meanwhile the two real terms chat, a line every 50 ms each.
  for (int k = 1; k <= 30; ++k) {
    ASSERT_TRUE(Type("ana", Next_Line("ana")));
    ASSERT_TRUE(Type("bob", Next_Line("bob")));
    const auto next = Clock::now() + 50ms;
    while (Clock::now() < next) pump_flood();
  }
  const std::vector<std::string> real{"ana", "bob"}, senders{"ana", "bob", "flood"};
  const auto deadline = Clock::now() + Long;
  while (!Wait_Delivered(real, senders, 0ms) && Clock::now() < deadline) pump_flood();
  Check("SilentMembersAndAFlood", real, senders);

  // Each mute is dropped once: for acknowledging nothing, or, when the room's lines pile up in
  // its queue first, for being too far behind.
  for (int i = 0; i < 7; ++i) {
    const std::string nick = "mute" + std::to_string(i);
    const std::string dropped = "--> " + nick + " dropped: ";
    auto drops = [&] {
      return Count(Hub(), dropped + "no acknowledgement") +
             Count(Hub(), dropped + "too far behind");
    };
    if (drops() == 0) Hub().Wait_For_Line_Containing(dropped, Long);
    EXPECT_EQ(drops(), 1) << nick << "\nhub:\n" << Hub().Output();
    for (const auto& viewer : real) {
      EXPECT_EQ(Count(Term(viewer), "server: " + nick + " leaves the chat"), 1) << viewer;
    }
  }
  Expect_None_Dropped({"ana", "bob", "flood"});
  Quit_All(real);
}

// ---------------------------------------------------------------------------------------
// A stopped program.

TEST_F(NoLineLost, ATermStoppedLongerThanTheWindowIsDroppedToldAndJoinsAgainByItself) {
  const Network& network = Hundred_Ms_Period;
  ASSERT_TRUE(Open(10, network));
  const std::vector<std::string> all{"ana", "bob", "cid"}, living{"ana", "bob"};
  for (const auto& nick : all) ASSERT_TRUE(Join(nick, network)) << Term(nick).Output();
  for (const auto& nick : all) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(Type(nick, Next_Line(nick)));
  }
  ASSERT_TRUE(Wait_Delivered(all, all));

  // cid stops answering; ana and bob type 60 lines meanwhile, until well after the hub has
  // given up on cid (about 3 s in all).
  Term("cid").Signal(SIGSTOP);
  const auto deadline = Clock::now() + Long;
  const std::string dropped = "--> cid dropped: no acknowledgement";
  bool gone = false;
  int typed = 0;
  while (Clock::now() < deadline && (!gone || typed < 60)) {
    for (const auto& nick : living) ASSERT_TRUE(Type(nick, Next_Line(nick)));
    typed += 2;
    std::this_thread::sleep_for(100ms);
    gone = gone || Count(Hub(), dropped) > 0;
  }
  ASSERT_TRUE(gone) << "hub:\n" << Hub().Output();
  Term("cid").Signal(SIGCONT);
  // Typed at once: sent (or kept) by a term that may not have learnt yet that it is out.
  ASSERT_TRUE(Type("cid", Next_Line("cid")));

  EXPECT_TRUE(Term("cid").Wait_For_Line(Dropped_Line, Long)) << Term("cid").Output();
  EXPECT_TRUE(Term("cid").Wait_For_Line("Back in the chat as cid", Long)) << Term("cid").Output();
  EXPECT_TRUE(Hub().Wait_For_Line("INIT received from cid: ACCEPTED", Long)) << Hub().Output();
  // Every line of cid's, the one typed after it continued too, reaches the others once.
  EXPECT_TRUE(Wait_Delivered(living, all));
  Check("StoppedTerm", living, all);
  // Back in the room: what the others type now reaches cid, and nothing reached it twice.
  for (const auto& nick : living) ASSERT_TRUE(Type(nick, Next_Line(nick)));
  for (const auto& nick : living) EXPECT_TRUE(Wait_Shown_Last("cid", nick)) << Term("cid").Output();
  Expect_None_Shown_Twice("cid", living);
  EXPECT_EQ(Count(Term("cid"), Dropped_Line), 1);
  for (const auto& nick : living) {
    EXPECT_EQ(Count(Term(nick), "server: cid leaves the chat"), 1) << nick;
    EXPECT_EQ(Count(Term(nick), "server: cid joins the chat"), 2) << nick;
  }
  EXPECT_EQ(Count(Hub(), dropped), 1);
  Expect_None_Dropped(living);
  Quit_All(all);
}

// The hub killed and started again on its port while both terms keep lines it never took: both
// learn that the new hub does not know them, join again by themselves, and send what they kept.
// A line typed while the hub was gone is shown once; the one typed before may be shown twice,
// should the old hub have relayed it and died before its ACK reached its term (which then
// keeps it). A newcomer then chats with both.
TEST_F(NoLineLost, AfterTheHubIsKilledAndStartedAgainTheTermsJoinByThemselvesAndSendWhatTheyKept) {
  const Network& network = Hundred_Ms_Period;
  const std::vector<std::string> nicks{"ana", "bob"};
  ASSERT_NO_FATAL_FAILURE(Open_And_Chat(network, nicks));

  Hub().Signal(SIGKILL);
  ASSERT_TRUE(Hub().Wait_Exit(Long));
  ASSERT_NO_FATAL_FAILURE(Type_Each(nicks, 3));
  // Sent, unacknowledged for a window, and kept.
  ASSERT_NO_FATAL_FAILURE(Wait_Kept(nicks));
  ASSERT_TRUE(Restart_Hub(10, network));

  const std::string sent_again = " of your lines were sent again; some may be shown twice";
  for (const auto& nick : nicks) {
    EXPECT_TRUE(Term(nick).Wait_For_Line(Unknown_Line, Long)) << Term(nick).Output();
    EXPECT_TRUE(Term(nick).Wait_For_Line("Back in the chat as " + nick, Long))
        << Term(nick).Output();
    // The three typed while it was gone, and the one before if its ACK never came.
    std::optional<int> sent = std::nullopt;
    const auto deadline = Clock::now() + Long;
    while (!sent && Clock::now() < deadline) {
      for (const auto& line : Term(nick).Lines()) {
        if (line.size() > sent_again.size() &&
            line.compare(line.size() - sent_again.size(), sent_again.size(), sent_again) == 0) {
          sent = std::atoi(line.c_str());
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(sent == 3 || sent == 4) << Term(nick).Output();
  }
  EXPECT_TRUE(Wait_Delivered(nicks, nicks));
  for (const auto& viewer : nicks) {
    for (const auto& sender : nicks) {
      if (viewer == sender) continue;
      // In the order typed, each once; the first line (typed before the kill) at least once.
      std::vector<std::string> first_shown;
      std::map<std::string, int> times;
      for (const auto& line : Term(viewer).Lines()) {
        if (line.rfind(sender + ": ", 0) != 0) continue;
        const std::string text = line.substr(sender.size() + 2);
        if (times[text]++ == 0) first_shown.push_back(text);
      }
      std::vector<std::string> typed;
      for (const auto& line : typed_[sender]) typed.push_back(line.text);
      EXPECT_EQ(first_shown, typed) << viewer << ":\n" << Term(viewer).Output();
      for (size_t k = 1; k < typed.size(); ++k) {
        EXPECT_EQ(times[typed[k]], 1) << viewer << " showed " << typed[k];
      }
    }
  }

  // A newcomer and the two chat as in any room.
  ASSERT_TRUE(Join("cid", network)) << Term("cid").Output();
  for (const auto& nick : nicks) {
    EXPECT_TRUE(Term(nick).Wait_For_Line("server: cid joins the chat", Long)) << nick;
  }
  const std::vector<std::string> all{"ana", "bob", "cid"};
  for (const auto& nick : all) ASSERT_TRUE(Type(nick, Next_Line(nick)));
  for (const auto& viewer : all) {
    for (const auto& sender : all) {
      if (viewer == sender) continue;
      EXPECT_TRUE(Wait_Shown_Last(viewer, sender)) << viewer << ":\n" << Term(viewer).Output();
    }
  }
  Expect_None_Shown_Twice("cid", all);
  Expect_None_Dropped(all);
  Quit_All(all);
}

TEST_F(NoLineLost, LinesTypedWhileTheHubIsStoppedArriveInOrderOnceItAnswersAgain) {
  const Network& network = Hundred_Ms_Period;
  const std::vector<std::string> nicks{"ana", "bob"};
  ASSERT_NO_FATAL_FAILURE(Open_And_Chat(network, nicks));

  Hub().Signal(SIGSTOP);
  // Lines sent while the hub is silent, then lines typed once the term keeps them.
  ASSERT_NO_FATAL_FAILURE(Type_Each(nicks, 3));
  ASSERT_NO_FATAL_FAILURE(Wait_Kept(nicks));
  ASSERT_NO_FATAL_FAILURE(Type_Each(nicks, 3));
  Hub().Signal(SIGCONT);

  for (const auto& nick : nicks) {
    EXPECT_TRUE(Term(nick).Wait_For_Line(Answers_Again_Line, Long)) << Term(nick).Output();
  }
  EXPECT_TRUE(Wait_Delivered(nicks, nicks));
  Check("StoppedHub", nicks, nicks);
  for (const auto& nick : nicks) {
    EXPECT_EQ(Count(Term(nick), Silence_Line), 1) << nick;
    EXPECT_EQ(Count(Term(nick), Answers_Again_Line), 1) << nick;
  }
  Expect_None_Dropped(nicks);
  Quit_All(nicks);
}

// ---------------------------------------------------------------------------------------
// The old-client table, churned well past its size.

TEST_F(NoLineLost, TwoHundredNicksComingAndGoingLeaveRoomForANewTermToChat) {
  const Network network{"0", "0", "0"};
  ASSERT_TRUE(Open(10, network));
  ASSERT_TRUE(Join("ana", network)) << Term("ana").Output();
  // Her first line from the hub says she is the first.
  std::vector<std::string> expected_notices{"you are the first in the chat"};
  for (int i = 0; i < 200; ++i) {
    char nick[16];
    std::snprintf(nick, sizeof nick, "guest%03d", i);
    Fake_Term guest(Port(), nick);
    ASSERT_EQ(guest.Join(Long), std::optional<bool>(true)) << nick;
    guest.Logout();
    std::optional<fixtures::Message> ack;
    const auto deadline = Clock::now() + Long;
    while (Clock::now() < deadline && !(ack && ack->Parsed && ack->Seq_N == 1)) {
      ack = guest.Expect_Ack(Long);
    }
    ASSERT_TRUE(ack && ack->Seq_N == 1) << nick << "'s LOGOUT was not acknowledged";
    expected_notices.push_back(std::string(nick) + " joins the chat");
    expected_notices.push_back(std::string(nick) + " leaves the chat");
  }

  ASSERT_TRUE(Join("bob", network)) << Term("bob").Output() << "\nhub:\n" << Hub().Output();
  EXPECT_EQ(Count(Hub(), "INIT received from bob: ACCEPTED"), 1);
  expected_notices.push_back("bob joins the chat");
  const std::vector<std::string> nicks{"ana", "bob"};
  for (int k = 0; k < 5; ++k) {
    for (const auto& nick : nicks) ASSERT_TRUE(Type(nick, Next_Line(nick)));
  }
  EXPECT_TRUE(Wait_Delivered(nicks, nicks));
  Check("ChurnedOldClients", nicks, nicks);

  // ana was there all along: every arrival and departure once, in order.
  Watch();
  std::vector<std::string> notices;
  for (const auto& line : terms_["ana"].shown["server"]) notices.push_back(line.text);
  EXPECT_EQ(notices, expected_notices);
  Quit_All(nicks);
}

// ---------------------------------------------------------------------------------------
// A stranger answering the join.

struct Stranger_Case {
  const char* name;
  bool stranger_accepts;  // the hub gives the other answer
  std::string line;       // what the term shows: the hub's answer
  int status;
};

void PrintTo(const Stranger_Case& c, std::ostream* os) {
  *os << c.name;
}

// A hub listening on this machine's address outside loopback: everything it sends, resends
// included, leaves from that address, so the terms that name it take it.
TEST_F(NoLineLost, AHubListeningOnTheHostsOtherAddressCarriesEveryLine) {
  const auto ip = fixtures::Other_Local_Address();
  if (!ip) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  const Network network{"0", "20", "30"};
  ASSERT_TRUE(Open_On(*ip, 10, network)) << Hub().Output() << Hub().Errors();
  EXPECT_TRUE(Hub().Wait_For_Line(
      "Listening on " + *ip + ":" + std::to_string(port_) + " for up to 10 clients", Long));
  ASSERT_TRUE(Join("ana", network)) << Term("ana").Output();
  ASSERT_TRUE(Join("bob", network)) << Term("bob").Output();
  const std::vector<std::string> nicks{"ana", "bob"};
  for (int k = 0; k < 10; ++k) {
    for (const auto& nick : nicks) ASSERT_TRUE(Type(nick, Next_Line(nick)));
  }
  EXPECT_TRUE(Wait_Delivered(nicks, nicks)) << Hub().Output();
  Check("OtherAddress", nicks, nicks);
  Quit_All(nicks);
}

class NoLineLostStranger : public Room, public ::testing::WithParamInterface<Stranger_Case> {};

TEST_P(NoLineLostStranger, AWelcomeFromElsewhereIsIgnoredAndTheHubsAnswerCounts) {
  const Stranger_Case& c = GetParam();
  const std::string hub_ip = fixtures::Host_IP();
  // The stranger sends from this machine's address outside 127.0.0.0/8: another host as far as
  // the term can tell. From the hub's own address, any port counts as the hub's: a hub may
  // answer from a socket other than the one it listens on.
  const auto stranger_ip = fixtures::Other_Local_Address();
  if (!stranger_ip) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  if (*stranger_ip == hub_ip) GTEST_SKIP() << "the host name names the only other address";
  // The hub's answers are held back 1.5 s, so the stranger answers first.
  ASSERT_TRUE(Open(10, Network{"1500", "1500", "0"}));
  std::unique_ptr<Fake_Term> owner;
  if (c.stranger_accepts) {
    // The nick is taken: the hub refuses the term.
    owner = std::make_unique<Fake_Term>(Port(), "ana");
    ASSERT_EQ(owner->Join(Long), std::optional<bool>(true));
  }
  fixtures::Fake_Peer stranger(*stranger_ip);
  Process& term = Start("ana", Network{"0", "0", "0"});  // one INIT a second

  // Every socket the term has bound (its reply and handler end points among them) gets the
  // stranger's WELCOME, a few times over the first 200 ms: long before the hub's answer.
  std::vector<uint16_t> ports;
  const auto deadline = Clock::now() + Long;
  while (ports.size() < 2 && Clock::now() < deadline) {
    ports = fixtures::Udp_Ports_Of(term.Pid());
    if (ports.size() < 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(ports.size(), 2u) << "the term's sockets were not found";
  lower_layer::Stream welcome(64);
  chat_messages::Write_Welcome(welcome, c.stranger_accepts);
  for (int round = 0; round < 4; ++round) {
    for (uint16_t port : fixtures::Udp_Ports_Of(term.Pid())) stranger.Send(welcome, port, hub_ip);
    std::this_thread::sleep_for(50ms);
  }

  ASSERT_TRUE(term.Wait_For_Line(c.line, Long)) << term.Output();
  EXPECT_EQ(term.Lines().front(), c.line);
  if (!c.stranger_accepts) {
    // It chats with the real hub.
    ASSERT_TRUE(term.Type_Line(".quit"));
  }
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << term.Output();
  EXPECT_TRUE(status->exited && status->code == c.status) << term.Output();
  EXPECT_EQ(Count(Hub(), "INIT received from ana: ACCEPTED"), 1) << Hub().Output();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NoLineLostStranger,
    testing::Values(Stranger_Case{"StrangerRefusesHubAdmits", false, "Vostrel v3.0: Welcome ana",
                                  0},
                    Stranger_Case{"StrangerAdmitsHubRefuses", true,
                                  "Vostrel v3.0: IGNORED new user ana, nick already used", 1}),
    [](const testing::TestParamInfo<Stranger_Case>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
