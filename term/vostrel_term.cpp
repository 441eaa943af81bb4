// The chat client: joins a hub under a nick, shows the others' lines and sends every line the
// user types; ".quit" or "/quit" (or the end of console input) leaves, ".who" shows who is in
// the chat and ".help" the local commands and keys.
//
//   vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> <max_delay [ms]>
//                <fault_pct (0..100)>
//
// The main thread does the start-up, the join loop (INIT with its own retransmission, the
// WELCOME awaited on the reply end point) and the chat loop. SERVER and ACK traffic arrives
// on the handler end point and is handled on the receiver thread (client_handler); WRITER and
// LOGOUT messages are resent by the retransmission timer until the hub acknowledges them.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chat/program_setup.hpp"
#include "chat/text.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "reliable/runtime.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/info_options.hpp"
#include "term/client_handler.hpp"
#include "term/term_console.hpp"
#include "term/who_list.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;
using End_Point_Type = lower_layer_udp::End_Point_Type;

VOSTREL_NAMED_ERROR(Usage_Error, "VOSTREL_TERM.USAGE_ERROR");

constexpr std::string_view Usage_Line =
    "usage: vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> "
    "<max_delay [ms]> <fault_pct (0..100)>";
constexpr std::string_view Greeting = "Vostrel v3.0: ";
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
// The local commands: only these exact lines act; every other line is sent as typed.
constexpr std::string_view Quit_Command = ".quit";
constexpr std::string_view Other_Quit_Command = "/quit";
constexpr std::string_view Who_Command = ".who";
constexpr std::string_view Help_Command = ".help";
constexpr std::string_view Help_Lines[] = {
    "Local commands (only these exact lines; every other line is sent as typed):",
    "  .who           who is in the chat",
    "  .help          this list",
    "  .quit, /quit   leave the chat (so do Ctrl-D on an empty line, Ctrl-C and SIGTERM)",
    "Keys: Left, Right, Home (Ctrl-A), End (Ctrl-E) move; Backspace, Delete (Ctrl-D) erase;",
    "  Ctrl-U erases to the start, Ctrl-K to the end, Ctrl-W the word before the cursor;",
    "  Up and Down bring back earlier lines; Ctrl-L redraws the screen; Enter sends.",
};
constexpr std::string_view Prompt = ">> ";
constexpr std::string_view Table_Full_Line =
    "Line not sent: earlier lines still await the hub's acknowledgement";
constexpr std::string_view Silence_Line =
    "The hub stopped acknowledging: your lines are kept and will be sent when it answers";
constexpr std::string_view Answers_Again_Line = "The hub answers again";
constexpr std::string_view Dropped_Line = "The hub dropped you from the chat: joining again...";
constexpr std::string_view Unknown_Line = "The hub does not know this term: joining again...";
constexpr std::string_view Back_Line = "Back in the chat as ";
constexpr std::string_view Expelled_Line =
    "The hub removed you: the room was full and you had been idle longest";
constexpr auto Prompt_Pause = 100ms;
// A backlog of read lines this old is told of, once.
constexpr auto Backlog_Notice_After = 2s;
// How long the end waits for the screen to take the term's last lines.
constexpr auto Console_Flush_Time = 2s;
constexpr auto Logout_Poll = 200ms;
// A leave that waits longer than this for the hub says what it waits for.
constexpr auto Logout_Notice_After = 1s;
// While the hub is silent, the first line it has not acknowledged is sent again this often.
constexpr auto Probe_Period = 5s;
// Every outgoing message is built in a buffer of this size.
constexpr int64_t Msg_Buffer_Size = 1024;

struct Command_Line {
  std::string Server_Name;
  int32_t Server_Port = 0;
  End_Point_Type Server_EP;
  std::string Nick;
  int32_t Min_Delay = 0;
  int32_t Max_Delay = 0;
  int32_t Fault_Pct = 0;
};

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

// True for a datagram that is a whole WELCOME; `accepted` is then its answer.
bool Read_Welcome_Answer(lower_layer::Stream& buffer, bool& accepted) {
  try {
    if (chat_messages::Read_Mode(buffer) != Message_Type::WELCOME) return false;
    accepted = chat_messages::Read_Welcome(buffer).Accepted;
    return true;
  } catch (const support::Named_Error&) {
    return false;
  }
}

