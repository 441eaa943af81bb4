// vostrel_term driven as a black box against a fake hub on loopback: its command line, the
// join loop, the chat loop's datagrams, how it shows and acknowledges SERVER messages, its
// retransmissions, and what it does when the hub stops cooperating.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/fake_hub.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "tests/fixtures/shown_text.hpp"
#include "tests/fixtures/wire_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Fake_Hub;
using fixtures::Message_Type;
using fixtures::Process;
using fixtures::Received_Datagram;
using fixtures::Seq_N_Type;

// Generous: the sanitizer builds run the programs several times slower.
constexpr auto Long = 20s;

const std::string Usage_Line =
    "usage: vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> "
    "<max_delay [ms]> <fault_pct (0..100)>";
const std::string Table_Full_Line =
    "Line not sent: earlier lines still await the hub's acknowledgement";
const std::string Too_Long_Line =
    "Line not sent: nick and line together may have at most 956 bytes";

const std::string Silence_Line =
    "The hub stopped acknowledging: your lines are kept and will be sent when it answers";
const std::string Answers_Again_Line = "The hub answers again";

struct Network {
  int min_delay = 0;
  int max_delay = 0;
  int fault_pct = 0;
};

std::unique_ptr<Process> Start_Term(const Fake_Hub& hub, const std::string& nick,
                                    Network network = {}) {
  return std::make_unique<Process>(
      VOSTREL_TERM_PATH, std::vector<std::string>{
                             "127.0.0.1", hub.Port_Text(), nick, std::to_string(network.min_delay),
                             std::to_string(network.max_delay), std::to_string(network.fault_pct)});
}

// Starts a term that the hub admits, and waits for its welcome.
std::unique_ptr<Process> Joined_Term(Fake_Hub& hub, const std::string& nick, Network network = {}) {
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  auto term = Start_Term(hub, nick, network);
  EXPECT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome " + nick, Long)) << term->Output();
  return term;
}

// The term ends with the status, and says nothing on standard error.
void Expect_Exit(Process& term, int code) {
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << "still running; output:\n" << term.Output();
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, code) << term.Errors();
  EXPECT_EQ(term.Errors(), "");
}

// Ended after a settled LOGOUT.
void Expect_Clean_Exit(Process& term) {
  Expect_Exit(term, 0);
}

int Count_Lines(Process& term, const std::string& line) {
  auto lines = term.Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The main thread's notices, wherever they start on their line.
int Count_Notices(Process& term, const std::string& notice) {
  int count = 0;
  for (const auto& line : term.Lines()) {
    if (line.size() >= notice.size() &&
        line.compare(line.size() - notice.size(), notice.size(), notice) == 0)
      ++count;
  }
  return count;
}

// The first copy of each WRITER number, in arrival order.
std::vector<chat_messages::Writer_Message> Distinct_Writers(Fake_Hub& hub) {
  std::vector<chat_messages::Writer_Message> writers;
  std::set<Seq_N_Type> seen;
  for (const auto& datagram : hub.Received(Message_Type::WRITER)) {
    auto writer = fixtures::As_Writer(datagram);
    if (writer && seen.insert(writer->Seq_N).second) writers.push_back(*writer);
  }
  return writers;
}

bool Has_Writer_Text(Fake_Hub& hub, const std::string& text) {
  for (const auto& writer : Distinct_Writers(hub)) {
    if (writer.Text == text) return true;
  }
  return false;
}

std::optional<chat_messages::Writer_Message> Writer_With_Text(Fake_Hub& hub,
                                                              const std::string& text) {
  for (const auto& writer : Distinct_Writers(hub)) {
    if (writer.Text == text) return writer;
  }
  return std::nullopt;
}

// ACKs the term sent for SERVER number `seq_n`.
size_t Acks_For(Fake_Hub& hub, Seq_N_Type seq_n) {
  size_t count = 0;
  for (const auto& datagram : hub.Received(Message_Type::ACK)) {
    auto ack = fixtures::As_Ack(datagram);
    count += (ack && ack->Seq_N == seq_n) ? 1 : 0;
  }
  return count;
}

bool Wait_For_Acks(Fake_Hub& hub, Seq_N_Type seq_n, size_t count) {
  return hub.Wait_Until(
      [&](const std::vector<Received_Datagram>& all) {
        size_t seen = 0;
        for (const auto& datagram : all) {
          auto ack = fixtures::As_Ack(datagram);
          seen += (ack && ack->Seq_N == seq_n) ? 1 : 0;
        }
        return seen >= count;
      },
      Long);
}

// Arrival gaps between consecutive datagrams of the list, in milliseconds.
std::vector<double> Gaps_Ms(const std::vector<Received_Datagram>& datagrams) {
  std::vector<double> gaps;
  for (size_t i = 1; i < datagrams.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double, std::milli>(datagrams[i].Arrival - datagrams[i - 1].Arrival)
            .count());
  }
  return gaps;
}

using fixtures::Append;

uint16_t Port_At(const std::vector<uint8_t>& bytes, size_t index) {
  return static_cast<uint16_t>(bytes.at(index) << 8 | bytes.at(index + 1));
}

// ---------------------------------------------------------------------------------------
// Command line

struct Usage_Case {
  const char* name;
  std::vector<std::string> arguments;  // "PORT" stands for the fake hub's port
  std::string why;                     // the line on standard error after "vostrel_term: "
};

class TermUsage : public testing::TestWithParam<Usage_Case> {};

