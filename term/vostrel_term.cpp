// The chat client: joins a hub under a nick, shows the others' lines and sends every line the
// user types; ".quit" or "/quit" (or the end of console input) leaves, ".who" shows who is in
// the chat and ".help" the local commands and keys.
//
//   vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> <max_delay [ms]>
//                <fault_pct (0..100)>
//
// The main thread does the start-up, the join loop (INIT with its own retransmission, the
// WELCOME awaited on the reply end point) and the chat loop (chat_session). SERVER and ACK traffic
// arrives on the handler end point and is handled on the receiver thread (client_handler); WRITER
// and LOGOUT messages are resent by the retransmission timer until the hub acknowledges them.
// term_console reads the lines (with the line editor on a terminal) and shows the lines of the
// other threads; its signal watcher turns SIGINT, SIGTERM and SIGHUP into ".quit". Everything
// the term prints goes through the console queue, so a screen nobody reads (a pipe left unread,
// a stopped pager) never holds up the receiver thread and its acknowledgements.
//
// The chat loop pauses 0.1 s before each line it reads, so a term sends at most 10 lines a
// second: a paste of 150 lines takes 15 s. A paste still going out after 2 s is told of once.
//
// A hub that drops this term, or that does not know it (it was started again), says so with
// "<nick> leaves the chat": the term joins again by itself and sends the lines it kept. While
// it has nothing on its way, a keep-alive thread gives the hub a sign of life every 20 s.
//
// Exit status: 0 after a LOGOUT the hub acknowledged, or when the hub answered a leaving term
// that it is out of the room and no line was left unacknowledged; 1 when the hub was
// unreachable, refused the nick, expelled this client or never acknowledged the LOGOUT, and for
// an error; 2 for a usage fault or a nick against the rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/program_setup.hpp"
#include "chat/text.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "reliable/runtime.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/info_options.hpp"
#include "term/chat_session.hpp"
#include "term/client_handler.hpp"
#include "term/term_console.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using chat_messages::Message_Type;
using End_Point_Type = lower_layer_udp::End_Point_Type;
using chat_session::Chat;
using chat_session::Command_Line;
using chat_session::Greeting;
using chat_session::Join_Result;
using chat_session::warned_of_silence;
using chat_session::who;

VOSTREL_NAMED_ERROR(Usage_Error, "VOSTREL_TERM.USAGE_ERROR");

constexpr std::string_view Usage_Line =
    "usage: vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> "
    "<max_delay [ms]> <fault_pct (0..100)>";
// What --help says of each argument.
constexpr info_options::Argument Arguments[] = {
    {"server_name", "host name or dotted IPv4 address of the hub"},
    {"server_port", "UDP port of the hub (0..65535)"},
    {"user_nickname",
     "nick to join under (at most 32 characters, no control or invisible ones); the hub refuses "
     "one already in use"},
    {"min_delay", "least simulated delay of each datagram sent, in milliseconds (0 or more)"},
    {"max_delay",
     "greatest simulated delay, in milliseconds (min_delay or more); sets the resend period"},
    {"fault_pct", "percentage of the datagrams sent that are lost (0..100); sets the resend limit"},
};
constexpr std::string_view Prompt = ">> ";
constexpr std::string_view Silence_Line =
    "The hub stopped acknowledging: your lines are kept and will be sent when it answers";
constexpr std::string_view Answers_Again_Line = "The hub answers again";
constexpr std::string_view Expelled_Line =
    "The hub removed you: the room was full and you had been idle longest";
// How long the end waits for the screen to take the term's last lines.
constexpr auto Console_Flush_Time = 2s;

// The argument as the user wrote it, for the line that says why it is refused.
std::string Given(std::string_view argument) {
  return argument.empty() ? "\"\"" : std::string(argument);
}

// A whole argument as a 32-bit integer of 0 or more, else Usage_Error saying `rule`.
int32_t Non_Negative(const char* argument, std::string_view rule) {
  const std::optional<int32_t> value = program_setup::Non_Negative(argument);
  if (!value) VOSTREL_RAISE_WITH(Usage_Error, std::string(rule) + ", got " + Given(argument));
  return *value;
}

