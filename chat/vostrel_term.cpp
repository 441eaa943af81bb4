// The chat client: joins a hub under a nick, shows the others' lines and sends every line the
// user types; ".quit" (or the end of console input) leaves.
//
//   vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> <max_delay [ms]>
//                <fault_pct (0..100)>
//
// The main thread does the start-up, the join loop (INIT with its own retransmission, the
// WELCOME awaited on the reply end point) and the chat loop. SERVER and ACK traffic arrives
// on the handler end point and is handled on the receiver thread (client_handler); WRITER and
// LOGOUT messages are resent by the retransmission timer until the hub acknowledges them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "chat/chat_messages.hpp"
#include "chat/client_handler.hpp"
#include "chat/program_setup.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "reliable/runtime.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/info_options.hpp"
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
    {"user_nickname", "nick to join under, any text; the hub refuses one already in use"},
    {"min_delay", "least simulated delay of each datagram sent, in milliseconds (0 or more)"},
    {"max_delay",
     "greatest simulated delay, in milliseconds (min_delay or more); sets the resend period"},
    {"fault_pct", "percentage of the datagrams sent that are lost (0..100); sets the resend limit"},
};
constexpr std::string_view Quit_Command = ".quit";
constexpr std::string_view Prompt = ">> ";
constexpr std::string_view Table_Full_Line =
    "Line not sent: earlier lines still await the hub's acknowledgement";
constexpr std::string_view Silence_Line =
    "The hub stopped acknowledging: your lines are kept and will be sent when it answers";
constexpr std::string_view Answers_Again_Line = "The hub answers again";
constexpr std::string_view Dropped_Line =
    "The hub dropped you from the chat: this term did not answer it for too long";
constexpr std::string_view Expelled_Line =
    "The hub removed you: the room was full and you had been idle longest";
constexpr auto Prompt_Pause = 100ms;
constexpr auto Logout_Poll = 200ms;
// While the hub is silent, the first line it has not acknowledged is sent again this often.
constexpr auto Probe_Period = 5s;
// Every outgoing message is built in a buffer of this size.
constexpr int64_t Msg_Buffer_Size = 1024;

struct Command_Line {
  End_Point_Type Server_EP;
  std::string Nick;
  int32_t Min_Delay = 0;
  int32_t Max_Delay = 0;
  int32_t Fault_Pct = 0;
};

// A whole argument as a 32-bit integer of 0 or more, else Usage_Error.
int32_t Non_Negative(const char* argument) {
  const std::optional<int32_t> value = program_setup::Non_Negative(argument);
  if (!value) VOSTREL_RAISE(Usage_Error);
  return *value;
}

Command_Line Read_Command_Line(int argc, char** argv) {
  if (argc < 7) VOSTREL_RAISE(Usage_Error);
  Command_Line line;
  std::string server_name = argv[1];
  int32_t port = Non_Negative(argv[2]);
  line.Nick = argv[3];
  line.Min_Delay = Non_Negative(argv[4]);
  line.Max_Delay = Non_Negative(argv[5]);
  line.Fault_Pct = Non_Negative(argv[6]);
  // A name that does not resolve is no usage fault: its error ends the program.
  line.Server_EP = lower_layer_udp::Build(lower_layer_udp::To_IP(server_name), port);
  if (line.Fault_Pct > 100 || line.Max_Delay < line.Min_Delay) VOSTREL_RAISE(Usage_Error);
  return line;
}

// Console lines, read from standard input, and a wake-up that ends a wait for one: the hub's
// removal notice arrives on the receiver thread while the main thread waits for the user.
class Console_Input {
 public:
  enum class Result { LINE, END, WOKEN };