TEST_P(TermUsage, PrintsTheUsageLineAndWhyExitsTwoAndSendsNothing) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  std::vector<std::string> arguments = GetParam().arguments;
  for (auto& argument : arguments) {
    if (argument == "PORT") argument = hub.Port_Text();
  }
  Process term(VOSTREL_TERM_PATH, arguments);
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(term.Output(), Usage_Line + "\n");
  EXPECT_EQ(term.Errors(), "vostrel_term: " + GetParam().why + "\n");
  // The process has ended, so whatever it sent on loopback has long arrived.
  EXPECT_FALSE(hub.Wait_For(Message_Type::INIT, 1, 200ms));
  EXPECT_TRUE(hub.Received().empty());
}

// The arguments for ana on this machine: the hub's port, min_delay, max_delay and fault_pct.
std::vector<std::string> Ana_On_Loopback(const std::string& port, const std::string& min_delay,
                                         const std::string& max_delay,
                                         const std::string& fault_pct) {
  return {"127.0.0.1", port, "ana", min_delay, max_delay, fault_pct};
}

const std::string Delay_Rule = " must be a whole number of ms, 0 or more, got ";

const Usage_Case Usage_Cases[] = {
    {"FiveArguments", {"127.0.0.1", "PORT", "ana", "0", "0"}, "expected 6 arguments, got 5"},
    {"NoArguments", {}, "expected 6 arguments, got 0"},
    {"NegativePort", Ana_On_Loopback("-1", "0", "0", "0"), "server_port must be 0..65535, got -1"},
    {"PortBeyondSixteenBits", Ana_On_Loopback("65536", "0", "0", "0"),
     "server_port must be 0..65535, got 65536"},
    {"Fault101", Ana_On_Loopback("PORT", "0", "0", "101"), "fault_pct must be 0..100, got 101"},
    {"MaxBelowMin", Ana_On_Loopback("PORT", "300", "200", "0"),
     "max_delay must be at least min_delay (300), got 200"},
    {"NegativeMinDelay", Ana_On_Loopback("PORT", "-5", "10", "0"), "min_delay" + Delay_Rule + "-5"},
    {"NotANumber", Ana_On_Loopback("PORT", "0", "1x", "0"), "max_delay" + Delay_Rule + "1x"},
    {"EmptyNumber", Ana_On_Loopback("PORT", "0", "", "0"), "max_delay" + Delay_Rule + "\"\""},
    {"BeyondThirtyTwoBits", Ana_On_Loopback("PORT", "0", "2147483648", "0"),
     "max_delay" + Delay_Rule + "2147483648"},
    // A usage fault is told before the name is looked up.
    {"UsageBeforeTheName",
     {"no-such-host.invalid", "1", "ana", "0", "0", "x"},
     "fault_pct must be 0..100, got x"},
};

INSTANTIATE_TEST_SUITE_P(BadCommandLines, TermUsage, testing::ValuesIn(Usage_Cases),
                         [](const testing::TestParamInfo<Usage_Case>& param_info) {
                           return param_info.param.name;
                         });

// A nick the hub would refuse is refused before anything is sent, with the rule it breaks.
TEST(TermCommandLine, ANickAgainstTheRulesIsRefusedWithItsRuleAndNothingIsSent) {
  struct Case {
    std::string nick, why;
  };
  const Case cases[] = {
      {"", "nick is empty"},
      {"Server", "nick \"server\" is reserved"},
      {"an\x1b[2Ja", "nick has control characters"},
      {"ana ", "nick begins or ends with a space"},
      {"\xc3", "nick is not valid UTF-8"},
      {"server\xe2\x80\x8b", "nick holds an invisible character"},
      {"a\xc2\x85", "nick has control characters"},
  };
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Process term(VOSTREL_TERM_PATH, {"127.0.0.1", hub.Port_Text(), c.nick, "0", "0", "0"});
    auto status = term.Wait_Exit(Long);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(term.Output(), "");
    EXPECT_EQ(term.Errors(), "vostrel_term: " + c.why + "\n");
  }
  EXPECT_FALSE(hub.Wait_For(Message_Type::INIT, 1, 200ms));
  EXPECT_TRUE(hub.Received().empty());
}

TEST(TermCommandLine, AServerNameThatDoesNotResolveIsAnErrorInWordsNotAUsageLine) {
  Process term(VOSTREL_TERM_PATH, {"no-such-host.invalid", "6000", "ana", "0", "0", "0"});
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(term.Output(), "");
  // One line: what failed with the name concerned, the resolver's reason, the error's name;
  // no place in the source.
  const std::string errors = term.Errors();
  const std::string begin = "vostrel_term: cannot resolve host \"no-such-host.invalid\": ";
  const std::string end = " [NET_SOCKETS.HOST_NAME_NOT_FOUND]\n";
  ASSERT_GT(errors.size(), begin.size() + end.size()) << errors;
  EXPECT_EQ(errors.substr(0, begin.size()), begin) << errors;
  EXPECT_EQ(errors.substr(errors.size() - end.size()), end) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_EQ(errors.find(".cpp"), std::string::npos) << errors;
}

// ---------------------------------------------------------------------------------------
// Joining

TEST(TermJoin, AHubThatNeverAnswersGetsMaxRetransmissionsInitsOnePeriodApart) {
  Fake_Hub hub;  // never answers
  // A fixed 20 ms delay on every datagram, so the arrival gaps are the sending gaps.
  auto term = Start_Term(hub, "ana", {20, 20, 0});
  ASSERT_TRUE(term->Wait_For_Line("Server unreachable", Long)) << term->Output();
  Expect_Exit(*term, 1);
  EXPECT_EQ(term->Output(), "Server unreachable\n");

  auto inits = hub.Received(Message_Type::INIT);
  ASSERT_EQ(inits.size(), 10u);  // fault_pct 0: 10 + 0 transmissions
  for (const auto& init : inits) EXPECT_EQ(init.Bytes, inits[0].Bytes);
  // Period 2 x 20 ms. Scheduling jitter on a loaded machine may shorten a single gap, never
  // the sum of them by much.
  for (double gap : Gaps_Ms(inits)) EXPECT_GE(gap, 20.0);
  const std::chrono::duration<double, std::milli> span =
      inits.back().Arrival - inits.front().Arrival;
  EXPECT_GE(span.count(), 9 * 40.0 - 40.0);
}

