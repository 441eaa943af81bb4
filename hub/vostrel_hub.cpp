// The chat hub: checks its command line, sets up the reliable layer and the simulated network,
// binds its end point on the address its host name resolves to (or the one --listen names),
// greets, says where it listens, and then serves the operator's keys ("l"/"L": active clients,
// "o"/"O": old clients, "s"/"S": the stats line) and signals (SIGUSR1: both tables and the
// stats; SIGINT, SIGTERM, SIGHUP: an orderly stop) while the receiver thread handles the chat.
// Its console lines go through the console queue, so a console that takes nothing (a terminal
// stopped with Ctrl-S, a pipe nobody reads) never holds up the relay.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chat/program_setup.hpp"
#include "hub/client_maps.hpp"
#include "hub/hub_stats.hpp"
#include "hub/join_limit.hpp"
#include "hub/server_handler.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "reliable/runtime.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/info_options.hpp"
#include "support/terminal.hpp"
#include "support/wake_up.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

VOSTREL_NAMED_ERROR(Usage_Error, "VOSTREL_HUB.USAGE_ERROR");

constexpr const char* Program = "vostrel_hub";

constexpr std::string_view Usage_Line =
    "usage: vostrel_hub [--listen ADDRESS] [--join-limit N] <server_port> <max_clients (2..50)> "
    "<min_delay [ms]> "
    "<max_delay [ms]> <fault_pct (0..100)>";
constexpr std::string_view Greeting = "Vostrel v3.0: Welcome server";
// The receive buffer asked for the hub's socket. A room acknowledges a whole window of lines at
// once (49 members x 64 copies of about 40 bytes each, which the system counts at several
// hundred bytes apiece), and the system's usual default of 208 KiB drops most of them; a copy
// whose ACK is dropped waits a whole period for its resend. The system caps it at
// net.core.rmem_max.
constexpr int Receive_Buffer_Bytes = 4 << 20;
// What --help says of each argument.
constexpr info_options::Argument Arguments[] = {
    {"server_port",
     "UDP port to listen on (0..65535; 0: one the system chooses), on the address the host name "
     "resolves to or the one --listen names"},
    {"max_clients",
     "most clients in the chat at once (2..50); a full hub expels the idlest for a newcomer"},
    {"min_delay", "least simulated delay of each datagram sent, in milliseconds (0 or more)"},
    {"max_delay",
     "greatest simulated delay, in milliseconds (min_delay or more); sets the resend period"},
    {"fault_pct", "percentage of the datagrams sent that are lost (0..100); sets the resend limit"},
};
constexpr info_options::Argument Options[] = {
    {"--listen ADDRESS",
     "listen on this address of the machine (dotted, or a name) instead of the host name's; before "
     "the arguments"},
    {"--join-limit N",
     "admit at most N clients (1..1000) from one host in any 10 s instead of 5; before the "
     "arguments"},
};

struct Command_Line {
  std::string listen;  // empty: the address the host name resolves to
  int32_t join_limit = join_limit::Default_Limit;
  int32_t server_port = 0;
  int32_t max_clients = 0;
  int32_t min_delay = 0;
  int32_t max_delay = 0;
  int32_t fault_pct = 0;
};

// What is wrong with the command line, in words, for the line on standard error. Main thread.
std::string usage_fault;

[[noreturn]] void Usage(std::string fault) {
  usage_fault = std::move(fault);
  VOSTREL_RAISE(Usage_Error);
}

// A whole argument as a decimal integer of 0 or more, else Usage_Error naming it.
int32_t To_Integer(const char* name, const char* text) {
  const std::optional<int32_t> value = program_setup::Non_Negative(text);
  if (!value) {
    Usage(std::string(name) + " is not a whole number of 0 or more: \"" + text + "\"");
  }
  return *value;
}

// A dotted IPv4 address the hub cannot listen on: the wildcard (the hub's own end point travels
// in its messages, so it must be one address), a multicast or the broadcast address. Names are
// resolved at start-up.
// `text` is what the user wrote, `ip` the dotted address it stands for (the same, or what a
// name such as "0" or "0.0" resolves to).
void Check_Listen_Address(const std::string& text, const std::string& ip_text) {
  in_addr address{};
  if (::inet_pton(AF_INET, ip_text.c_str(), &address) != 1) return;  // a host name
  const uint32_t ip = ntohl(address.s_addr);
  const std::string shown = text == ip_text ? text : "\"" + text + "\" (" + ip_text + ")";
  if (ip == 0) {
    Usage(text == ip_text
              ? "--listen cannot be the wildcard address 0.0.0.0: name one address"
              : "--listen cannot be the wildcard address: " + shown + ": name one address");
  }
  if ((ip >> 28) == 0xE || ip == 0xFFFFFFFFu) {
    Usage("--listen must name an address of this machine, not a multicast or broadcast one: " +
          shown);
  }
}

