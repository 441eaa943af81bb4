// vostrel_term as a person uses it: on a terminal (a pseudo-terminal) with its line editor, and
// leaving by a signal; with real hubs, the term expelled from a full room and a second hub on
// the same host that cannot speak for the term's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "messages/chat_messages.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/hub_process.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/udp_ports.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Fake_Hub;
using fixtures::Message_Type;
using fixtures::Process;
using fixtures::Received_Datagram;

// Generous: the sanitizer builds run the programs several times slower.
constexpr auto Long = 20s;

// The texts of the WRITERs the fake hub received, each number once, in order of arrival.
std::vector<std::string> Texts(Fake_Hub& hub) {
  std::vector<std::string> texts;
  std::set<uint32_t> seen;
  for (const auto& datagram : hub.Received(Message_Type::WRITER)) {
    auto writer = fixtures::As_Writer(datagram);
    if (writer && seen.insert(writer->Seq_N).second) texts.push_back(writer->Text);
  }
  return texts;
}

bool Wait_For_Texts(Fake_Hub& hub, size_t count) {
  return hub.Wait_Until(
      [count](const std::vector<Received_Datagram>& all) {
        std::set<uint32_t> seen;
        for (const auto& datagram : all) {
          if (auto writer = fixtures::As_Writer(datagram)) seen.insert(writer->Seq_N);
        }
        return seen.size() >= count;
      },
      Long);
}

std::unique_ptr<Process> Term_On_A_Terminal(Fake_Hub& hub, const std::string& nick,
                                            const std::string& locale = "C.UTF-8") {
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  auto term = std::make_unique<Process>(
      VOSTREL_TERM_PATH,
      std::vector<std::string>{"127.0.0.1", hub.Port_Text(), nick, "0", "5", "0"},
      // A terminal of UTF-8 unless asked otherwise, whatever the locale the tests run in.
      Process::Options{.Terminal = true, .Environment = {"LC_ALL=" + locale}});
  return term;
}

// ---------------------------------------------------------------------------------------
// On a terminal

TEST(TermOnATerminal, TheLineEditorsKeysMakeTheLinesSentAndNoEscapeReachesTheWire) {
  Fake_Hub hub;
  auto term = Term_On_A_Terminal(hub, "ana");
  // At a terminal the user is told what is going on before the answer.
  ASSERT_TRUE(term->Wait_For_Line("Joining 127.0.0.1:" + hub.Port_Text() + " as ana...", Long))
      << term->Output();
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Output();
  ASSERT_TRUE(term->Wait_For_Text(">> ", Long));
  // The terminal is in raw mode while the term runs.
  auto settings = term->Terminal_Settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(settings->c_lflag & ISIG, 0u);

  const struct {
    std::string keys;
    std::string sent;  // empty: nothing is sent
  } lines[] = {
      {"fix typo\x1b[D\x1b[DX\r", "fix tyXpo"},           // Left, Left, insert
      {"\x1b[A\x1b[H>\r", ">fix tyXpo"},                  // Up, Home
      {"abc\x0c\x1b[15~\x02\x7f\x01\x1b[3~\r", "b"},      // Ctrl-L, F5, Ctrl-B do nothing
      {"one two\x17\x15three\x1b[D\x1b[D\x0b\r", "thr"},  // Ctrl-W, Ctrl-U, Ctrl-K
      {"caf\xc3\xa9\x1b[D\x7f!\r", "ca!\xc3\xa9"},        // UTF-8 by character
      {"   \r\r", ""},                                    // blank lines are not sent
      {"\x1b[A\x1b[A\x1b[B\r", "ca!\xc3\xa9"},            // Up, Up, Down
  };
  size_t expected = 0;
  std::vector<std::string> sent;
  for (const auto& line : lines) {
    ASSERT_TRUE(term->Type(line.keys));
    if (line.sent.empty()) continue;
    sent.push_back(line.sent);
    ASSERT_TRUE(Wait_For_Texts(hub, ++expected)) << line.sent << "\n" << term->Output();
  }
  ASSERT_TRUE(term->Type("last\r"));
  sent.push_back("last");
  ASSERT_TRUE(Wait_For_Texts(hub, ++expected));
  // Lines go out in order, so the blank ones were never sent.
  EXPECT_EQ(Texts(hub), sent);

  ASSERT_TRUE(term->Type("\x04"));  // Ctrl-D on an empty line leaves
  auto status = term->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << term->Errors();
  EXPECT_GE(hub.Count(Message_Type::LOGOUT), 1u);
}