enum class Join_Result { UNREACHABLE, REFUSED, ADMITTED, INTERRUPTED, DEAF };

// The receiver has stopped on an error: nothing can be received any more.
bool Deaf() {
  return program_setup::Receiver_Failure().has_value();
}

// How long the join waits at a time for its answer before it looks for a signal.
constexpr auto Join_Slice = 100ms;

// Sends INIT up to Max_Retransmissions times, one period apart, until a WELCOME from the hub's
// host arrives on the reply end point, from any port: a hub may answer from a socket other than
// the one the INIT went to. Anything else arriving there (a WELCOME from another host included)
// is ignored for the rest of the period. An ending signal stops it.
// Answers are received into a buffer that takes any datagram, so a stray one larger than
// the message buffer is ignored like any other.
Join_Result Join(const Command_Line& line, const End_Point_Type& reply_ep,
                 const End_Point_Type& handler_ep, lower_layer::Stream& msg_buffer,
                 const term_console::Signal_Watcher& signals) {
  lower_layer::Stream answer(lower_layer_udp::Max_Buffer_Size);
  const auto period = retransmission_handler::Get_Retransmission_Time();
  const int32_t max_tries = retransmission_handler::Get_Max_Retransmissions();
  int32_t tries = 0;
  bool expired = true;
  bool accepted = false;
  while (tries < max_tries && expired) {
    ++tries;
    chat_messages::Write_Init(msg_buffer, reply_ep, handler_ep, line.Nick);
    lower_layer_udp::Send(line.Server_EP, msg_buffer);
    lower_layer_udp::Reset(msg_buffer);
    const auto deadline = std::chrono::steady_clock::now() + period;
    for (;;) {
      if (signals.Leave_Asked()) return Join_Result::INTERRUPTED;
      if (Deaf()) return Join_Result::DEAF;
      std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) break;
      if (left > Join_Slice) left = Join_Slice;
      End_Point_Type sender;
      if (lower_layer_udp::Receive_From(reply_ep, answer, left, sender)) continue;
      if (!client_handler::Same_Host(sender, line.Server_EP)) continue;
      if (Read_Welcome_Answer(answer, accepted)) {
        expired = false;
        break;
      }
    }
  }
  if (expired) return Join_Result::UNREACHABLE;
  return accepted ? Join_Result::ADMITTED : Join_Result::REFUSED;
}

// Who is in the chat, as the hub has told this term.
who_list::Who_List who;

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

// The test builds (VOSTREL_TEST_HOOKS) wait this long after each WRITER or LOGOUT they send,
// from the environment variable VOSTREL_TEST_PAUSE_AFTER_SEND_MS, so that a test can have the
// hub's ACK handled before the main thread goes on; the shipped program never waits there.
void Pause_After_Send() {
#ifdef VOSTREL_TEST_HOOKS
  static const std::optional<int32_t> pause = [] {
    const char* text = std::getenv("VOSTREL_TEST_PAUSE_AFTER_SEND_MS");
    return text == nullptr ? std::nullopt : program_setup::Non_Negative(text);
  }();
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
#endif
}

// Whether the user has been told that the hub stopped acknowledging (and not yet that it
// answers again). Any thread.
std::atomic<bool> warned_of_silence{false};

