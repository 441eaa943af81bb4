// The real vostrel_hub driven as a black box: its command line, its console, and the datagrams
// it exchanges with fake clients on this machine's own addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hub/client_maps.hpp"
#include "messages/chat_messages.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/sanitized.hpp"
#include "tests/fixtures/shown_text.hpp"
#include "tests/fixtures/wire_bytes.hpp"
#include "transport/lower_layer.hpp"

namespace {

using namespace std::chrono_literals;
using chat_messages::Seq_N_Type;
using fixtures::Bytes;
using fixtures::Fake_Peer;
using fixtures::Fake_Term;
using fixtures::Message;
using fixtures::Message_Type;
using fixtures::Process;

// Generous for what must happen (the sanitizer builds are several times slower); short for what
// must not.
constexpr auto Long = 20s;
constexpr auto Quiet = 300ms;
// The max_delay of the tests that want a short window. The fake members acknowledge from the
// test's own loop; a sanitized test process among others on two CPUs can be held back for
// longer than a 10-ms period's window of 100 ms, so there the window is 500 ms.
const std::string Short_Max_Delay = fixtures::Sanitized ? "25" : "5";

const std::string Greeting = "Vostrel v3.0: Welcome server";
const std::string Usage =
    "usage: vostrel_hub [--listen ADDRESS] [--join-limit N] <server_port> <max_clients (2..50)> "
    "<min_delay [ms]> <max_delay [ms]> <fault_pct (0..100)>";
// A LOGOUT from a nick never seen, number 0: the hub prints a line naming the nick and changes
// nothing, so a new nick each time marks a point in the hub's handling of datagrams.
std::string Sentinel_Line(int n) {
  return "LOGOUT received from zz sentinel " + std::to_string(n) + ": IGNORED, banned client";
}

// ---- literal wire bytes ----

using fixtures::Append;
using fixtures::Concat;
using fixtures::LE32;
using fixtures::String_Bytes;
using fixtures::Unicast_Bytes;

// WRITER (2) and SERVER (3): kind, end point, number, nick, text.
Bytes Line_Bytes(uint8_t kind, const Bytes& ep, uint32_t seq_n, const std::string& nick,
                 const std::string& text) {
  return Concat({{kind}, ep, LE32(seq_n), String_Bytes(nick), String_Bytes(text)});
}
Bytes Server_Bytes(const Bytes& hub_ep, uint32_t seq_n, const std::string& nick,
                   const std::string& text) {
  return Line_Bytes(3, hub_ep, seq_n, nick, text);
}
Bytes Writer_Bytes(const Bytes& sender_ep, uint32_t seq_n, const std::string& nick,
                   const std::string& text) {
  return Line_Bytes(2, sender_ep, seq_n, nick, text);
}

Bytes Ack_Bytes(const Bytes& hub_ep, uint32_t seq_n) {
  return Concat({{5}, hub_ep, LE32(seq_n)});
}

const Bytes Welcome_True = {1, 1};
const Bytes Welcome_False = {1, 0};

// ---- the hub under test ----

class Hub {
 public:
  // Starts a hub on a free port with the other four arguments (max_clients, min_delay,
  // max_delay, fault_pct) and the options before them, and waits for its greeting.
  explicit Hub(const std::vector<std::string>& rest = {"10", "0", "0", "0"},
               const Process::Options& options = {},
               const std::vector<std::string>& before = fixtures::Test_Hub_Options) {
    fixtures::Running_Hub started =
        fixtures::Start_Hub(VOSTREL_HUB_PATH, rest, Long, options, before);
    if (!started.process) throw std::runtime_error("the hub did not start");
    process_ = std::move(started.process);
    port_ = static_cast<uint16_t>(started.port);
    ep_bytes_ = Unicast_Bytes(fixtures::Host_IP(), port_);
  }

  Process& Console() { return *process_; }
  uint16_t Port() const { return port_; }
  // The hub's own end point as it travels in SERVER and ACK messages.
  const Bytes& EP_Bytes() const { return ep_bytes_; }

  // A client that has joined (and whose admission line has been seen), past its presence
  // lines, acknowledged.
  std::unique_ptr<Fake_Term> Join(const std::string& nick) {
    auto term = std::make_unique<Fake_Term>(port_, nick);
    auto accepted = term->Join(Long);
    EXPECT_EQ(accepted, std::optional<bool>(true)) << nick;
    EXPECT_TRUE(process_->Wait_For_Line("INIT received from " + nick + ": ACCEPTED", Long));
    Take_Presence(*term);
    return term;
  }

  // The presence lines a newcomer is sent first: acknowledged, their texts returned. The
  // first line is one; a line ending in " more" is followed by another.
  static std::vector<std::string> Take_Presence(Fake_Term& term) {
    std::vector<std::string> texts;
    for (int line = 0; line < Max_Presence_Lines; ++line) {
      const auto presence = term.Expect_Server(Long);
      EXPECT_TRUE(presence.has_value()) << term.Nick() << ": no presence line";
      if (!presence) break;
      EXPECT_EQ(presence->Nick, "server");
      texts.push_back(presence->Text);
      if (!presence->Text.ends_with(" more")) break;
    }
    return texts;
  }
  static constexpr int Max_Presence_Lines = 16;

  // The sentinel datagrams sent so far (each an unknown sender's LOGOUT to the hub).
  int Sentinels() const { return sentinels_; }

  // A mark for Lines_Since: the number of console lines up to the point where every datagram
  // sent to the hub before this call has been handled and its lines written (the hub may write
  // a line after the datagrams it sends for the same event).
  size_t Mark() { return Sync() + 1; }

  // The console lines after the mark, up to the point where every datagram sent to the hub
  // before this call has been handled.
  std::vector<std::string> Lines_Since(size_t mark) {
    const size_t end = Sync();
    auto lines = process_->Lines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(mark, end)),
                                    lines.begin() + static_cast<long>(end));
  }

 private:
  // Sends a sentinel datagram, which the hub handles after every datagram sent before it, and
  // waits for its line: its index among the console lines. Each comes from a loopback address
  // of its own (127.1.0.1, 127.1.0.2, ...), since the hub sums up further refused lines from
  // one host within a second.
  size_t Sync() {
    const int n = ++sentinels_;
    Fake_Peer sentinel("127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
    lower_layer::Stream buffer(1024);
    chat_messages::Write_Logout(buffer, sentinel.End_Point(), 0,
                                "zz sentinel " + std::to_string(n));
    sentinel.Send(buffer, port_);
    const std::string line = Sentinel_Line(n);
    EXPECT_TRUE(process_->Wait_For_Line(line, Long));
    auto lines = process_->Lines();
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

 public:
 private:
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  Bytes ep_bytes_;
  int sentinels_ = 0;
};

// The next SERVER message at the term: its bytes must be exactly these.
void Expect_Server_Bytes(Fake_Term& term, const Bytes& expected) {
  auto m = term.Expect_Server(Long);
  ASSERT_TRUE(m.has_value()) << term.Nick() << " got no SERVER message";
  EXPECT_EQ(m->Bytes, expected) << term.Nick();
}

void Expect_Ack_Bytes(Fake_Term& term, const Bytes& expected) {
  auto m = term.Expect_Ack(Long);
  ASSERT_TRUE(m.has_value()) << term.Nick() << " got no ACK";
  EXPECT_EQ(m->Bytes, expected) << term.Nick();
}

const std::vector<std::string> No_Lines;

// ---- the command line ----

// The usage line on standard output as it always was, one line on standard error naming the
// argument at fault, status 2.
TEST(HubCommandLine, BadArgumentsPrintTheUsageLineNameTheFaultAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* fault;  // standard error is "vostrel_hub: " and this
  };
  const Case cases[] = {
      {"no arguments", {}, "missing argument server_port"},
      {"four arguments", {"6000", "10", "0", "0"}, "missing argument fault_pct"},
      {"max_clients 1", {"6000", "1", "0", "0", "0"}, "max_clients must be 2 to 50: \"1\""},
      {"max_clients 51", {"6000", "51", "0", "0", "0"}, "max_clients must be 2 to 50: \"51\""},
      {"fault_pct 101", {"6000", "10", "0", "0", "101"}, "fault_pct must be 0 to 100: \"101\""},
      {"min_delay above max_delay",
       {"6000", "10", "300", "200", "0"},
       "max_delay must not be below min_delay: \"200\" < \"300\""},
      {"negative port",
       {"-1", "10", "0", "0", "0"},
       "server_port is not a whole number of 0 or more: \"-1\""},
      {"negative min_delay",
       {"6000", "10", "-5", "0", "0"},
       "min_delay is not a whole number of 0 or more: \"-5\""},
      {"negative fault_pct",
       {"6000", "10", "0", "0", "-1"},
       "fault_pct is not a whole number of 0 or more: \"-1\""},
      {"port not a number",
       {"abc", "10", "0", "0", "0"},
       "server_port is not a whole number of 0 or more: \"abc\""},
      {"max_clients with trailing text",
       {"6000", "10x", "0", "0", "0"},
       "max_clients is not a whole number of 0 or more: \"10x\""},
      {"empty max_delay",
       {"6000", "10", "0", "", "0"},
       "max_delay is not a whole number of 0 or more: \"\""},
      {"beyond 32 bits",
       {"6000", "10", "0", "2147483648", "0"},
       "max_delay is not a whole number of 0 or more: \"2147483648\""},
      {"fraction",
       {"6000", "10", "0", "1.5", "0"},
       "max_delay is not a whole number of 0 or more: \"1.5\""},
      {"--listen alone", {"--listen"}, "--listen needs an address"},
      {"--listen empty",
       {"--listen", "", "6000", "10", "0", "0", "0"},
       "--listen needs an address"},
      {"--listen without the five",
       {"--listen", "127.0.0.1", "6000"},
       "missing argument max_clients"},
      {"--listen the wildcard",
       {"--listen", "0.0.0.0", "6000", "10", "0", "0", "0"},
       "--listen cannot be the wildcard address 0.0.0.0: name one address"},
      {"--listen a multicast address",
       {"--listen", "224.0.0.1", "6000", "10", "0", "0", "0"},
       "--listen must name an address of this machine, not a multicast or broadcast one: "
       "224.0.0.1"},
      {"--listen the broadcast address",
       {"--listen", "255.255.255.255", "6000", "10", "0", "0", "0"},
       "--listen must name an address of this machine, not a multicast or broadcast one: "
       "255.255.255.255"},
      {"--listen after the arguments",
       {"6000", "10", "0", "0", "--listen", "127.0.0.1"},
       "--listen must come before the arguments"},
      {"--listen after all five",
       {"6000", "10", "0", "0", "0", "--listen", "127.0.0.1"},
       "--listen must come before the arguments"},
      {"an unknown option", {"--port", "6000", "10", "0", "0", "0"}, "unknown option --port"},
      {"--join-limit alone", {"--join-limit"}, "--join-limit needs a number"},
      {"--join-limit 0",
       {"--join-limit", "0", "6000", "10", "0", "0", "0"},
       "--join-limit must be 1 to 1000: \"0\""},
      {"--join-limit 1001",
       {"--join-limit", "1001", "6000", "10", "0", "0", "0"},
       "--join-limit must be 1 to 1000: \"1001\""},
      {"--join-limit not a number",
       {"--join-limit", "five", "6000", "10", "0", "0", "0"},
       "--join-limit must be 1 to 1000: \"five\""},
      {"--join-limit empty",
       {"--listen", "127.0.0.1", "--join-limit", "", "6000", "10", "0", "0", "0"},
       "--join-limit must be 1 to 1000: \"\""},
      {"--join-limit twice",
       {"--join-limit", "5", "--join-limit", "6", "6000", "10", "0", "0", "0"},
       "--join-limit is given twice"},
      {"--listen twice",
       {"--listen", "127.0.0.1", "--join-limit", "5", "--listen", "127.0.0.1", "6000", "10", "0",
        "0", "0"},
       "--listen is given twice"},
      {"--join-limit after the arguments",
       {"6000", "10", "0", "0", "0", "--join-limit", "5"},
       "--join-limit must come before the arguments"},
      {"--join-limit without the five",
       {"--join-limit", "5", "6000", "10"},
       "missing argument min_delay"},
      {"a sixth argument",
       {"6000", "10", "0", "0", "0", "extra"},
       "expected 5 arguments, got 6: \"extra\" is one too many"},
      {"port beyond 65535",
       {"65536", "10", "0", "0", "0"},
       "server_port must be 0 to 65535: \"65536\""},
      // Names that stand for the wildcard address.
      {"--listen 0",
       {"--listen", "0", "6000", "10", "0", "0", "0"},
       "--listen cannot be the wildcard address: \"0\" (0.0.0.0): name one address"},
      {"--listen 0.0",
       {"--listen", "0.0", "6000", "10", "0", "0", "0"},
       "--listen cannot be the wildcard address: \"0.0\" (0.0.0.0): name one address"},
      {"--listen with leading zeros",
       {"--listen", "000.000.000.000", "6000", "10", "0", "0", "0"},
       "--listen cannot be the wildcard address: \"000.000.000.000\" (0.0.0.0): name one "
       "address"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Process hub(VOSTREL_HUB_PATH, test.args);
    auto status = hub.Wait_Exit(Long);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(hub.Output(), Usage + "\n");
    EXPECT_EQ(hub.Errors(), std::string("vostrel_hub: ") + test.fault + "\n");
  }
}

TEST(HubCommandLine, GoodArgumentsStartTheHub) {
  const std::vector<std::vector<std::string>> cases = {
      {"2", "0", "0", "0"},
      {"50", "0", "0", "0"},
      {"10", "0", "0", "100"},
      {"10", "200", "200", "0"},
  };
  for (const auto& rest : cases) {
    SCOPED_TRACE(rest[0] + " " + rest[1] + " " + rest[2] + " " + rest[3]);
    Hub hub(rest);  // throws unless the greeting comes
    EXPECT_TRUE(hub.Console().Running());
    const std::string listening = "Listening on " + fixtures::Host_IP() + ":" +
                                  std::to_string(hub.Port()) + " for up to " + rest[0] + " clients";
    EXPECT_TRUE(hub.Console().Wait_For_Line(listening, Long));
    EXPECT_EQ(hub.Console().Lines(), (std::vector<std::string>{Greeting, listening}));
    // With every datagram lost, no one can join.
    if (rest[3] == "0") hub.Join("ana");
  }
}

// One line on standard error in words: what failed, the address and port, the system's reason,
// the error's name; no source place; status 1.
TEST(HubCommandLine, StartUpFailureIsOneLineInWordsAndStatusOne) {
  Fake_Peer holder(fixtures::Host_IP());  // takes the port the hub will ask for
  const std::string taken = std::to_string(holder.Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"port taken",
       {taken, "10", "0", "0", "0"},
       "vostrel_hub: cannot bind " + fixtures::Host_IP() + ":" + taken +
           ": Address already in use [LOWER_LAYER.BINDING_ERROR]"},
      {"port taken on the address --listen names",
       {"--listen", fixtures::Host_IP(), taken, "10", "0", "0", "0"},
       "vostrel_hub: cannot bind " + fixtures::Host_IP() + ":" + taken +
           ": Address already in use [LOWER_LAYER.BINDING_ERROR]"},
      // TEST-NET-1 is no address of this machine.
      {"--listen an address of another machine",
       {"--listen", "192.0.2.1", "6000", "10", "0", "0", "0"},
       "vostrel_hub: cannot bind 192.0.2.1:6000: Cannot assign requested address "
       "[LOWER_LAYER.BINDING_ERROR]"},
      {"--listen a name that does not resolve",
       {"--listen", "no-such-host.invalid", "6000", "10", "0", "0", "0"},
       "vostrel_hub: cannot resolve no-such-host.invalid [NET_SOCKETS.HOST_NAME_NOT_FOUND]"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Process hub(VOSTREL_HUB_PATH, test.args);
    auto status = hub.Wait_Exit(Long);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(hub.Output(), "");
    EXPECT_EQ(hub.Errors(), test.error + "\n");
  }
}

// ---- the receiver ----

// Started with hundreds of descriptors open (inherited from whatever started it), the hub's
// sockets are numbered above them: it still serves a chat, and stops as asked.
TEST(HubReceiver, ServesAChatWhenStartedWithThreeHundredInheritedDescriptors) {
  Process::Options options;
  options.Inherited_Descriptors = 300;
  Hub hub({"10", "0", "0", "0"}, options);
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins
  ana->Write("hello");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "ana", "hello"));
  hub.Console().Signal(SIGTERM);
  auto status = hub.Console().Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(hub.Console().Lines().back(), "Hub stopped");
  EXPECT_EQ(hub.Console().Errors(), "");
}