bool Looks_Like_Option(std::string_view argument) {
  return argument.size() > 2 && argument.substr(0, 2) == "--";
}

// The --join-limit value: a whole number of Min_Limit .. Max_Limit.
int32_t To_Join_Limit(const char* text) {
  const std::optional<int32_t> value = program_setup::Non_Negative(text);
  if (!value || *value < join_limit::Min_Limit || *value > join_limit::Max_Limit) {
    Usage("--join-limit must be " + std::to_string(join_limit::Min_Limit) + " to " +
          std::to_string(join_limit::Max_Limit) + ": \"" + text + "\"");
  }
  return *value;
}

// The options, each at most once and in any order ("--listen ADDRESS", "--join-limit N"), then
// exactly the five arguments, checked. max_clients is returned with the others and handed to the
// registry once checked.
Command_Line Read_Command_Line(int argc, char** argv) {
  Command_Line line;
  int first = 1;
  bool listen_given = false;
  bool limit_given = false;
  for (;;) {
    const std::string_view option = first < argc ? argv[first] : "";
    if (option == "--listen" && !listen_given) {
      if (argc < first + 2 || argv[first + 1][0] == '\0') Usage("--listen needs an address");
      line.listen = argv[first + 1];
      Check_Listen_Address(line.listen, line.listen);
      listen_given = true;
    } else if (option == "--join-limit" && !limit_given) {
      if (argc < first + 2) Usage("--join-limit needs a number");
      line.join_limit = To_Join_Limit(argv[first + 1]);
      limit_given = true;
    } else {
      break;
    }
    first += 2;
  }
  constexpr const char* Names[] = {"server_port", "max_clients", "min_delay", "max_delay",
                                   "fault_pct"};
  for (int i = first; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--listen" || argument == "--join-limit") {
      const bool given = argument == "--listen" ? listen_given : limit_given;
      Usage(std::string(argument) +
            (i == first && given ? " is given twice" : " must come before the arguments"));
    }
    if (Looks_Like_Option(argument)) Usage("unknown option " + std::string(argument));
  }
  if (argc - first < 5) {
    Usage(std::string("missing argument ") + Names[std::max(0, argc - first)]);
  }
  if (argc - first > 5) {
    Usage("expected 5 arguments, got " + std::to_string(argc - first) + ": \"" + argv[first + 5] +
          "\" is one too many");
  }
  char** args = argv + first;
  line.max_clients = To_Integer(Names[1], args[1]);
  if (line.max_clients < client_maps::Min_Clients || line.max_clients > client_maps::Max_Clients) {
    Usage(std::string("max_clients must be 2 to 50: \"") + args[1] + "\"");
  }
  line.server_port = To_Integer(Names[0], args[0]);
  if (line.server_port > 65535) {
    Usage(std::string("server_port must be 0 to 65535: \"") + args[0] + "\"");
  }
  line.min_delay = To_Integer(Names[2], args[2]);
  line.max_delay = To_Integer(Names[3], args[3]);
  line.fault_pct = To_Integer(Names[4], args[4]);
  if (line.fault_pct > 100) Usage(std::string("fault_pct must be 0 to 100: \"") + args[4] + "\"");
  if (line.max_delay < line.min_delay) {
    Usage(std::string("max_delay must not be below min_delay: \"") + args[3] + "\" < \"" + args[2] +
          "\"");
  }
  return line;
}

// A start-up step that failed, in the words of support::Failure_Line; Run_Main writes it.
class Start_Up_Failure : public std::exception {
 public:
  explicit Start_Up_Failure(std::string line) : line_(std::move(line)) {
    if (!line_.empty() && line_.back() == '\n') line_.pop_back();
    const std::string prefix = std::string(Program) + ": ";
    if (line_.rfind(prefix, 0) == 0) line_.erase(0, prefix.size());
  }
  const char* what() const noexcept override { return line_.c_str(); }

 private:
  std::string line_;
};

// Runs one start-up step; a named error escaping it becomes one line that says what failed,
// with the system's reason when the failing call noted one.
template <class Step>
auto Start_Step(const std::string& what, Step&& step) {
  support::Note_System_Error(0);
  try {
    return step();
  } catch (const support::Named_Error& error) {
    throw Start_Up_Failure(
        support::Failure_Line(Program, what, error, support::Last_System_Error()));
  }
}