TEST(TermJoin, InitCarriesTheReplyAndHandlerEndPointsAndTheNick) {
  Fake_Hub hub;
  auto term = Start_Term(hub, "ana", {0, 5, 0});
  ASSERT_TRUE(hub.Wait_For(Message_Type::INIT, 1, Long));
  const auto bytes = hub.Received(Message_Type::INIT)[0].Bytes;
  ASSERT_EQ(bytes.size(), 106u);
  uint16_t reply_port = Port_At(bytes, 46);
  uint16_t handler_port = Port_At(bytes, 93);
  EXPECT_NE(reply_port, 0);
  EXPECT_NE(handler_port, 0);
  EXPECT_NE(reply_port, handler_port);

  // The term binds its end points on the host's own address.
  const std::string host = lower_layer_udp::To_IP(lower_layer_udp::Get_Host_Name());
  const fixtures::Bytes expected =
      fixtures::Concat({{0x00},
                        fixtures::Unicast_Bytes(host, reply_port),
                        fixtures::Unicast_Bytes(host, handler_port),
                        {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'n', 'a'}});
  EXPECT_EQ(bytes, expected);
}

struct Answer_Case {
  const char* name;
  Fake_Hub::Init_Answer answer;
  std::string line;
  bool chats;
  int status;
};

class TermAnswer : public testing::TestWithParam<Answer_Case> {};

TEST_P(TermAnswer, WelcomeStartsTheChatAndRefusalEndsTheProgram) {
  Fake_Hub hub;
  hub.Answer_Init(GetParam().answer);
  auto term = Start_Term(hub, "ana", {0, 0, 0});  // one INIT a second
  ASSERT_TRUE(term->Wait_For_Line(GetParam().line, Long)) << term->Output();
  if (GetParam().chats) {
    EXPECT_TRUE(term->Running());
    term->Type_Line(".quit");
  }
  Expect_Exit(*term, GetParam().status);
  EXPECT_EQ(hub.Count(Message_Type::INIT), 1u);
  // The LOGOUT is in the pending table before it leaves, so the hub's prompt ACK settles it:
  // it is never sent twice.
  EXPECT_EQ(hub.Count(Message_Type::LOGOUT), GetParam().chats ? 1u : 0u);
  EXPECT_EQ(hub.Count(Message_Type::WRITER), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TermAnswer,
    testing::Values(Answer_Case{"Welcome", Fake_Hub::Init_Answer::WELCOME,
                                "Vostrel v3.0: Welcome ana", true, 0},
                    Answer_Case{"Refused", Fake_Hub::Init_Answer::REFUSE,
                                "Vostrel v3.0: IGNORED new user ana, nick already used", false, 1}),
    [](const testing::TestParamInfo<Answer_Case>& param_info) { return param_info.param.name; });

// A term whose receiver an error has stopped can take no answer from the hub: it ends at once,
// with one line in words and status 1, instead of waiting out its retries.
TEST(TermJoin, AReceiverStoppedByAnErrorEndsTheTermWithOneLineAndStatusOne) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  Process::Options options;
  options.Environment = {"VOSTREL_TEST_RECEIVER_FAULT=1"};  // fails on the first datagram
  Process term(VOSTREL_TERM_HOOKED_PATH, {"127.0.0.1", hub.Port_Text(), "ana", "0", "0", "0"},
               options);
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << "still running; output:\n" << term.Output();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(term.Errors(),
            "vostrel_term: stopped: datagrams can no longer be received "
            "[TEST_HOOKS.RECEIVER_FAULT]\n");
  EXPECT_EQ(Count_Lines(term, "Server unreachable"), 0);
  EXPECT_EQ(hub.Count(Message_Type::INIT), 1u);
}

// The fake hub takes only its term's datagrams: a line naming another sender (another program's
// term resending to a port the fake hub now uses) is counted and dropped, neither recorded nor
// acknowledged.
TEST(TermStrays, TheFakeHubTakesOnlyItsTermsDatagrams) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  fixtures::Fake_Peer stranger;
  lower_layer::Stream buffer(1024);
  chat_messages::Write_Writer(buffer, stranger.End_Point(), 1, "mallory", "not your term");
  stranger.Send(buffer, static_cast<uint16_t>(hub.Port()), "127.0.0.1");
  term->Type_Line("hello");
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
  EXPECT_TRUE(stranger.Silent_For(300ms)) << "the stray was acknowledged";
  EXPECT_EQ(hub.Strays(), 1);
  const auto writers = hub.Received(Message_Type::WRITER);
  ASSERT_FALSE(writers.empty());
  EXPECT_EQ(fixtures::As_Writer(writers.front())->Text, "hello");
  term->Type_Line(".quit");
  Expect_Exit(*term, 0);
}

