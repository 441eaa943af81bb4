// Garbage flood: 100,000 seeded random and mutated datagrams (25,000 in a sanitized build) go
// to a running vostrel_hub and as many to the handler end point of a running vostrel_term, from
// sockets on this machine's loopback addresses. Then the hub and the term are still there, a new
// term can still join, and a chat between the terms through that hub still shows every line exactly
// once and in order.
//
// The datagrams: pure random bytes (empty, short, up to the 1024-byte message size, and
// oversized up to the largest UDP payload), valid messages of every kind (with unicast,
// multicast and null end points, odd nicks and texts, sequence numbers near the ends of their
// range), and mutations of those (bit flips, bytes and 32-bit fields set to edge values,
// truncation, insertion, deletion, duplication, a changed kind byte, random tails).
//
// A peer on the hub's own host may legitimately speak the protocol, so a few well-formed
// datagrams are kept out of the flood because they would change the chat the test checks
// rather than probe the programs' defences: messages that name the end point of one of the
// test's real parties (which would forge their ACKs or WRITERs), INITs under nicks outside a
// pool of twenty (the hub keeps every departed nick, so an endless supply of new nicks would
// fill its tables by design), INITs under the probe's nick (the probe may be dropped and join
// again, and such an INIT would take its nick in between), and SERVER messages to the term that it
// would show or acknowledge under a number the hub may use, or that name an end point off this
// machine (the term acknowledges to the end point named in the message). They are redrawn, counted
// and reported. Every datagram that goes out is checked for that before it is sent.
//
// After every 50 datagrams to each program, a probe asks both for an answer (a repeated INIT
// of a joined fake client gets a WELCOME from the hub; a line that client writes, relayed by
// the hub, must be shown by the term), so each program has handled the round before the next
// one starts and the kernel drops little; the drops it reports are read from /proc/net/udp.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "messages/chat_messages.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;
using End_Point_Type = lower_layer_udp::End_Point_Type;
using fixtures::Process;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using fixtures::Sanitized;

// A quarter of them in a sanitized build, where each datagram costs the programs several
// times more CPU: on a two-core machine the full flood there took minutes of both cores.
constexpr int Datagrams_Each = Sanitized ? 25000 : 100000;
constexpr int Round = 50;
constexpr uint32_t Seed = 8086;
constexpr auto Long = Sanitized ? 60s : 30s;
// A bound on the whole flood, far above what it needs; only a wedged program reaches it.
constexpr auto Flood_Bound = Sanitized ? 1200s : 600s;
// Numbers the hub may give to the lines it sends the term; the forged SERVER messages avoid
// them, so the term neither shows a forged line nor skips one of the hub's.
constexpr Seq_N_Type Hub_Numbers = 1u << 20;
// min_delay, max_delay, fault_pct. The probe acknowledges from the test's own loop, which a
// sanitized test process among others on two CPUs may not run for longer than the 100-ms
// window of a 10-ms period; there the period is 50 ms (a window of 500 ms).
const std::vector<std::string> Network{"0", Sanitized ? "25" : "5", "0"};
constexpr int Max_Udp = lower_layer_udp::Max_Buffer_Size;

// The last lines of a program's output, for a failure's message.
std::string Tail(const std::string& output) {
  constexpr size_t Shown = 1500;
  return output.size() > Shown ? "..." + output.substr(output.size() - Shown) : output;
}

Bytes Bytes_Of(const lower_layer::Stream& buffer) {
  return buffer.Get_All();
}