// The dotted address the hub listens on: the one --listen names (a dotted address, or a host
// name resolved here), else the one its own host name resolves to, not the wildcard address.
std::string Listen_IP(const std::string& listen) {
  if (listen.empty()) {
    const std::string host =
        Start_Step("cannot read the host name", [] { return lower_layer_udp::Get_Host_Name(); });
    return Start_Step("cannot resolve this machine's own name " + host,
                      [&] { return lower_layer_udp::To_IP(host); });
  }
  std::string ip =
      Start_Step("cannot resolve " + listen, [&] { return lower_layer_udp::To_IP(listen); });
  if (ip != listen) Check_Listen_Address(listen, ip);  // a name of the wildcard, say
  return ip;
}

// The operator's terminal, while the hub reads single keys from it: no line buffering, no echo.
// Its settings are put back whenever the hub ends or is stopped (Ctrl-Z), and key mode comes
// back, or starts, when the hub is (again) in the foreground of its terminal.
namespace key_mode {

// Made by the main thread the first time the terminal can be set; gone when Main returns, so
// an error on the way out restores the terminal too.
std::optional<terminal::Raw_Mode> raw;

// SIGQUIT keeps its default action (a core dump), with the terminal's settings put back first.
void On_Quit(int signal) {
  terminal::Raw_Mode::Restore();
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered with the default action once this handler returns
}

// True when keys now come from a terminal in key mode. A hub in the background of a terminal
// does not touch it (it would be stopped for that): it reads no keys until it is brought to
// the foreground, which continues it (SIGCONT) and calls this again. Only a terminal that is
// the hub's controlling terminal can stop it for touching it from the background; any other
// terminal counts as the foreground.
bool Enter() {
  if (!terminal::Not_Background_Job(STDIN_FILENO)) return false;
  if (raw) return raw->Set_Again();
  raw.emplace(STDIN_FILENO, terminal::Mode::KEYS);
  if (!raw->Active()) raw.reset();
  return raw.has_value();
}

// Restores the terminal when the main operation ends, by an error too.
struct Guard {
  ~Guard() { raw.reset(); }
};

}  // namespace key_mode

// The signals the main thread takes in turn through a signal descriptor. They are blocked in
// every thread (the mask is set before the first thread starts and inherited), so none of them
// interrupts a thread holding a lock, and the stop runs in order on the main thread.
constexpr int Handled_Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGTSTP, SIGCONT};

sigset_t Handled_Set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : Handled_Signals) ::sigaddset(&set, signal);
  return set;
}

void Print_Stats() {
  console::Put_Line(hub_stats::Line());
}

// What a key asks for.
void On_Key(char key) {
  switch (key) {
    case 'l':
    case 'L': {
      protected_ops::Global_Hold global;
      client_maps::Print_A_Map();
    } break;
    case 'o':
    case 'O': {
      protected_ops::Global_Hold global;
      client_maps::Print_I_Map();
    } break;
    case 's':
    case 'S':
      Print_Stats();
      break;
    default:
      break;
  }
}

// Woken from the receiver thread when an error has stopped the receiver: the hub can receive
// nothing more, so the main thread stops it. Made before the receiver starts, closed at exit
// after it has stopped.
wake_up::Wake_Up& Receiver_Failed() {
  static wake_up::Wake_Up wake;
  return wake;
}

// Serves keys and signals until a signal asks the hub to stop, or until the receiver has
// stopped on an error. Keys are read for as long as there is console input (on a terminal,
// while the hub is in its foreground); then the hub goes on serving without them.
void Serve(int signal_fd) {
  const bool on_terminal = ::isatty(STDIN_FILENO) != 0;
  bool keys = !on_terminal || key_mode::Enter();
  bool input_gone = false;
  for (;;) {
    // A hub in the background of its terminal looks twice a second whether it has been
    // brought to the foreground: the shell's fg continues a stopped job (SIGCONT), but a job
    // that was running in the background gets no signal at all.
    const bool awaiting_foreground = on_terminal && !keys && !input_gone;
    pollfd fds[3] = {{signal_fd, POLLIN, 0},
                     {Receiver_Failed().Read_End(), POLLIN, 0},
                     {STDIN_FILENO, POLLIN, 0}};
    const int ready = ::poll(fds, keys ? 3 : 2, awaiting_foreground ? 500 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait: stop as asked
    }
    if (fds[1].revents != 0) return;  // the receiver has stopped
    if (awaiting_foreground && terminal::Not_Background_Job(STDIN_FILENO)) keys = key_mode::Enter();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (static_cast<int>(info.ssi_signo)) {
          case SIGINT:
          case SIGTERM:
          case SIGHUP:
            return;
          case SIGUSR1: {
            protected_ops::Global_Hold global;
            client_maps::Print_A_Map();
            client_maps::Print_I_Map();
          }
            Print_Stats();
            break;
          case SIGTSTP:
            // Stopped as Ctrl-Z asks, with the terminal as it was; SIGCONT comes back here.
            terminal::Raw_Mode::Restore();
            ::raise(SIGSTOP);
            break;
          case SIGCONT:
            if (::isatty(STDIN_FILENO)) keys = key_mode::Enter();
            break;
          default:
            break;
        }
      }
    }
    if (keys && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      std::string pressed;
      const terminal::Read_Result read = terminal::Read_Available(STDIN_FILENO, pressed);
      if (read == terminal::Read_Result::NOTHING) continue;
      if (read == terminal::Read_Result::END) {
        keys = false;  // end of input, or the console has gone: serve on without it
        input_gone = true;
        continue;
      }
      for (const char key : pressed) On_Key(key);
    }
  }
}

