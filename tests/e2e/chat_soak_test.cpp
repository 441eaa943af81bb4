// Soak: one vostrel_hub and fifty vostrel_term processes chatting for minutes on a poor
// network (every program with min_delay 0, max_delay 20 (100 sanitized) and fault_pct 20). Each
// term types a line at seeded random intervals of 1 to 5 s for the steady phase, two thirds of the
// run. Half-way through it, three terms are killed without logging out and two new ones join; the
// hub, full at fifty clients, must make room by removing dead ones (dropped as unreachable or
// expelled as idle), never a living one. In the last third every term pastes 10 lines at once
// (the first 10 living terms in a sanitized build), twice, the second burst once the first has
// been shown everywhere.
//
// A sanitized build runs the same script in a room of twenty: the hub is started for twenty
// clients, so it is just as full when the joiners come, and every path of the soak (the steady
// chat, the kills, the removals that make room, the bursts, the leaves) still runs under the
// sanitizer. Fifty sanitized terms keep a two-CPU machine at its limit: in 30-s runs the
// ThreadSanitizer hub took 17 s of CPU, a burst took up to 9 s to be shown everywhere, a term
// once ended with status 1 after ".quit" (its leave not settled), and in others the hub dropped
// living terms in the first burst for not acknowledging. Twenty take a fifth of that CPU and
// finish in about 35 s, under the same checks; the full room runs in the default build.
//
// Checked at the end: every line of every living term is shown exactly once and in order by
// every other living term that was in the room while it was sent (a term that joined late
// shows an unbroken run of each sender's lines that reaches to the sender's last one and holds
// every line typed after it joined); the lines of the killed terms are shown without
// duplicates and in order, as one common prefix of what they typed; no program crashes and
// every living term ends with status 0 after ".quit"; the hub's resident memory at the end is
// at most 10 % above its value after the first minute (after a third of the run when the run
// is shorter than three minutes), except under AddressSanitizer, where it is only printed. The
// hub's CPU time and the delivery figures, those of each burst apart (deliveries required, shown,
// lost, duplicated, the longest delay from the paste to a showing), are printed and recorded as
// test properties.
//
// Real terms are used rather than a load generator so that every byte on the wire, every
// retransmission and every console line comes from the programs as a user runs them.
//
// Environment: VOSTREL_SOAK_SECONDS (default 180, 30 .. 3600) is the length of the chatting
// (the steady phase and the time set aside for the bursts); VOSTREL_SOAK_SEED (default 20261222)
// seeds the typing schedule and the choice of the killed terms, so a run can be repeated (the
// programs' own loss and delay draws are not seeded).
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Process;
using Clock = std::chrono::steady_clock;

using fixtures::Sanitized;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool Address_Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Address_Sanitized = true;
#else
constexpr bool Address_Sanitized = false;
#endif
#else
constexpr bool Address_Sanitized = false;
#endif

// The room, and the hub's capacity: full once everyone has joined (twenty in a sanitized build).
constexpr int Clients = Sanitized ? 20 : 50;
constexpr int Killed = 3;
constexpr int Joiners = 2;
constexpr int Join_Batch = 5;
// min_delay, max_delay, fault_pct. A member that acknowledges none of the hub's copies for a
// window (14 periods of 40 ms here) is dropped; a room of sanitized programs on a small machine
// can stall a term's acknowledgements that long without anything being wrong, so there the
// period is 200 ms (a window of 2.8 s).
const std::vector<std::string> Network{"0", Sanitized ? "100" : "20", "20"};
constexpr auto Long = Sanitized ? 120s : 60s;
// The dead must be idle longer than any living term: those type at least every 5 s.
constexpr auto Join_After_Kill = 8s;
constexpr double Memory_Margin = 0.10;
constexpr int Bursts = 2;
constexpr int Burst_Lines = 10;
// The terms that paste in a burst. A sanitized build on two cores cannot carry a paste from
// every term at once: its terms, starved of CPU for longer than the hub's window, go unheard and
// are dropped. There the first 10 living terms paste (every term still shows their lines); the
// full burst runs in the other builds.
constexpr size_t Burst_Writers = Sanitized ? 10 : 50;

int Env_Int(const char* name, int fallback, int low, int high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return static_cast<int>(value);
}