// A hub whose receiver an error has stopped can serve no one: it ends at once, with one line in
// words and status 1, not "Hub stopped".
TEST(HubReceiver, AReceiverStoppedByAnErrorEndsTheHubWithOneLineAndStatusOne) {
  Process::Options options;
  options.Environment = {"VOSTREL_TEST_RECEIVER_FAULT=1"};  // fails on the first datagram
  fixtures::Running_Hub hub =
      fixtures::Start_Hub(VOSTREL_HUB_HOOKED_PATH, {"10", "0", "0", "0"}, Long, options);
  ASSERT_NE(hub.process, nullptr);
  ASSERT_TRUE(hub.process->Wait_For_Line_Containing("Listening on", Long));
  Fake_Term ana(static_cast<uint16_t>(hub.port), "ana");
  ana.Send_Init();
  auto status = hub.process->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << "the hub went on without its receiver";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(hub.process->Errors(),
            "vostrel_hub: stopped: datagrams can no longer be received "
            "[TEST_HOOKS.RECEIVER_FAULT]\n");
  const auto lines = hub.process->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Hub stopped"), 0);
  EXPECT_TRUE(ana.Peer().Silent_For(Quiet));  // no WELCOME
}

// ---- strays ----

// A fake term takes only its hub's datagrams: one from another program on this machine (a hub of
// an earlier test resending to a port it now uses) is counted and dropped, and the hub's next
// message is still the one it gets.
TEST(HubStrays, AFakeTermTakesOnlyItsHubsDatagrams) {
  Hub hub;
  auto ana = hub.Join("ana");
  Fake_Peer stranger(fixtures::Host_IP());
  stranger.Send_Bytes(Server_Bytes(Unicast_Bytes(fixtures::Host_IP(), stranger.Port()), 1,
                                   "mallory", "not from your hub"),
                      ana->Peer().Port(), "127.0.0.1");
  auto bob = hub.Join("bob");
  Expect_Server_Bytes(*ana, Server_Bytes(hub.EP_Bytes(), 2, "server", "bob joins the chat"));
  EXPECT_EQ(ana->Peer().Strays(), 1);
  EXPECT_EQ(bob->Peer().Strays(), 0);
}

// ---- admission ----

TEST(HubAdmission, WelcomeGoesToTheReplyEndPointAndJoinsAreAnnounced) {
  Hub hub;
  // A client with two end points, as a term has.
  Fake_Peer reply, handler;
  reply.Take_Only_From(hub.Port());
  handler.Take_Only_From(hub.Port());
  lower_layer::Stream buffer(1024);
  chat_messages::Write_Init(buffer, reply.End_Point(), handler.End_Point(), "ana");
  reply.Send(buffer, hub.Port());
  auto welcome = reply.Receive(Long);
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->Bytes, Welcome_True);
  EXPECT_TRUE(hub.Console().Wait_For_Line("INIT received from ana: ACCEPTED", Long));
  // The first client is told it is the first, at its handler end point, and nothing else
  // until it acknowledges that.
  auto first = handler.Receive(Long);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Bytes,
            Server_Bytes(hub.EP_Bytes(), 1, "server", "you are the first in the chat"));
  handler.Ack(*first);

  auto bob = hub.Join("bob");
  auto m = handler.Receive(Long);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Bytes, Server_Bytes(hub.EP_Bytes(), 2, "server", "bob joins the chat"));
  handler.Ack(*m);
  auto cid = hub.Join("cid");
  m = handler.Receive(Long);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Bytes, Server_Bytes(hub.EP_Bytes(), 3, "server", "cid joins the chat"));
  handler.Ack(*m);
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "server", "cid joins the chat"));
  EXPECT_TRUE(cid->Peer().Silent_For(Quiet));
  EXPECT_TRUE(reply.Silent_For(0ms));
}

// A newcomer to a room whose names do not fit one line is told at most 200 bytes of them,
// ending in "and <n> more", and nothing else, not even the lines said meanwhile, until it
// acknowledges that; then the rest of the names, then the room's lines, in order.
TEST(HubAdmission, ThePresenceLineNamesWhatFitsAndTheRestFollowOnceItIsAcknowledged) {
  Hub hub({"20", "0", "0", "0"});
  std::vector<std::unique_ptr<Fake_Term>> members;
  std::vector<std::string> nicks;
  for (char c = 'a'; c < 'a' + 12; ++c) {
    nicks.push_back(std::string(30, c));  // 12 x 30 bytes cannot fit 200
    members.push_back(hub.Join(nicks.back()));
    for (auto& member : members) {
      if (member != members.back()) {
        ASSERT_TRUE(member->Expect_Server(Long).has_value());
      }
    }
  }
  Fake_Term newcomer(hub.Port(), "zed");
  newcomer.Peer().Set_Auto_Ack(false);
  ASSERT_EQ(newcomer.Join(Long), std::optional<bool>(true));
  members.front()->Write("said while zed joins");
  auto first = newcomer.Expect_Server(Long);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Nick, "server");
  EXPECT_LE(first->Text.size(), 200u) << first->Text;
  EXPECT_EQ(first->Text.rfind("in the chat: " + nicks[0] + ", " + nicks[1], 0), 0u) << first->Text;
  // Nothing else comes until it is acknowledged: a copy of it again at most.
  for (const Message& m : newcomer.Peer().Receive_All_For(Quiet)) {
    if (m.Kind == Message_Type::SERVER) {
      EXPECT_EQ(m.Seq_N, first->Seq_N) << m.Text;
    }
  }
  newcomer.Peer().Ack(*first);
  newcomer.Peer().Set_Auto_Ack(true);
  std::vector<std::string> presence{first->Text};
  std::string said;
  for (int k = 0; k < 16 && said.empty(); ++k) {
    auto m = newcomer.Expect_Server(Long);
    ASSERT_TRUE(m.has_value()) << "after " << presence.size() << " presence lines";
    if (m->Seq_N == first->Seq_N) continue;  // a resend of the first, still on its way
    if (m->Nick == "server") {
      EXPECT_LE(m->Text.size(), 200u) << m->Text;
      presence.push_back(m->Text);
    } else {
      said = m->Text;
    }
  }
  EXPECT_EQ(said, "said while zed joins");
  ASSERT_GE(presence.size(), 2u);
  // Every member named once, in order, across the lines; each line but the last counts the
  // members still to be named.
  std::vector<std::string> named;
  for (size_t i = 0; i < presence.size(); ++i) {
    std::string names = presence[i];
    ASSERT_EQ(names.rfind("in the chat: ", 0), 0u) << names;
    names = names.substr(std::string("in the chat: ").size());
    std::vector<std::string> in_line;
    for (size_t at = 0; at != std::string::npos;) {
      const size_t comma = names.find(", ", at);
      in_line.push_back(names.substr(at, comma == std::string::npos ? comma : comma - at));
      at = comma == std::string::npos ? comma : comma + 2;
    }
    std::string& last = in_line.back();
    const size_t more = last.find(" and ");
    if (i + 1 < presence.size()) {
      ASSERT_NE(more, std::string::npos) << presence[i];
      const size_t left = nicks.size() - named.size() - in_line.size();
      EXPECT_EQ(last.substr(more), " and " + std::to_string(left) + " more");
      last.resize(more);
    } else {
      EXPECT_EQ(more, std::string::npos) << presence[i];
    }
    named.insert(named.end(), in_line.begin(), in_line.end());
  }
  EXPECT_EQ(named, nicks);
}

TEST(HubAdmission, RepeatedInitIsWelcomedAgainAndNothingElse) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins
  const size_t mark = hub.Mark();
  EXPECT_EQ(ana->Join(Long), std::optional<bool>(true));
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(bob->Peer().Silent_For(Quiet));
  EXPECT_TRUE(ana->Peer().Silent_For(0ms));
}

TEST(HubAdmission, NickInUseElsewhereIsRefused) {
  Hub hub;
  auto ana = hub.Join("ana");
  Fake_Term imposter(hub.Port(), "ana");
  const size_t mark = hub.Mark();
  imposter.Send_Init();
  auto welcome = imposter.Peer().Receive(Long);
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->Bytes, Welcome_False);
  EXPECT_EQ(hub.Lines_Since(mark),
            std::vector<std::string>{"INIT received from ana: IGNORED, nick already used"});
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));
  // The first ana is still the one that speaks.
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  ana->Write("still me");
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "ana", "still me"));
}