// The arguments, checked in order; Usage_Error's context says which one is at fault and why.
// The server name is resolved afterwards, by the caller: a name that does not resolve is no
// usage fault.
Command_Line Read_Command_Line(int argc, char** argv) {
  if (argc < 7) {
    VOSTREL_RAISE_WITH(Usage_Error, "expected 6 arguments, got " + std::to_string(argc - 1));
  }
  Command_Line line;
  line.Server_Name = argv[1];
  line.Server_Port = Non_Negative(argv[2], "server_port must be 0..65535");
  if (line.Server_Port > 65535) {
    VOSTREL_RAISE_WITH(Usage_Error, "server_port must be 0..65535, got " + Given(argv[2]));
  }
  line.Nick = argv[3];
  line.Min_Delay = Non_Negative(argv[4], "min_delay must be a whole number of ms, 0 or more");
  line.Max_Delay = Non_Negative(argv[5], "max_delay must be a whole number of ms, 0 or more");
  line.Fault_Pct = Non_Negative(argv[6], "fault_pct must be 0..100");
  if (line.Fault_Pct > 100) {
    VOSTREL_RAISE_WITH(Usage_Error, "fault_pct must be 0..100, got " + Given(argv[6]));
  }
  if (line.Max_Delay < line.Min_Delay) {
    VOSTREL_RAISE_WITH(Usage_Error, "max_delay must be at least min_delay (" +
                                        std::to_string(line.Min_Delay) + "), got " +
                                        Given(argv[5]));
  }
  return line;
}

// The address the term's end points are bound on when this machine's own name does not
// resolve: the one the system sends to the hub from (empty when the name resolves, and the end
// points take its address as usual). Without either, the name's failure is the error.
std::optional<std::string> Own_Address_Towards(const End_Point_Type& hub) {
  const std::string own_name = lower_layer_udp::Get_Host_Name();
  try {
    lower_layer_udp::To_IP(own_name);
    return std::nullopt;
  } catch (support::Named_Error& error) {
    const auto inet = lower_layer_udp::Inet_Of(hub);
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (inet && probe >= 0) {
      // A connected datagram socket sends nothing; it only asks the system for the route.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(inet->IP);
      to.sin_port = htons(inet->Port == 0 ? 9 : inet->Port);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      char text[INET_ADDRSTRLEN] = {};
      const bool found = ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                         ::getsockname(probe, reinterpret_cast<sockaddr*>(&from), &length) == 0 &&
                         ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) != nullptr;
      ::close(probe);
      if (found) return std::string(text);
    } else if (probe >= 0) {
      ::close(probe);
    }
    error.Add_Context("cannot resolve this machine's own name \"" + own_name + "\"");
    throw;
  }
}

// The console the other threads show their lines on, while the chat runs; set before the
// handler end point is bound, cleared before the console goes.
std::atomic<term_console::Console*> shown_on{nullptr};

void Show_Incoming(std::string_view text, bool prompt_again) {
  if (term_console::Console* console = shown_on.load()) console->Show_Incoming(text, prompt_again);
}

// Told by the retransmission timer about every line it keeps because the hub has been silent
// for a whole window: the user is told once, until the hub answers again. Both run holding
// the global lock (the timer thread, or the receiver thread for the answer); the console's
// lock is the innermost.
void Tell_Of_Give_Up(const pending_msgs::Key_Type&, const pending_msgs::Value_Type& value) {
  if (value.Mode != Message_Type::WRITER) return;
  if (warned_of_silence.exchange(true)) return;
  Show_Incoming(Silence_Line, true);
}
void Tell_Of_Answer() {
  if (!warned_of_silence.exchange(false)) return;
  Show_Incoming(Answers_Again_Line, true);
}