// Resident memory of a process in kB (VmRSS of /proc/<pid>/status).
std::optional<long> Resident_Kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// User plus system CPU time of a process in seconds (/proc/<pid>/stat, fields 14 and 15).
std::optional<double> Cpu_Seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(all.substr(paren + 2));
  std::string field;
  // After the command name: field 3 (state) is the first; utime is field 14, stime 15.
  long long utime = 0, stime = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::atoll(field.c_str());
    if (number == 15) stime = std::atoll(field.c_str());
  }
  if (!fields) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Typed_Line {
  Clock::time_point at;
  std::string text;
};

struct Term {
  std::string nick;
  std::unique_ptr<Process> process;
  std::mt19937 schedule;  // this term's own draws of its typing intervals
  bool joined = false;
  bool killed = false;
  Clock::time_point joined_at{};  // when its welcome was seen (after the hub admitted it)
  Clock::time_point next_at{};
  std::vector<Typed_Line> typed;

  Clock::duration Next_Interval() {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(1000, 5000)(schedule));
  }
  bool Living() const { return joined && !killed; }
};

// The texts a viewer has shown for a sender, in the order shown.
std::vector<std::string> Shown(const std::vector<std::string>& viewer_lines,
                               const std::string& sender) {
  std::vector<std::string> shown;
  const std::string prefix = sender + ": ";
  for (const auto& line : viewer_lines) {
    if (line.rfind(prefix, 0) == 0) shown.push_back(line.substr(prefix.size()));
  }
  return shown;
}

// What the viewers showed of one burst.
struct Burst_Figures {
  long required = 0;  // (viewer, line) pairs that had to be shown
  long shown = 0;
  long lost = 0;
  long duplicated = 0;
  std::chrono::milliseconds longest{0};  // from the paste to a viewer's first showing
};

struct Figures {
  long lines_typed = 0;
  long deliveries_required = 0;  // (viewer, line) pairs that had to be shown
  long deliveries_shown = 0;     // lines of living senders shown by living viewers
  long duplicates = 0;
  long losses = 0;
  long out_of_order = 0;
};

// Compares what a living viewer showed of a living sender with what the sender typed.
// Returns a description of the first fault, or empty when the run is right.
std::string Check_Pair(const Term& viewer, const Term& sender,
                       const std::vector<std::string>& shown, Figures& figures) {
  std::vector<std::string> typed;
  for (const auto& line : sender.typed) typed.push_back(line.text);
  // The lines that had to be shown: every one typed after the viewer was in the room.
  size_t first_required = 0;
  while (first_required < sender.typed.size() &&
         sender.typed[first_required].at <= viewer.joined_at) {
    ++first_required;
  }
  std::set<std::string> distinct(shown.begin(), shown.end());
  figures.deliveries_required += static_cast<long>(typed.size() - first_required);
  figures.deliveries_shown += static_cast<long>(shown.size());
  figures.duplicates += static_cast<long>(shown.size() - distinct.size());
  for (size_t k = first_required; k < typed.size(); ++k) {
    if (distinct.count(typed[k]) == 0) ++figures.losses;
  }
  // In order and unbroken: the shown lines are typed[start ..] for one start.
  size_t start = typed.size();
  if (!shown.empty()) {
    start = static_cast<size_t>(std::find(typed.begin(), typed.end(), shown[0]) - typed.begin());
  }
  bool run_ok = start + shown.size() == typed.size() &&
                std::equal(shown.begin(), shown.end(), typed.begin() + static_cast<long>(start));
  if (!run_ok) ++figures.out_of_order;
  if (run_ok && start <= first_required) return "";
  std::ostringstream what;
  what << viewer.nick << " showing " << sender.nick << ": typed " << typed.size() << ", required "
       << typed.size() - first_required << " from #" << first_required << ", shown " << shown.size()
       << " (" << distinct.size() << " distinct)";
  if (!shown.empty()) what << ", first shown \"" << shown.front() << "\"";
  int named = 0;
  for (size_t k = first_required; k < typed.size() && named < 3; ++k) {
    if (distinct.count(typed[k]) == 0) {
      what << (named++ == 0 ? ", missing \"" : ", \"") << typed[k] << "\"";
    }
  }
  return what.str();
}

