// The term's chat session: the join, the chat loop, the join again and the leave. Compiled
// into each build of the program, not into the term's library: only the test builds
// (VOSTREL_TEST_HOOKS) pause after a send.
#include "term/chat_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
#include "support/errors.hpp"
#include "term/client_handler.hpp"
#include "term/term_console.hpp"
#include "term/who_list.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace chat_session {

using namespace std::chrono_literals;
using chat_messages::Message_Type;

who_list::Who_List who;
std::atomic<bool> warned_of_silence{false};

namespace {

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
constexpr std::string_view Table_Full_Line =
    "Line not sent: earlier lines still await the hub's acknowledgement";
constexpr std::string_view Dropped_Line = "The hub dropped you from the chat: joining again...";
constexpr std::string_view Unknown_Line = "The hub does not know this term: joining again...";
constexpr std::string_view Back_Line = "Back in the chat as ";
constexpr auto Prompt_Pause = 100ms;
// A backlog of read lines this old is told of, once.
constexpr auto Backlog_Notice_After = 2s;
constexpr auto Logout_Poll = 200ms;
// A leave that waits longer than this for the hub says what it waits for.
constexpr auto Logout_Notice_After = 1s;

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

// How long the join waits at a time for its answer before it looks for a signal.
constexpr auto Join_Slice = 100ms;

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

}  // namespace

// The receiver has stopped on an error: nothing can be received any more.
bool Deaf() {
  return program_setup::Receiver_Failure().has_value();
}