TEST(TermJoin, AnythingButAWholeWelcomeOnTheReplyEndPointIsIgnored) {
  Fake_Hub hub;                                   // answers by hand
  auto term = Start_Term(hub, "ana", {0, 0, 0});  // one INIT a second
  ASSERT_TRUE(hub.Wait_For(Message_Type::INIT, 1, Long));
  auto reply_ep = hub.Reply_EP();
  const std::vector<std::vector<uint8_t>> strays{
      {0x01},                                      // a WELCOME cut before its answer
      {},                                          // empty
      {0x03, 0x00},                                // a cut SERVER
      fixtures::Ack_Datagram(hub.End_Point(), 1),  // an ACK
      {0x07, 0x01},                                // no kind at all
      std::vector<uint8_t>(2000, 0x03),            // larger than the message buffer
  };
  for (const auto& stray : strays) hub.Send(reply_ep, stray);
  hub.Send(reply_ep, fixtures::Welcome_Datagram(true));
  ASSERT_TRUE(term->Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term->Output();
  // Nothing was printed for the strays.
  EXPECT_EQ(term->Lines().front(), "Vostrel v3.0: Welcome ana");
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
}

// A hub may answer an INIT from a socket of its own other than the one it listens on (an
// unbound send socket): its WELCOME counts as long as it comes from the hub's host.
TEST(TermJoin, AWelcomeFromAnotherPortOfTheHubsHostIsTheHubsAnswer) {
  const struct {
    const char* name;
    bool accepted;
    std::string line;
    int status;
  } cases[] = {
      {"admitted", true, "Vostrel v3.0: Welcome ana", 0},
      {"refused", false, "Vostrel v3.0: IGNORED new user ana, nick already used", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;  // answers no INIT itself
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    auto term = Start_Term(hub, "ana", {0, 0, 0});  // one INIT a second
    ASSERT_TRUE(hub.Wait_For(Message_Type::INIT, 1, Long));
    const sockaddr_in to = fixtures::Socket_Address_Of(hub.Reply_EP());
    const auto welcome = fixtures::Welcome_Datagram(c.accepted);
    ASSERT_EQ(::sendto(sender, welcome.data(), welcome.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(welcome.size()));
    ASSERT_TRUE(term->Wait_For_Line(c.line, Long)) << term->Output();
    if (c.accepted) term->Type_Line(".quit");
    Expect_Exit(*term, c.status);
    ::close(sender);
    // Answered at the first INIT: none was sent again, refused or not.
    EXPECT_EQ(hub.Count(Message_Type::INIT), 1u);
  }
}

// ---------------------------------------------------------------------------------------
// Sending lines

TEST(TermChat, LinesAreNumberedFromOneBlankLinesAreNotSentAndQuitTakesTheNextNumber) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  for (const char* line : {"hello", "", "  \t ", "world", ".quit"}) term->Type_Line(line);
  Expect_Clean_Exit(*term);

  auto writers = Distinct_Writers(hub);
  ASSERT_EQ(writers.size(), 2u);
  const std::vector<std::string> texts{"hello", "world"};
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i].Seq_N, i + 1);
    EXPECT_EQ(writers[i].Nick, "ana");
    EXPECT_EQ(writers[i].Text, texts[i]);
    EXPECT_TRUE(writers[i].Sender_EP == hub.Handler_EP());
  }
  auto logouts = hub.Received(Message_Type::LOGOUT);
  ASSERT_FALSE(logouts.empty());
  auto logout = fixtures::As_Logout(logouts[0]);
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->Seq_N, 3u);
  EXPECT_EQ(logout->Nick, "ana");
  EXPECT_TRUE(logout->Sender_EP == hub.Handler_EP());

  // The first WRITER byte for byte: kind, the handler end point, number, nick, text.
  const auto init = hub.Received(Message_Type::INIT)[0].Bytes;
  std::vector<uint8_t> expected{0x02};
  expected.insert(expected.end(), init.begin() + 48, init.begin() + 95);
  Append(expected, {0x01, 0x00, 0x00, 0x00});
  Append(expected, {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'n', 'a'});
  Append(expected, {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(hub.Received(Message_Type::WRITER)[0].Bytes, expected);
}

TEST(TermChat, QuitAsTheFirstLineSendsLogoutNumberOne) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
  EXPECT_EQ(hub.Count(Message_Type::WRITER), 0u);
  auto logouts = hub.Received(Message_Type::LOGOUT);
  ASSERT_FALSE(logouts.empty());
  // LOGOUT, the handler end point, number 1, the nick: 1 + 47 + 4 + 11 bytes.
  EXPECT_EQ(logouts[0].Bytes.size(), 63u);
  EXPECT_EQ(fixtures::As_Logout(logouts[0])->Seq_N, 1u);
}

// A line that looks like the quit command but is not it.
struct Almost_Quit_Case {
  const char* name;
  std::string line;
};

class TermAlmostQuit : public testing::TestWithParam<Almost_Quit_Case> {};

TEST_P(TermAlmostQuit, IsSentAsChatText) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  term->Type_Line(GetParam().line);
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
  auto writers = Distinct_Writers(hub);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers[0].Seq_N, 1u);
  EXPECT_EQ(writers[0].Text, GetParam().line);
  ASSERT_GE(hub.Count(Message_Type::LOGOUT), 1u);
  EXPECT_EQ(fixtures::As_Logout(hub.Received(Message_Type::LOGOUT)[0])->Seq_N, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    NotTheCommand, TermAlmostQuit,
    testing::Values(
        Almost_Quit_Case{"LeadingBlank", " .quit"}, Almost_Quit_Case{"UpperCase", ".QUIT"},
        Almost_Quit_Case{"TrailingBlank", ".quit "}, Almost_Quit_Case{"NoDot", "quit"},
        Almost_Quit_Case{"Shortened", ".qui"}, Almost_Quit_Case{"SlashUpperCase", "/QUIT"},
        Almost_Quit_Case{"SlashLeadingBlank", " /quit"}, Almost_Quit_Case{"WhoWithBlank", ".who "},
        Almost_Quit_Case{"WhoUpperCase", ".WHO"}, Almost_Quit_Case{"SlashWho", "/who"},
        Almost_Quit_Case{"HelpWithWords", ".help me"}, Almost_Quit_Case{"SlashHelp", "/help"}),
    [](const testing::TestParamInfo<Almost_Quit_Case>& param_info) {
      return std::string(param_info.param.name);
    });