// Every nick the rules refuse is refused as a nick in use is: a WELCOME with accepted false, a
// console line with the reason, and nobody in the room hears of it.
TEST(HubAdmission, NicksBreakingTheRulesAreRefusedWithTheReason) {
  Hub hub;
  auto ana = hub.Join("ana");
  std::string too_long;  // 33 characters of two bytes each
  for (int i = 0; i < 33; ++i) too_long += "\xc3\xa9";
  struct Case {
    std::string nick;
    std::string shown;
    const char* reason;
  };
  const Case cases[] = {
      {"", "", "nick is empty"},
      {"server", "server", "nick \"server\" is reserved"},
      {"SERVER", "SERVER", "nick \"server\" is reserved"},
      {"Server", "Server", "nick \"server\" is reserved"},
      {"a\x1b[31mb", "a?[31mb", "nick has control characters"},
      {std::string("nul\0", 4), "nul?", "nick has control characters"},
      {"del\x7f", "del?", "nick has control characters"},
      {"bad\xff", "bad?", "nick is not valid UTF-8"},
      {"\xc0\xaf", "??", "nick is not valid UTF-8"},
      {"a\xc2\x85", "a?", "nick has control characters"},
      // Passing for the hub, or for a member already in: shown as such, and refused.
      {"server\xe2\x80\x8b", "server?", "nick holds an invisible character"},
      {"ana\xe2\x80\x8b", "ana?", "nick holds an invisible character"},
      {"\xe2\x80\xae"
       "ana",
       "?ana", "nick holds an invisible character"},
      {"ana\xe2\x80\xa8", "ana?", "nick holds a line or paragraph separator"},
      {"ana\xc2\xa0"
       "b",
       "ana\xc2\xa0"
       "b",
       "nick holds a space other than the plain one"},
      {"a\xef\xbf\xbf", "a\xef\xbf\xbf", "nick holds a non-character"},
      {"a\xee\x80\x80", "a\xee\x80\x80", "nick holds a private-use character"},
      {" ana", " ana", "nick begins or ends with a space"},
      {"ana ", "ana ", "nick begins or ends with a space"},
      {std::string(33, 'x'), std::string(33, 'x'), "nick has more than 32 characters"},
      {too_long, too_long, "nick has more than 32 characters"},
  };
  int index = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.shown);
    // Each from an address of its own: one host's further refusals within a second are only
    // counted.
    Fake_Term refused(hub.Port(), test.nick, "127.2.0." + std::to_string(++index));
    const size_t mark = hub.Mark();
    refused.Send_Init();
    auto welcome = refused.Peer().Receive(Long);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->Bytes, Welcome_False);
    EXPECT_EQ(hub.Lines_Since(mark), std::vector<std::string>{"INIT received from " + test.shown +
                                                              ": IGNORED, " + test.reason});
    EXPECT_TRUE(refused.Peer().Silent_For(0ms));
  }
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));  // no join was announced
  // The limits themselves are nicks like any other.
  std::string longest;  // 32 characters of four bytes each
  for (int i = 0; i < 32; ++i) longest += "\xf0\x9f\x98\x80";
  for (const std::string& nick :
       {std::string(32, 'y'), longest, std::string("Servers"), std::string("a b"),
        std::string("zo\xc3\xab"), std::string("\xe6\x97\xa5\xe6\x9c\xac"),
        std::string("ana maria"), std::string("O'Brien"), std::string("a-b_c.d")}) {
    auto admitted = hub.Join(nick);
    auto told = ana->Expect_Server(Long);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->Text, nick + " joins the chat");
  }
}

// A full room expels its idlest member for a newcomer however long that member's nick may be:
// the notice about a nick of 32 four-byte characters fits a message. A nick of 920 characters,
// whose notice would not, never gets in.
// The WELCOME a fresh term under that nick from that address gets, if any.
std::optional<bool> Try_Join(Hub& hub, const std::string& nick, const std::string& ip) {
  Fake_Term term(hub.Port(), nick, ip);
  return term.Join(Long);
}

// A host has at most its join limit of clients admitted in 10 s (5 unless --join-limit says
// otherwise): one more is refused with a WELCOME of false and a line saying why, and the room
// does not hear of it. A member's INIT again is no new admission, and another host is not held
// up by this one.
TEST(HubAdmission, AHostHasAtMostItsJoinLimitAdmittedInTenSeconds) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int limit;
  };
  const Case cases[] = {
      {"by default", {}, 5},
      {"--join-limit 2", {"--join-limit", "2"}, 2},
      {"--join-limit 7 after --listen", {"--listen", fixtures::Host_IP(), "--join-limit", "7"}, 7},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Hub hub({"10", "0", "0", "0"}, {}, test.options);
    std::vector<std::unique_ptr<Fake_Term>> members;
    for (int i = 0; i < test.limit; ++i) members.push_back(hub.Join("m" + std::to_string(i)));
    for (auto& member : members) (void)member->Peer().Receive_All_For(Quiet);  // announcements

    size_t mark = hub.Mark();
    EXPECT_EQ(Try_Join(hub, "extra", "127.0.0.1"), std::optional<bool>(false));
    EXPECT_EQ(hub.Lines_Since(mark),
              (std::vector<std::string>{"INIT received from extra: IGNORED, too many joins "
                                        "from this host"}));
    for (auto& member : members) EXPECT_TRUE(member->Peer().Silent_For(0ms)) << member->Nick();

    // Welcomed again: no admission, no line.
    mark = hub.Mark();
    EXPECT_EQ(members.front()->Join(Long), std::optional<bool>(true));
    EXPECT_EQ(hub.Lines_Since(mark), No_Lines);

    // Another address of this machine is another host.
    auto other = std::make_unique<Fake_Term>(hub.Port(), "other", "127.0.0.2");
    EXPECT_EQ(other->Join(Long), std::optional<bool>(true));
    EXPECT_TRUE(hub.Console().Wait_For_Line("INIT received from other: ACCEPTED", Long));
  }
}

// A flood of INITs under fresh nicks from one host, none of which ever reads: the host has its
// five admissions and no more, the newcomers that never acknowledged their presence line make
// room only for one another, and the room's members all stay and go on talking.
TEST(HubAdmission, AFreshNickInitFloodFromOneHostExpelsNoMember) {
  Hub hub({"6", "0", "0", "0"}, {}, {});  // the default limit of 5
  const std::vector<std::string> nicks = {"ana", "bob", "cid", "dan", "eve"};
  std::vector<std::unique_ptr<Fake_Term>> members;
  for (const auto& nick : nicks) members.push_back(hub.Join(nick));

  constexpr int Flood = 30;
  int welcomed = 0;
  int refused = 0;
  for (int i = 1; i <= Flood; ++i) {
    Fake_Term flood(hub.Port(), "flood" + std::to_string(i), "127.0.0.2");
    flood.Peer().Set_Auto_Ack(false);
    const std::optional<bool> accepted = flood.Join(Long);
    ASSERT_TRUE(accepted.has_value()) << i;
    (*accepted ? welcomed : refused) += 1;
  }
  EXPECT_EQ(welcomed, 5);
  EXPECT_EQ(refused, Flood - 5);
  EXPECT_TRUE(hub.Console().Wait_For_Line(
      "INIT received from flood6: IGNORED, too many joins from this host", Long));

  // Every member is still in: a line from ana reaches the other four, past the notices about
  // the flood.
  members.front()->Write("still here");
  for (size_t k = 1; k < members.size(); ++k) {
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + Long;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      const auto m = members[k]->Expect_Server(100ms);
      seen = m && m->Nick == "ana" && m->Text == "still here";
    }
    EXPECT_TRUE(seen) << nicks[k];
  }
  hub.Mark();
  for (const auto& line : hub.Console().Lines()) {
    if (line.find(" banned for being idle too long") != std::string::npos) {
      EXPECT_EQ(line.rfind("--> flood", 0), 0u) << line;
    }
    EXPECT_EQ(line.find(" dropped"), std::string::npos) << line;
  }
}

TEST(HubExpulsion, IdlestMemberWithTheLongestNickMakesRoom) {
  Hub hub({"2", "0", "0", "0"});
  std::string longest;
  for (int i = 0; i < 32; ++i) longest += "\xf0\x9f\x98\x80";
  auto idlest = hub.Join(longest);
  auto bob = hub.Join("bob");
  ASSERT_TRUE(idlest->Expect_Server(Long).has_value());  // bob joins

  Fake_Term huge(hub.Port(), std::string(920, 'h'));
  EXPECT_EQ(huge.Join(Long), std::optional<bool>(false));
  EXPECT_TRUE(hub.Console().Wait_For_Line(
      "INIT received from " + std::string(920, 'h') + ": IGNORED, nick has more than 32 characters",
      Long));

  const size_t mark = hub.Mark();
  Fake_Term cid(hub.Port(), "cid");
  ASSERT_EQ(cid.Join(Long), std::optional<bool>(true));
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"INIT received from cid: ACCEPTED",
                                      "--> " + longest + " banned for being idle too long"}));
  const std::string notice = longest + " banned for being idle too long";
  Expect_Server_Bytes(*idlest, Server_Bytes(hub.EP_Bytes(), 3, "server", notice));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "server", notice));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 3, "server", "cid joins the chat"));
}

// ---- chat lines ----

// How far ahead of the expected number the hub keeps a WRITER.
constexpr uint32_t client_maps_ahead = 32;

TEST(HubWriter, TakenRepeatedAndFutureLines) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  auto cid = hub.Join("cid");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob, cid
  ASSERT_TRUE(bob->Expect_Server(Long).has_value());                              // cid

  // Taken: relayed with each recipient's own next number, acknowledged, traced.
  size_t mark = hub.Mark();
  ana->Write("hello");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 3, "ana", "hello"));
  Expect_Server_Bytes(*cid, Server_Bytes(hub.EP_Bytes(), 2, "ana", "hello"));
  EXPECT_EQ(hub.Lines_Since(mark), std::vector<std::string>{"WRITER received from ana: hello"});
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));  // the writer is not sent its own line

  // Repeated (its ACK was lost): acknowledged again, nothing else.
  mark = hub.Mark();
  ana->Send_Writer(1, "hello");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);

  // From the near future: kept and acknowledged (again when repeated), but neither traced nor
  // relayed while number 2 is missing.
  mark = hub.Mark();
  ana->Send_Writer(3, "too early");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 3));
  ana->Send_Writer(3, "too early");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 3));
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));
  EXPECT_TRUE(cid->Peer().Silent_For(0ms));
  // Further ahead than the hub keeps: nothing at all.
  ana->Send_Writer(2 + client_maps_ahead + 1, "far too early");
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));

  // Number 2 fills the gap: both go out in order, the kept one without being sent again.
  mark = hub.Mark();
  ana->Send_Writer(2, "second");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 2));
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"WRITER received from ana: second",
                                      "WRITER received from ana: too early"}));
  Expect_Server_Bytes(*cid, Server_Bytes(hub.EP_Bytes(), 3, "ana", "second"));
  Expect_Server_Bytes(*cid, Server_Bytes(hub.EP_Bytes(), 4, "ana", "too early"));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 4, "ana", "second"));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 5, "ana", "too early"));
}

TEST(HubWriter, LinesAreShownInTheirPrintableFormButRelayedUnchanged) {
  Hub hub;
  const std::string text = std::string("hi\x1b[2J\r\x7f\tend\0!", 14);
  auto eve = hub.Join("eve");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(eve->Expect_Server(Long).has_value());
  const size_t mark = hub.Mark();
  eve->Write(text);
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "eve", text));
  EXPECT_EQ(hub.Lines_Since(mark),
            std::vector<std::string>{"WRITER received from eve: hi?[2J?? end?!"});
  Seq_N_Type to_bob = 2;
  for (const auto& c : fixtures::Shown_Text_Cases()) {
    SCOPED_TRACE(c.shown);
    const size_t before = hub.Mark();
    eve->Write(c.text);
    Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), ++to_bob, "eve", c.text));
    EXPECT_EQ(hub.Lines_Since(before),
              std::vector<std::string>{"WRITER received from eve: " + c.shown});
  }
  // A nick with control characters is refused, and shown in the same form.
  Fake_Term bell(hub.Port(), "ev\ae\t");
  EXPECT_EQ(bell.Join(Long), std::optional<bool>(false));
  EXPECT_TRUE(hub.Console().Wait_For_Line(
      "INIT received from ev?e : IGNORED, nick has control characters", Long));
  const std::string output = hub.Console().Output();
  for (char c : {'\a', '\x1b', '\x7f', '\0', '\r'}) {
    EXPECT_EQ(output.find(c), std::string::npos) << static_cast<int>(c);
  }
}

// ---- leaving ----

TEST(HubLogout, LeaveIsAnnouncedAndItsRepeatOnlyAcknowledged) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  ana->Write("bye all");  // 1
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  ASSERT_TRUE(bob->Expect_Server(Long).has_value());

  size_t mark = hub.Mark();
  ana->Logout();  // 2
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 2));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 3, "server", "ana leaves the chat"));
  EXPECT_EQ(hub.Lines_Since(mark), std::vector<std::string>{"LOGOUT received from ana"});

  mark = hub.Mark();
  ana->Send_Logout(2);
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 2));
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(bob->Peer().Silent_For(Quiet));

  // Gone from the chat: bob's lines no longer reach ana.
  bob->Write("anyone?");
  Expect_Ack_Bytes(*bob, Ack_Bytes(hub.EP_Bytes(), 1));
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));
}