// Sends INIT up to Max_Retransmissions times, one period apart, until a WELCOME from the hub's
// host arrives on the reply end point, from any port: a hub may answer from a socket other than
// the one the INIT went to. Anything else arriving there (a WELCOME from another host included)
// is ignored for the rest of the period. An ending signal stops it.
// Answers are received into a buffer that takes any datagram, so a stray one larger than
// the message buffer is ignored like any other. What waits there before the first INIT answers
// an earlier join (a hub that answered two of its INITs) and is dropped: taken for the answer
// to this one, it would have the term back in a room that never had its INIT.
Join_Result Join(const Command_Line& line, const End_Point_Type& reply_ep,
                 const End_Point_Type& handler_ep, lower_layer::Stream& msg_buffer,
                 const term_console::Signal_Watcher& signals) {
  lower_layer::Stream answer(lower_layer_udp::Max_Buffer_Size);
  for (int queued = 0; queued < lower_layer_udp::Pool_Size; ++queued) {
    End_Point_Type sender;
    if (lower_layer_udp::Receive_From(reply_ep, answer, std::chrono::nanoseconds{0}, sender)) break;
  }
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

Keep_Alive::Keep_Alive(const End_Point_Type& handler_ep, const End_Point_Type& server_ep,
                       std::chrono::milliseconds period, int copies,
                       std::chrono::nanoseconds spacing)
    : handler_ep_(handler_ep),
      server_ep_(server_ep),
      period_(period),
      copies_(copies),
      spacing_(spacing) {
  thread_ = std::thread([this] { Run(); });
}

Keep_Alive::~Keep_Alive() {
  {
    thread_safety::Lock_Guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool Keep_Alive::Stopped_Within(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  thread_safety::Unique_Lock lock(mutex_);
  while (!stopping_) {
    if (!lock.Wait_Until(wake_, deadline)) return stopping_;
  }
  return true;
}

void Keep_Alive::Run() {
  lower_layer::Stream buffer(Msg_Buffer_Size);
  for (;;) {
    if (Stopped_Within(period_)) return;
    // Lines on their way, or kept for a silent hub, are resent or probed: life enough.
    if (retransmission_handler::Free_Cells() < pending_msgs::Max) continue;
    const Seq_N_Type taken = client_handler::Get_Expected_Seq_N();
    const Seq_N_Type last = taken == 0 ? chat_messages::Seq_N_Modulus - 1 : taken - 1;
    for (int copy = 0; copy < copies_; ++copy) {
      if (copy > 0 && Stopped_Within(spacing_)) return;
      try {
        chat_messages::Write_Ack(buffer, handler_ep_, last);
        lower_layer_udp::Send(server_ep_, buffer);
      } catch (const support::Named_Error&) {
        // A sign of life lost like any datagram; the next copy or period sends another.
      }
    }
  }
}

Chat::Chat(const Command_Line& line, const End_Point_Type& reply_ep,
           const End_Point_Type& handler_ep, lower_layer::Stream& buffer,
           term_console::Console& console, const term_console::Signal_Watcher& signals)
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

void Chat::Run() {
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

bool Chat::Removed() {
  return client_handler::Removed() != client_handler::Removal::NONE;
}

int Chat::Status() const {
  if (interrupted_) return abandoned_ == 0 ? 0 : 1;
  if (leaving_ && !Removed()) return client_handler::Logout_Acknowledged() ? 0 : 1;
  if (leaving_ && Out_Of_Room()) {
    return retransmission_handler::Pending_Count(Message_Type::WRITER) == 0 ? 0 : 1;
  }
  return 1;
}

bool Chat::Expelled() {
  return client_handler::Removed() == client_handler::Removal::EXPELLED;
}

bool Chat::Out_Of_Room() {
  const client_handler::Removal removal = client_handler::Removed();
  return removal == client_handler::Removal::DROPPED || removal == client_handler::Removal::UNKNOWN;
}

bool Chat::Table_Has_Room() const {
  return retransmission_handler::Free_Cells() > 0;
}

void Chat::Note_Backlog() {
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

bool Chat::Out_Of_Time() const {
  return signals_.Leave_Asked() && std::chrono::steady_clock::now() >= signals_.Leave_Deadline();
}

void Chat::Pause() const {
  std::chrono::nanoseconds pause = Logout_Poll;
  if (signals_.Leave_Asked()) {
    const std::chrono::nanoseconds left =
        signals_.Leave_Deadline() - std::chrono::steady_clock::now();
    if (left < pause) pause = left;
  }
  if (pause > 0ns) std::this_thread::sleep_for(pause);
}

void Chat::Send_Writer(Seq_N_Type seq_n, const std::string& text) {
  chat_messages::Write_Writer(msg_buffer_, handler_ep_, seq_n, line_.Nick, text);
  // Stored before it is sent: an ACK that comes back at once must find it in the table.
  retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n, Message_Type::WRITER,
                                    line_.Nick, text);
  lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
  Pause_After_Send();
}

void Chat::Send_Line(const std::string& text) {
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

std::vector<pending_msgs::Element_Type> Chat::Take_Kept_Lines() const {
  std::vector<pending_msgs::Element_Type> kept =
      retransmission_handler::Take_Msgs(Message_Type::WRITER);
  const auto behind = [this](Seq_N_Type seq_n) {
    return (uint64_t{seq_n_} + chat_messages::Seq_N_Modulus - seq_n) % chat_messages::Seq_N_Modulus;
  };
  std::sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
    return behind(a.Key.Seq_N) > behind(b.Key.Seq_N);
  });
  return kept;
}

bool Chat::Rejoin() {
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
    // The lines held from the old hub are none of the new one's.
    client_handler::Set_Expected_Seq_N(chat_messages::Next(first), client_handler::Held::FORGET);
    seq_n_ = first;
    // The copies of the old numbering already handed to the network leave before the INIT:
    // one that reached the hub after it would be taken for the line that has its number in
    // the new conversation (and shown besides that line, which the hub would then take for
    // a repeat). Nothing more of it is sent: the kept lines are out of the table.
    lower_layer_udp::Wait_Sent(retransmission_handler::Get_Retransmission_Time());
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
      console_.Show_Line(std::string(Greeting) + "IGNORED new user " + text::Printable(line_.Nick) +
                         ", nick already used");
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
                       (sent_again == 1 ? "was" : "were") + " sent again; some may be shown twice");
  }
  return true;
}

bool Chat::Leave(bool no_more_input) {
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
  while (!retransmission_handler::Client_Logged_Out() && !Removed() && !Out_Of_Time() && !Deaf()) {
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

int64_t Chat::Longest_Leave(std::chrono::steady_clock::time_point sent_at) const {
  std::chrono::nanoseconds longest = retransmission_handler::Get_Retransmission_Time() *
                                     retransmission_handler::Get_Max_Retransmissions();
  if (signals_.Leave_Asked()) longest = std::min(longest, signals_.Leave_Deadline() - sent_at);
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(longest).count());
}

void Chat::Tell_Unacknowledged() {
  const int lost = retransmission_handler::Pending_Count(Message_Type::WRITER);
  if (lost > 0) Tell_Abandoned(lost);
}

void Chat::Tell_Abandoned(int lost) {
  console_.Show_Line(std::to_string(lost) + (lost == 1 ? " line was" : " lines were") +
                     " never acknowledged by the hub");
}

}  // namespace chat_session