bool On_Loopback(const End_Point_Type& ep) {
  try {
    return fixtures::Ip_And_Port(ep).first.rfind("127.", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Draws the flood: valid messages, their mutations and random bytes.
class Garbage {
 public:
  explicit Garbage(uint32_t seed) : random_(seed) {
    for (int i = 0; i < 20; ++i) {
      char nick[16];
      std::snprintf(nick, sizeof nick, "g%02d", i);
      pool_.push_back(nick);
    }
    // Nicks of the real parties too: an INIT under one of them from elsewhere is refused, a
    // WRITER or LOGOUT under one from another end point is an unknown client's.
    // ("cy" joins after the flood and stays out of the pool.)
    for (const char* nick : {"ana", "bob", "probe", "server", ""}) pool_.push_back(nick);
  }

  const std::vector<std::string>& Pool() const { return pool_; }

  Bytes Next() {
    const int pick = Uniform(0, 99);
    if (pick < 10) return Random_Bytes();
    Bytes bytes = Valid();
    if (pick < 20) return bytes;
    for (int n = Uniform(1, 3); n > 0; --n) Mutate(bytes);
    return bytes;
  }

 private:
  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  uint8_t Byte() { return static_cast<uint8_t>(Uniform(0, 255)); }

  Bytes Random_Bytes() {
    int size;
    const int pick = Uniform(0, 99);
    if (pick < 5) {
      size = 0;
    } else if (pick < 55) {
      size = Uniform(1, 64);
    } else if (pick < 95) {
      size = Uniform(65, 1024);
    } else {
      size = Uniform(1025, Max_Udp);
    }
    Bytes bytes(static_cast<size_t>(size));
    for (auto& b : bytes) b = Byte();
    return bytes;
  }

  End_Point_Type End_Point() {
    const int pick = Uniform(0, 99);
    if (pick < 5) return End_Point_Type();
    if (pick < 15) {
      return lower_layer_udp::Build("239.1." + std::to_string(Uniform(0, 255)) + ".7",
                                    Uniform(1, 65535));
    }
    const std::string ip = pick < 75 ? "127.0.0.1"
                                     : "127." + std::to_string(Uniform(0, 255)) + "." +
                                           std::to_string(Uniform(0, 255)) + "." +
                                           std::to_string(Uniform(1, 254));
    const int port = Uniform(0, 9) == 0 ? Uniform(0, 1) * 65535 : Uniform(1024, 65535);
    return lower_layer_udp::Build(ip, port);
  }

  Seq_N_Type Seq_N() {
    static constexpr Seq_N_Type Edges[] = {0,           1,           2,           2147483645u,
                                           2147483646u, 2147483647u, 0x80000000u, 0xFFFFFFFFu};
    if (Uniform(0, 2) == 0) return Edges[Uniform(0, 7)];
    return std::uniform_int_distribution<Seq_N_Type>()(random_);
  }

  std::string Text(int max_length) {
    const int pick = Uniform(0, 9);
    const int length = pick < 6 ? Uniform(0, 40) : Uniform(0, max_length);
    std::string text(static_cast<size_t>(length), ' ');
    for (auto& c : text) c = static_cast<char>(pick == 9 ? Byte() : Uniform(32, 126));
    return text;
  }

  std::string Nick() {
    if (Uniform(0, 3) == 0) return Text(60);
    return pool_[static_cast<size_t>(Uniform(0, static_cast<int>(pool_.size()) - 1))];
  }

  Bytes Valid() {
    for (;;) {
      try {
        buffer_.Reset();
        switch (Uniform(0, 5)) {
          case 0:
            chat_messages::Write_Init(buffer_, End_Point(), End_Point(), Nick());
            break;
          case 1:
            chat_messages::Write_Welcome(buffer_, Uniform(0, 1) == 1);
            break;
          case 2:
            chat_messages::Write_Writer(buffer_, End_Point(), Seq_N(), Nick(), Text(900));
            break;
          case 3:
            chat_messages::Write_Server(buffer_, End_Point(), Seq_N(), Nick(), Text(900));
            break;
          case 4:
            chat_messages::Write_Logout(buffer_, End_Point(), Seq_N(), Nick());
            break;
          default:
            chat_messages::Write_Ack(buffer_, End_Point(), Seq_N());
            break;
        }
        return Bytes_Of(buffer_);
      } catch (const lower_layer::STREAM_OVERFLOW&) {
        // Nick and text too long for one message: draw again.
      }
    }
  }

  void Put_32(Bytes& bytes, size_t at, uint32_t value) {
    for (int k = 0; k < 4 && at + static_cast<size_t>(k) < bytes.size(); ++k) {
      bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
    }
  }

  void Mutate(Bytes& bytes) {
    static constexpr uint8_t Edge_Bytes[] = {0, 1, 0x7F, 0x80, 0xFF};
    static constexpr uint32_t Edge_Words[] = {
        0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFEu, 1024, 65507, 65508, 0xFFFF0000u};
    const auto size = static_cast<int>(bytes.size());
    auto at = [&](int extra = 0) { return static_cast<size_t>(Uniform(0, size - 1 + extra)); };
    switch (Uniform(0, 9)) {
      case 0:
        if (size > 0) bytes[at()] ^= static_cast<uint8_t>(1u << Uniform(0, 7));
        break;
      case 1:
        if (size > 0) bytes[at()] = Byte();
        break;
      case 2:
        if (size > 0) bytes[at()] = Edge_Bytes[Uniform(0, 4)];
        break;
      case 3:
        if (size > 0) Put_32(bytes, at(), Edge_Words[Uniform(0, 9)]);
        break;
      case 4:  // cut short, rarely to nothing
        bytes.resize(
            static_cast<size_t>(Uniform(Uniform(0, 9) == 0 ? 0 : 1, std::max(1, size - 1))));
        break;
      case 5: {
        const int extra = Uniform(0, 20) == 0 ? Uniform(1, Max_Udp - size) : Uniform(1, 64);
        for (int k = 0; k < extra && static_cast<int>(bytes.size()) < Max_Udp; ++k) {
          bytes.push_back(Byte());
        }
        break;
      }
      case 6: {
        const size_t where = at(1);
        Bytes inserted(static_cast<size_t>(Uniform(1, 8)));
        for (auto& b : inserted) b = Byte();
        bytes.insert(bytes.begin() + static_cast<long>(where), inserted.begin(), inserted.end());
        break;
      }
      case 7:
        if (size > 0) {
          const size_t from = at();
          const size_t count = std::min<size_t>(bytes.size() - from, Uniform(1, 16));
          bytes.erase(bytes.begin() + static_cast<long>(from),
                      bytes.begin() + static_cast<long>(from + count));
        }
        break;
      case 8:
        if (size > 0) {
          const size_t from = at();
          const size_t count = std::min<size_t>(bytes.size() - from, Uniform(1, 32));
          Bytes chunk(bytes.begin() + static_cast<long>(from),
                      bytes.begin() + static_cast<long>(from + count));
          bytes.insert(bytes.begin() + static_cast<long>(at()), chunk.begin(), chunk.end());
        }
        break;
      default:
        if (size > 0) bytes[0] = Uniform(0, 1) == 0 ? static_cast<uint8_t>(Uniform(0, 7)) : Byte();
        break;
    }
    if (bytes.size() > static_cast<size_t>(Max_Udp)) bytes.resize(static_cast<size_t>(Max_Udp));
  }

  std::mt19937 random_;
  std::vector<std::string> pool_;
  lower_layer::Stream buffer_{1024};
};

// Kernel drops of the UDP socket bound on the port (the last column of /proc/net/udp).
std::optional<long> Kernel_Drops(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // header
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field, last;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    while (fields >> field) last = field;
    return std::atol(last.c_str());
  }
  return std::nullopt;
}

// The handler end point of an active client, from the hub's "l" table
// ("nick (a.b.c.d:port): time").
std::optional<std::pair<std::string, uint16_t>> Handler_Address(Process& hub,
                                                                const std::string& nick) {
  hub.Skip_Output();
  if (!hub.Type("l")) return std::nullopt;
  if (!hub.Wait_For_Line_Containing(nick + " (", 10s)) return std::nullopt;
  for (const auto& line : hub.Lines()) {
    const std::string start = nick + " (";
    if (line.rfind(start, 0) != 0) continue;
    const size_t colon = line.find(':', start.size()), close = line.find(')', start.size());
    if (colon == std::string::npos || close == std::string::npos || close < colon) continue;
    return std::make_pair(
        line.substr(start.size(), colon - start.size()),
        static_cast<uint16_t>(std::stoi(line.substr(colon + 1, close - colon - 1))));
  }
  return std::nullopt;
}

class Flood : public ::testing::Test {
 protected:
  void TearDown() override {
    terms_.clear();
    fixtures::Kill_Hub(hub_);
  }

  bool Start_Hub() {
    host_ = lower_layer_udp::Get_Host_Name();
    fixtures::Running_Hub started = fixtures::Start_Hub(VOSTREL_HUB_PATH, 50, Network, Long);
    hub_ = std::move(started.process);
    port_ = static_cast<uint16_t>(started.port);
    return hub_ != nullptr;
  }

  bool Join(const std::string& nick) {
    std::vector<std::string> arguments{host_, std::to_string(port_), nick};
    arguments.insert(arguments.end(), Network.begin(), Network.end());
    auto term = std::make_unique<Process>(VOSTREL_TERM_PATH, arguments);
    bool joined = term->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long);
    terms_[nick] = std::move(term);
    return joined;
  }

  Process& Term(const std::string& nick) { return *terms_.at(nick); }

  std::vector<std::string> Shown(const std::string& viewer, const std::string& sender) {
    return fixtures::Shown(Term(viewer), sender);
  }

  // Waits until the viewer has shown the sender's line (looking at all its output).
  bool Wait_Shown(const std::string& viewer, const std::string& sender, const std::string& text,
                  std::chrono::milliseconds timeout = Long) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto shown = Shown(viewer, sender);
      if (std::find(shown.begin(), shown.end(), text) != shown.end()) return true;
      if (Clock::now() >= deadline) return false;
      Term(viewer).Skip_Output();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      Term(viewer).Wait_For_Text("\n", std::clamp(left, 1ms, 200ms));
    }
  }

  std::string host_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> hub_;
  std::map<std::string, std::unique_ptr<Process>> terms_;
};