TEST(HubExpulsion, FullHubExpelsTheClientIdleLongest) {
  Hub hub({"2", "0", "0", "0"});
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins

  size_t mark = hub.Mark();
  auto cid = std::make_unique<Fake_Term>(hub.Port(), "cid");
  ASSERT_EQ(cid->Join(Long), std::optional<bool>(true));
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"INIT received from cid: ACCEPTED",
                                      "--> ana banned for being idle too long"}));
  // The newcomer is told of the member that stays, not of the one it pushed out.
  EXPECT_EQ(Hub::Take_Presence(*cid), std::vector<std::string>{"in the chat: bob"});
  const std::string notice = "ana banned for being idle too long";
  Expect_Server_Bytes(*ana, Server_Bytes(hub.EP_Bytes(), 3, "server", notice));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "server", notice));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 3, "server", "cid joins the chat"));
  EXPECT_TRUE(cid->Peer().Silent_For(Quiet));

  // The banned client: its first line and its LOGOUT are traced once, never acknowledged. It
  // is told once (within a second) that it is out, under the number of its last notice.
  mark = hub.Mark();
  ana->Write("am I here?");           // 1, as expected from the old entry: traced, then counted
  ana->Send_Writer(1, "am I here?");  // its repeat: silent
  ana->Logout();                      // 2
  ana->Send_Logout(2);                // its repeat: silent (the expected number is now 0)
  // The LOGOUT's line, from the same host within the second, is summed up.
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"WRITER received from unknown client. IGNORED"}));
  EXPECT_TRUE(hub.Console().Wait_For_Line("(1 more like this from 127.0.0.1)", Long));
  Expect_Server_Bytes(*ana, Server_Bytes(hub.EP_Bytes(), 3, "server", "ana leaves the chat"));
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));
  EXPECT_TRUE(cid->Peer().Silent_For(0ms));
}

// Every SERVER copy the hub sends counts in the stats line's copies sent: the notice that goes
// straight to the expelled member as well as those relayed to the others.
TEST(HubStats, CopiesSentCountTheNoticeToAnExpelledMember) {
  Hub hub({"2", "0", "0", "0"});
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  // SERVER messages each member was sent, by nick: its presence line first.
  std::map<std::string, int> received{{"ana", 1}, {"bob", 1}};
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins
  ++received["ana"];
  auto cid = std::make_unique<Fake_Term>(hub.Port(), "cid");
  ASSERT_EQ(cid->Join(Long), std::optional<bool>(true));
  // ana, idle longest, is expelled with a notice of its own; bob is told, then sees cid join.
  const std::pair<Fake_Term*, std::string> expected[] = {
      {ana.get(), "ana banned for being idle too long"},
      {bob.get(), "ana banned for being idle too long"},
      {bob.get(), "cid joins the chat"},
      {cid.get(), "in the chat: bob"},
  };
  for (const auto& [term, text] : expected) {
    auto m = term->Expect_Server(Long);
    ASSERT_TRUE(m.has_value()) << term->Nick() << " was not sent: " << text;
    EXPECT_EQ(m->Text, text);
    ++received[term->Nick()];
  }
  for (auto* term : {ana.get(), bob.get(), cid.get()}) EXPECT_TRUE(term->Peer().Silent_For(Quiet));
  hub.Mark();

  ASSERT_TRUE(hub.Console().Type("s"));
  ASSERT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
  const std::string line = hub.Console().Lines().back();
  std::smatch copies;
  ASSERT_TRUE(std::regex_search(line, copies, std::regex(" (\\d+) copies sent,"))) << line;
  int total = 0;
  for (const auto& [nick, count] : received) total += count;
  EXPECT_EQ(std::stoi(copies[1]), total) << line;
}

TEST(HubUnknownSender, NeverSeenNickIsIgnored) {
  Hub hub;
  auto bob = hub.Join("bob");
  Fake_Term zoe(hub.Port(), "zoe");
  const size_t mark = hub.Mark();
  zoe.Send_Writer(1, "from the future");  // a nick never seen expects 0
  zoe.Send_Writer(0, "hello?");
  zoe.Send_Logout(0);
  zoe.Send_Logout(0);  // now expected 0 still: traced again, since nothing is kept for zoe
  // The first is shown; the two LOGOUTs' lines, from the same host within the second, are
  // summed up.
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"WRITER received from unknown client. IGNORED"}));
  EXPECT_TRUE(hub.Console().Wait_For_Line("(2 more like this from 127.0.0.1)", Long));
  // Told once that it is out, under the number before the first: the hub does not know it.
  Expect_Server_Bytes(zoe, Server_Bytes(hub.EP_Bytes(), 0, "server", "zoe leaves the chat"));
  EXPECT_TRUE(zoe.Peer().Silent_For(Quiet));
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));
}

// A burst of refused datagrams from one host: the console shows the first line of each second
// and then one line with how many more there were, which together count every datagram; the
// stats line counts each one, and another host's refusals are shown on their own.
TEST(HubUnknownSender, ABurstOfRefusedDatagramsFromOneHostIsSummedUpOnceASecond) {
  Hub hub;
  auto bob = hub.Join("bob");
  Fake_Peer stranger("127.3.0.1");
  stranger.Take_Only_From(hub.Port());
  constexpr int Burst = 2000;
  lower_layer::Stream buffer(1024);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Burst; ++i) {
    // Unknown senders' lines and leaves by turns, under many nicks.
    const std::string nick = "zed" + std::to_string(i % 7);
    if (i % 2 == 0) {
      // Number 0, the one a nick never seen is expected to send.
      chat_messages::Write_Writer(buffer, stranger.End_Point(), 0, nick, "let me in");
    } else {
      chat_messages::Write_Logout(buffer, stranger.End_Point(), 0, nick);
    }
    stranger.Send(buffer, hub.Port());
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  Fake_Term other(hub.Port(), "other", "127.3.0.2");
  other.Send_Logout(0);

  // The stats line counts every datagram the hub took (the socket may have lost a few of the
  // burst): the burst's, the other host's and the sentinels'.
  hub.Mark();
  ASSERT_TRUE(hub.Console().Type("s"));
  ASSERT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
  std::smatch unknown;
  const std::string stats = hub.Console().Lines().back();
  ASSERT_TRUE(std::regex_search(stats, unknown, std::regex(" (\\d+) unknown sender,"))) << stats;
  const int taken = std::stoi(unknown[1]) - 1 - hub.Sentinels();
  EXPECT_GE(taken, Burst / 2) << stats;
  EXPECT_LE(taken, Burst) << stats;
  const auto lines = hub.Console().Lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "LOGOUT received from other: IGNORED, banned client"),
      lines.end());

  // The count of each summary, and the lines shown, add up to the datagrams taken, with their
  // last summary written within about a second by itself.
  const std::regex summary("\\((\\d+) more like this from 127\\.3\\.0\\.1\\)");
  const std::regex refused(
      "(WRITER received from unknown client\\.|LOGOUT received from zed\\d:) IGNORED.*");
  int shown = 0;
  int summed = 0;
  int summaries = 0;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = summed = summaries = 0;
    for (const auto& line : hub.Console().Lines()) {
      std::smatch match;
      if (std::regex_match(line, match, summary)) {
        summed += std::stoi(match[1]);
        ++summaries;
      } else if (std::regex_match(line, refused)) {
        ++shown;
      }
    }
    if (shown + summed >= taken) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(shown + summed, taken);
  // At most one line and one summary per second the burst lasted, and a few for the seconds
  // around it.
  EXPECT_LE(shown, seconds + 2);
  EXPECT_LE(summaries, seconds + 2);
  EXPECT_GE(summaries, 1);
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));
}

// ---- acknowledgements and retransmission ----

// A SERVER is resent until it is acknowledged; past its ten transmissions only while its
// client shows life. A client silent for the whole window is dropped: it is sent the notice,
// the others are told, and the console says so.
// A client that joins naming the end points of another program on its host, which never
// answers, makes the hub send there at most about 30 times the bytes it sent, over its whole
// stay, while the room talks in long lines: its presence line and its drop notice, a few
// copies each, and none of the room's lines.
TEST(HubRetransmission, AClientNamingAnotherProgramsPortsGetsAtMostThirtyTimesWhatItSent) {
  // max_delay 5: one period is 10 ms, a window 100 ms.
  Hub hub({"10", "0", "5", "0"});
  std::vector<std::unique_ptr<Fake_Term>> room;
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) room.push_back(hub.Join(std::string(30, c)));
  Fake_Peer sender, other_program;
  other_program.Take_Only_From(hub.Port());
  lower_layer::Stream buffer(1024);
  chat_messages::Write_Init(buffer, other_program.End_Point(), other_program.End_Point(),
                            "mallory");
  const size_t sent = static_cast<size_t>(buffer.Current_Length());
  sender.Send(buffer, hub.Port());
  ASSERT_TRUE(hub.Console().Wait_For_Line("INIT received from mallory: ACCEPTED", Long));

  size_t received = 0, datagrams = 0;
  const std::string long_line(900, 'x');
  const auto deadline = std::chrono::steady_clock::now() + Long;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    room.front()->Write(long_line);
    for (auto& member : room) member->Peer().Receive_All_For(5ms);  // read and acknowledged
    for (const Message& m : other_program.Receive_All_For(5ms)) {
      received += m.Bytes.size();
      ++datagrams;
    }
    const auto lines = hub.Console().Lines();
    dropped = std::find(lines.begin(), lines.end(), "--> mallory dropped: no acknowledgement") !=
              lines.end();
  }
  ASSERT_TRUE(dropped) << hub.Console().Output();
  // What is still on its way, and the notice's last copies.
  for (const Message& m : other_program.Receive_All_For(std::chrono::milliseconds(Quiet) * 2)) {
    received += m.Bytes.size();
    ++datagrams;
  }
  EXPECT_GT(datagrams, 1u);  // its WELCOME and its presence line at least
  EXPECT_LE(received, 30 * sent) << datagrams << " datagrams, " << received << " bytes for " << sent
                                 << " sent";
}

// A copy whose client acknowledges a later one is taken for lost: the hub sends it again before
// its period comes, once it has waited half of it. A client that acknowledges nothing gets it
// again only at its period.
struct Early_Case {
  const char* name;
  bool ack_later_copy;
  bool resent_early;
};

class HubEarlyResend : public ::testing::TestWithParam<Early_Case> {};

TEST_P(HubEarlyResend, ACopyBehindOneAcknowledgedIsSentAgainBeforeItsPeriod) {
  const Early_Case& test_case = GetParam();
  // Every copy the hub sends takes 1.9 to 2 s; a period of 4 s, half of it 2 s. A copy sent at
  // T reaches bob at T + 2 s, its period's resend at T + 6 s; sent again early on bob's ACK of
  // a later copy (T + 2.2 s), it reaches him at T + 4.2 s.
  Hub hub({"10", "1900", "2000", "0"});
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins
  bob->Peer().Set_Auto_Ack(false);
  ana->Write("one");
  ana->Write("two");
  std::optional<Message> one, two;
  std::chrono::steady_clock::time_point one_at{};
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while ((!one || !two) && std::chrono::steady_clock::now() < deadline) {
    auto m = bob->Expect_Server(Long);
    ASSERT_TRUE(m.has_value());
    if (m->Text == "one") {
      one = m;
      one_at = std::chrono::steady_clock::now();
    }
    if (m->Text == "two") two = m;
  }
  ASSERT_TRUE(one && two);
  std::this_thread::sleep_until(one_at + 200ms);
  if (test_case.ack_later_copy) bob->Peer().Ack(*two);
  // Before the period's resend could arrive (4 s after the first copy did).
  bool again = false;
  while (!again && std::chrono::steady_clock::now() < one_at + 3200ms) {
    for (const auto& m : bob->Peer().Receive_All_For(10ms)) {
      if (m.Kind == Message_Type::SERVER && m.Seq_N == one->Seq_N) again = true;
    }
  }
  EXPECT_EQ(again, test_case.resent_early);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubEarlyResend,
                         ::testing::Values(Early_Case{"LaterCopyAcknowledged", true, true},
                                           Early_Case{"NothingAcknowledged", false, false}),
                         [](const ::testing::TestParamInfo<Early_Case>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(HubRetransmission, AClientAcknowledgingNoCopyIsDroppedAfterOneWindowWhateverElseItSends) {
  // max_delay 5 (25 sanitized): one period is 10 ms; fault_pct 0: ten transmissions, a window
  // of 100 ms.
  Hub hub({"10", "0", Short_Max_Delay, "0"});
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  auto bob_joins = ana->Expect_Server(Long);
  ASSERT_TRUE(bob_joins.has_value());
  bob->Peer().Set_Auto_Ack(false);
  // Ana's next message with a number she has not been sent yet: with a 10 ms period, a copy
  // resent before her ACK reached the hub may come in between on a loaded machine.
  Seq_N_Type ana_last = bob_joins->Seq_N;
  const auto ana_next_new = [&]() -> std::optional<Message> {
    for (int copy = 0; copy < 50; ++copy) {
      auto m = ana->Expect_Server(Long);
      if (!m) return m;
      if (m->Seq_N > ana_last) {
        ana_last = m->Seq_N;
        return m;
      }
    }
    return std::nullopt;
  };

  // Deaf but chatty: bob acknowledges only numbers the hub has no message under. That keeps
  // nothing alive: the copy is sent its ten times, then bob is dropped with a notice of its own.
  ana->Write("say it again");
  const Bytes expected = Server_Bytes(hub.EP_Bytes(), 2, "ana", "say it again");
  lower_layer::Stream buffer(1024);
  int copies = 0;
  const size_t mark = hub.Mark();
  std::optional<Message> notice;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while (!notice && std::chrono::steady_clock::now() < deadline) {
    auto m = bob->Expect_Server(Long);
    ASSERT_TRUE(m.has_value()) << "after " << copies << " copies";
    if (m->Bytes != expected) {
      notice = m;
      break;
    }
    ++copies;
    chat_messages::Write_Ack(buffer, bob->EP(), 1000 + copies);  // no copy of the hub's
    bob->Peer().Send(buffer, hub.Port());
  }
  ASSERT_TRUE(notice.has_value());
  EXPECT_LE(copies, 10);
  EXPECT_EQ(notice->Bytes, Server_Bytes(hub.EP_Bytes(), 3, "server", "bob leaves the chat"));
  EXPECT_TRUE(hub.Console().Wait_For_Line("--> bob dropped: no acknowledgement", Long));
  auto told = ana_next_new();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->Text, "bob leaves the chat");
  EXPECT_EQ(hub.Lines_Since(mark),
            (std::vector<std::string>{"--> bob dropped: no acknowledgement"}));

  // The operator's stats count the drop and the messages given up on the way.
  hub.Console().Signal(SIGUSR1);
  ASSERT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
  std::string stats;
  for (const auto& line : hub.Console().Lines()) {
    if (line.rfind("Stats: ", 0) == 0) stats = line;
  }
  EXPECT_NE(stats.find(" 1 active, 1 old client;"), std::string::npos) << stats;
  EXPECT_NE(stats.find(" 1 client dropped;"), std::string::npos) << stats;
  EXPECT_EQ(stats.find(" 0 messages given up"), std::string::npos) << stats;

  // A dropped client's later lines are an old client's; its nick can join again at once.
  bob->Write("still here?");
  EXPECT_TRUE(hub.Console().Wait_For_Line("WRITER received from unknown client. IGNORED", Long));
  auto again = hub.Join("bob");
  auto joined = ana_next_new();  // acknowledged: ana stays alive
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->Text, "bob joins the chat");
  ana->Write("once");
  auto first = again->Peer().Receive_Kind(Message_Type::SERVER, Long);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "once");

  // Acknowledged at its first copy: at most the copies already on their way follow. A resend
  // of "once" that left before its ACK arrived may still come first on a loaded machine.
  again->Peer().Set_Auto_Ack(false);
  ana->Write("twice");
  std::optional<Message> second;
  for (int copy = 0; copy < 20; ++copy) {
    second = again->Peer().Receive_Kind(Message_Type::SERVER, Long);
    if (!second || second->Text != "once") break;
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Text, "twice");
  again->Peer().Ack(*second);
  auto rest = again->Peer().Receive_All_For(500ms);
  EXPECT_LE(rest.size(), 2u) << "the ACK did not stop the retransmission";
  EXPECT_TRUE(again->Peer().Silent_For(Quiet));
}