// ".who" and ".help" print locally and send nothing; "/quit" leaves as ".quit" does.
TEST(TermChat, WhoListsTheChatAsTheHubToldItHelpListsTheCommandsAndSlashQuitLeaves) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  term->Type_Line(".who");
  EXPECT_TRUE(term->Wait_For_Line_Containing(
      "In the chat: ana (you); the hub has not named the others", Long))
      << term->Output();
  const std::vector<std::pair<std::string, std::string>> shown{
      {"server", "in the chat: carl, bob"},
      {"server", "in the chat: eve and 2 more"},
      {"server", "dan joins the chat"},
      {"bob", "carl leaves the chat"},  // a member's line, not the hub's notice
      {"server", "carl leaves the chat"},
      {"server", "eve banned for being idle too long"},
      {"server", "someone leaves the chat"},  // one of the two not named
  };
  Seq_N_Type seq_n = 1;
  for (const auto& [author, text] : shown) {
    hub.Send_Server(seq_n, author, text);
    ASSERT_TRUE(Wait_For_Acks(hub, seq_n, 1)) << text;
    ++seq_n;
  }
  term->Type_Line(".who");
  EXPECT_TRUE(term->Wait_For_Line_Containing("In the chat: ana (you), bob, dan and 1 more", Long))
      << term->Output();
  term->Type_Line(".help");
  for (const char* help : {"Local commands (only these exact lines; every other line is sent",
                           "  .who ", "  .help ", "  .quit, /quit ", "Keys: "}) {
    EXPECT_TRUE(term->Wait_For_Line_Containing(help, Long)) << help << "\n" << term->Output();
  }
  term->Type_Line("/quit");
  Expect_Clean_Exit(*term);
  // Nothing but the LOGOUT, numbered 1.
  EXPECT_EQ(hub.Count(Message_Type::WRITER), 0u);
  auto logouts = hub.Received(Message_Type::LOGOUT);
  ASSERT_FALSE(logouts.empty());
  EXPECT_EQ(fixtures::As_Logout(logouts[0])->Seq_N, 1u);
}

TEST(TermChat, EndOfInputLeavesLikeQuit) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  term->Type_Line("bye");
  term->Close_Stdin();
  Expect_Clean_Exit(*term);
  auto writers = Distinct_Writers(hub);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers[0].Text, "bye");
  ASSERT_GE(hub.Count(Message_Type::LOGOUT), 1u);
  EXPECT_EQ(fixtures::As_Logout(hub.Received(Message_Type::LOGOUT)[0])->Seq_N, 2u);
}

// The limit counts bytes: a line of two-byte characters reaches it at half as many characters.
TEST(TermChat, ALineTooLongForOneMessageIsNotSentAndTheChatGoesOn) {
  const std::string e_acute = "\xc3\xa9";
  std::string wide_longest;  // 476 two-byte characters and one more byte: 953 bytes
  for (int i = 0; i < 476; ++i) wide_longest += e_acute;
  wide_longest += "z";
  std::string wide_too_long;  // 477 characters, fewer than the ASCII line's, but 954 bytes
  for (int i = 0; i < 477; ++i) wide_too_long += e_acute;
  struct Typed {
    std::string Text;
    bool Sent;
  };
  const Typed typed[] = {
      {std::string(953, 'x'), true},  // 3 + 953 = 956 bytes of nick and line: 1024 in all
      {std::string(954, 'y'), false}, {wide_longest, true}, {wide_too_long, false}, {"after", true},
  };
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  for (const Typed& line : typed) term->Type_Line(line.Text);
  ASSERT_TRUE(term->Wait_For_Line_Containing(Too_Long_Line, Long)) << term->Output();
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
  EXPECT_EQ(Count_Notices(*term, Too_Long_Line), 2);

  auto writers = Distinct_Writers(hub);
  std::vector<std::string> sent;
  for (const Typed& line : typed) {
    if (line.Sent) sent.push_back(line.Text);
  }
  ASSERT_EQ(writers.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(writers[i].Seq_N, i + 1) << "a refused line takes no number";
    EXPECT_EQ(writers[i].Text, sent[i]) << "line " << i;
  }
  size_t largest = 0;
  for (const auto& datagram : hub.Received(Message_Type::WRITER)) {
    largest = std::max(largest, datagram.Bytes.size());
  }
  EXPECT_EQ(largest, 1024u);
  EXPECT_EQ(fixtures::As_Logout(hub.Received(Message_Type::LOGOUT)[0])->Seq_N, sent.size() + 1);
}

// Every WRITER and the LOGOUT are in the pending table before they leave: the test build of
// the term waits after each send, so the fake hub's ACK is always handled before the main
// thread goes on, and it finds the message it acknowledges. None is sent twice.
TEST(TermChat, AnAckHandledRightAfterTheSendSettlesTheMessageItAcknowledges) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  // Period 1 s: a message left in the table is sent again before the LOGOUT is settled.
  Process term(VOSTREL_TERM_HOOKED_PATH, {"127.0.0.1", hub.Port_Text(), "ana", "0", "0", "0"},
               Process::Options{.Environment = {"VOSTREL_TEST_PAUSE_AFTER_SEND_MS=50"}});
  ASSERT_TRUE(term.Wait_For_Line("Vostrel v3.0: Welcome ana", Long)) << term.Output();
  std::string lines;
  // 15 lines take more than 2 s to go out: the first ones would be sent again meanwhile.
  constexpr int Count = 15;
  for (int i = 1; i <= Count; ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(term.Type(lines + ".quit\n"));
  Expect_Clean_Exit(term);
  EXPECT_EQ(Distinct_Writers(hub).size(), static_cast<size_t>(Count));
  EXPECT_EQ(hub.Count(Message_Type::WRITER), static_cast<size_t>(Count));
  EXPECT_EQ(hub.Count(Message_Type::LOGOUT), 1u);
}