TEST(TermOnATerminal, AnIncomingLineLeavesTheTypedLineWholeWithNoOrphanPrompt) {
  Fake_Hub hub;
  auto term = Term_On_A_Terminal(hub, "ana");
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Output();
  ASSERT_TRUE(term->Wait_For_Text(">> ", Long));
  ASSERT_TRUE(term->Type("half a li\x1b[D"));
  ASSERT_TRUE(term->Wait_For_Text("\r\x1b[11C", Long)) << term->Output();  // the cursor moved left
  hub.Send_Server(1, "bob", "hello");
  hub.Send_Server(2, "bob", "again");
  // The row is cleared, the line printed, the row drawn again with the cursor where it was.
  const std::string redrawn = "\r>> half a li\x1b[K\r\x1b[11C";
  ASSERT_TRUE(term->Wait_For_Text("\r\x1b[Kbob: hello\r\n" + redrawn, Long)) << term->Output();
  ASSERT_TRUE(term->Wait_For_Text("\r\x1b[Kbob: again\r\n" + redrawn, Long)) << term->Output();
  ASSERT_TRUE(term->Type("\x1b[Cne done\r"));  // Right, from where the cursor stayed
  ASSERT_TRUE(Wait_For_Texts(hub, 1));
  EXPECT_EQ(Texts(hub), std::vector<std::string>{"half a line done"});
  // Every prompt drawn is the row of a line typed or being typed: none is left orphaned.
  const std::string output = term->Output();
  EXPECT_EQ(output.find(">> >>"), std::string::npos) << output;

  // Ctrl-C through the terminal: a LOGOUT, and the terminal as it was.
  ASSERT_TRUE(term->Type("abandoned"));
  ASSERT_TRUE(term->Wait_For_Text("abandoned", Long));
  ASSERT_TRUE(term->Type("\x03"));
  auto status = term->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, 0) << term->Errors();
  EXPECT_GE(hub.Count(Message_Type::LOGOUT), 1u);
  EXPECT_EQ(Texts(hub), std::vector<std::string>{"half a line done"});
  auto settings = term->Terminal_Settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->c_lflag & (ICANON | ECHO), ICANON | ECHO);
}

// Under LC_ALL=C the terminal's set is ASCII: a Latin-1 byte typed is refused with a line that
// says so (not dropped unseen), and what others write is shown in ASCII.
TEST(TermOnATerminal, WithoutUTF8AKeyThatDoesNotConvertIsRefusedAndLinesAreShownInTheSet) {
  Fake_Hub hub;
  auto term = Term_On_A_Terminal(hub, "ana", "C");
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Output();
  ASSERT_TRUE(term->Wait_For_Text(">> ", Long));
  ASSERT_TRUE(term->Type("caf\xe9"));
  ASSERT_TRUE(
      term->Wait_For_Text("Key refused: byte 0xE9 is no character of this terminal's "
                          "character set (ANSI_X3.4-1968)\r\n",
                          Long))
      << term->Output();
  // The row comes back with what was typed, and typing goes on.
  ASSERT_TRUE(term->Wait_For_Text(">> caf", Long)) << term->Output();
  ASSERT_TRUE(term->Type("e!\r"));
  ASSERT_TRUE(Wait_For_Texts(hub, 1));
  EXPECT_EQ(Texts(hub), std::vector<std::string>{"cafe!"});

  hub.Send_Server(1, "zo\xc3\xab", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac ok");
  ASSERT_TRUE(term->Wait_For_Text("zo?: caf? ?? ok\r\n", Long)) << term->Output();
  const std::string output = term->Output();
  for (char byte : {'\xc3', '\xe6', '\xe9'}) {
    EXPECT_EQ(output.find(byte), std::string::npos) << static_cast<int>(byte);
  }
  ASSERT_TRUE(term->Type(".quit\r"));
  auto status = term->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << term->Errors();
}

// ---------------------------------------------------------------------------------------
// Leaving by a signal

struct Signal_Case {
  const char* name;
  int signal;
};

class TermSignal : public testing::TestWithParam<Signal_Case> {};

TEST_P(TermSignal, MeansQuitTheHubSeesTheLogoutAndTheNickIsFreeAtOnce) {
  auto hub = fixtures::Start_Hub(VOSTREL_HUB_PATH, 10, {"0", "0", "0"}, Long);
  ASSERT_NE(hub.process, nullptr);
  const std::string host = lower_layer_udp::Get_Host_Name();
  const std::vector<std::string> arguments{host, std::to_string(hub.port), "ana", "0", "0", "0"};
  Process term(VOSTREL_TERM_PATH, arguments);
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();
  term.Signal(GetParam().signal);
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, 0) << term.Errors();
  EXPECT_EQ(term.Errors(), "");
  ASSERT_TRUE(hub.process->Wait_For_Line("LOGOUT received from ana", Long))
      << hub.process->Output();

  Process again(VOSTREL_TERM_PATH, arguments);
  EXPECT_TRUE(again.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << again.Output();
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, TermSignal,
                         testing::Values(Signal_Case{"Interrupt", SIGINT},
                                         Signal_Case{"Terminate", SIGTERM},
                                         Signal_Case{"HangUp", SIGHUP}),
                         [](const testing::TestParamInfo<Signal_Case>& param_info) {
                           return param_info.param.name;
                         });

TEST(TermSignal, ALogoutNeverAcknowledgedIsWaitedForBrieflyWhateverTheSettings) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  hub.Acknowledge_Logouts(false);
  // A period of 3 s and 10 transmissions: the LOGOUT alone would keep the term 30 s.
  Process term(VOSTREL_TERM_PATH, {"127.0.0.1", hub.Port_Text(), "ana", "1500", "1500", "0"});
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();
  term.Signal(SIGTERM);
  ASSERT_TRUE(hub.Wait_For(Message_Type::LOGOUT, 1, Long));
  auto status = term.Wait_Exit(10s);
  ASSERT_TRUE(status.has_value()) << "still waiting for the hub";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);  // the LOGOUT was never acknowledged
  EXPECT_EQ(hub.Count(Message_Type::LOGOUT), 1u);
}