TEST(HubAck, AckForNothingPendingHasNoEffect) {
  Hub hub;
  auto ana = hub.Join("ana");
  const size_t mark = hub.Mark();
  lower_layer::Stream buffer(1024);
  for (uint32_t seq_n : {0u, 1u, 77u, 2147483646u}) {
    chat_messages::Write_Ack(buffer, ana->EP(), seq_n);
    ana->Peer().Send(buffer, hub.Port());
  }
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(ana->Peer().Silent_For(Quiet));
}

// ---- robustness ----

TEST(HubRobustness, MalformedDatagramsHaveNoEffect) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());

  Fake_Peer attacker;
  attacker.Take_Only_From(hub.Port());  // a stray resend from another test's hub is not an answer
  const Bytes attacker_ep = Unicast_Bytes("127.0.0.1", attacker.Port());
  Bytes init = {0};
  Append(init, attacker_ep);
  Append(init, attacker_ep);
  Append(init, String_Bytes("mallory"));
  const Bytes writer = Writer_Bytes(attacker_ep, 0, "zz sentinel", "hello");  // would be traced
  Bytes unknown_kind = {2, 1};
  Append(unknown_kind, String_Bytes("NO.SUCH.KIND.ADDRESS"));
  Append(unknown_kind, {127, 0, 0, 1, 0x17, 0x70});
  Append(unknown_kind, LE32(1));
  Append(unknown_kind, String_Bytes("mallory"));
  Append(unknown_kind, String_Bytes("x"));
  Bytes huge_string = {2};
  Append(huge_string, attacker_ep);
  Append(huge_string, LE32(0));
  Append(huge_string, LE32(1));
  Append(huge_string, LE32(2147483647));
  Append(huge_string, {'a', 'b', 'c'});
  Bytes wrapping_bounds = {4};
  Append(wrapping_bounds, attacker_ep);
  Append(wrapping_bounds, LE32(0));
  Append(wrapping_bounds, LE32(0x80000000u));
  Append(wrapping_bounds, LE32(0x7fffffffu));
  Bytes null_reply = {0, 0};
  Append(null_reply, attacker_ep);
  Append(null_reply, String_Bytes("nobody"));
  Bytes bad_marker = {5, 7};
  Append(bad_marker, LE32(0));
  Bytes garbage(65507, 0xa5);
  garbage[0] = 2;

  const std::vector<std::pair<const char*, Bytes>> burst = {
      {"empty", {}},
      {"kind only", {0}},
      {"INIT cut inside its nick", Bytes(init.begin(), init.end() - 3)},
      {"WRITER cut inside its end point", Bytes(writer.begin(), writer.begin() + 20)},
      {"WRITER cut inside its text", Bytes(writer.begin(), writer.end() - 1)},
      {"unknown kind 6", {6, 1, 2, 3}},
      {"unknown kind 255", {255}},
      {"WELCOME", Welcome_True},
      {"SERVER", Server_Bytes(attacker_ep, 1, "server", "fake")},
      {"unknown address kind", unknown_kind},
      {"string of 2,147,483,647 characters", huge_string},
      {"string bounds that wrap", wrapping_bounds},
      {"INIT with a null reply end point", null_reply},
      {"ACK with an unknown end-point marker", bad_marker},
      {"largest datagram of garbage", garbage},
  };
  const size_t mark = hub.Mark();
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, bytes] : burst) attacker.Send_Bytes(bytes, hub.Port());
  }
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(attacker.Silent_For(Quiet));
  EXPECT_TRUE(ana->Peer().Silent_For(0ms));
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));

  // Still serving: a line goes through, and a newcomer is admitted.
  ana->Write("still there?");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "ana", "still there?"));
  EXPECT_TRUE(hub.Console().Wait_For_Line("WRITER received from ana: still there?", Long));
  auto cid = hub.Join("cid");
  EXPECT_TRUE(hub.Console().Running());
}

// Messages that name end points on another host than the one they come from are dropped. The
// claimed address, 0.0.0.0, still reaches this machine, so a hub that answered it would be seen.
TEST(HubRobustness, SpoofedSourceIsIgnored) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());

  Fake_Peer eve;
  eve.Take_Only_From(hub.Port());
  const auto elsewhere = lower_layer_udp::Build("0.0.0.0", eve.Port());
  lower_layer::Stream buffer(1024);
  const size_t mark = hub.Mark();
  // Both end points elsewhere, then one of them only.
  chat_messages::Write_Init(buffer, elsewhere, elsewhere, "eve");
  eve.Send(buffer, hub.Port());
  chat_messages::Write_Init(buffer, eve.End_Point(), elsewhere, "eve");
  eve.Send(buffer, hub.Port());
  chat_messages::Write_Init(buffer, elsewhere, eve.End_Point(), "eve");
  eve.Send(buffer, hub.Port());
  // Speaking and leaving as ana, from another host.
  const auto ana_elsewhere = lower_layer_udp::Build("0.0.0.0", ana->Peer().Port());
  chat_messages::Write_Writer(buffer, ana_elsewhere, 1, "ana", "forged");
  eve.Send(buffer, hub.Port());
  chat_messages::Write_Logout(buffer, ana_elsewhere, 1, "ana");
  eve.Send(buffer, hub.Port());
  chat_messages::Write_Ack(buffer, ana_elsewhere, 1);
  eve.Send(buffer, hub.Port());

  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);
  EXPECT_TRUE(eve.Silent_For(Quiet));
  EXPECT_TRUE(ana->Peer().Silent_For(0ms));
  EXPECT_TRUE(bob->Peer().Silent_For(0ms));

  // The real ana's number 1 is still the expected one.
  ana->Write("genuine");
  Expect_Ack_Bytes(*ana, Ack_Bytes(hub.EP_Bytes(), 1));
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "ana", "genuine"));
}

TEST(HubRobustness, VanishedClientDoesNotStopTheRelay) {
  Hub hub({"10", "0", "5", "0"});  // short period: a vanished client's messages expire quickly
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  auto cid = hub.Join("cid");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  const auto cid_joins = bob->Expect_Server(Long);
  ASSERT_TRUE(cid_joins.has_value());
  cid.reset();  // gone without LOGOUT: never acknowledges again

  constexpr int Lines = 200;
  std::map<uint32_t, std::string> at_bob;  // by number: delays may reorder, resends repeat
  for (int i = 1; i <= Lines; ++i) {
    const std::string text = "line " + std::to_string(i);
    const auto seq_n = ana->Next_Seq_N();
    ana->Write(text);
    // Resent like a term would, should its ACK not come.
    bool acknowledged = false;
    for (int attempt = 0; attempt < 10 && !acknowledged; ++attempt) {
      if (attempt > 0) ana->Send_Writer(seq_n, text);
      while (auto ack = ana->Peer().Receive_Kind(Message_Type::ACK, 2s)) {
        if (ack->Seq_N == seq_n) {
          acknowledged = true;
          break;
        }
      }
    }
    ASSERT_TRUE(acknowledged) << "line " << i << " was not taken";
    while (std::count_if(at_bob.begin(), at_bob.end(), [](const auto& entry) {
             return entry.second != "cid leaves the chat";
           }) < i) {
      auto m = bob->Expect_Server(Long);
      ASSERT_TRUE(m.has_value()) << "bob is missing line " << i;
      // A notice read already (cid's join, bob's presence line) may come again, its ACK slower
      // than the period: only ana's lines and cid's leave are of the run.
      const bool of_the_run = m->Text.rfind("line ", 0) == 0 || m->Text == "cid leaves the chat";
      if (of_the_run && m->Seq_N != cid_joins->Seq_N) at_bob[m->Seq_N] = m->Text;
    }
  }
  // bob's numbers after cid's join carry ana's lines in order, and once among them the news
  // that cid, silent for a whole window, was dropped.
  std::vector<std::string> lines;
  int drops = 0;
  for (const auto& [seq_n, text] : at_bob) {
    if (text == "cid leaves the chat") {
      ++drops;
    } else {
      lines.push_back(text);
    }
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= Lines; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(drops, 1);
  const auto lines_of_hub = hub.Console().Lines();
  EXPECT_EQ(
      std::count(lines_of_hub.begin(), lines_of_hub.end(), "--> cid dropped: no acknowledgement"),
      1);
  EXPECT_TRUE(hub.Console().Wait_For_Line("WRITER received from ana: line 200", Long));
}

// Ten clients: at most a window of copies waits for an acknowledgement from each (one before
// its first). Seventy lines written while nobody acknowledges are all taken at once; what each
// window holds goes out, the rest waits in that client's queue, and as the acknowledgements
// come the rest follows, so every recipient gets all seventy exactly once, in order, under its
// own consecutive numbers.
TEST(HubRelay, LinesBeyondWhatThePendingTableHoldsWaitAndReachEveryoneOnceInOrder) {
  constexpr int Recipients = 9;
  constexpr int Window = client_maps::Member_Window;  // in flight to a client that acknowledged
  constexpr int Lines = Window + 6;
  Hub hub({"10", "0", "0", "0"});
  auto writer = hub.Join("w");
  std::vector<std::unique_ptr<Fake_Term>> recipients;
  for (int i = 1; i <= Recipients; ++i) recipients.push_back(hub.Join("r" + std::to_string(i)));
  // Every join announcement read and acknowledged: the table is empty again.
  for (int i = 0; i < Recipients; ++i) ASSERT_TRUE(writer->Expect_Server(Long).has_value());
  std::vector<uint32_t> first_seq_n;
  for (int i = 0; i < Recipients; ++i) {
    for (int j = i + 1; j < Recipients; ++j) {
      ASSERT_TRUE(recipients[i]->Expect_Server(Long).has_value());
    }
    // After its presence line and the joins of those after it.
    first_seq_n.push_back(static_cast<uint32_t>(Recipients - i + 1));
    recipients[i]->Peer().Set_Auto_Ack(false);
  }
  size_t mark = hub.Mark();
  EXPECT_EQ(hub.Lines_Since(mark), No_Lines);  // every ACK has been handled

  mark = hub.Mark();
  for (int k = 1; k <= Lines; ++k) writer->Write("line " + std::to_string(k));
  std::set<uint32_t> acknowledged;
  while (acknowledged.size() < static_cast<size_t>(Lines)) {
    auto ack = writer->Expect_Ack(Long);
    ASSERT_TRUE(ack.has_value()) << "only " << acknowledged.size() << " lines taken";
    acknowledged.insert(ack->Seq_N);
  }
  std::vector<std::string> expected_console;
  for (int k = 1; k <= Lines; ++k) {
    expected_console.push_back("WRITER received from w: line " + std::to_string(k));
  }
  EXPECT_EQ(hub.Lines_Since(mark), expected_console);

  // By number at each recipient: resends repeat a number, and must repeat its text too.
  std::vector<std::map<uint32_t, std::string>> seen(Recipients);
  auto take = [&](int i, const Message& m) {
    if (m.Kind != Message_Type::SERVER) return;
    auto [at, inserted] = seen[i].emplace(m.Seq_N, m.Text);
    EXPECT_EQ(at->second, m.Text) << "r" << i + 1 << " number " << m.Seq_N;
    EXPECT_EQ(m.Nick, "w");
  };
  // Before any acknowledgement only what each window holds has gone out: a full window to
  // each, since each has acknowledged its presence line.
  std::vector<std::vector<Message>> unacknowledged(Recipients);
  for (int i = 0; i < Recipients; ++i) {
    unacknowledged[i] = recipients[i]->Peer().Receive_All_For(Quiet);
    for (const Message& m : unacknowledged[i]) take(i, m);
    EXPECT_EQ(seen[i].size(), size_t{Window}) << "r" << i + 1;
  }
  for (int i = 0; i < Recipients; ++i) {
    for (const Message& m : unacknowledged[i]) recipients[i]->Peer().Ack(m);
    recipients[i]->Peer().Set_Auto_Ack(true);
  }
  // Acknowledged as read, in turns, until everyone has all thirty.
  const auto deadline = std::chrono::steady_clock::now() + Long;
  auto complete = [&] {
    return std::all_of(seen.begin(), seen.end(), [](const auto& lines) {
      return lines.size() >= static_cast<size_t>(Lines);
    });
  };
  while (!complete() && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < Recipients; ++i) {
      for (const Message& m : recipients[i]->Peer().Receive_All_For(20ms)) take(i, m);
    }
  }
  for (int i = 0; i < Recipients; ++i) {
    std::map<uint32_t, std::string> expected;
    for (int k = 1; k <= Lines; ++k) {
      expected[first_seq_n[i] + static_cast<uint32_t>(k - 1)] = "line " + std::to_string(k);
    }
    EXPECT_EQ(seen[i], expected) << "r" << i + 1;
  }
  EXPECT_TRUE(writer->Peer().Silent_For(0ms));  // never sent its own lines
  EXPECT_EQ(hub.Console().Errors(), "");
}