// How long the stop waits for the console to take its last lines.
constexpr std::chrono::seconds Console_Flush_Time{2};

// Stops everything the hub started, in order: the terminal's settings back, the registry's
// drain thread, the machinery beneath (timer, transport), then the console queue with its last
// line. Idempotent parts only, so the start-up failure path uses it too.
void Stop_All(std::string_view last_line) {
  terminal::Raw_Mode::Restore();
  client_maps::Finalize();
  runtime::Stop();
  console::Stop_Queue(last_line, Console_Flush_Time);
}

int Main(int argc, char** argv) {
  // Before anything can start a thread: every thread inherits the mask.
  const sigset_t handled = Handled_Set();
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a console that has gone loses its lines; the hub serves on
  if (info_options::Answer(argc, argv, {Program, Usage_Line, Arguments, Options})) return 0;
  Command_Line line;
  std::string ip;
  try {
    line = Read_Command_Line(argc, argv);
    // An address --listen names is resolved with the command line: a name that stands for an
    // address the hub cannot listen on ("0", "0.0") is a usage fault like the address itself.
    if (!line.listen.empty()) ip = Listen_IP(line.listen);
  } catch (const Usage_Error&) {
    console::Put_Line(Usage_Line);
    console::Put_Error(std::string(Program) + ": " + usage_fault + "\n");
    runtime::Stop();
    return 2;
  }
  key_mode::Guard guard;
  int signal_fd = -1;
  try {
    signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC);
    if (signal_fd < 0) {
      throw Start_Up_Failure(std::string("cannot take signals: ") + std::strerror(errno));
    }
    struct sigaction quit = {};
    quit.sa_handler = key_mode::On_Quit;
    ::sigemptyset(&quit.sa_mask);
    ::sigaction(SIGQUIT, &quit, nullptr);

    if (!Receiver_Failed().Ready()) {
      throw Start_Up_Failure(std::string("cannot make a pipe: ") +
                             std::strerror(Receiver_Failed().Open_Error()));
    }
    program_setup::Watch_Receiver(Program, [] { Receiver_Failed().Wake(); });
    program_setup::Install_Test_Receiver_Fault();

    runtime::Start();
    program_setup::Set_Retransmission_Settings(line.max_delay, line.fault_pct);
    // The hub's messages leave from its bound socket, resends too (see the message handler).
    retransmission_handler::Set_Resend_From_Sender(true);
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
    client_maps::Set_Silence_Limit(program_setup::Silence_Limit());
    server_handler::Set_Join_Limit(line.join_limit);

    if (ip.empty()) ip = Listen_IP(line.listen);
    const std::string where = ip + ":" + std::to_string(line.server_port);
    const auto server_ep = Start_Step("cannot use " + where,
                                      [&] { return lower_layer_udp::Build(ip, line.server_port); });
    console::Start_Queue();
    lower_layer_udp::Set_Receive_Buffer(Receive_Buffer_Bytes);
    // Bound first, so that a port 0 takes the port the system chose; the registry has the end
    // point before the handler can run (every relayed message names it as its sender), since the
    // handler takes the registry's monitor, which Set_Server_EP holds while it writes.
    {
      client_maps::Hold before_any_datagram;
      Start_Step("cannot bind " + where,
                 [&] { lower_layer_udp::Bind(server_ep, server_handler::Handler); });
      client_maps::Set_Server_EP(server_ep);
    }
    console::Put_Line(Greeting);
    console::Put_Line("Listening on " + client_maps::End_Point_Image(server_ep) + " for up to " +
                      std::to_string(line.max_clients) + " clients");
  } catch (...) {
    // A start-up failure: stop the background threads before the error is reported.
    Stop_All("");
    if (signal_fd >= 0) ::close(signal_fd);
    throw;
  }
  Serve(signal_fd);
  ::close(signal_fd);
  if (const std::optional<std::string> failure = program_setup::Receiver_Failure()) {
    // The hub cannot serve anyone any more: it stops, and says why in one line.
    Stop_All("");
    console::Put_Error(*failure + "\n");
    return 1;
  }
  Stop_All("Hub stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return support::Run_Main("vostrel_hub", [&] { return Main(argc, argv); });
}