int Main_Operation(int argc, char** argv) {
  if (info_options::Answer(argc, argv, {"vostrel_term", Usage_Line, Arguments})) return 0;
  // Destroyed after the machinery has stopped, so that no thread shows a line on them then.
  std::optional<term_console::Console> console;
  std::optional<term_console::Signal_Watcher> signals;
  // Writes what is queued for the screen once the threads below have stopped, on every way out.
  struct Queue_Scope {
    Queue_Scope() { console::Start_Queue(); }
    ~Queue_Scope() { console::Stop_Queue("", Console_Flush_Time); }
  } screen;
  // Stops the threads on every way out, an error included.
  runtime::Scope machinery;
  Command_Line line;
  try {
    line = Read_Command_Line(argc, argv);
  } catch (const Usage_Error& error) {
    console::Put_Line(Usage_Line);
    console::Put_Error("vostrel_term: " + error.Context() + "\n");
    return 2;
  }
  // Checked before anything is sent: the hub would refuse it.
  if (const auto refusal = text::Nick_Refusal(line.Nick)) {
    console::Put_Error("vostrel_term: " + *refusal + "\n");
    return 2;
  }
  line.Server_EP = support::With_Context("cannot resolve host \"" + line.Server_Name + "\"", [&] {
    return lower_layer_udp::Build(lower_layer_udp::To_IP(line.Server_Name), line.Server_Port);
  });

  program_setup::Set_Retransmission_Settings(line.Max_Delay, line.Fault_Pct);
  lower_layer_udp::Set_Random_Propagation_Delay(line.Min_Delay, line.Max_Delay);
  lower_layer_udp::Set_Faults_Percent(line.Fault_Pct);

  console.emplace(std::string(Prompt));
  signals.emplace(*console, [&console] { console->Wake(); });
  shown_on.store(&*console);
  // A receiver stopped by an error ends the term: it wakes the console, and the loops look.
  program_setup::Watch_Receiver("vostrel_term", [] {
    if (term_console::Console* shown = shown_on.load()) shown->Wake();
  });
  program_setup::Install_Test_Receiver_Fault();

  // The hub's end point is known to the handler before anything can arrive.
  client_handler::Set_Server_EP(line.Server_EP);
  client_handler::Set_Own_Nick(line.Nick);
  client_handler::Set_First_Seq_N(program_setup::First_Seq_N());
  who.Reset(line.Nick);
  client_handler::Set_Message_Procedure(
      [](std::string_view nick, std::string_view text) { who.Take(nick, text); });
  client_handler::Set_Show_Procedure(
      [](std::string_view text, bool last) { Show_Incoming(text, !last); });
  client_handler::Set_Removal_Procedure([&console](client_handler::Removal) { console->Wake(); });
  retransmission_handler::Keep_Given_Up(Message_Type::WRITER, chat_session::Probe_Period);
  retransmission_handler::Set_Give_Up_Procedure(Tell_Of_Give_Up);
  retransmission_handler::Set_Resume_Procedure(Tell_Of_Answer);
  const std::optional<std::string> own_ip = Own_Address_Towards(line.Server_EP);
  const auto [reply_ep, handler_ep] = support::With_Context("cannot bind a UDP port", [&own_ip] {
    try {
      if (own_ip) {
        End_Point_Type reply = lower_layer_udp::Build(*own_ip, 0);
        lower_layer_udp::Bind(reply);
        End_Point_Type handler = lower_layer_udp::Build(*own_ip, 0);
        lower_layer_udp::Bind(handler, client_handler::Handler);
        return std::pair(reply, handler);
      }
      End_Point_Type reply = lower_layer_udp::Bind_Any();
      return std::pair(reply, lower_layer_udp::Bind_Any(client_handler::Handler));
    } catch (support::Named_Error& error) {
      // The system's reason, when the socket layer noted one.
      if (const int system = support::Last_System_Error(); system != 0) {
        error.Add_Context(std::strerror(system));
      }
      throw;
    }
  });

  lower_layer::Stream msg_buffer(chat_session::Msg_Buffer_Size);
  client_handler::Set_Expected_Seq_N(program_setup::First_Seq_N());
  const std::string shown_nick = text::Printable(line.Nick);
  // A person at a terminal is told what is going on; a pipe gets the chat's lines alone.
  if (::isatty(STDOUT_FILENO)) {
    // Through the console, which writes in the terminal's character set.
    console->Show_Line("Joining " + text::Printable(line.Server_Name) + ":" +
                       std::to_string(line.Server_Port) + " as " + shown_nick + "...");
  }
  int status = 1;
  switch (chat_session::Join(line, reply_ep, handler_ep, msg_buffer, *signals)) {
    case Join_Result::UNREACHABLE:
      console::Put_Line("Server unreachable");
      break;
    case Join_Result::REFUSED:
      console->Show_Line(std::string(Greeting) + "IGNORED new user " + shown_nick +
                         ", nick already used");
      break;
    case Join_Result::INTERRUPTED:
    case Join_Result::DEAF:
      break;
    case Join_Result::ADMITTED: {
      // The count starts before the welcome is shown: a line the hub sends once it is seen must
      // not be held for the old count and then forgotten with it.
      client_handler::Set_Expected_Seq_N(chat_messages::Next(program_setup::First_Seq_N()));
      console->Show_Line(std::string(Greeting) + "Welcome " + shown_nick);
      client_handler::Show_Held();
      Chat chat(line, reply_ep, handler_ep, msg_buffer, *console, *signals);
      chat.Run();
      if (Chat::Expelled()) console->Show_Line(Expelled_Line);
      status = chat.Status();
      console->End_Row();
      break;
    }
  }
  runtime::Stop();
  shown_on.store(nullptr);
  if (const std::optional<std::string> failure = program_setup::Receiver_Failure()) {
    console::Put_Error(*failure + "\n");
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only the watcher's thread takes these signals.
  term_console::Signal_Watcher::Block_Signals();
  // Character widths for the line editor, and the terminal's character set.
  std::setlocale(LC_CTYPE, "");
  return support::Run_Main("vostrel_term", [&] { return Main_Operation(argc, argv); });
}