// A member that never acknowledges the hub's copies but sends something else that passes the
// sender check, in each of the ways a client behind a one-way firewall would: it is dropped
// after one window all the same, and the two members that read lose nothing.
TEST(HubLiveness, ADeafButChattyMemberIsDroppedWhateverItSends) {
  enum class Chatter { Unused_Ack, Repeated_Writer, Repeated_Init, Own_Lines };
  struct Case {
    const char* name;
    Chatter chatter;
  };
  const Case cases[] = {{"an ACK for a number never used", Chatter::Unused_Ack},
                        {"its old WRITER again", Chatter::Repeated_Writer},
                        {"its INIT again", Chatter::Repeated_Init},
                        {"lines of its own", Chatter::Own_Lines}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // max_delay 5 (25 sanitized): a period of 10 ms, a window of ten periods.
    Hub hub({"10", "0", Short_Max_Delay, "0"});
    auto ana = hub.Join("ana");
    auto cid = hub.Join("cid");
    auto bob = hub.Join("bob");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // cid, bob
    ASSERT_TRUE(cid->Expect_Server(Long).has_value());                              // bob
    bob->Write("mine");  // taken: bob's only line before it goes deaf
    ASSERT_TRUE(bob->Expect_Ack(Long).has_value());
    const auto ana_mine = ana->Expect_Server(Long);
    const auto cid_mine = cid->Expect_Server(Long);
    ASSERT_TRUE(ana_mine.has_value());
    ASSERT_TRUE(cid_mine.has_value());
    bob->Peer().Set_Auto_Ack(false);

    // Ana and cid read (and acknowledge) all along, as terms do; by number, since the delay
    // may reorder the datagrams. A late resend of a line taken above (its ACK slower than the
    // 10-ms period, as on a loaded machine) is no new line.
    std::map<Seq_N_Type, std::string> to_ana, to_cid;
    auto read_both = [&](std::chrono::milliseconds time) {
      for (auto [term, texts, taken] : {std::tuple{ana.get(), &to_ana, ana_mine->Seq_N},
                                        std::tuple{cid.get(), &to_cid, cid_mine->Seq_N}}) {
        for (const auto& m : term->Peer().Receive_All_For(time)) {
          if (m.Kind == Message_Type::SERVER && m.Nick != "bob" && m.Seq_N > taken) {
            texts->emplace(m.Seq_N, m.Text);
          }
        }
      }
    };
    auto texts = [](const std::map<Seq_N_Type, std::string>& by_number) {
      std::vector<std::string> in_order;
      for (const auto& [n, text] : by_number) in_order.push_back(text);
      return in_order;
    };
    ana->Write("from ana");
    lower_layer::Stream buffer(1024);
    int copies = 0;
    std::optional<Message> notice;
    const auto deadline = std::chrono::steady_clock::now() + Long;
    while (!notice && std::chrono::steady_clock::now() < deadline) {
      read_both(std::chrono::milliseconds(1));
      auto m = bob->Expect_Server(std::chrono::milliseconds(20));
      if (!m) continue;
      if (m->Text != "from ana") {
        notice = m;
        break;
      }
      ++copies;
      switch (c.chatter) {
        case Chatter::Unused_Ack:
          chat_messages::Write_Ack(buffer, bob->EP(), 5000 + copies);
          bob->Peer().Send(buffer, hub.Port());
          break;
        case Chatter::Repeated_Writer:
          bob->Send_Writer(1, "mine");
          break;
        case Chatter::Repeated_Init:
          bob->Send_Init();
          break;
        case Chatter::Own_Lines:
          bob->Write("chatter " + std::to_string(copies));
          break;
      }
    }
    ASSERT_TRUE(notice.has_value()) << copies << " copies";
    EXPECT_EQ(notice->Text, "bob leaves the chat");
    EXPECT_LE(copies, 10);  // the copy's ten transmissions, no more
    EXPECT_TRUE(hub.Console().Wait_For_Line("--> bob dropped: no acknowledgement", Long));
    // The two that read have every line, once, in order, and go on.
    cid->Write("after bob");
    const auto until = std::chrono::steady_clock::now() + Long;
    while (std::chrono::steady_clock::now() < until && (to_ana.size() < 2 || to_cid.size() < 2)) {
      read_both(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(texts(to_ana), (std::vector<std::string>{"bob leaves the chat", "after bob"}));
    EXPECT_EQ(texts(to_cid), (std::vector<std::string>{"from ana", "bob leaves the chat"}));
    EXPECT_EQ(hub.Console().Output().find("--> ana dropped"), std::string::npos);
    EXPECT_EQ(hub.Console().Output().find("--> cid dropped"), std::string::npos);
  }
}

// The SERVER messages of one author that a fake member has been sent, by number: a copy sent
// again (its ACK late or lost) lands on its own number once.
using By_Number = std::map<Seq_N_Type, std::string>;

std::vector<std::string> In_Order(const By_Number& by_number) {
  std::vector<std::string> texts;
  for (const auto& [n, text] : by_number) texts.push_back(text);
  return texts;
}

// A slow reader, which acknowledges only one copy in five of those it is sent, still gets
// every line, each under one number, and the two members that read at once are not held up by
// it: each line reaches them well within a window, while the slow one catches up at its pace.
TEST(HubRelay, ASlowReaderGetsEveryLineOnceAndTheOthersAreNotHeldUp) {
  // max_delay 50: a period of 100 ms, a window of ten periods.
  Hub hub({"10", "0", "50", "0"});
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  auto slow = hub.Join("slow");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob, slow
  ASSERT_TRUE(bob->Expect_Server(Long).has_value());                              // slow
  slow->Peer().Set_Auto_Ack(false);

  constexpr int Lines = 40;
  By_Number to_ana, to_bob, to_slow;
  std::map<std::string, std::chrono::steady_clock::time_point> written;
  std::chrono::steady_clock::duration longest{};
  int copies_to_slow = 0;
  auto read = [&](Fake_Term& term, By_Number& texts) {
    for (const auto& m : term.Peer().Receive_All_For(std::chrono::milliseconds(1))) {
      if (m.Kind != Message_Type::SERVER) continue;
      if (&term == slow.get() && ++copies_to_slow % 5 == 0) term.Peer().Ack(m);
      // A join notice taken before the lines: a late copy of it (its ACK slower than the
      // period) is no line of the run.
      if (m.Nick == "server") continue;
      if (texts.emplace(m.Seq_N, m.Text).second && &term != slow.get()) {
        longest = std::max(longest, std::chrono::steady_clock::now() - written[m.Text]);
      }
    }
  };
  auto line = [](const char* nick, int k) { return std::string(nick) + " " + std::to_string(k); };
  auto next_write = std::chrono::steady_clock::now();
  int k = 0;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while (std::chrono::steady_clock::now() < deadline &&
         (to_slow.size() < 2 * Lines || to_ana.size() < Lines || to_bob.size() < Lines)) {
    if (k < Lines && std::chrono::steady_clock::now() >= next_write) {
      ++k;
      written[line("ana", k)] = written[line("bob", k)] = std::chrono::steady_clock::now();
      ana->Write(line("ana", k));
      bob->Write(line("bob", k));
      next_write += 20ms;
    }
    read(*ana, to_ana);
    read(*bob, to_bob);
    read(*slow, to_slow);
  }
  std::vector<std::string> from_ana, from_bob;
  for (int n = 1; n <= Lines; ++n) {
    from_ana.push_back(line("ana", n));
    from_bob.push_back(line("bob", n));
  }
  EXPECT_EQ(In_Order(to_ana), from_bob);
  EXPECT_EQ(In_Order(to_bob), from_ana);
  // The slow reader: both writers' lines, each once, each writer's in its order.
  std::vector<std::string> slow_ana, slow_bob;
  for (const auto& text : In_Order(to_slow)) {
    (text.rfind("ana ", 0) == 0 ? slow_ana : slow_bob).push_back(text);
  }
  EXPECT_EQ(slow_ana, from_ana);
  EXPECT_EQ(slow_bob, from_bob);
  EXPECT_GT(copies_to_slow, 2 * Lines);  // it was sent copies again: it was slow
  // A window is ten periods, a second; a line held up behind the slow reader would wait that
  // long.
  EXPECT_LT(longest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                         << " ms";
  const std::string output = hub.Console().Output();
  EXPECT_EQ(output.find(" dropped"), std::string::npos) << output;
}

// A fake member joined through a lossy hub: INITs until a WELCOME comes back, then its presence
// line (resent by the hub until acknowledged).
std::unique_ptr<Fake_Term> Join_Through_Loss(Hub& hub, const std::string& nick) {
  auto term = std::make_unique<Fake_Term>(hub.Port(), nick);
  std::optional<bool> accepted;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while (!accepted && std::chrono::steady_clock::now() < deadline) accepted = term->Join(50ms);
  EXPECT_EQ(accepted, std::optional<bool>(true)) << nick;
  EXPECT_TRUE(hub.Console().Wait_For_Line("INIT received from " + nick + ": ACCEPTED", Long));
  EXPECT_TRUE(term->Expect_Server(Long).has_value()) << nick << ": no presence line";
  return term;
}

// A writer whose WRITERs reach the hub ahead of the expected one, out of order and twice, on a
// hub that loses 30 % of what it sends (its ACKs and copies): the hub relays every line once,
// in order, and its console shows each once, in order.
TEST(HubWriter, LinesAheadOutOfOrderAndTwiceAtThirtyPercentLossAreRelayedOnceInOrder) {
  // max_delay 20: a period of 40 ms; 30 % loss: a window of 19 periods, 760 ms.
  Hub hub({"10", "0", "20", "30"});
  auto ana = Join_Through_Loss(hub, "ana");
  auto bob = Join_Through_Loss(hub, "bob");
  (void)ana->Peer().Receive_All_For(1ms);  // bob joins: acknowledged, as a term does
  auto cid = Join_Through_Loss(hub, "cid");

  constexpr Seq_N_Type Lines = 60;
  auto text = [](Seq_N_Type n) { return "line " + std::to_string(n); };
  std::set<Seq_N_Type> unacknowledged;
  for (Seq_N_Type n = 1; n <= Lines; ++n) unacknowledged.insert(n);
  By_Number to_bob, to_cid;
  auto read = [&] {
    for (const auto& m : ana->Peer().Receive_All_For(std::chrono::milliseconds(1))) {
      if (m.Kind == Message_Type::ACK) unacknowledged.erase(m.Seq_N);
    }
    for (auto [term, texts] : {std::pair{bob.get(), &to_bob}, std::pair{cid.get(), &to_cid}}) {
      for (const auto& m : term->Peer().Receive_All_For(std::chrono::milliseconds(1))) {
        if (m.Kind == Message_Type::SERVER && m.Nick == "ana") texts->emplace(m.Seq_N, m.Text);
      }
    }
  };
  // Rounds of every line not yet acknowledged, each sent twice, in a shuffled order (the
  // first round from the last line down), a period apart.
  std::mt19937 shuffle(22);
  bool first_round = true;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  while (std::chrono::steady_clock::now() < deadline &&
         (!unacknowledged.empty() || to_bob.size() < Lines || to_cid.size() < Lines)) {
    std::vector<Seq_N_Type> round(unacknowledged.begin(), unacknowledged.end());
    if (first_round) {
      std::reverse(round.begin(), round.end());
      first_round = false;
    } else {
      std::shuffle(round.begin(), round.end(), shuffle);
    }
    for (const Seq_N_Type n : round) {
      ana->Send_Writer(n, text(n));
      ana->Send_Writer(n, text(n));
    }
    const auto next_round = std::chrono::steady_clock::now() + 40ms;
    while (std::chrono::steady_clock::now() < next_round) read();
  }
  std::vector<std::string> expected;
  for (Seq_N_Type n = 1; n <= Lines; ++n) expected.push_back(text(n));
  EXPECT_TRUE(unacknowledged.empty()) << unacknowledged.size() << " lines never acknowledged";
  EXPECT_EQ(In_Order(to_bob), expected);
  EXPECT_EQ(In_Order(to_cid), expected);
  hub.Mark();
  std::vector<std::string> traced;
  for (const auto& line : hub.Console().Lines()) {
    if (line.rfind("WRITER received from ana: ", 0) == 0) traced.push_back(line.substr(26));
  }
  EXPECT_EQ(traced, expected);
  const std::string output = hub.Console().Output();
  EXPECT_EQ(output.find(" dropped"), std::string::npos) << output;
}

// A writer's fair share of the backlog: with a member that has stopped acknowledging, the lines
// waiting for it count against their writer, who is not answered beyond its share, while
// another writer still is and the lagging member stays in the room.
TEST(HubRelay, AWriterBeyondItsFairShareOfTheBacklogIsNotAnswered) {
  Hub hub({"10", "0", "0", "0"});  // a period of 1 s: nothing is given up within the test
  auto r = hub.Join("r");
  auto w = hub.Join("w");
  auto b = hub.Join("b");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(r->Expect_Server(Long).has_value());  // w, b
  ASSERT_TRUE(w->Expect_Server(Long).has_value());                              // b
  r->Peer().Set_Auto_Ack(false);
  const int window = client_maps::Member_Window;
  const int share = client_maps::Backlog_Capacity / 3;
  ASSERT_GE(share, client_maps::Min_Backlog_Share);
  // A full window goes to r; the rest of w's lines wait in r's queue, up to w's share.
  const int lines = window + share + 4;
  // The ACKs are read as they come: more than a socket's default buffer holds come back.
  std::set<Seq_N_Type> acknowledged;
  auto take_acks = [&](std::chrono::milliseconds time) {
    for (const auto& m : w->Peer().Receive_All_For(time)) {
      if (m.Parsed && m.Kind == Message_Type::ACK) acknowledged.insert(m.Seq_N);
    }
  };
  for (int k = 0; k < lines; ++k) {
    w->Write("w " + std::to_string(k + 1));
    if (k % 16 == 15) take_acks(std::chrono::milliseconds(1));
  }
  take_acks(std::chrono::milliseconds(500));
  std::set<Seq_N_Type> within_share;
  for (int k = 1; k <= window + share; ++k) within_share.insert(static_cast<Seq_N_Type>(k));
  EXPECT_EQ(acknowledged, within_share)
      << acknowledged.size() << " acknowledged, from " << *acknowledged.begin() << " to "
      << *acknowledged.rbegin();
  // Another writer's line is answered, and r is still in the room.
  b->Write("b 1");
  auto ack = b->Expect_Ack(Long);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->Seq_N, 1u);
  const size_t mark = hub.Mark();
  for (const auto& line : hub.Lines_Since(mark)) EXPECT_EQ(line.find("dropped"), std::string::npos);
  EXPECT_EQ(hub.Console().Output().find("--> r dropped"), std::string::npos);
}

// A recipient that never acknowledges: once the table is full, only the messages the hub gives
// up (ten transmissions, 100 ms apart) free cells, and no datagram comes to the hub after the
// writer's lines; the waiting lines still go out, in order.
// A silent client's messages hold cells of the pending table until it is dropped; then the
// lines that waited for those cells reach the others, every one once and in order.
TEST(HubRelay, DroppingASilentClientLetsTheWaitingLinesOut) {
  constexpr int Lines = 150;  // 50 fit the table with two recipients each, the others wait
  Hub hub({"3", "0", "50", "0"});
  auto writer = hub.Join("w");
  auto silent = hub.Join("s");
  auto reader = hub.Join("r");
  ASSERT_TRUE(writer->Expect_Server(Long).has_value());  // the join of s
  ASSERT_TRUE(writer->Expect_Server(Long).has_value());  // the join of r
  ASSERT_TRUE(silent->Expect_Server(Long).has_value());  // the join of r
  silent->Peer().Set_Auto_Ack(false);

  std::map<uint32_t, std::string> written;  // by number
  for (int k = 1; k <= Lines; ++k) {
    written[writer->Next_Seq_N()] = "line " + std::to_string(k);
    writer->Write("line " + std::to_string(k));
  }
  // The writer resends what is not acknowledged, as a term does: beyond its share of the
  // backlog a line is not taken at once. The silent one is read all along, so that its socket
  // never overflows with the resends. By number: resends repeat numbers, delays reorder them.
  std::set<uint32_t> acknowledged;
  std::map<uint32_t, std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + Long;
  auto resend_at = std::chrono::steady_clock::now() + 200ms;
  while ((acknowledged.size() < static_cast<size_t>(Lines) ||
          seen.size() < static_cast<size_t>(Lines) + 1) &&
         std::chrono::steady_clock::now() < deadline) {
    for (const Message& m : writer->Peer().Receive_All_For(0ms)) {
      if (m.Kind == Message_Type::ACK) acknowledged.insert(m.Seq_N);
    }
    if (std::chrono::steady_clock::now() > resend_at) {
      for (const auto& [seq_n, text] : written) {
        if (!acknowledged.count(seq_n)) writer->Send_Writer(seq_n, text);
      }
      resend_at = std::chrono::steady_clock::now() + 200ms;
    }
    silent->Peer().Receive_All_For(0ms);
    for (const Message& m : reader->Peer().Receive_All_For(20ms)) {
      if (m.Kind != Message_Type::SERVER) continue;
      auto [at, inserted] = seen.emplace(m.Seq_N, m.Nick + ": " + m.Text);
      EXPECT_EQ(at->second, m.Nick + ": " + m.Text) << "number " << m.Seq_N;
    }
  }
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(Lines)) << "lines not taken";
  std::vector<std::string> lines;
  int drops = 0;
  for (const auto& [seq_n, line] : seen) {
    if (line == "server: s leaves the chat") {
      ++drops;
    } else {
      lines.push_back(line);
    }
  }
  std::vector<std::string> expected;
  for (int k = 1; k <= Lines; ++k) expected.push_back("w: line " + std::to_string(k));
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(seen.size(), static_cast<size_t>(Lines) + 1) << "numbers skipped or repeated";
  EXPECT_TRUE(hub.Console().Wait_For_Line("--> s dropped: no acknowledgement", Long));
  EXPECT_EQ(hub.Console().Errors(), "");
}

// ---- the operator's console ----

// The tables' titles, which say what their times are, and their underlines, as long.
const std::string Active_Title = "ACTIVE CLIENTS (joined or last spoke)";
const std::string Active_Underline = "=====================================";
const std::string Old_Title = "OLD CLIENTS (left)";
const std::string Old_Underline = "==================";

std::vector<std::string> Table(Process& console, const std::string& title, size_t mark) {
  EXPECT_TRUE(console.Wait_For_Line(title, Long));
  // The table ends with an empty line after its rows.
  for (int i = 0; i < 100; ++i) {
    auto lines = console.Lines();
    auto start = std::find(lines.begin() + static_cast<long>(std::min(mark, lines.size())),
                           lines.end(), title);
    if (start != lines.end()) {
      auto end = std::find(start + 2, lines.end(), "");
      if (end != lines.end()) return std::vector<std::string>(start - 1, end + 1);
    }
    console.Wait_For_Line("", 100ms);
  }
  return {};
}

TEST(HubConsole, KeysPrintTheTablesAndOtherKeysNothing) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  bob->Logout();
  ASSERT_TRUE(hub.Console().Wait_For_Line("LOGOUT received from bob", Long));
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());

  const std::regex time(R"(\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d )"
                        R"(\d\d:\d\d:\d\d\.\d\d\d)");
  const std::string ana_ep = "127.0.0.1:" + std::to_string(ana->Peer().Port());
  struct Case {
    std::string keys;
    const std::string* title;
    const std::string* underline;
    std::string row_prefix;
  };
  const Case cases[] = {
      {"l", &Active_Title, &Active_Underline, "ana (" + ana_ep + "): "},
      {"L", &Active_Title, &Active_Underline, "ana (" + ana_ep + "): "},
      {"o", &Old_Title, &Old_Underline, "bob: "},
      {"O", &Old_Title, &Old_Underline, "bob: "},
      // Other keys first: nothing comes of them.
      {"x q\n1\tAZ?.", nullptr, nullptr, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.keys);
    const size_t mark = hub.Mark();
    ASSERT_TRUE(hub.Console().Type(test.keys));
    if (test.title == nullptr) {
      // Keys are read in order: the table of the "o" after them is all that follows.
      ASSERT_TRUE(hub.Console().Type("o"));
      auto table = Table(hub.Console(), Old_Title, mark);
      auto lines = hub.Console().Lines();
      EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(mark), lines.end()),
                table);
      continue;
    }
    auto table = Table(hub.Console(), *test.title, mark);
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0], "");
    EXPECT_EQ(table[1], *test.title);
    EXPECT_EQ(table[2], *test.underline);
    ASSERT_EQ(table[3].substr(0, test.row_prefix.size()), test.row_prefix);
    EXPECT_TRUE(std::regex_match(table[3].substr(test.row_prefix.size()), time)) << table[3];
    EXPECT_EQ(table[4], "");
  }
}