TEST(TermSignal, ASecondSignalEndsTheTermAtOnce) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  hub.Acknowledge_Logouts(false);
  Process term(VOSTREL_TERM_PATH, {"127.0.0.1", hub.Port_Text(), "ana", "1500", "1500", "0"});
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();
  term.Signal(SIGINT);
  ASSERT_TRUE(hub.Wait_For(Message_Type::LOGOUT, 1, Long));
  term.Signal(SIGINT);
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signalled);
  EXPECT_EQ(status->signal, SIGINT);
}

// ---------------------------------------------------------------------------------------
// Real hubs

// The room is full (max_clients 2): a newcomer takes the place of the idlest, this term.
TEST(TermWithAHub, ATermExpelledFromAFullRoomSaysSoAndEndsWithStatusOne) {
  auto hub = fixtures::Start_Hub(VOSTREL_HUB_PATH, 2, {"0", "0", "0"}, Long);
  ASSERT_NE(hub.process, nullptr);
  const std::string host = lower_layer_udp::Get_Host_Name();
  Process term(VOSTREL_TERM_PATH, {host, std::to_string(hub.port), "ana", "0", "0", "0"});
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();
  fixtures::Fake_Term bob(static_cast<uint16_t>(hub.port), "bob", fixtures::Host_IP());
  ASSERT_EQ(bob.Join(Long), std::optional<bool>(true));
  // Read (and acknowledged): a member that never acknowledged its presence line would make
  // room before any that has.
  ASSERT_TRUE(bob.Expect_Server(Long).has_value());
  bob.Write("I am not idle");
  ASSERT_TRUE(term.Wait_For_Line("bob: I am not idle", Long)) << term.Output();
  fixtures::Fake_Term carol(static_cast<uint16_t>(hub.port), "carol", fixtures::Host_IP());
  ASSERT_EQ(carol.Join(Long), std::optional<bool>(true));

  EXPECT_TRUE(term.Wait_For_Line("server: ana banned for being idle too long", Long))
      << term.Output();
  EXPECT_TRUE(term.Wait_For_Line(
      "The hub removed you: the room was full and you had been idle longest", Long))
      << term.Output();
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(term.Errors(), "");
}