class Soak : public ::testing::Test {
 protected:
  void TearDown() override {
    // Terms first, then the hub; the process objects kill and reap whatever is left.
    terms_.clear();
    fixtures::Kill_Hub(hub_);
  }

  bool Start_Hub() {
    if (Address_Sanitized) {
      // AddressSanitizer keeps freed memory in a quarantine of up to 256 MB, which would grow
      // the hub's resident memory for minutes whatever the hub does; a small one keeps the
      // figure printed at the end close to the hub's own.
      const char* options = std::getenv("ASAN_OPTIONS");
      std::string capped = options ? std::string(options) + ":" : std::string();
      ::setenv("ASAN_OPTIONS", (capped + "quarantine_size_mb=4").c_str(), 1);
    }
    host_ = lower_layer_udp::Get_Host_Name();
    fixtures::Running_Hub started = fixtures::Start_Hub(VOSTREL_HUB_PATH, Clients, Network, Long);
    hub_ = std::move(started.process);
    port_ = started.port;
    return hub_ != nullptr;
  }

  Term& Add_Term(const std::string& nick, uint32_t seed) {
    auto term = std::make_unique<Term>();
    term->nick = nick;
    term->schedule.seed(seed);
    std::vector<std::string> arguments{host_, std::to_string(port_), nick};
    arguments.insert(arguments.end(), Network.begin(), Network.end());
    term->process = std::make_unique<Process>(VOSTREL_TERM_PATH, arguments);
    terms_.push_back(std::move(term));
    return *terms_.back();
  }

  // True once the term has shown its welcome; it is then in the room.
  bool Poll_Welcome(Term& term, std::chrono::milliseconds timeout) {
    if (term.joined) return true;
    if (!term.process->Wait_For_Line("Vostrel v3.0: Welcome " + term.nick, timeout)) return false;
    term.joined = true;
    term.joined_at = Clock::now();
    return true;
  }

  std::string host_;
  int port_ = 0;
  std::unique_ptr<Process> hub_;

  // The hub's console lines on each removal ("--> ..."), for a failure's message.
  std::string Removal_Lines() {
    std::string text;
    for (const auto& line : hub_->Lines()) {
      if (line.rfind("--> ", 0) == 0) text += "\n  " + line;
    }
    return text;
  }
  std::vector<std::unique_ptr<Term>> terms_;
};