TEST(HubConsole, EmptyTablesSayEmpty) {
  Hub hub;
  const size_t mark = hub.Mark();
  ASSERT_TRUE(hub.Console().Type("lo"));
  EXPECT_EQ(Table(hub.Console(), Active_Title, mark),
            (std::vector<std::string>{"", Active_Title, Active_Underline, "Empty", ""}));
  EXPECT_EQ(Table(hub.Console(), Old_Title, mark),
            (std::vector<std::string>{"", Old_Title, Old_Underline, "Empty", ""}));
}

TEST(HubConsole, ServesOnAfterConsoleInputEnds) {
  Hub hub;
  hub.Console().Close_Stdin();
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  ana->Write("nobody at the keys");
  Expect_Server_Bytes(*bob, Server_Bytes(hub.EP_Bytes(), 2, "ana", "nobody at the keys"));
  EXPECT_TRUE(hub.Console().Wait_For_Line("WRITER received from ana: nobody at the keys", Long));
  EXPECT_FALSE(hub.Console().Wait_Exit(Quiet).has_value());
  EXPECT_TRUE(hub.Console().Running());
}

// From a terminal: single keys without a line end and without echo; the terminal's settings
// come back however the hub ends.
TEST(HubConsole, TerminalGetsKeysAtOnceAndItsSettingsBack) {
  struct Case {
    const char* name;
    bool by_ctrl_c;  // else SIGTERM
  };
  const Case cases[] = {{"Ctrl-C", true}, {"SIGTERM", false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Hub hub({"10", "0", "0", "0"}, Process::Options{.Terminal = true});
    Process& console = hub.Console();
    // The greeting comes after the terminal has been set up... or just before: wait for it.
    std::optional<termios> settings;
    for (int i = 0; i < 200; ++i) {
      settings = console.Terminal_Settings();
      if (settings && !(settings->c_lflag & ICANON)) break;
      console.Wait_For_Line("never printed", 10ms);
    }
    ASSERT_TRUE(settings.has_value());
    EXPECT_FALSE(settings->c_lflag & ICANON);
    EXPECT_FALSE(settings->c_lflag & ECHO);

    const size_t mark = hub.Mark();
    console.Skip_Output();
    ASSERT_TRUE(console.Type("l"));  // no line end
    auto table = Table(console, Active_Title, mark);
    EXPECT_EQ(table, (std::vector<std::string>{"", Active_Title, Active_Underline, "Empty", ""}));
    // The mark's own line is the last one before the table with an "l" in it: the first "l"
    // after it is the title's.
    const std::string output = console.Output();
    const std::string after_mark =
        output.substr(output.find(Sentinel_Line(1)) + Sentinel_Line(1).size());
    EXPECT_EQ(after_mark.find('l'), after_mark.find(Active_Title) + Active_Title.find('l'))
        << "the key was echoed";

    if (test.by_ctrl_c) {
      ASSERT_TRUE(console.Type("\x03"));
    } else {
      console.Signal(SIGTERM);
    }
    auto status = console.Wait_Exit(Long);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(console.Lines().back(), "Hub stopped");
    settings = console.Terminal_Settings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->c_lflag & ICANON);
    EXPECT_TRUE(settings->c_lflag & ECHO);
  }
}