// A paste goes out at the term's pace; once it has been going out for a while, the user is told
// once how many lines are still waiting.
TEST(TermChat, APasteStillGoingOutIsToldOfOnceWithTheLinesStillWaiting) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana");
  std::string lines;
  constexpr int Count = 40;  // 4 s at 10 lines a second
  for (int i = 1; i <= Count; ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(term->Type(lines + ".quit\n"));
  Expect_Clean_Exit(*term);
  const std::string tail =
      " lines still waiting to be sent: a term sends at most 10 lines a second";
  int notices = 0;
  for (const auto& line : term->Lines()) {
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail)) {
      continue;
    }
    ++notices;
    const int waiting = std::stoi(line.substr(0, line.size() - tail.size()));
    // Told after some lines have gone, while others still wait (".quit" counts as one).
    EXPECT_GT(waiting, 0) << line;
    EXPECT_LT(waiting, Count) << line;
  }
  EXPECT_EQ(notices, 1) << term->Output();
  auto writers = Distinct_Writers(hub);
  ASSERT_EQ(writers.size(), static_cast<size_t>(Count));
  for (const auto& writer : writers) EXPECT_EQ(writer.Text, "line " + std::to_string(writer.Seq_N));
}

// A piped line longer than the line editor would take is not held whole: it is dropped with a
// note, and the lines after it go out as usual.
TEST(TermChat, AnOverlongPipedLineIsDroppedWithANote) {
  const std::string note = "Line not sent: a line may have at most 4096 bytes";
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> sent;
  } cases[] = {
      {"ended by a line end", std::string(5000, 'x') + "\nafter\n", {"after"}},
      {"read in many pieces", std::string(100000, 'y') + "\nafter\n", {"after"}},
      {"never ended", std::string(10000, 'z'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake_Hub hub;
    auto term = Joined_Term(hub, "ana");
    ASSERT_TRUE(term->Type(c.input));
    term->Close_Stdin();
    Expect_Clean_Exit(*term);
    EXPECT_EQ(Count_Lines(*term, note), 1) << term->Output();
    std::vector<std::string> sent;
    for (const auto& writer : Distinct_Writers(hub)) sent.push_back(writer.Text);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(TermChat, APipeGetsThePlainLinesWithNoPrompt) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "piper");
  term->Type_Line("one");
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
  hub.Send_Server(1, "bob", "hi");
  ASSERT_TRUE(Wait_For_Acks(hub, 1, 1));
  term->Type_Line("two");
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
  EXPECT_EQ(term->Output(), "Vostrel v3.0: Welcome piper\nbob: hi\n");
}

// The screen is fed through a bounded queue: a term whose output nobody reads goes on
// acknowledging every line the hub sends it.
TEST(TermShow, AScreenNobodyReadsNeverStopsTheAcknowledgements) {
  Fake_Hub hub;
  hub.Answer_Init(Fake_Hub::Init_Answer::WELCOME);
  Process term(VOSTREL_TERM_PATH, {"127.0.0.1", hub.Port_Text(), "ana", "0", "0", "0"},
               Process::Options{.Unread_Stdout = true});
  // Its first line reaching the hub shows the chat has begun.
  ASSERT_TRUE(term.Type_Line("ready"));
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
  // Far more than a 4 KiB pipe holds, far fewer than the queue.
  constexpr Seq_N_Type Count = 300;
  const std::string text(200, 't');
  for (Seq_N_Type n = 1; n <= Count; ++n) {
    hub.Send_Server(n, "bob", text);
    ASSERT_TRUE(Wait_For_Acks(hub, n, 1)) << "no ACK for line " << n;
  }
  term.Close_Stdin();
  auto status = term.Wait_Exit(Long);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << term.Errors();
}

// ---------------------------------------------------------------------------------------
// Receiving lines

TEST(TermShow, ServerLinesAreShownOnceInOrderAndAcknowledged) {
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana", {0, 5, 0});

  hub.Send_Server(1, "bob", "hi");
  ASSERT_TRUE(term->Wait_For_Line("bob: hi", Long)) << term->Output();
  ASSERT_TRUE(Wait_For_Acks(hub, 1, 1));
  // A line of its own, and no prompt on a pipe.
  EXPECT_NE(term->Output().find("\nbob: hi\n"), std::string::npos);
  EXPECT_EQ(term->Output().find(">>"), std::string::npos) << term->Output();
  auto ack = fixtures::As_Ack(hub.Received(Message_Type::ACK)[0]);
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(ack->Sender_EP == hub.Handler_EP());

  // A duplicate: acknowledged again, not shown again. It is shown before its ACK leaves, so
  // once the second ACK is here a second line would be too.
  hub.Send_Server(1, "bob", "hi");
  ASSERT_TRUE(Wait_For_Acks(hub, 1, 2));
  EXPECT_EQ(Count_Lines(*term, "bob: hi"), 1);

  // A number just ahead of the expected one: kept and acknowledged at once, and shown as soon
  // as the gap before it is filled.
  hub.Send_Server(3, "bob", "three");
  ASSERT_TRUE(Wait_For_Acks(hub, 3, 1));
  EXPECT_EQ(Count_Lines(*term, "bob: three"), 0);
  EXPECT_EQ(Acks_For(hub, 2), 0u);  // nothing for the number still missing
  hub.Send_Server(2, "bob", "two");
  ASSERT_TRUE(Wait_For_Acks(hub, 2, 1));
  ASSERT_TRUE(term->Wait_For_Line("bob: three", Long));

  // Resent: acknowledged again, and not shown again.
  hub.Send_Server(3, "bob", "three");
  ASSERT_TRUE(Wait_For_Acks(hub, 3, 2));
  EXPECT_EQ(Count_Lines(*term, "bob: three"), 1);

  std::vector<std::string> shown;
  for (const auto& line : term->Lines()) {
    if (line.rfind("bob: ", 0) == 0) shown.push_back(line);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"bob: hi", "bob: two", "bob: three"}));
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
}