TEST_F(Flood, HubAndTermSurviveAHundredThousandBadDatagramsEachAndTheChatGoesOn) {
  ASSERT_TRUE(Start_Hub());
  ASSERT_TRUE(Join("ana")) << Term("ana").Output();
  ASSERT_TRUE(Join("bob")) << Term("bob").Output();
  fixtures::Fake_Term probe(port_, "probe");
  ASSERT_EQ(probe.Join(Long), std::optional<bool>(true));
  const auto ana = Handler_Address(*hub_, "ana");
  const auto bob = Handler_Address(*hub_, "bob");
  ASSERT_TRUE(ana && bob) << hub_->Output();
  const std::string ana_ip = ana->first;
  const uint16_t ana_port = ana->second;
  ASSERT_EQ(ana_ip.rfind("127.", 0), 0u) << "the term is not on loopback: " << ana_ip;
  const std::string hub_ip = fixtures::Host_IP();
  const End_Point_Type hub_ep = lower_layer_udp::Build(hub_ip, port_);
  const End_Point_Type ana_ep = lower_layer_udp::Build(ana_ip, ana_port);

  // The flood's senders, on three loopback addresses.
  std::vector<std::unique_ptr<fixtures::Fake_Peer>> senders;
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    senders.push_back(std::make_unique<fixtures::Fake_Peer>(ip));
  }

  std::vector<End_Point_Type> real{hub_ep, ana_ep, lower_layer_udp::Build(bob->first, bob->second),
                                   probe.EP()};
  auto names_real = [&](const End_Point_Type& ep) {
    return std::find(real.begin(), real.end(), ep) != real.end();
  };
  Garbage garbage(Seed);
  const std::set<std::string> pool(garbage.Pool().begin(), garbage.Pool().end());
  auto safe_for_hub = [&](const Bytes& bytes) {
    const fixtures::Message p = fixtures::Parse_Datagram(bytes);
    if (!p.Parsed) return true;
    if (names_real(p.Sender_EP) || names_real(p.Reply_EP)) return false;
    return p.Kind != Message_Type::INIT || (pool.count(p.Nick) > 0 && p.Nick != "probe");
  };
  auto safe_for_term = [&](const Bytes& bytes) {
    const fixtures::Message p = fixtures::Parse_Datagram(bytes);
    if (!p.Parsed || p.Kind != Message_Type::SERVER) return true;
    return On_Loopback(p.Sender_EP) && !names_real(p.Sender_EP) &&
           (p.Seq_N == 0 || p.Seq_N >= Hub_Numbers);
  };

  const long hub_drops_before = Kernel_Drops(port_).value_or(0);
  const long ana_drops_before = Kernel_Drops(ana_port).value_or(0);
  long redrawn_hub = 0, redrawn_term = 0, empty = 0, oversized = 0, well_formed = 0;
  const auto flood_end = Clock::now() + Flood_Bound;
  int sent = 0;
  int probe_drops = 0;  // the times the hub has dropped the probe
  for (int round = 0; sent < Datagrams_Each; ++round) {
    ASSERT_LT(Clock::now(), flood_end) << "the flood did not end after " << sent << " datagrams";
    for (int k = 0; k < Round && sent < Datagrams_Each; ++k, ++sent) {
      for (int target = 0; target < 2; ++target) {
        Bytes bytes;
        for (int attempt = 0;; ++attempt) {
          ASSERT_LT(attempt, 1000) << "no acceptable datagram drawn";
          bytes = garbage.Next();
          const bool safe = target == 0 ? safe_for_hub(bytes) : safe_for_term(bytes);
          if (safe) break;
          ++(target == 0 ? redrawn_hub : redrawn_term);
        }
        if (bytes.empty()) ++empty;
        if (bytes.size() > 1024) ++oversized;
        if (fixtures::Parse_Datagram(bytes).Parsed) ++well_formed;
        auto& from = *senders[static_cast<size_t>(sent % 3)];
        from.Send_Bytes(bytes, target == 0 ? port_ : ana_port, target == 0 ? hub_ip : ana_ip);
      }
    }
    // Both programs answer, so both have handled the round.
    // Each probe is sent again, as the programs would, should the flood have made a socket or
    // the hub's delay buffer drop it.
    std::optional<fixtures::Message> welcome;
    for (int attempt = 0; attempt < 10 && !welcome; ++attempt) {
      probe.Send_Init();
      welcome = probe.Peer().Receive_Kind(Message_Type::WELCOME, Long / 10);
    }
    ASSERT_TRUE(welcome && welcome->Parsed && welcome->Accepted)
        << "the hub stopped answering in round " << round << " ("
        << (welcome ? (welcome->Parsed ? "refused" : "unreadable") : "no answer") << ")\n"
        << Tail(hub_->Output());
    // The term takes only the hub's SERVER messages: a line relayed by the hub, which reaches
    // its socket after the round's datagrams, shows that it has handled them.
    // The probe resends its line, as a term does, in case the flood made a socket drop it.
    const std::string text = "round " + std::to_string(round);
    // Meanwhile the probe acknowledges what the hub sends it, as a term does: a member silent
    // for a whole window (100 ms here, 500 ms sanitized) would be dropped.
    // A round slowed down past that window (a sanitizer, a loaded machine) has the probe
    // dropped all the same: it then joins again from the same end point, as a term the hub
    // dropped does, and both numberings go on where they were.
    auto rejoined = [&] {
      const auto lines = hub_->Lines();
      const int drops = static_cast<int>(
          std::count(lines.begin(), lines.end(), "--> probe dropped: no acknowledgement"));
      if (drops == probe_drops) return false;
      probe_drops = drops;
      for (int attempt = 0; attempt < 10; ++attempt) {
        probe.Send_Init();
        if (probe.Peer().Receive_Kind(Message_Type::WELCOME, Long / 10)) break;
      }
      return true;
    };
    rejoined();
    Seq_N_Type seq_n = probe.Next_Seq_N();
    probe.Write(text);
    bool shown = false;
    const auto give_up_at = Clock::now() + Long;
    auto resend_at = Clock::now() + 1s;
    while (!shown && Clock::now() < give_up_at) {
      probe.Peer().Receive_All_For(0ms);
      shown = Wait_Shown("ana", "probe", text, 20ms);
      if (!shown && Clock::now() > resend_at) {
        // Joined again or not, the line goes again under its own number.
        rejoined();
        probe.Send_Writer(seq_n, text);
        resend_at = Clock::now() + 1s;
      }
    }
    ASSERT_TRUE(shown) << "the term stopped answering in round " << round << "\n"
                       << Tail(Term("ana").Output()) << "\nthe hub:\n"
                       << Tail(hub_->Output());
  }
  const long hub_drops = Kernel_Drops(port_).value_or(0) - hub_drops_before;
  const long ana_drops = Kernel_Drops(ana_port).value_or(0) - ana_drops_before;
  std::printf(
      "flood: %d datagrams to the hub and %d to the term (of all: %ld empty, %ld over 1024 bytes, "
      "%ld "
      "well-formed); redrawn: %ld for the hub, %ld for the term; kernel drops: hub %ld, term "
      "%ld\n",
      sent, sent, empty, oversized, well_formed, redrawn_hub, redrawn_term, hub_drops, ana_drops);
  RecordProperty("flood_datagrams_per_program", sent);
  RecordProperty("flood_empty", static_cast<int>(empty));
  RecordProperty("flood_oversized", static_cast<int>(oversized));
  RecordProperty("flood_well_formed", static_cast<int>(well_formed));
  RecordProperty("flood_kernel_drops_hub", static_cast<int>(hub_drops));
  RecordProperty("flood_kernel_drops_term", static_cast<int>(ana_drops));

  ASSERT_TRUE(hub_->Running()) << hub_->Errors();
  ASSERT_TRUE(Term("ana").Running()) << Term("ana").Errors();
  ASSERT_TRUE(Term("bob").Running()) << Term("bob").Errors();
  EXPECT_EQ(hub_->Errors(), "");
  EXPECT_EQ(Term("ana").Errors(), "");

  // A new term joins, and the three chat; the flooded term takes part.
  ASSERT_TRUE(Join("cy")) << Term("cy").Output();
  const std::vector<std::string> nicks{"ana", "bob", "cy"};
  constexpr int Lines = 5;
  for (int k = 1; k <= Lines; ++k) {
    for (const auto& nick : nicks) {
      ASSERT_TRUE(Term(nick).Type_Line(nick + " after the flood " + std::to_string(k)));
    }
  }
  for (const auto& viewer : nicks) {
    for (const auto& sender : nicks) {
      if (sender == viewer) continue;
      EXPECT_TRUE(Wait_Shown(viewer, sender, sender + " after the flood " + std::to_string(Lines)))
          << viewer << " lacks the last line of " << sender;
    }
  }
  for (const auto& viewer : nicks) {
    for (const auto& sender : nicks) {
      if (sender == viewer) continue;
      std::vector<std::string> expected;
      for (int k = 1; k <= Lines; ++k) {
        expected.push_back(sender + " after the flood " + std::to_string(k));
      }
      EXPECT_EQ(Shown(viewer, sender), expected) << viewer << " showing " << sender;
    }
  }
  for (const auto& nick : nicks) {
    ASSERT_TRUE(Term(nick).Type_Line(".quit"));
    auto status = Term(nick).Wait_Exit(Long);
    ASSERT_TRUE(status.has_value()) << nick << " still running after .quit";
    EXPECT_TRUE(status->exited && status->code == 0) << nick << ": " << Term(nick).Errors();
    EXPECT_EQ(Term(nick).Errors(), "") << nick;
  }
  EXPECT_TRUE(hub_->Running()) << hub_->Errors();
}

}  // namespace