// ---- where it listens, the stats, the signals ----

// The line after the greeting names the end point the hub bound, with the port the system
// chose for 0, and that end point is the one its messages name as their sender.
TEST(HubListening, SaysWhereItListensAndItsMessagesNameThatEndPoint) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string ip;
  };
  const Case cases[] = {
      {"the host's address", {}, fixtures::Host_IP()},
      {"--listen a dotted address", {"--listen", "127.0.0.2"}, "127.0.0.2"},
      {"--listen a host name", {"--listen", "localhost"}, "127.0.0.1"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> args = test.before;
    for (const char* a : {"0", "3", "0", "0", "0"}) args.push_back(a);
    Process hub(VOSTREL_HUB_PATH, args);
    ASSERT_TRUE(hub.Wait_For_Line(Greeting, Long)) << hub.Errors();
    ASSERT_TRUE(hub.Wait_For_Line_Containing("Listening on ", Long));
    const std::string listening = hub.Lines().at(1);
    std::smatch match;
    const std::regex form("Listening on " + std::regex_replace(test.ip, std::regex("\\."), "\\.") +
                          ":(\\d+) for up to 3 clients");
    ASSERT_TRUE(std::regex_match(listening, match, form)) << listening;
    const int port = std::stoi(match[1]);
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);

    lower_layer::Stream buffer(1024);
    Fake_Peer ana, bob;
    ana.Take_Only_From(static_cast<uint16_t>(port), test.ip);
    bob.Take_Only_From(static_cast<uint16_t>(port), test.ip);
    chat_messages::Write_Init(buffer, ana.End_Point(), ana.End_Point(), "ana");
    ana.Send(buffer, static_cast<uint16_t>(port), test.ip);
    ASSERT_TRUE(ana.Receive_Kind(Message_Type::WELCOME, Long).has_value());
    auto first = ana.Receive_Kind(Message_Type::SERVER, Long);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Text, "you are the first in the chat");
    ana.Ack(*first);
    chat_messages::Write_Init(buffer, bob.End_Point(), bob.End_Point(), "bob");
    bob.Send(buffer, static_cast<uint16_t>(port), test.ip);
    ASSERT_TRUE(bob.Receive_Kind(Message_Type::WELCOME, Long).has_value());
    auto joined = ana.Receive_Kind(Message_Type::SERVER, Long);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->Text, "bob joins the chat");
    EXPECT_EQ(fixtures::Ip_And_Port(joined->Sender_EP),
              std::make_pair(test.ip, static_cast<uint16_t>(port)));
  }
}

// The pending table of a hub of ten clients: a window of copies to each, twice as many cells.
constexpr int Cells_Of_Ten = 2 * 10 * client_maps::Member_Window;

std::string Stats_Line(int active, int old, int relayed, int sent, const std::string& resent,
                       int malformed, int unknown, int spoofed) {
  auto n = [](int value) { return std::to_string(value); };
  return "Stats: " + n(active) + " active, " + n(old) +
         (old == 1 ? " old client; " : " old clients; ") + n(relayed) + " lines relayed, " +
         n(sent) + " copies sent, " + resent +
         " resent, 0 messages given up, 0 clients dropped; datagrams refused: " + n(malformed) +
         " malformed, " + n(unknown) + " unknown sender, " + n(spoofed) +
         " failed sender check; 0 of " + n(Cells_Of_Ten) +
         " pending cells in use, 0 relays in the backlog; 0 console lines dropped";
}

// Each count of the stats line takes its noun in the singular for 1 and in the plural else.
TEST(HubStats, EachCountAgreesWithItsNoun) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());  // bob joins: copy 1
  auto stats = [&] {
    const size_t mark = hub.Console().Lines().size();
    EXPECT_TRUE(hub.Console().Type("s"));
    EXPECT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
    const auto lines = hub.Console().Lines();
    for (size_t i = lines.size(); i > mark; --i) {
      if (lines[i - 1].rfind("Stats: ", 0) == 0) return lines[i - 1];
    }
    return std::string();
  };
  const struct {
    std::function<void()> step;
    std::string starts;
  } steps[] = {
      // Each newcomer's presence line and bob's join.
      {[] {}, "Stats: 2 active, 0 old clients; 0 lines relayed, 3 copies sent, "},
      {[&] {
         ana->Write("one");
         ASSERT_TRUE(bob->Expect_Server(Long).has_value());
         ASSERT_TRUE(ana->Expect_Ack(Long).has_value());
       },
       "Stats: 2 active, 0 old clients; 1 line relayed, 4 copies sent, "},
      {[&] {
         bob->Logout();
         ASSERT_TRUE(bob->Expect_Ack(Long).has_value());
         ASSERT_TRUE(ana->Expect_Server(Long).has_value());
       },
       "Stats: 1 active, 1 old client; 1 line relayed, 5 copies sent, "},
  };
  for (const auto& step : steps) {
    step.step();
    hub.Mark();  // every datagram handled
    const std::string line = stats();
    EXPECT_EQ(line.substr(0, step.starts.size()), step.starts) << line;
    EXPECT_NE(line.find(" 0 messages given up, 0 clients dropped;"), std::string::npos) << line;
    EXPECT_NE(line.find(" 0 relays in the backlog; 0 console lines dropped"), std::string::npos)
        << line;
  }
}

// "s" prints the stats line; SIGUSR1 prints both tables and the stats line. Every count is
// checked against what the test made happen.
TEST(HubStats, TheKeyAndSigusr1ShowWhatTheHubHasDone) {
  Hub hub;
  auto ana = hub.Join("ana");
  auto bob = hub.Join("bob");
  auto cid = hub.Join("cid");
  // The joins: one copy for bob's, two for cid's.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  ASSERT_TRUE(bob->Expect_Server(Long).has_value());
  // Two lines to two others each.
  ana->Write("one");
  ana->Write("two");
  for (auto* term : {bob.get(), cid.get()}) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(term->Expect_Server(Long).has_value());
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ana->Expect_Ack(Long).has_value());
  // cid leaves: two more copies.
  cid->Logout();
  ASSERT_TRUE(cid->Expect_Ack(Long).has_value());
  ASSERT_TRUE(ana->Expect_Server(Long).has_value());
  ASSERT_TRUE(bob->Expect_Server(Long).has_value());
  // Refused: three malformed, one unknown sender, one failed sender check.
  Fake_Peer stranger;
  stranger.Send_Bytes({0}, hub.Port());  // an INIT cut short
  stranger.Send_Bytes({6, 1, 2}, hub.Port());
  stranger.Send_Bytes(Welcome_True, hub.Port());
  Fake_Term zoe(hub.Port(), "zoe");
  zoe.Send_Writer(0, "who am I?");
  lower_layer::Stream buffer(1024);
  chat_messages::Write_Writer(buffer, lower_layer_udp::Build("0.0.0.0", stranger.Port()), 1, "ana",
                              "forged");
  stranger.Send(buffer, hub.Port());
  hub.Mark();  // every datagram handled, every acknowledgement in

  auto check = [&](const std::string& line) {
    // Resent: none, unless an acknowledgement took longer than a whole second.
    std::string pattern = Stats_Line(2, 1, 2, 12, "RESENT", 3, 1 + hub.Sentinels(), 1);
    const size_t at = pattern.find("RESENT");
    const std::string before = pattern.substr(0, at), after = pattern.substr(at + 6);
    ASSERT_EQ(line.substr(0, before.size()), before);
    ASSERT_GE(line.size(), before.size() + after.size());
    EXPECT_EQ(line.substr(line.size() - after.size()), after);
    const std::string resent =
        line.substr(before.size(), line.size() - before.size() - after.size());
    EXPECT_TRUE(std::regex_match(resent, std::regex("\\d+"))) << line;
  };
  ASSERT_TRUE(hub.Console().Type("s"));
  ASSERT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
  check(hub.Console().Lines().back());

  const size_t mark = hub.Console().Lines().size();
  hub.Console().Signal(SIGUSR1);
  auto active = Table(hub.Console(), Active_Title, mark);
  ASSERT_EQ(active.size(), 6u);
  EXPECT_EQ(active[3].rfind("ana (", 0) == 0 || active[3].rfind("bob (", 0) == 0, true);
  auto old = Table(hub.Console(), Old_Title, mark);
  ASSERT_EQ(old.size(), 5u);
  EXPECT_EQ(old[3].rfind("cid: ", 0), 0u);
  ASSERT_TRUE(hub.Console().Wait_For_Line_Containing("Stats: ", Long));
  const auto lines = hub.Console().Lines();
  // The stats line follows the two tables.
  EXPECT_EQ(lines[lines.size() - 2], "");
  check(lines.back());
}

// SIGINT, SIGTERM and SIGHUP stop the hub in order: one line "Hub stopped", status 0, nothing on
// standard error, and its port is free again.
TEST(HubStop, SigintSigtermAndSighupStopInOrderWithStatusZero) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Hub hub;
    auto ana = hub.Join("ana");
    auto bob = hub.Join("bob");
    ASSERT_TRUE(ana->Expect_Server(Long).has_value());
    hub.Console().Signal(signal);
    auto status = hub.Console().Wait_Exit(Long);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0);
    ASSERT_FALSE(hub.Console().Lines().empty());
    EXPECT_EQ(hub.Console().Lines().back(), "Hub stopped");
    EXPECT_EQ(hub.Console().Errors(), "");
    // The port is free again: a socket binds it.
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(hub.Port());
    ::inet_pton(AF_INET, fixtures::Host_IP().c_str(), &address.sin_addr);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ::close(socket);
  }
}

// A hub whose standard output takes nothing (a pipe nobody reads) still relays every line
// between two real terms, and still stops in order when asked.
TEST(HubConsole, AHubWhoseOutputNobodyReadsKeepsRelayingBetweenTwoTerms) {
  const int port = fixtures::Free_Udp_Port(fixtures::Host_IP());
  Process hub(VOSTREL_HUB_PATH, {std::to_string(port), "10", "0", "0", "0"},
              Process::Options{.Unread_Stdout = true});
  // Its greeting cannot be read: it is up when it answers a join.
  {
    Fake_Term probe(static_cast<uint16_t>(port), "probe");
    std::optional<bool> joined;
    const auto deadline = std::chrono::steady_clock::now() + Long;
    while (!joined && hub.Running() && std::chrono::steady_clock::now() < deadline) {
      joined = probe.Join(100ms);
    }
    ASSERT_EQ(joined, std::optional<bool>(true)) << hub.Errors();
    probe.Logout();
    ASSERT_TRUE(probe.Expect_Ack(Long).has_value());
  }
  const std::string host = lower_layer_udp::Get_Host_Name();
  auto term = [&](const std::string& nick) {
    auto process = std::make_unique<Process>(
        VOSTREL_TERM_PATH,
        std::vector<std::string>{host, std::to_string(port), nick, "0", "0", "0"});
    EXPECT_TRUE(process->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long)) << nick;
    return process;
  };
  auto ana = term("ana");
  auto bob = term("bob");
  ASSERT_TRUE(ana->Wait_For_Line_Containing("server: bob joins the chat", Long));

  // 200 lines whose console lines, over 80 kB, are twenty times what the pipe holds.
  constexpr int Lines = 200;
  auto text = [](int k) { return "line " + std::to_string(k) + " " + std::string(400, 'x'); };
  for (int k = 1; k <= Lines; ++k) {
    ASSERT_TRUE(ana->Type_Line(text(k)));
    if (k % 20 == 0) {
      ASSERT_TRUE(bob->Wait_For_Line_Containing("ana: " + text(k), Long)) << k;
    }
  }
  std::vector<std::string> shown;
  for (const auto& line : bob->Lines()) {
    const size_t at = line.find("ana: line ");
    if (at != std::string::npos) shown.push_back(line.substr(at + 5));
  }
  std::vector<std::string> expected;
  for (int k = 1; k <= Lines; ++k) expected.push_back(text(k));
  EXPECT_EQ(shown, expected);

  hub.Signal(SIGTERM);
  auto status = hub.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << "the stop waited for a console nobody reads";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(hub.Errors(), "");
}

}  // namespace