// A second hub on the same host sends this term lines from its own port: the term shows none
// of them and acknowledges none (that hub drops it), while its own hub's lines come through.
TEST(TermWithAHub, ASecondHubOnTheSameHostDoesNotSpeakForTheTermsHub) {
  auto own = fixtures::Start_Hub(VOSTREL_HUB_PATH, 10, {"0", "0", "0"}, Long);
  ASSERT_NE(own.process, nullptr);
  // Period 20 ms, 10 transmissions: a member that never acknowledges is dropped quickly.
  auto other = fixtures::Start_Hub(VOSTREL_HUB_PATH, 10, {"0", "10", "0"}, Long);
  ASSERT_NE(other.process, nullptr);
  const std::string host = lower_layer_udp::Get_Host_Name();
  const std::string ip = fixtures::Host_IP();
  Process term(VOSTREL_TERM_PATH, {host, std::to_string(own.port), "ana", "0", "0", "0"});
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();

  // The other hub is told that the term's ports are members of its room.
  std::vector<uint16_t> ports = fixtures::Udp_Ports_Of(term.Pid());
  ASSERT_GE(ports.size(), 2u);
  fixtures::Fake_Peer registrar(ip);
  registrar.Take_Only_From(static_cast<uint16_t>(other.port), ip);
  for (size_t i = 0; i < ports.size(); ++i) {
    lower_layer::Stream init(1024);
    chat_messages::Write_Init(init, registrar.End_Point(), lower_layer_udp::Build(ip, ports[i]),
                              "member" + std::to_string(i));
    registrar.Send(init, static_cast<uint16_t>(other.port), ip);
    ASSERT_TRUE(registrar.Receive_Kind(Message_Type::WELCOME, Long).has_value());
  }
  fixtures::Fake_Term eve(static_cast<uint16_t>(other.port), "eve", ip);
  ASSERT_EQ(eve.Join(Long), std::optional<bool>(true));
  eve.Write("forged");
  // Every member is dropped for never acknowledging, so every copy has been sent. The drops
  // come in any order, so each is looked for in the whole output.
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string dropped = "member" + std::to_string(i) + " dropped: no acknowledgement";
    ASSERT_TRUE(fixtures::Eventually(
        [&] {
          const auto lines = other.process->Lines();
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(dropped) != std::string::npos;
          });
        },
        Long))
        << other.process->Output();
  }

  // A line through the term's own hub arrives after all of them, on the same socket.
  fixtures::Fake_Term bob(static_cast<uint16_t>(own.port), "bob", ip);
  ASSERT_EQ(bob.Join(Long), std::optional<bool>(true));
  bob.Write("real");
  ASSERT_TRUE(term.Wait_For_Line("bob: real", Long)) << term.Output();
  for (const auto& line : term.Lines()) {
    EXPECT_EQ(line.find("eve"), std::string::npos) << line;
    EXPECT_EQ(line.find("member"), std::string::npos) << line;
  }
  ASSERT_TRUE(term.Type_Line(".quit"));
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << term.Errors();
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Without a name of its own

constexpr const char* No_Name = "no-such-name.invalid";

// The program run with a host name that does not resolve: in a namespace of its own (the
// network stays this machine's), where the name is changed and the program then runs.
std::unique_ptr<Process> Nameless(const std::string& program, std::vector<std::string> arguments) {
  std::vector<std::string> command{
      "-Uru", "sh", "-c", std::string("hostname ") + No_Name + " && exec \"$0\" \"$@\"", program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return std::make_unique<Process>("/usr/bin/unshare", command);
}

TEST(WithoutItsOwnName, TheHubSaysSoAndAHubOnAGivenAddressAndATermOfADottedOneStillChat) {
  {
    auto probe = Nameless("/bin/true", {});
    auto status = probe->Wait_Exit(Long);
    if (!status || !status->exited || status->code != 0) {
      GTEST_SKIP() << "cannot run a program under a name of its own: " << probe->Errors();
    }
  }
  auto plain = Nameless(VOSTREL_HUB_PATH, {"0", "10", "0", "0", "0"});
  auto status = plain->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(plain->Errors(), std::string("vostrel_hub: cannot resolve this machine's own name ") +
                                 No_Name + " [NET_SOCKETS.HOST_NAME_NOT_FOUND]\n");

  auto hub = Nameless(VOSTREL_HUB_PATH, {"--listen", "127.0.0.1", "0", "10", "0", "0", "0"});
  ASSERT_TRUE(hub->Wait_For_Line_Containing("Listening on 127.0.0.1:", Long)) << hub->Errors();
  std::string port;
  for (const auto& line : hub->Lines()) {
    const std::string head = "Listening on 127.0.0.1:";
    if (line.rfind(head, 0) == 0)
      port = line.substr(head.size(), line.find(' ', head.size()) - head.size());
  }
  ASSERT_FALSE(port.empty());
  auto term = Nameless(VOSTREL_TERM_PATH, {"127.0.0.1", port, "ana", "0", "0", "0"});
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Errors();
  ASSERT_TRUE(term->Type_Line("hi"));
  EXPECT_TRUE(hub->Wait_For_Line("WRITER received from ana: hi", Long)) << hub->Output();
  ASSERT_TRUE(term->Type_Line(".quit"));
  status = term->Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << term->Errors();
  EXPECT_EQ(term->Errors(), "");
}

}  // namespace