TEST(TermShow, NicksAndTextsAreShownInTheirPrintableForm) {
  struct Case {
    std::string nick, text, shown;
  };
  const std::vector<Case> cases{
      {"b\x01"
       "b",
       "plain", "b?b: plain"},
      {"bob", "a\x1b[2Jz", "bob: a?[2Jz"},
      {"bob", "tab\tis a space", "bob: tab is a space"},
      {"bob",
       "del\x7f"
       "cr\r"
       "lf\n"
       "end",
       "bob: del?cr?lf?end"},
      {"bob", std::string("nul\0x", 5), "bob: nul?x"},
      {"bob", "caf\xc3\xa9", "bob: caf\xc3\xa9"},
      {"server\xe2\x80\x8b", "bob leaves the chat", "server?: bob leaves the chat"},
  };
  Fake_Hub hub;
  auto term = Joined_Term(hub, "ana", {0, 5, 0});
  Seq_N_Type seq_n = 1;
  for (const auto& c : cases) {
    hub.Send_Server(seq_n, c.nick, c.text);
    ASSERT_TRUE(Wait_For_Acks(hub, seq_n, 1)) << c.shown;
    EXPECT_TRUE(term->Wait_For_Line(c.shown, Long)) << c.shown << "\n" << term->Output();
    ++seq_n;
  }
  for (const auto& c : fixtures::Shown_Text_Cases()) {
    hub.Send_Server(seq_n, "bob", c.text);
    ASSERT_TRUE(Wait_For_Acks(hub, seq_n, 1)) << c.shown;
    EXPECT_TRUE(term->Wait_For_Line("bob: " + c.shown, Long)) << c.shown << "\n" << term->Output();
    ++seq_n;
  }
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
}

TEST(TermShow, ServerAndAckFromAnotherHostAreIgnored) {
  auto other_ip = fixtures::Other_Local_Address();
  if (!other_ip) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  Fake_Hub hub;
  Fake_Hub impostor(*other_ip);  // sends from this machine's other address to loopback
  hub.Acknowledge_Writers(false);
  auto term = Joined_Term(hub, "ana", {50, 50, 0});  // period 100 ms

  // A SERVER naming the hub as its sender, but from another host: not shown, so the hub's
  // own number 1 is shown afterwards (it would be a duplicate otherwise).
  impostor.Send(hub.Handler_EP(), fixtures::Server_Datagram(hub.End_Point(), 1, "eve", "forged"));
  hub.Send_Server(1, "bob", "real");
  ASSERT_TRUE(term->Wait_For_Line("bob: real", Long)) << term->Output();
  EXPECT_EQ(Count_Lines(*term, "eve: forged"), 0);

  // An ACK from another host does not end the WRITER's retransmission.
  term->Type_Line("hello");
  ASSERT_TRUE(hub.Wait_For(Message_Type::WRITER, 1, Long));
  impostor.Send(hub.Handler_EP(), fixtures::Ack_Datagram(hub.End_Point(), 1));
  EXPECT_TRUE(hub.Wait_For(Message_Type::WRITER, 3, Long));
  hub.Send_Ack(1);
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
}

// ---------------------------------------------------------------------------------------
// Retransmission and what the user is told

// The WRITERs a hub leaves unacknowledged for a whole window are kept, not dropped: the user is
// told once, the first is probed, and once it is acknowledged the others follow in order.
TEST(TermRetransmission, LinesASilentHubLeavesUnacknowledgedAreKeptAndSentWhenItAnswers) {
  Fake_Hub hub;
  hub.Acknowledge_Writers(false);
  auto term = Joined_Term(hub, "ana", {10, 10, 0});  // period 20 ms, 10 transmissions
  term->Type_Line("lost line");
  ASSERT_TRUE(term->Wait_For_Line(Silence_Line, Long)) << term->Output();

  auto copies = hub.Received(Message_Type::WRITER);
  ASSERT_GE(copies.size(), 10u);
  for (const auto& copy : copies) EXPECT_EQ(copy.Bytes, copies[0].Bytes);
  for (double gap : Gaps_Ms(copies)) EXPECT_GE(gap, 10.0);  // period 20 ms
  EXPECT_EQ(fixtures::As_Writer(copies[0])->Seq_N, 1u);

  // The next line goes out as usual, with the next number, and is kept in its turn.
  term->Type_Line("next line");
  auto sent = [](Seq_N_Type seq_n, const std::string& text, size_t times) {
    return [=](const std::vector<Received_Datagram>& all) {
      size_t seen = 0;
      for (const auto& datagram : all) {
        auto writer = fixtures::As_Writer(datagram);
        if (writer && writer->Seq_N == seq_n && writer->Text == text) ++seen;
      }
      return seen >= times;
    };
  };
  ASSERT_TRUE(hub.Wait_Until(sent(2, "next line", 10), Long));
  // The first kept line is probed: sent again after the others have stopped.
  const size_t before = hub.Received(Message_Type::WRITER).size();
  ASSERT_TRUE(hub.Wait_Until(
      [&](const std::vector<Received_Datagram>& all) {
        size_t writers = 0;
        for (const auto& d : all) writers += d.Is(Message_Type::WRITER) ? 1 : 0;
        return writers > before;
      },
      Long));
  EXPECT_EQ(fixtures::As_Writer(hub.Received(Message_Type::WRITER).back())->Seq_N, 1u);

  // The hub answers: the probe is acknowledged, and the kept line after it goes out at once.
  const size_t next_copies = hub.Received(Message_Type::WRITER).size();
  hub.Acknowledge_Writers(true);
  ASSERT_TRUE(term->Wait_For_Line(Answers_Again_Line, Long)) << term->Output();
  ASSERT_TRUE(hub.Wait_Until(
      [&](const std::vector<Received_Datagram>& all) {
        size_t writers = 0;
        bool again = false;
        for (const auto& d : all) {
          if (!d.Is(Message_Type::WRITER)) continue;
          auto writer = fixtures::As_Writer(d);
          if (++writers > next_copies && writer && writer->Seq_N == 2) again = true;
        }
        return again;
      },
      Long));
  EXPECT_TRUE(term->Running());
  term->Type_Line(".quit");
  Expect_Clean_Exit(*term);
  EXPECT_EQ(Count_Lines(*term, Silence_Line), 1);
  EXPECT_EQ(Count_Lines(*term, Answers_Again_Line), 1);
  EXPECT_EQ(term->Output().find("never acknowledged"), std::string::npos) << term->Output();
}