// Gives the hub a sign of life every period while the term has nothing on its way to it: an
// ACK repeating the number of the last SERVER message the term took, which changes nothing at
// the hub. A hub drops a member that has sent one and then falls silent for three periods, so
// a term that was killed leaves the room within a minute, and one that merely listens stays.
// Its own thread, started with the chat and stopped (joined) before the machinery below stops;
// it takes the global lock only inside Free_Cells.
class Keep_Alive {
 public:
  // Each sign of life goes out `copies` times, `spacing` apart: on a lossy network the hub
  // must not take three lost datagrams in a row for a term that went away.
  Keep_Alive(const End_Point_Type& handler_ep, const End_Point_Type& server_ep,
             std::chrono::milliseconds period, int copies, std::chrono::nanoseconds spacing)
      : handler_ep_(handler_ep),
        server_ep_(server_ep),
        period_(period),
        copies_(copies),
        spacing_(spacing) {
    thread_ = std::thread([this] { Run(); });
  }
  Keep_Alive(const Keep_Alive&) = delete;
  Keep_Alive& operator=(const Keep_Alive&) = delete;
  ~Keep_Alive() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void Run() {
    lower_layer::Stream buffer(Msg_Buffer_Size);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (wake_.wait_for(lock, period_, [this] { return stopping_; })) return;
      // Lines on their way, or kept for a silent hub, are resent or probed: life enough.
      if (retransmission_handler::Free_Cells() < pending_msgs::Max) continue;
      const Seq_N_Type taken = client_handler::Get_Expected_Seq_N();
      const Seq_N_Type last = taken == 0 ? chat_messages::Seq_N_Modulus - 1 : taken - 1;
      for (int copy = 0; copy < copies_; ++copy) {
        if (copy > 0 && wake_.wait_for(lock, spacing_, [this] { return stopping_; })) return;
        try {
          chat_messages::Write_Ack(buffer, handler_ep_, last);
          lower_layer_udp::Send(server_ep_, buffer);
        } catch (const support::Named_Error&) {
          // A sign of life lost like any datagram; the next copy or period sends another.
        }
      }
    }
  }

  const End_Point_Type handler_ep_;
  const End_Point_Type server_ep_;
  const std::chrono::milliseconds period_;
  const int copies_;
  const std::chrono::nanoseconds spacing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

// One copy of each sign of life on a perfect network, one more per 10 % of loss: at 20 % the
// chance that a minute's three signs are all lost falls from 1 in 125 to 1 in 2 million.
int Keep_Alive_Copies(int32_t fault_pct) {
  return 1 + fault_pct / 10;
}

