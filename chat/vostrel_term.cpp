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
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "chat/chat_messages.hpp"
#include "chat/client_handler.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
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
constexpr auto Prompt_Pause = 100ms;
constexpr auto Logout_Poll = 200ms;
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
  std::string_view text(argument);
  int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    VOSTREL_RAISE(Usage_Error);
  }
  return value;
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

// The same rules as the hub's: 2 x max_delay (1 s when that is zero), and
// 10 + (fault_pct / 10)^2 transmissions.
void Set_Retransmission_Settings(const Command_Line& line) {
  std::chrono::nanoseconds period = std::chrono::milliseconds(2 * int64_t{line.Max_Delay});
  if (period == 0ns) period = 1s;
  retransmission_handler::Set_Retransmission_Time(period);
  int32_t q = line.Fault_Pct / 10;
  retransmission_handler::Set_Max_Retransmissions(10 + q * q);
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

// Sends INIT up to Max_Retransmissions times, one period apart, until a WELCOME arrives on
// the reply end point. Anything else arriving there is ignored for the rest of the period.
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
      if (lower_layer_udp::Receive(reply_ep, answer, left)) break;
      if (Read_Welcome_Answer(answer, accepted)) {
        expired = false;
        break;
      }
    }
  }
  if (expired) return Join_Result::UNREACHABLE;
  return accepted ? Join_Result::ADMITTED : Join_Result::REFUSED;
}

// Test hook: VOSTREL_TEST_FIRST_SEQ_N (0 .. 2,147,483,646) is taken as the number before the
// first one of the conversation, in both directions: the first WRITER carries the next number,
// and so does the first SERVER message shown. Lets a test run a chat across the wrap of the
// numbers; the hub reads the same variable. Unset or invalid: 0.
Seq_N_Type First_Seq_N() {
  const char* text = std::getenv("VOSTREL_TEST_FIRST_SEQ_N");
  if (text == nullptr) return 0;
  std::string_view digits(text);
  Seq_N_Type value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value >= chat_messages::Seq_N_Modulus) {
    return 0;
  }
  return value;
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

  // The chat loop; returns once the LOGOUT is settled.
  void Run() {
    std::string typed;
    for (;;) {
      std::this_thread::sleep_for(Prompt_Pause);
      console::Put(Prompt);
      bool end_of_input = !std::getline(std::cin, typed);
      if (end_of_input) {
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
  bool Leave(bool no_more_input) {
    if (!Table_Has_Room()) {
      console::Put_Line(Table_Full_Line);
      if (!no_more_input) return false;
      // Every pending message leaves the table when it is acknowledged or its transmissions
      // are used up, so this wait ends.
      while (!Table_Has_Room()) std::this_thread::sleep_for(Logout_Poll);
    }
    seq_n_ = chat_messages::Next(seq_n_);
    chat_messages::Write_Logout(msg_buffer_, handler_ep_, seq_n_, line_.Nick);
    lower_layer_udp::Send(line_.Server_EP, msg_buffer_);
    retransmission_handler::Store_Msg(handler_ep_, line_.Server_EP, seq_n_, Message_Type::LOGOUT,
                                      line_.Nick, "");
    while (!retransmission_handler::Client_Logged_Out()) std::this_thread::sleep_for(Logout_Poll);
    return true;
  }

  const Command_Line& line_;
  const End_Point_Type& handler_ep_;
  lower_layer::Stream& msg_buffer_;
  int64_t max_characters_ = 0;
  Seq_N_Type seq_n_ = First_Seq_N();  // the number of the last WRITER or LOGOUT sent
};

// Told by the retransmission timer about every message it gave up. The hub takes only the
// next number it expects, so after a lost WRITER it ignores everything this client sends:
// the user is told once. Runs on the timer thread under the global lock; console output
// takes no lock.
std::atomic<bool> warned_of_silence{false};
void Tell_Of_Give_Up(const pending_msgs::Key_Type&, const pending_msgs::Value_Type& value) {
  if (value.Mode != Message_Type::WRITER) return;
  if (warned_of_silence.exchange(true)) return;
  console::Put("\nThe hub stopped acknowledging: the line \"" +
               client_handler::Printable(value.Text) +
               "\" and the lines after it may reach no one\n" + std::string(Prompt));
}

int Main_Operation(int argc, char** argv) {
  if (info_options::Answer(argc, argv, {"vostrel_term", Usage_Line, Arguments})) {
    lower_layer_udp::Finalize();
    return 0;
  }
  Command_Line line;
  try {
    line = Read_Command_Line(argc, argv);
  } catch (const Usage_Error&) {
    console::Put_Line(Usage_Line);
    lower_layer_udp::Finalize();
    return 0;
  }

  Set_Retransmission_Settings(line);
  lower_layer_udp::Set_Random_Propagation_Delay(line.Min_Delay, line.Max_Delay);
  lower_layer_udp::Set_Faults_Percent(line.Fault_Pct);

  // The hub's end point is known to the handler before anything can arrive.
  client_handler::Set_Server_EP(line.Server_EP);
  End_Point_Type reply_ep = lower_layer_udp::Bind_Any();
  End_Point_Type handler_ep = lower_layer_udp::Bind_Any(client_handler::Handler);
  retransmission_handler::Set_Give_Up_Procedure(Tell_Of_Give_Up);

  lower_layer::Stream msg_buffer(Msg_Buffer_Size);
  client_handler::Set_Expected_Seq_N(First_Seq_N());  // test hook; 0 unless set
  const std::string shown_nick = client_handler::Printable(line.Nick);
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
      break;
    }
  }
  lower_layer_udp::Finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return support::Run_Main("vostrel_term", [&] { return Main_Operation(argc, argv); });
}