  Console_Input() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  Console_Input(const Console_Input&) = delete;
  Console_Input& operator=(const Console_Input&) = delete;
  ~Console_Input() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Any thread: the current or next Read_Line returns WOKEN.
  void Wake() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // The next line without its line end; END at the end of input (a last line without a line
  // end still comes first as a LINE).
  Result Read_Line(std::string& line) {
    for (;;) {
      if (const size_t end = pending_.find('\n'); end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        return Result::LINE;
      }
      if (ended_) {
        if (pending_.empty()) return Result::END;
        line = std::exchange(pending_, std::string());
        return Result::LINE;
      }
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int ready = ::poll(watched, wake_[0] >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        continue;
      }
      if (wake_[0] >= 0 && (watched[1].revents & POLLIN) != 0) {
        char bytes[16];
        while (::read(wake_[0], bytes, sizeof bytes) > 0) {
        }
        return Result::WOKEN;
      }
      if (watched[0].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::string pending_;  // read, not yet returned
  bool ended_ = false;
};

Console_Input& Input() {
  static Console_Input input;
  return input;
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

enum class Join_Result { UNREACHABLE, REFUSED, ADMITTED };

// Sends INIT up to Max_Retransmissions times, one period apart, until a WELCOME from the hub's
// host arrives on the reply end point. Anything else arriving there (a WELCOME from anyone
// else included) is ignored for the rest of the period.
// Answers are received into a buffer that takes any datagram, so a stray one larger than
// the message buffer is ignored like any other.
Join_Result Join(const Command_Line& line, const End_Point_Type& reply_ep,
                 const End_Point_Type& handler_ep, lower_layer::Stream& msg_buffer) {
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
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ns) break;
      End_Point_Type sender;
      if (lower_layer_udp::Receive_From(reply_ep, answer, left, sender)) break;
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

class Chat {
 public:
  Chat(const Command_Line& line, const End_Point_Type& handler_ep, lower_layer::Stream& buffer)
      : line_(line), handler_ep_(handler_ep), msg_buffer_(buffer) {
    // The longest nick and line a WRITER can carry: what the buffer leaves beside the fixed
    // fields (956 characters with a unicast end point).
    chat_messages::Write_Writer(msg_buffer_, handler_ep_, 0, "", "");
    max_characters_ = msg_buffer_.Length() - msg_buffer_.Current_Length();
    lower_layer_udp::Reset(msg_buffer_);
  }

  // The chat loop; returns once the LOGOUT is settled or the hub has removed this client.
  void Run() {
    std::string typed;
    for (;;) {
      std::this_thread::sleep_for(Prompt_Pause);
      if (Removed()) return;
      console::Put(Prompt);
      const Console_Input::Result got = Input().Read_Line(typed);
      if (got == Console_Input::Result::WOKEN) {
        if (Removed()) return;
        continue;
      }
      if (got == Console_Input::Result::END) {
        // Ctrl-D leaves the cursor after the prompt.
        console::Put_Line("");
        Leave(true);
        return;
      }
      if (typed == Quit_Command) {
        if (Leave(false)) return;
        continue;
      }
      Send_Line(typed);
      if (retransmission_handler::Client_Logged_Out()) return;
    }
  }

  static bool Removed() { return client_handler::Removed() != client_handler::Removal::NONE; }

 private:
  bool Table_Has_Room() const { return retransmission_handler::Free_Cells() > 0; }

  void Send_Line(const std::string& text) {
    if (static_cast<int64_t>(line_.Nick.size() + text.size()) > max_characters_) {
      console::Put_Line("Line not sent: nick and line together may have at most " +
                        std::to_string(max_characters_) + " characters");
      return;
    }
    // Only this thread stores messages, so a free cell now is still free at Store_Msg.
    if (!Table_Has_Room()) {
      console::Put_Line(Table_Full_Line);
      return;
    }
    Seq_N_Type seq_n = chat_messages::Next(seq_n_);
    chat_messages::Write_Writer(msg_buffer_, handler_ep_, seq_n, line_.Nick, text);
    seq_n_ = seq_n;
    lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
    retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n_, Message_Type::WRITER,
                                      line_.Nick, text);
  }

  // Sends the LOGOUT and waits until it is settled; true then. With the pending table full
  // it sends nothing and returns false, unless there is no more input to wait for: then it
  // waits until the table has room.
  // Lines the hub never acknowledged are abandoned then, and the user is told how many.
  bool Leave(bool no_more_input) {
    while (!Table_Has_Room()) {
      if (retransmission_handler::Parked_Count() > 0) {
        // The hub is silent and the table is full of lines kept for it: leaving abandons them.
        Tell_Unacknowledged();
        return true;
      }
      console::Put_Line(Table_Full_Line);
      if (!no_more_input) return false;
      // Every pending message leaves the table when it is acknowledged, or is kept once the
      // hub has been silent for a whole window (then the loop abandons it), so this wait ends.
      while (!Table_Has_Room() && retransmission_handler::Parked_Count() == 0 && !Removed()) {
        std::this_thread::sleep_for(Logout_Poll);
      }
      if (Removed()) return true;
    }
    seq_n_ = chat_messages::Next(seq_n_);
    chat_messages::Write_Logout(msg_buffer_, handler_ep_, seq_n_, line_.Nick);
    lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
    retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n_, Message_Type::LOGOUT,
                                      line_.Nick, "");
    while (!retransmission_handler::Client_Logged_Out() && !Removed()) {
      std::this_thread::sleep_for(Logout_Poll);
    }
    // An acknowledged LOGOUT follows every line before it; one given up leaves them behind.
    Tell_Unacknowledged();
    return true;
  }

  static void Tell_Unacknowledged() {
    const int lost = retransmission_handler::Pending_Count(Message_Type::WRITER);
    if (lost == 0) return;
    console::Put_Line(std::to_string(lost) + (lost == 1 ? " line was" : " lines were") +
                      " never acknowledged by the hub");
  }

  const Command_Line& line_;
  const End_Point_Type& handler_ep_;
  lower_layer::Stream& msg_buffer_;
  int64_t max_characters_ = 0;
  Seq_N_Type seq_n_ = program_setup::First_Seq_N();  // the number of the last WRITER or LOGOUT sent
};

// Told by the retransmission timer about every line it keeps because the hub has been silent
// for a whole window: the user is told once, until the hub answers again. Both run holding
// the global lock (the timer thread, or the receiver thread for the answer); console output
// takes no lock.
std::atomic<bool> warned_of_silence{false};
void Tell_Of_Give_Up(const pending_msgs::Key_Type&, const pending_msgs::Value_Type& value) {
  if (value.Mode != Message_Type::WRITER) return;
  if (warned_of_silence.exchange(true)) return;
  console::Put("\n" + std::string(Silence_Line) + "\n" + std::string(Prompt));
}
void Tell_Of_Answer() {
  if (!warned_of_silence.exchange(false)) return;
  console::Put("\n" + std::string(Answers_Again_Line) + "\n" + std::string(Prompt));
}

int Main_Operation(int argc, char** argv) {
  if (info_options::Answer(argc, argv, {"vostrel_term", Usage_Line, Arguments})) return 0;
  // Stops the threads on every way out, an error included.
  runtime::Scope machinery;
  Command_Line line;
  try {
    line = Read_Command_Line(argc, argv);
  } catch (const Usage_Error&) {
    console::Put_Line(Usage_Line);
    runtime::Stop();
    return 0;
  }

  program_setup::Set_Retransmission_Settings(line.Max_Delay, line.Fault_Pct);
  lower_layer_udp::Set_Random_Propagation_Delay(line.Min_Delay, line.Max_Delay);
  lower_layer_udp::Set_Faults_Percent(line.Fault_Pct);

  // The hub's end point is known to the handler before anything can arrive.
  client_handler::Set_Server_EP(line.Server_EP);
  client_handler::Set_Own_Nick(line.Nick);
  client_handler::Set_Removal_Procedure([](client_handler::Removal) { Input().Wake(); });
  retransmission_handler::Keep_Given_Up(Message_Type::WRITER, Probe_Period);
  retransmission_handler::Set_Give_Up_Procedure(Tell_Of_Give_Up);
  retransmission_handler::Set_Resume_Procedure(Tell_Of_Answer);
  End_Point_Type reply_ep = lower_layer_udp::Bind_Any();
  End_Point_Type handler_ep = lower_layer_udp::Bind_Any(client_handler::Handler);

  lower_layer::Stream msg_buffer(Msg_Buffer_Size);
  client_handler::Set_Expected_Seq_N(program_setup::First_Seq_N());
  const std::string shown_nick = client_handler::Printable(line.Nick);
  int status = 0;
  switch (Join(line, reply_ep, handler_ep, msg_buffer)) {
    case Join_Result::UNREACHABLE:
      console::Put_Line("Server unreachable");
      break;
    case Join_Result::REFUSED:
      console::Put_Line(std::string(Greeting) + "IGNORED new user " + shown_nick +
                        ", nick already used");
      break;
    case Join_Result::ADMITTED: {
      console::Put_Line(std::string(Greeting) + "Welcome " + shown_nick);
      client_handler::Set_Expected_Seq_N(chat_messages::Next(client_handler::Get_Expected_Seq_N()));
      Chat chat(line, handler_ep, msg_buffer);
      chat.Run();
      switch (client_handler::Removed()) {
        case client_handler::Removal::DROPPED:
          console::Put_Line(Dropped_Line);
          status = 1;
          break;
        case client_handler::Removal::EXPELLED:
          console::Put_Line(Expelled_Line);
          status = 1;
          break;
        case client_handler::Removal::NONE:
          break;
      }
      break;
    }
  }
  runtime::Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return support::Run_Main("vostrel_term", [&] { return Main_Operation(argc, argv); });
}
