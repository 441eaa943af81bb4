// The chat hub: checks its command line, sets up the reliable layer and the simulated network,
// binds its end point on the address its host name resolves to, greets, and then serves the
// operator's keys ("l"/"L": active clients, "o"/"O": old clients) while the receiver thread
// handles the chat.
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "chat/client_maps.hpp"
#include "chat/program_setup.hpp"
#include "chat/server_handler.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "reliable/runtime.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/info_options.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

VOSTREL_NAMED_ERROR(Usage_Error, "VOSTREL_HUB.USAGE_ERROR");

constexpr std::string_view Usage_Line =
    "usage: vostrel_hub <server_port> <max_clients (2..50)> <min_delay [ms]> <max_delay [ms]> "
    "<fault_pct (0..100)>";
constexpr std::string_view Greeting = "Vostrel v3.0: Welcome server";
// What --help says of each argument.
constexpr info_options::Argument Arguments[] = {
    {"server_port", "UDP port to listen on (0..65535), on the address the host name resolves to"},
    {"max_clients",
     "most clients in the chat at once (2..50); a full hub expels the idlest for a newcomer"},
    {"min_delay", "least simulated delay of each datagram sent, in milliseconds (0 or more)"},
    {"max_delay",
     "greatest simulated delay, in milliseconds (min_delay or more); sets the resend period"},
    {"fault_pct", "percentage of the datagrams sent that are lost (0..100); sets the resend limit"},
};

struct Command_Line {
  int32_t server_port = 0;
  int32_t max_clients = 0;
  int32_t min_delay = 0;
  int32_t max_delay = 0;
  int32_t fault_pct = 0;
};

// A whole argument as a decimal integer of 0 or more, else Usage_Error.
int32_t To_Integer(const char* text) {
  const std::optional<int32_t> value = program_setup::Non_Negative(text);
  if (!value) VOSTREL_RAISE(Usage_Error);
  return *value;
}

// The five arguments, checked; further arguments are ignored. max_clients is returned with the
// others and handed to the registry once it has been checked.
Command_Line Read_Command_Line(int argc, char** argv) {
  if (argc < 6) VOSTREL_RAISE(Usage_Error);
  Command_Line line;
  line.max_clients = To_Integer(argv[2]);
  if (line.max_clients < client_maps::Min_Clients || line.max_clients > client_maps::Max_Clients) {
    VOSTREL_RAISE(Usage_Error);
  }
  line.server_port = To_Integer(argv[1]);
  line.min_delay = To_Integer(argv[3]);
  line.max_delay = To_Integer(argv[4]);
  line.fault_pct = To_Integer(argv[5]);
  if (line.fault_pct > 100 || line.max_delay < line.min_delay) VOSTREL_RAISE(Usage_Error);
  return line;
}

// The hub listens on the address its own host name resolves to, not on the wildcard address.
lower_layer_udp::End_Point_Type Get_Server_EP(int port) {
  return lower_layer_udp::Build(lower_layer_udp::To_IP(lower_layer_udp::Get_Host_Name()), port);
}

// The operator's terminal, while the hub reads single keys from it: no line buffering, no echo.
// Its settings are put back whenever the hub ends: on return, on exit, and on the signals that
// end or stop it (a stopped hub gets its key mode back when it continues in the foreground).
namespace terminal {

termios saved_settings;
termios key_settings;
volatile sig_atomic_t in_key_mode = 0;
constexpr int Ending_Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only a terminal that is the hub's controlling terminal can stop it for touching it from the
// background; any other terminal counts as the foreground.
bool In_Foreground() {
  pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == ::getpgrp();
}

void Restore() {
  if (in_key_mode) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

void On_Ending_Signal(int signal) {
  Restore();
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered with the default action once this handler returns
}

void On_Stop(int) {
  Restore();
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);
}

void On_Continue(int) {
  struct sigaction stop = {};
  stop.sa_handler = On_Stop;
  ::sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, nullptr);
  if (in_key_mode && In_Foreground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
}

// True when keys come from a terminal that is now in key mode. A hub in the background of a
// terminal does not touch it (it would be stopped for that) and reads no keys.
bool Enter_Key_Mode() {
  if (::tcgetattr(STDIN_FILENO, &saved_settings) != 0) return false;
  key_settings = saved_settings;
  key_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  key_settings.c_cc[VMIN] = 1;
  key_settings.c_cc[VTIME] = 0;

  struct sigaction ending = {};
  ending.sa_handler = On_Ending_Signal;
  ::sigemptyset(&ending.sa_mask);
  for (int signal : Ending_Signals) ::sigaction(signal, &ending, nullptr);
  struct sigaction resume = {};
  resume.sa_handler = On_Continue;
  ::sigemptyset(&resume.sa_mask);
  ::sigaction(SIGCONT, &resume, nullptr);
  On_Continue(0);  // installs the stop handler

  std::atexit(Restore);
  in_key_mode = 1;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &key_settings) != 0) {
    in_key_mode = 0;
    return false;
  }
  return true;
}

// Restores the terminal when the main operation ends by an error.
struct Key_Mode_Guard {
  ~Key_Mode_Guard() { Restore(); }
};

}  // namespace terminal

// Reads keys for as long as there is console input; then the hub goes on serving without it.
void Key_Loop() {
  terminal::Key_Mode_Guard guard;
  bool read_keys = true;
  if (::isatty(STDIN_FILENO)) {
    read_keys = terminal::In_Foreground() && terminal::Enter_Key_Mode();
  }
  while (read_keys) {
    char key = 0;
    ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;  // end of input, or the console has gone
    switch (key) {
      case 'l':
      case 'L':
        protected_ops::Protected_Call([] { client_maps::Print_A_Map(); });
        break;
      case 'o':
      case 'O':
        protected_ops::Protected_Call([] { client_maps::Print_I_Map(); });
        break;
      default:
        break;
    }
  }
  // A server runs on with its input closed, until it is stopped from outside.
  for (;;) ::pause();
}

int Main(int argc, char** argv) {
  if (info_options::Answer(argc, argv, {"vostrel_hub", Usage_Line, Arguments})) return 0;
  Command_Line line;
  try {
    line = Read_Command_Line(argc, argv);
  } catch (const Usage_Error&) {
    console::Put_Line(Usage_Line);
    runtime::Stop();
    return 0;
  }
  try {
    runtime::Start();
    program_setup::Set_Retransmission_Settings(line.max_delay, line.fault_pct);
    // Without a delay to simulate, datagrams leave on the thread that sends them: handing each
    // to the send thread only for it to be due at once costs every relayed line two thread
    // wake-ups, which more than doubled the time a line takes to reach the others. The loss
    // decision and its percentage apply all the same.
    if (line.max_delay > 0) {
      lower_layer_udp::Set_Random_Propagation_Delay(line.min_delay, line.max_delay);
    }
    lower_layer_udp::Set_Faults_Percent(line.fault_pct);
    client_maps::Initialize(line.max_clients);
    client_maps::Set_First_Seq_N(program_setup::First_Seq_N());

    const auto server_ep = Get_Server_EP(line.server_port);
    // In place before the handler can run: every relayed message names it as its sender.
    client_maps::Set_Server_EP(server_ep);
    lower_layer_udp::Bind(server_ep, server_handler::Handler);
  } catch (...) {
    // A start-up failure: stop the background threads before the error is reported.
    client_maps::Finalize();
    runtime::Stop();
    throw;
  }
  console::Put_Line(Greeting);
  Key_Loop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return support::Run_Main("vostrel_hub", [&] { return Main(argc, argv); });
}