TEST_F(Soak, FiftyTermsOnAPoorNetworkShowEveryLineOnceInOrderAndTheHubHoldsItsMemory) {
  const int seconds = Env_Int("VOSTREL_SOAK_SECONDS", 180, 30, 3600);
  const uint32_t seed = static_cast<uint32_t>(Env_Int("VOSTREL_SOAK_SEED", 20261222, 0, 1 << 30));
  const auto run = std::chrono::seconds(seconds);
  const auto reference_after = std::min<Clock::duration>(60s, run / 3);
  std::printf("soak: %d s of chat, seed %u, memory reference after %lld s\n", seconds, seed,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(reference_after).count()));
  RecordProperty("soak_seconds", seconds);
  RecordProperty("soak_seed", static_cast<int>(seed));

  ASSERT_TRUE(Start_Hub());

  // The terms join, a few at a time so that the joins do not all meet at the hub at once.
  for (int first = 0; first < Clients; first += Join_Batch) {
    const int last = std::min(Clients, first + Join_Batch);
    for (int i = first; i < last; ++i) {
      char nick[16];
      std::snprintf(nick, sizeof nick, "s%02d", i);
      Add_Term(nick, seed * 131u + static_cast<uint32_t>(i));
    }
    for (int i = first; i < last; ++i) {
      ASSERT_TRUE(Poll_Welcome(*terms_[static_cast<size_t>(i)], Long))
          << terms_[static_cast<size_t>(i)]->nick << ": "
          << terms_[static_cast<size_t>(i)]->process->Output();
    }
  }

  std::mt19937 choice(seed);
  std::vector<size_t> order(Clients);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), choice);
  const std::vector<size_t> doomed(order.begin(), order.begin() + Killed);

  const auto start = Clock::now();
  const auto end = start + run;
  // The last third is set aside for the bursts.
  const auto steady_end = start + run * 2 / 3;
  const auto kill_at = start + run / 3;
  const auto join_at = kill_at + Join_After_Kill;
  for (auto& term : terms_) term->next_at = start + term->Next_Interval();

  bool killed = false, joiners_started = false;
  std::optional<long> rss_reference;
  Figures figures;
  for (Clock::time_point now = Clock::now(); now < steady_end; now = Clock::now()) {
    if (!rss_reference && now >= start + reference_after) rss_reference = Resident_Kb(hub_->Pid());
    if (!killed && now >= kill_at) {
      for (size_t index : doomed) {
        Term& term = *terms_[index];
        term.process->Signal(SIGKILL);
        auto status = term.process->Wait_Exit(Long);
        ASSERT_TRUE(status && status->signalled) << term.nick << " did not die";
        term.killed = true;
      }
      killed = true;
    }
    if (!joiners_started && now >= join_at) {
      for (int j = 0; j < Joiners; ++j) {
        Add_Term("j" + std::to_string(j), seed * 131u + 1000u + static_cast<uint32_t>(j));
      }
      joiners_started = true;
    }
    Clock::time_point wake = now + 100ms;
    for (auto& term_pointer : terms_) {
      Term& term = *term_pointer;
      if (!term.joined) {
        if (Poll_Welcome(term, 0ms)) term.next_at = Clock::now() + term.Next_Interval();
        continue;
      }
      if (term.killed) continue;
      if (term.next_at <= now) {
        std::string text = term.nick + " line " + std::to_string(term.typed.size() + 1);
        ASSERT_TRUE(term.process->Type_Line(text)) << term.nick << " takes no input";
        term.typed.push_back({Clock::now(), text});
        term.next_at += term.Next_Interval();
      }
      wake = std::min(wake, term.next_at);
    }
    std::this_thread::sleep_until(wake);
  }

  // Bursts: every living term pastes its lines at once; the viewers' new lines are read as they
  // come (Take_Lines: after the welcome, no wait uses a term's cursor until the drain below).
  Burst_Figures bursts[Bursts];
  for (int b = 0; b < Bursts; ++b) {
    for (auto& term : terms_) Poll_Welcome(*term, 0ms);
    std::vector<Term*> writers;
    std::vector<Term*> viewers;  // every living term, the writers included
    for (auto& term : terms_) {
      if (!term->Living()) continue;
      viewers.push_back(term.get());
      if (writers.size() < Burst_Writers) writers.push_back(term.get());
    }
    const auto pasted_at = Clock::now();
    for (Term* writer : writers) {
      std::string paste;
      for (int k = 1; k <= Burst_Lines; ++k) {
        std::string text =
            writer->nick + " burst " + std::to_string(b + 1) + "." + std::to_string(k);
        paste += text + "\n";
        writer->typed.push_back({pasted_at, text});
      }
      ASSERT_TRUE(writer->process->Type(paste))
          << writer->nick << " takes no input; its last words:\n"
          << writer->process->Output().substr(
                 writer->process->Output().size() -
                 std::min<size_t>(writer->process->Output().size(), 600))
          << "\nthe hub's removals:" << Removal_Lines();
    }
    // viewer -> "sender: text" of this burst -> times shown; the first showing's delay.
    std::map<const Term*, std::map<std::string, int>> shown;
    std::set<std::string> burst_lines;
    for (Term* writer : writers) {
      for (size_t k = writer->typed.size() - Burst_Lines; k < writer->typed.size(); ++k) {
        burst_lines.insert(writer->nick + ": " + writer->typed[k].text);
      }
    }
    Burst_Figures& figures_b = bursts[b];
    const auto burst_deadline = Clock::now() + Long;
    for (;;) {
      long missing = 0;
      for (Term* viewer : viewers) {
        for (const auto& line : viewer->process->Take_Lines()) {
          if (burst_lines.count(line) == 0) continue;
          if (shown[viewer][line]++ == 0) {
            figures_b.longest = std::max(
                figures_b.longest,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pasted_at));
          }
        }
        const std::string own = viewer->nick + ": ";
        for (const auto& line : burst_lines) {
          if (line.rfind(own, 0) != 0 && shown[viewer].count(line) == 0) ++missing;
        }
      }
      if (missing == 0 || Clock::now() >= burst_deadline) break;
      std::this_thread::sleep_for(50ms);
    }
    for (Term* viewer : viewers) {
      const std::string own = viewer->nick + ": ";
      for (const auto& line : burst_lines) {
        if (line.rfind(own, 0) == 0) continue;
        ++figures_b.required;
        const auto found = shown[viewer].find(line);
        if (found == shown[viewer].end()) {
          ++figures_b.lost;
          continue;
        }
        figures_b.shown += found->second;
        figures_b.duplicated += found->second - 1;
      }
    }
    std::printf(
        "soak: burst %d of %d lines from %zu terms: deliveries required %ld, shown %ld, lost "
        "%ld, duplicated %ld, longest delay %lld ms\n",
        b + 1, Burst_Lines, writers.size(), figures_b.required, figures_b.shown, figures_b.lost,
        figures_b.duplicated, static_cast<long long>(figures_b.longest.count()));
    const std::string name = "burst" + std::to_string(b + 1) + "_";
    RecordProperty(name + "deliveries_required", static_cast<int>(figures_b.required));
    RecordProperty(name + "deliveries_shown", static_cast<int>(figures_b.shown));
    RecordProperty(name + "lost", static_cast<int>(figures_b.lost));
    RecordProperty(name + "duplicated", static_cast<int>(figures_b.duplicated));
    RecordProperty(name + "longest_delay_ms", static_cast<int>(figures_b.longest.count()));
    EXPECT_EQ(figures_b.lost, 0) << "the hub's removals:" << Removal_Lines() << "burst " << b + 1;
    EXPECT_EQ(figures_b.duplicated, 0) << "burst " << b + 1;
  }
  // What is left of the time set aside for the bursts.
  std::this_thread::sleep_until(end);

  for (const auto& term : terms_) {
    EXPECT_TRUE(term->joined) << term->nick << " never joined: " << term->process->Output();
    figures.lines_typed += static_cast<long>(term->typed.size());
  }

  // Let the last lines arrive: every living viewer shows the last line of every living sender,
  // when it has to: a sender that typed nothing after the viewer joined (a joiner late in the
  // steady phase, and a sender that pastes in no burst) owes it no line, and waiting for one
  // would only run into the deadline.
  std::vector<Term*> living;
  for (auto& term : terms_) {
    if (term->Living()) living.push_back(term.get());
  }
  const auto drain_deadline = Clock::now() + Long;
  for (Term* viewer : living) {
    for (;;) {
      const auto lines = viewer->process->Lines();
      bool all = true;
      for (Term* sender : living) {
        if (sender == viewer || sender->typed.empty()) continue;
        if (sender->typed.back().at <= viewer->joined_at) continue;
        auto shown = Shown(lines, sender->nick);
        if (std::find(shown.begin(), shown.end(), sender->typed.back().text) == shown.end()) {
          all = false;
          break;
        }
      }
      if (all || Clock::now() >= drain_deadline) break;
      viewer->process->Skip_Output();
      viewer->process->Wait_For_Text("\n", 500ms);
    }
  }

  // The hub's figures, taken before anyone leaves.
  ASSERT_TRUE(hub_->Running()) << "the hub ended: " << hub_->Errors();
  const std::optional<long> rss_end = Resident_Kb(hub_->Pid());
  const std::optional<double> cpu = Cpu_Seconds(hub_->Pid());
  ASSERT_TRUE(rss_reference && rss_end && cpu);

  // Delivery: living senders to living viewers, exactly once and in order.
  std::vector<std::string> faults;
  for (Term* viewer : living) {
    const auto lines = viewer->process->Lines();
    EXPECT_TRUE(Shown(lines, viewer->nick).empty()) << viewer->nick << " shows its own lines";
    for (Term* sender : living) {
      if (sender == viewer) continue;
      std::string fault = Check_Pair(*viewer, *sender, Shown(lines, sender->nick), figures);
      if (!fault.empty()) faults.push_back(fault);
    }
    // The killed terms: one common prefix of what they typed, no duplicates.
    for (size_t index : doomed) {
      const Term& dead = *terms_[index];
      auto shown = Shown(lines, dead.nick);
      bool prefix = shown.size() <= dead.typed.size();
      for (size_t k = 0; prefix && k < shown.size(); ++k) prefix = shown[k] == dead.typed[k].text;
      if (!prefix)
        faults.push_back(viewer->nick + " showing killed " + dead.nick + ": not a prefix");
    }
    for (const auto& line : lines) {
      if (line.find("The hub stopped acknowledging") != std::string::npos) {
        faults.push_back(viewer->nick + ": " + line);
      }
    }
  }
  std::string first_faults;
  for (size_t k = 0; k < faults.size() && k < 20; ++k) first_faults += "\n  " + faults[k];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults; the first:" << first_faults;
  EXPECT_EQ(figures.losses, 0);
  EXPECT_EQ(figures.duplicates, 0);
  EXPECT_EQ(figures.out_of_order, 0);

  // Only the dead left the room, and all of them: each was dropped for not acknowledging (or,
  // in a quiet moment, for falling silent), or expelled by a joiner before that.
  std::set<std::string> dead_nicks, removed;
  for (size_t index : doomed) dead_nicks.insert(terms_[index]->nick);
  for (const auto& line : hub_->Lines()) {
    const std::string marker = "--> ";
    for (const std::string tail :
         {" banned for being idle too long", " dropped: no acknowledgement", " dropped: silent"}) {
      if (line.rfind(marker, 0) == 0 && line.size() > marker.size() + tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        removed.insert(line.substr(marker.size(), line.size() - marker.size() - tail.size()));
      }
    }
  }
  EXPECT_EQ(removed, dead_nicks) << "the hub's removals:" << Removal_Lines();

  // Memory: no growth beyond the margin since the first minute (or third of the run).
  const double growth = static_cast<double>(*rss_end - *rss_reference) / *rss_reference;
  std::printf(
      "soak: lines typed %ld; deliveries required %ld, shown %ld; duplicates %ld, losses %ld, "
      "out of order %ld\n",
      figures.lines_typed, figures.deliveries_required, figures.deliveries_shown,
      figures.duplicates, figures.losses, figures.out_of_order);
  std::printf(
      "soak: hub resident memory %ld kB after the reference time, %ld kB at the end (%+.1f %%)\n",
      *rss_reference, *rss_end, growth * 100.0);
  std::printf("soak: hub CPU time %.2f s over %d s of chat\n", *cpu, seconds);
  RecordProperty("lines_typed", static_cast<int>(figures.lines_typed));
  RecordProperty("deliveries_required", static_cast<int>(figures.deliveries_required));
  RecordProperty("deliveries_shown", static_cast<int>(figures.deliveries_shown));
  RecordProperty("duplicates", static_cast<int>(figures.duplicates));
  RecordProperty("losses", static_cast<int>(figures.losses));
  RecordProperty("hub_rss_reference_kb", static_cast<int>(*rss_reference));
  RecordProperty("hub_rss_end_kb", static_cast<int>(*rss_end));
  RecordProperty("hub_cpu_ms", static_cast<int>(*cpu * 1000.0));
  // Under AddressSanitizer the figure is printed, not judged: freed memory goes to the
  // sanitizer's quarantine first, and a hub that allocates little per datagram fills even a
  // 4 MB one slowly, over the whole run (+11 % after the reference of a 60-s run, +9 % with
  // 1 MB in a 30-s one). The default build and ThreadSanitizer judge it.
  if (!Address_Sanitized) {
    EXPECT_LE(*rss_end, static_cast<long>(*rss_reference * (1.0 + Memory_Margin)))
        << "the hub grew from " << *rss_reference << " kB to " << *rss_end << " kB";
  }

  // Every living term leaves cleanly; the hub is still serving.
  for (Term* term : living) EXPECT_TRUE(term->process->Type_Line(".quit")) << term->nick;
  for (Term* term : living) {
    auto status = term->process->Wait_Exit(Long);
    ASSERT_TRUE(status.has_value()) << term->nick << " still running after .quit";
    EXPECT_TRUE(status->exited && status->code == 0)
        << term->nick << " status " << status->code << " signal " << status->signal << ": "
        << term->process->Errors();
    EXPECT_EQ(term->process->Errors(), "") << term->nick;
  }
  EXPECT_TRUE(hub_->Running()) << hub_->Errors();
  EXPECT_EQ(hub_->Errors(), "");
}

}  // namespace