// Leaving while the hub is silent abandons the kept lines, and the user learns how many.
TEST(TermRetransmission, LeavingASilentHubTellsHowManyLinesWereNeverAcknowledged) {
  Fake_Hub hub;
  hub.Acknowledge_Writers(false);
  hub.Acknowledge_Logouts(false);
  auto term = Joined_Term(hub, "ana", {10, 10, 0});
  term->Type_Line("one");
  term->Type_Line("two");
  ASSERT_TRUE(term->Wait_For_Line(Silence_Line, Long)) << term->Output();
  term->Type_Line(".quit");
  Expect_Exit(*term, 1);  // the LOGOUT was never acknowledged
  EXPECT_EQ(Count_Lines(*term, "2 lines were never acknowledged by the hub"), 1) << term->Output();
}

TEST(TermRetransmission, AnUnacknowledgedLogoutEndsTheProgramAfterItsTransmissions) {
  Fake_Hub hub;
  hub.Acknowledge_Logouts(false);
  auto term = Joined_Term(hub, "ana", {10, 10, 0});
  term->Type_Line(".quit");
  Expect_Exit(*term, 1);
  auto copies = hub.Received(Message_Type::LOGOUT);
  ASSERT_EQ(copies.size(), 10u);
  for (const auto& copy : copies) EXPECT_EQ(copy.Bytes, copies[0].Bytes);
  for (double gap : Gaps_Ms(copies)) EXPECT_GE(gap, 10.0);  // period 20 ms
}

TEST(TermRetransmission, AFullPendingTableHoldsTheLineBackAndKeepsItsNumber) {
  Fake_Hub hub;
  hub.Acknowledge_Writers(false);
  // Period 3 s: nothing is given up while 100 lines are typed at one per 0.1 s.
  auto term = Joined_Term(hub, "ana", {1500, 1500, 0});
  std::string lines;
  for (int i = 1; i <= 101; ++i) lines += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(term->Type(lines));
  ASSERT_TRUE(term->Wait_For_Line_Containing(Table_Full_Line, 40s)) << term->Output();
  ASSERT_TRUE(hub.Wait_Until(
      [](const std::vector<Received_Datagram>& all) {
        std::set<Seq_N_Type> seen;
        for (const auto& datagram : all) {
          if (auto writer = fixtures::As_Writer(datagram)) seen.insert(writer->Seq_N);
        }
        return seen.size() >= 100;
      },
      Long));
  EXPECT_FALSE(Has_Writer_Text(hub, "line 101"));
  auto writers = Distinct_Writers(hub);
  EXPECT_EQ(writers.size(), 100u);
  for (const auto& writer : writers) {
    EXPECT_EQ(writer.Text, "line " + std::to_string(writer.Seq_N));
  }

  // One acknowledgement frees one cell: the next line goes out with the number kept.
  hub.Send_Ack(1);
  // Datagrams on one socket are handled in turn: once the SERVER sent after the ACK has been
  // acknowledged, the ACK has freed its cell.
  hub.Send_Server(1, "bob", "after the ack");
  ASSERT_TRUE(Wait_For_Acks(hub, 1, 1));
  ASSERT_TRUE(term->Type_Line("line 102"));
  ASSERT_TRUE(hub.Wait_Until(
      [](const std::vector<Received_Datagram>& all) {
        for (const auto& datagram : all) {
          auto writer = fixtures::As_Writer(datagram);
          if (writer && writer->Text == "line 102") return true;
        }
        return false;
      },
      Long));
  EXPECT_EQ(Writer_With_Text(hub, "line 102")->Seq_N, 101u);

  // The end of input finds the table full again: the LOGOUT waits for room.
  term->Close_Stdin();
  ASSERT_TRUE(term->Wait_For_Line_Containing(Table_Full_Line, Long)) << term->Output();
  EXPECT_TRUE(term->Running());
  hub.Acknowledge_Writers(true);
  for (Seq_N_Type n = 2; n <= 101; ++n) hub.Send_Ack(n);
  Expect_Clean_Exit(*term);
  auto logouts = hub.Received(Message_Type::LOGOUT);
  ASSERT_FALSE(logouts.empty());
  EXPECT_EQ(fixtures::As_Logout(logouts[0])->Seq_N, 102u);
  EXPECT_EQ(Count_Notices(*term, Table_Full_Line), 2);  // line 101, then the end of input
}

}  // namespace