// The copies go one retransmission period apart, all within the first half of a keep-alive
// period.
std::chrono::nanoseconds Keep_Alive_Spacing(int32_t fault_pct) {
  const std::chrono::nanoseconds half = program_setup::Keep_Alive_Period() / 2;
  return std::min<std::chrono::nanoseconds>(retransmission_handler::Get_Retransmission_Time(),
                                            half / Keep_Alive_Copies(fault_pct));
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

class Chat {
 public:
  Chat(const Command_Line& line, const End_Point_Type& reply_ep, const End_Point_Type& handler_ep,
       lower_layer::Stream& buffer, term_console::Console& console,
       const term_console::Signal_Watcher& signals)
      : line_(line),
        reply_ep_(reply_ep),
        handler_ep_(handler_ep),
        msg_buffer_(buffer),
        console_(console),
        signals_(signals),
        keep_alive_(handler_ep, line.Server_EP, program_setup::Keep_Alive_Period(),
                    Keep_Alive_Copies(line.Fault_Pct), Keep_Alive_Spacing(line.Fault_Pct)) {
    // The most bytes of nick and line a WRITER can carry: what the buffer leaves beside the
    // fixed fields (956 bytes with a unicast end point; fewer characters where they take more
    // than one byte of UTF-8).
    chat_messages::Write_Writer(msg_buffer_, handler_ep_, 0, "", "");
    max_bytes_ = msg_buffer_.Length() - msg_buffer_.Current_Length();
    lower_layer_udp::Reset(msg_buffer_);
  }

  // The chat loop; returns once the LOGOUT is settled (or given up), the hub has expelled this
  // client, or a join again failed. A hub that drops this client, or that does not know it,
  // is joined again on the way.
  void Run() {
    std::string typed;
    for (;;) {
      std::this_thread::sleep_for(Prompt_Pause);
      if (Deaf()) return;
      if (Out_Of_Room()) {
        if (!Rejoin()) return;
        continue;
      }
      if (Removed()) return;
      if (signals_.Leave_Asked()) {
        // A signal means ".quit"; what was being typed is dropped.
        console_.End_Row();
        Leave(true);
        return;
      }
      const term_console::Console::Result got = console_.Read_Line(typed);
      if (got == term_console::Console::Result::WOKEN) continue;
      if (got == term_console::Console::Result::END) {
        // Ctrl-D: the prompt's row is ended.
        console_.End_Row();
        Leave(true);
        return;
      }
      Note_Backlog();
      if (typed == Quit_Command || typed == Other_Quit_Command) {
        if (Leave(false)) return;
        continue;
      }
      if (typed == Who_Command) {
        console_.Show_Line(who.Line());
        continue;
      }
      if (typed == Help_Command) {
        for (std::string_view help : Help_Lines) console_.Show_Line(help);
        continue;
      }
      if (Blank(typed)) continue;
      Send_Line(typed);
      if (retransmission_handler::Client_Logged_Out()) return;
    }
  }

  static bool Removed() { return client_handler::Removed() != client_handler::Removal::NONE; }

  // The exit status the chat ends with: 0 once the hub acknowledged the LOGOUT, or when no line
  // was left unacknowledged by a leave that the hub answered with "out of the room" or that a
  // signal asked for while joining again; 1 otherwise.
  int Status() const {
    if (interrupted_) return abandoned_ == 0 ? 0 : 1;
    if (leaving_ && !Removed()) return client_handler::Logout_Acknowledged() ? 0 : 1;
    if (leaving_ && Out_Of_Room()) {
      return retransmission_handler::Pending_Count(Message_Type::WRITER) == 0 ? 0 : 1;
    }
    return 1;
  }

  // True when the chat ended because the hub expelled this client.
  static bool Expelled() { return client_handler::Removed() == client_handler::Removal::EXPELLED; }

 private:
  // The hub has told this term that it is out of its room (dropped it, or never knew it).
  static bool Out_Of_Room() {
    const client_handler::Removal removal = client_handler::Removed();
    return removal == client_handler::Removal::DROPPED ||
           removal == client_handler::Removal::UNKNOWN;
  }

  bool Table_Has_Room() const { return retransmission_handler::Free_Cells() > 0; }

  // Lines pasted or piped faster than they go out wait; once a backlog has lasted
  // Backlog_Notice_After, the user is told how many lines are still waiting, once per backlog.
  void Note_Backlog() {
    const size_t waiting = console_.Waiting_Lines();
    if (waiting == 0) {
      backlog_since_.reset();
      backlog_told_ = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!backlog_since_) backlog_since_ = now;
    if (backlog_told_ || now - *backlog_since_ < Backlog_Notice_After) return;
    backlog_told_ = true;
    console_.Show_Line(std::to_string(waiting) + (waiting == 1 ? " line" : " lines") +
                       " still waiting to be sent: a term sends at most 10 lines a second");
  }

  // Once a signal has asked to leave, the leave may wait until its deadline only.
  bool Out_Of_Time() const {
    return signals_.Leave_Asked() && std::chrono::steady_clock::now() >= signals_.Leave_Deadline();
  }

  // One step of a wait: Logout_Poll, or less when the leave's deadline comes first.
  void Pause() const {
    std::chrono::nanoseconds pause = Logout_Poll;
    if (signals_.Leave_Asked()) {
      const std::chrono::nanoseconds left =
          signals_.Leave_Deadline() - std::chrono::steady_clock::now();
      if (left < pause) pause = left;
    }
    if (pause > 0ns) std::this_thread::sleep_for(pause);
  }

  // Sends one WRITER under the number and keeps it for retransmission; a line too long for the
  // buffer raises before anything is sent.
  void Send_Writer(Seq_N_Type seq_n, const std::string& text) {
    chat_messages::Write_Writer(msg_buffer_, handler_ep_, seq_n, line_.Nick, text);
    // Stored before it is sent: an ACK that comes back at once must find it in the table.
    retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n, Message_Type::WRITER,
                                      line_.Nick, text);
    lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
    Pause_After_Send();
  }

  void Send_Line(const std::string& text) {
    if (static_cast<int64_t>(line_.Nick.size() + text.size()) > max_bytes_) {
      console_.Show_Line("Line not sent: nick and line together may have at most " +
                         std::to_string(max_bytes_) + " bytes");
      return;
    }
    // Only this thread stores messages, so a free cell now is still free at Store_Msg.
    if (!Table_Has_Room()) {
      console_.Show_Line(Table_Full_Line);
      return;
    }
    const Seq_N_Type seq_n = chat_messages::Next(seq_n_);
    Send_Writer(seq_n, text);
    seq_n_ = seq_n;
  }

  // The lines the hub has not acknowledged, taken out of the retransmission handler, oldest
  // first: the one furthest behind the last number sent comes first.
  std::vector<pending_msgs::Element_Type> Take_Kept_Lines() const {
    std::vector<pending_msgs::Element_Type> kept =
        retransmission_handler::Take_Msgs(Message_Type::WRITER);
    const auto behind = [this](Seq_N_Type seq_n) {
      return (uint64_t{seq_n_} + chat_messages::Seq_N_Modulus - seq_n) %
             chat_messages::Seq_N_Modulus;
    };
    std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
      return behind(a.Key.Seq_N) > behind(b.Key.Seq_N);
    });
    return kept;
  }

  // Joins the hub again after it said this term is out of its room, and sends what was kept.
  // A hub that dropped this client still knows its end point and goes on with both numberings:
  // the kept lines go under their own numbers, and one it took before the drop (its ACK lost)
  // is acknowledged, not shown again. A hub that does not know this term (started again) starts
  // both numberings anew: every kept line is sent again under a new number, and may be shown
  // twice if the old hub had taken it. False, with the reason shown, when the join fails.
  bool Rejoin() {
    const bool unknown = client_handler::Removed() == client_handler::Removal::UNKNOWN;
    std::vector<pending_msgs::Element_Type> kept = Take_Kept_Lines();
    warned_of_silence.store(false);
    console_.Show_Line(unknown ? Unknown_Line : Dropped_Line);
    const Seq_N_Type first = program_setup::First_Seq_N();
    // Until this term is back in the room, no further notice of a hub that does not know it
    // counts: one sent before the hub took the INIT may arrive after it.
    client_handler::Ignore_Unknown_Until(std::chrono::steady_clock::time_point::max());
    if (unknown) {
      // A new conversation, counted before the welcome: the hub's first lines may come first.
      client_handler::Set_Expected_Seq_N(chat_messages::Next(first));
      seq_n_ = first;
    }
    // Who is in the room comes anew with the welcome.
    who.Reset(line_.Nick);
    client_handler::Clear_Removal();
    const Join_Result joined = Join(line_, reply_ep_, handler_ep_, msg_buffer_, signals_);
    if (joined != Join_Result::ADMITTED) {
      abandoned_ = static_cast<int>(kept.size());
      interrupted_ = joined == Join_Result::INTERRUPTED;
      if (joined == Join_Result::UNREACHABLE) console_.Show_Line("Server unreachable");
      if (joined == Join_Result::REFUSED) {
        console_.Show_Line(std::string(Greeting) + "IGNORED new user " +
                           text::Printable(line_.Nick) + ", nick already used");
      }
      if (abandoned_ > 0) Tell_Abandoned(abandoned_);
      return false;
    }
    client_handler::Ignore_Unknown_Until(std::chrono::steady_clock::now() +
                                         retransmission_handler::Get_Retransmission_Time() *
                                             retransmission_handler::Get_Max_Retransmissions());
    console_.Show_Line(std::string(Back_Line) + text::Printable(line_.Nick));
    client_handler::Show_Held();
    if (unknown && !kept.empty()) {
      // Every other term with lines kept for the old hub finds it started again within a probe
      // period, and joins again too; lines sent before it is back would never reach it.
      const auto until = std::chrono::steady_clock::now() + Probe_Period +
                         retransmission_handler::Get_Retransmission_Time();
      while (std::chrono::steady_clock::now() < until && !signals_.Leave_Asked() && !Removed() &&
             !Deaf()) {
        std::this_thread::sleep_for(Prompt_Pause);
      }
    }
    int sent_again = 0;
    for (const pending_msgs::Element_Type& line : kept) {
      if (unknown) {
        seq_n_ = chat_messages::Next(seq_n_);
        Send_Writer(seq_n_, line.Value.Text);
        ++sent_again;
      } else {
        Send_Writer(line.Key.Seq_N, line.Value.Text);
      }
    }
    if (sent_again > 0) {
      console_.Show_Line(std::to_string(sent_again) + " of your lines " +
                         (sent_again == 1 ? "was" : "were") +
                         " sent again; some may be shown twice");
    }
    return true;
  }

  // Sends the LOGOUT and waits until it is settled; true then. With the pending table full
  // it sends nothing and returns false, unless there is no more input to wait for: then it
  // waits until the table has room. After a signal every wait ends at the leave's deadline.
  // Lines the hub never acknowledged are abandoned then, and the user is told how many. A hub
  // that answers that this term is out of its room ends the wait at once.
  bool Leave(bool no_more_input) {
    while (!Table_Has_Room()) {
      if (retransmission_handler::Parked_Count() > 0) {
        // The hub is silent and the table is full of lines kept for it: leaving abandons them.
        leaving_ = true;
        Tell_Unacknowledged();
        return true;
      }
      console_.Show_Line(Table_Full_Line);
      if (!no_more_input) return false;
      // Every pending message leaves the table when it is acknowledged, or is kept once the
      // hub has been silent for a whole window (then the loop abandons it), so this wait ends.
      while (!Table_Has_Room() && retransmission_handler::Parked_Count() == 0 && !Removed() &&
             !Out_Of_Time() && !Deaf()) {
        Pause();
      }
      if (Removed() || Deaf()) {
        leaving_ = true;
        Tell_Unacknowledged();
        return true;
      }
      if (Out_Of_Time()) {
        leaving_ = true;
        Tell_Unacknowledged();
        return true;
      }
    }
    leaving_ = true;
    seq_n_ = chat_messages::Next(seq_n_);
    chat_messages::Write_Logout(msg_buffer_, handler_ep_, seq_n_, line_.Nick);
    retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n_, Message_Type::LOGOUT,
                                      line_.Nick, "");
    lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
    Pause_After_Send();
    const auto sent_at = std::chrono::steady_clock::now();
    bool told = false;
    while (!retransmission_handler::Client_Logged_Out() && !Removed() && !Out_Of_Time() &&
           !Deaf()) {
      if (!told && std::chrono::steady_clock::now() - sent_at >= Logout_Notice_After) {
        told = true;
        console_.Show_Line("Leaving: waiting for the hub to acknowledge (at most " +
                           std::to_string(Longest_Leave(sent_at)) + " s)");
      }
      Pause();
    }
    // An acknowledged LOGOUT follows every line before it; one given up leaves them behind.
    Tell_Unacknowledged();
    return true;
  }

  // Whole seconds, rounded up, that a leave which sent its LOGOUT at `sent_at` may wait: the
  // retransmission window, or less when a signal's deadline comes first.
  int64_t Longest_Leave(std::chrono::steady_clock::time_point sent_at) const {
    std::chrono::nanoseconds longest = retransmission_handler::Get_Retransmission_Time() *
                                       retransmission_handler::Get_Max_Retransmissions();
    if (signals_.Leave_Asked()) longest = std::min(longest, signals_.Leave_Deadline() - sent_at);
    return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(longest).count());
  }

  void Tell_Unacknowledged() {
    const int lost = retransmission_handler::Pending_Count(Message_Type::WRITER);
    if (lost > 0) Tell_Abandoned(lost);
  }

  void Tell_Abandoned(int lost) {
    console_.Show_Line(std::to_string(lost) + (lost == 1 ? " line was" : " lines were") +
                       " never acknowledged by the hub");
  }

  const Command_Line& line_;
  const End_Point_Type& reply_ep_;
  const End_Point_Type& handler_ep_;
  lower_layer::Stream& msg_buffer_;
  term_console::Console& console_;
  const term_console::Signal_Watcher& signals_;
  Keep_Alive keep_alive_;
  int64_t max_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> backlog_since_;
  bool backlog_told_ = false;
  Seq_N_Type seq_n_ = program_setup::First_Seq_N();  // the number of the last WRITER or LOGOUT sent
  bool leaving_ = false;      // the LOGOUT is sent, or leaving abandoned what was kept
  int abandoned_ = 0;         // kept lines a failed join again left behind
  bool interrupted_ = false;  // a signal asked to leave while joining again
};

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
  retransmission_handler::Keep_Given_Up(Message_Type::WRITER, Probe_Period);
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

  lower_layer::Stream msg_buffer(Msg_Buffer_Size);
  client_handler::Set_Expected_Seq_N(program_setup::First_Seq_N());
  const std::string shown_nick = text::Printable(line.Nick);
  // A person at a terminal is told what is going on; a pipe gets the chat's lines alone.
  if (::isatty(STDOUT_FILENO)) {
    // Through the console, which writes in the terminal's character set.
    console->Show_Line("Joining " + text::Printable(line.Server_Name) + ":" +
                       std::to_string(line.Server_Port) + " as " + shown_nick + "...");
  }
  int status = 1;
  switch (Join(line, reply_ep, handler_ep, msg_buffer, *signals)) {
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
      client_handler::Set_Expected_Seq_N(chat_messages::Next(client_handler::Get_Expected_Seq_N()));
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
