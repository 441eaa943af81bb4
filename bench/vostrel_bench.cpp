// vostrel_bench: measures a real vostrel_hub against reference relays in one run, on this
// machine, with many clients driven from this one process.
//
//   vostrel_bench [--hub PATH] [--json FILE] [--cpus LIST] [--short]
//                 [--samples N] [--seconds S] [--idle-seconds S] [--loss-lines N] [--window N]
//                 [--scale-seconds S] [--sections LIST] [--writers N]
//
// The references, each started as a child of this program like the hub: the raw UDP relay in
// its three modes (raw: one sendto per copy; raw+ack: the same, and every copy acknowledged by
// its receiver with one datagram that the relay reads and drops; raw+mmsg: all copies of a
// line in one sendmmsg), and a TCP line relay (one connection per client, deliveries packed
// into each write).
//
// Figures, each for the hub and for every reference:
//   - relay latency, p50 and p99: from the send of a WRITER until its copy reaches a receiver,
//     with 1 receiver, and with 49 receivers (until the last one has it);
//   - throughput: lines per second to 49 receivers, every copy acknowledged (hub), sustained
//     for S seconds, with no line lost or shown twice;
//   - idle cost: CPU time over S seconds with 50 connected, silent clients;
//   - peak resident memory after the throughput run;
//   - the user and system CPU time per copy over the throughput run (utime, stime);
//   - delivery under loss (hub only; the relays have no recovery): mean and p99 time for a line
//     to reach the 9 others of a 10-client room at fault_pct 0, 10, 30 and 50, max_delay 20;
//   - scaling (hub and the three raw modes): lines per second and CPU per line with 2, 10, 25
//     and 50 clients and 40-byte lines, and with 50 clients and 400- and 900-byte lines.
// In these the clients never lose or delay their own datagrams; the hub's network settings are
// the only source of loss and delay.
//
// The windows section (hub, with clients that act like terms and, on lossy settings, lose and
// delay their own datagrams as a term on the same settings does):
//   - bursts under loss: 35 clients typing 10 lines each at once, one per 0.1 s, on `0 100 30`:
//     the longest and the mean time from a line's first send until every other client has it;
//     then the room filled to 50 and the hub's resident memory (VmHWM, VmRSS);
//   - two writers at 10 lines/s for 4 s on `0 200 30`: the longest and the mean;
//   - throughput to 49 receivers with 64 lines on their way (--writers N writers, 64 / N lines
//     each), against raw+mmsg and the TCP line relay carrying as many;
//   - a deaf but chatty member (acknowledges nothing; an ACK for an unused number every second,
//     or a line of its own every 5 s) next to 49 clients typing 10 lines a second in all on
//     `0 0 0`: their delays against the same run without it, and the time from its first
//     unacknowledged copy until the hub's notice that it is out of the room.
// --sections relays,scaling,loss,windows picks the sections to run (all by default).
//
// Prints a table and writes the same figures as JSON. Exits 1 when a line was lost or shown
// twice, or when a run could not be completed; no timing decides the exit status. Every wait
// is bounded, a watchdog ends the whole run, and every child is killed and reaped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/chat_room.hpp"
#include "bench/raw_relay.hpp"
#include "bench/tcp_relay.hpp"
#include "transport/lower_layer_udp.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;

struct Options {
  std::string hub_path;
  std::string json_path;
  std::string cpus;
  bool short_mode = false;
  int latency_samples = 2000;
  double throughput_seconds = 10;
  double idle_seconds = 10;
  int loss_lines = 200;
  int window = 2;
  double scale_seconds = 0.7;  // throughput run of each target at each scaling point
  int writers = 16;            // the windows section's throughput run: writers at once
  // The sections to run: the comparison with the relays, scaling, delivery under loss, and the
  // per-member windows.
  std::vector<std::string> sections = {"relays", "scaling", "loss", "windows"};
  bool Runs(const std::string& section) const {
    return std::find(sections.begin(), sections.end(), section) != sections.end();
  }
};

constexpr std::array<const char*, 4> Section_Names = {"relays", "scaling", "loss", "windows"};

std::string Self_Path() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) throw std::runtime_error("cannot find the benchmark's own program");
  return std::string(path.data(), static_cast<size_t>(n));
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The hub built next to this program (<build>/bench/vostrel_bench, <build>/hub/vostrel_hub),
// else the default build's.
std::string Default_Hub_Path() {
  const std::string self = Self_Path();
  const std::string dir = self.substr(0, self.rfind('/'));
  std::string sibling = dir + "/../hub/vostrel_hub";
  if (Exists(sibling)) return sibling;
  return "build/default/hub/vostrel_hub";
}

[[noreturn]] void Usage() {
  std::cerr << "usage: vostrel_bench [--hub PATH] [--json FILE] [--cpus LIST] [--short]\n"
               "                     [--samples N] [--seconds S] [--idle-seconds S]\n"
               "                     [--loss-lines N] [--window N] [--scale-seconds S]\n"
               "                     [--sections relays,scaling,loss,windows] [--writers N]\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  bool samples_set = false, seconds_set = false, idle_set = false, loss_set = false,
       scale_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    try {
      if (arg == "--hub") {
        options.hub_path = value();
      } else if (arg == "--json") {
        options.json_path = value();
      } else if (arg == "--cpus") {
        options.cpus = value();
      } else if (arg == "--short") {
        options.short_mode = true;
      } else if (arg == "--samples") {
        options.latency_samples = std::stoi(value());
        samples_set = true;
      } else if (arg == "--seconds") {
        options.throughput_seconds = std::stod(value());
        seconds_set = true;
      } else if (arg == "--idle-seconds") {
        options.idle_seconds = std::stod(value());
        idle_set = true;
      } else if (arg == "--loss-lines") {
        options.loss_lines = std::stoi(value());
        loss_set = true;
      } else if (arg == "--window") {
        options.window = std::stoi(value());
      } else if (arg == "--sections") {
        options.sections.clear();
        std::istringstream names(value());
        for (std::string name; std::getline(names, name, ',');) {
          if (std::find(Section_Names.begin(), Section_Names.end(), name) == Section_Names.end()) {
            Usage();
          }
          options.sections.push_back(name);
        }
      } else if (arg == "--writers") {
        options.writers = std::stoi(value());
      } else if (arg == "--scale-seconds") {
        options.scale_seconds = std::stod(value());
        scale_set = true;
      } else {
        Usage();
      }
    } catch (const std::logic_error&) {
      Usage();
    }
  }
  if (options.short_mode) {
    if (!samples_set) options.latency_samples = 20;
    if (!seconds_set) options.throughput_seconds = 1;
    if (!idle_set) options.idle_seconds = 0.5;
    if (!loss_set) options.loss_lines = 5;
    if (!scale_set) options.scale_seconds = 0.3;
  }
  // Bounds that keep every run short enough to end by itself.
  if (options.latency_samples < 1 || options.latency_samples > 100000 ||
      options.throughput_seconds <= 0 || options.throughput_seconds > 120 ||
      options.idle_seconds <= 0 || options.idle_seconds > 120 || options.loss_lines < 1 ||
      options.loss_lines > 10000 || options.window < 1 || options.window > 64 ||
      options.scale_seconds <= 0 || options.scale_seconds > 60 || options.writers < 1 ||
      options.writers > 32 || options.sections.empty()) {
    Usage();
  }
  if (options.hub_path.empty()) options.hub_path = Default_Hub_Path();
  return options;
}

// ---------------------------------------------------------------------------------------
// The programs under test.

constexpr std::array<Target_Kind, 5> All_Kinds = {Target_Kind::HUB, Target_Kind::RAW,
                                                  Target_Kind::RAW_ACK, Target_Kind::RAW_MMSG,
                                                  Target_Kind::TCP};
constexpr std::array<Target_Kind, 3> Raw_Kinds = {Target_Kind::RAW, Target_Kind::RAW_ACK,
                                                  Target_Kind::RAW_MMSG};

size_t Index(Target_Kind kind) {
  return static_cast<size_t>(kind);
}

// The name in the table and the key in the JSON.
std::string Name(Target_Kind kind) {
  switch (kind) {
    case Target_Kind::HUB:
      return "hub";
    case Target_Kind::RAW:
      return "raw";
    case Target_Kind::RAW_ACK:
      return "raw+ack";
    case Target_Kind::RAW_MMSG:
      return "raw+mmsg";
    case Target_Kind::TCP:
      return "tcp";
  }
  return "?";
}

std::string Json_Key(Target_Kind kind) {
  std::string key = Name(kind);
  std::replace(key.begin(), key.end(), '+', '_');
  return key;
}

// The address the hub binds: the one its host name resolves to (loopback on this machine).
std::string Target_Ip() {
  std::string ip = lower_layer_udp::To_IP(lower_layer_udp::Get_Host_Name());
  (void)Loopback_Address(ip, 0);  // refuses anything off this machine
  return ip;
}

// The hub's admissions from one host in any 10 s: the bench brings up to 50 clients at once.
constexpr int Join_Limit = 100;

struct Network_Settings {
  int max_clients = 50;
  int min_delay = 0;
  int max_delay = 0;
  int fault_pct = 0;
  // The clients lose and delay their own datagrams as a term on the same settings does.
  bool clients_lossy = false;
};

// The settings as the hub's last three arguments: "0 100 30".
std::string Image(const Network_Settings& network) {
  return std::to_string(network.min_delay) + " " + std::to_string(network.max_delay) + " " +
         std::to_string(network.fault_pct);
}

// The retransmission period of both programs on these settings, and their transmissions.
std::chrono::milliseconds Period_Of(const Network_Settings& network) {
  return network.max_delay == 0 ? std::chrono::milliseconds(1000)
                                : std::chrono::milliseconds(2 * network.max_delay);
}
int Transmissions_Of(const Network_Settings& network) {
  const int q = network.fault_pct / 10;
  return 10 + q * q;
}

struct Running_Target {
  Target_Kind kind;
  std::unique_ptr<Child_Process> process;
  std::unique_ptr<Room> room;
};

Room_Settings Settings_For(Target_Kind kind, const std::string& ip, uint16_t port,
                           const Network_Settings& network, int text_length) {
  Room_Settings settings;
  settings.kind = kind;
  settings.target_ip = ip;
  settings.target_port = port;
  settings.text_length = text_length;
  // The clients resend their WRITERs as a term with the same settings would.
  settings.retransmission_period = Period_Of(network);
  if (network.clients_lossy) {
    settings.client_fault_pct = network.fault_pct;
    settings.client_min_delay = network.min_delay;
    settings.client_max_delay = network.max_delay;
  }
  settings.seed = port;
  return settings;
}

std::vector<std::string> Command_For(Target_Kind kind, const Options& options,
                                     const Network_Settings& network, const std::string& ip,
                                     uint16_t port) {
  switch (kind) {
    case Target_Kind::HUB:
      // Every client of the bench joins from this one host: a limit well above the rooms.
      return {options.hub_path,
              "--join-limit",
              std::to_string(Join_Limit),
              std::to_string(port),
              std::to_string(network.max_clients),
              std::to_string(network.min_delay),
              std::to_string(network.max_delay),
              std::to_string(network.fault_pct)};
    case Target_Kind::RAW:
      return {Self_Path(), "--raw-relay", ip, std::to_string(port), Raw_Mode_Name(Raw_Mode::PLAIN)};
    case Target_Kind::RAW_ACK:
      return {Self_Path(), "--raw-relay", ip, std::to_string(port), Raw_Mode_Name(Raw_Mode::ACK)};
    case Target_Kind::RAW_MMSG:
      return {Self_Path(), "--raw-relay", ip, std::to_string(port), Raw_Mode_Name(Raw_Mode::MMSG)};
    case Target_Kind::TCP:
      return {Self_Path(), "--tcp-relay", ip, std::to_string(port)};
  }
  return {};
}

// Starts the hub (or a relay) on a free port and brings `clients` clients into its room: one
// after another, or, when `together` (the hub only), all joining at once.
// A start that fails (the port was taken meanwhile, the program died) is tried again.
Running_Target Start(Target_Kind kind, const Options& options, const Network_Settings& network,
                     int clients, int text_length = 32, bool together = false) {
  const std::string ip = Target_Ip();
  const auto per_client = network.fault_pct > 0 ? 10000ms : 3000ms;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const uint16_t port = Free_Port(ip);
    Running_Target target{
        kind, std::make_unique<Child_Process>(Command_For(kind, options, network, ip, port)),
        nullptr};
    target.room = std::make_unique<Room>(Settings_For(kind, ip, port, network, text_length));
    const bool joined = together && kind == Target_Kind::HUB
                            ? target.room->Join_Together(clients, per_client * 3)
                            : target.room->Add_Clients(clients, per_client);
    if (joined) return target;
    const bool died = !target.process->Running();
    std::cerr << Name(kind) << " on port " << port
              << (died ? " ended" : " did not admit every client") << " (attempt " << attempt
              << ")\n";
  }
  throw std::runtime_error("cannot start the " +
                           (kind == Target_Kind::HUB ? "hub " + options.hub_path : Name(kind)));
}

// ---------------------------------------------------------------------------------------
// The measurements.

struct Soundness {
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t other = 0;  // stray datagrams, refused joins, broken connections, clients dropped
  bool completed = true;
  std::string first_stray;
  uint64_t strays_ignored = 0;  // datagrams of other programs: no fault of the run
  uint64_t removed = 0;         // of `other`: clients the hub told they are out of the room

  void Add(const Room& room) {
    lost += room.Lines_Lost();
    removed += room.Faults().removed;
    strays_ignored += room.Strays_Ignored();
    duplicated += room.Faults().duplicates;
    other += room.Faults().stray + room.Faults().refused + room.Faults().disconnected +
             room.Faults().removed;
    if (first_stray.empty()) first_stray = room.Faults().first_stray;
  }
  void Add(const Soundness& other_run) {
    lost += other_run.lost;
    strays_ignored += other_run.strays_ignored;
    duplicated += other_run.duplicated;
    other += other_run.other;
    removed += other_run.removed;
    completed = completed && other_run.completed;
    if (first_stray.empty()) first_stray = other_run.first_stray;
  }
  bool Sound() const { return completed && lost == 0 && duplicated == 0 && other == 0; }
  // "sound", or what went wrong.
  std::string Image() const {
    if (Sound()) return "sound";
    std::string text = std::to_string(lost) + " lost, " + std::to_string(duplicated) +
                       " shown twice, " + std::to_string(removed) + " clients dropped, " +
                       std::to_string(other - removed) + " other faults";
    return completed ? text : text + ", a run did not complete";
  }
};

// A room is settled when every line has reached everyone and every writer has its ACKs.
bool Settled(const Room& room) {
  return room.Lines_Complete() == room.Lines_Sent() && room.Writers_Waiting() == 0;
}

// One line at a time from client 0: the time until the last receiver has it. Between two
// lines the room waits until everything is settled and then leaves the target a pause, so
// that each line meets an idle target.
Summary Measure_Latency(Room& room, int samples, Soundness& soundness) {
  // Losses and duplicates are counted once per room, when it is done (Soundness::Add).
  const int warm_up = std::max(5, samples / 20);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < warm_up + samples; ++i) {
    const size_t id = room.Send_Line(0);
    if (!room.Run_Until([&] { return Settled(room); }, Clock::now() + 5s)) {
      soundness.completed = false;
      break;
    }
    const Line& line = room.Line_At(id);
    const double sample = Micros(line.sent, line.last_arrival);
    if (i >= warm_up) micros.push_back(sample);
    room.Run_For(std::chrono::microseconds(500 + static_cast<int64_t>(2 * sample)));
  }
  return Summarize(std::move(micros));
}

struct Throughput {
  double lines_per_second = 0;
  size_t lines = 0;
  double seconds = 0;
  int receivers = 0;
  double target_cpu_us_per_line = 0;   // CPU time of the hub (or relay), all its threads
  double clients_cpu_us_per_line = 0;  // CPU time of this process: the clients
  // The target's CPU time per copy delivered (a line makes one copy per receiver): all of it
  // (schedstat), and the clock ticks of its own code (utime) and of the kernel (stime).
  double target_cpu_us_per_copy = 0;
  double user_us_per_copy = 0;
  double system_us_per_copy = 0;
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
};

// Clients 0 .. writers - 1 write as fast as the window lets them: at most `window` lines of each
// may be on their way (not yet at every receiver) at once.
// A run makes no progress for `stall_limit` only when a line is lost (the hub would have resent
// it by then), and settles within `settle_limit` after its last line.
Throughput Measure_Throughput(Room& room, double seconds, int writers, int window,
                              Soundness& soundness, std::chrono::nanoseconds stall_limit,
                              std::chrono::nanoseconds settle_limit) {
  const Time_Point start = Clock::now();
  const Time_Point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const size_t first = room.Lines_Sent();
  while (Clock::now() < end) {
    for (int writer = 0; writer < writers; ++writer) {
      while (room.In_Flight(writer) < window) room.Send_Line(writer);
    }
    const size_t complete = room.Lines_Complete();
    if (!room.Run_Until([&] { return room.Lines_Complete() > complete; },
                        std::min(end, Clock::now() + stall_limit)) &&
        Clock::now() < end) {
      soundness.completed = false;
      break;
    }
  }
  if (!room.Run_Until([&] { return Settled(room); }, Clock::now() + settle_limit)) {
    soundness.completed = false;
  }
  Time_Point last = start;
  for (size_t id = first; id < room.Lines_Sent(); ++id) {
    const Line& line = room.Line_At(id);
    if (line.Complete()) last = std::max(last, line.last_arrival);
  }
  Throughput result;
  result.lines = room.Lines_Sent() - first;
  result.receivers = room.Size() - 1;
  result.seconds = std::chrono::duration<double>(last - start).count();
  if (result.seconds > 0)
    result.lines_per_second = static_cast<double>(result.lines) / result.seconds;
  return result;
}

// Runs the throughput measurement and charges the CPU time it took to the target and to the
// clients.
// With one writer, a line that makes no progress for 2 s is lost; with several, the limits are
// the hub's window on `0 0 0` (a copy whose ACK was lost waits a whole period for its resend).
Throughput Measure_Throughput_With_Cpu(Running_Target& target, double seconds, int window,
                                       Soundness& soundness, int writers = 1) {
  const auto stall_limit =
      writers == 1 ? std::chrono::nanoseconds(2s) : std::chrono::nanoseconds(11s);
  const auto settle_limit =
      writers == 1 ? std::chrono::nanoseconds(5s) : std::chrono::nanoseconds(15s);
  const Process_Usage target_before = Read_Usage(target.process->Pid());
  const Process_Usage clients_before = Read_Usage(::getpid());
  Throughput result = Measure_Throughput(*target.room, seconds, writers, window, soundness,
                                         stall_limit, settle_limit);
  const Process_Usage target_after = Read_Usage(target.process->Pid());
  const Process_Usage clients_after = Read_Usage(::getpid());
  result.user_ticks = target_after.user_ticks - target_before.user_ticks;
  result.system_ticks = target_after.system_ticks - target_before.system_ticks;
  if (result.lines > 0) {
    const double lines = static_cast<double>(result.lines);
    const double target_us = static_cast<double>(target_after.cpu_ns - target_before.cpu_ns) / 1e3;
    result.target_cpu_us_per_line = target_us / lines;
    result.clients_cpu_us_per_line =
        static_cast<double>(clients_after.cpu_ns - clients_before.cpu_ns) / 1000.0 / lines;
    if (result.receivers > 0) {
      const double copies = lines * result.receivers;
      const double us_per_tick = 1e6 / static_cast<double>(Ticks_Per_Second());
      result.target_cpu_us_per_copy = target_us / copies;
      result.user_us_per_copy = static_cast<double>(result.user_ticks) * us_per_tick / copies;
      result.system_us_per_copy = static_cast<double>(result.system_ticks) * us_per_tick / copies;
    }
  }
  return result;
}

struct Idle_Cost {
  double cpu_ms = 0;  // time on a CPU, all threads
  double percent_of_core = 0;
  uint64_t ticks = 0;    // utime + stime from /proc/<pid>/stat
  uint64_t wakeups = 0;  // context switches of all threads
  int threads = 0;
};

Idle_Cost Idle_Between(const Process_Usage& before, const Process_Usage& after, double seconds) {
  Idle_Cost cost;
  cost.cpu_ms = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6;
  cost.percent_of_core = cost.cpu_ms / (seconds * 1000.0) * 100.0;
  cost.ticks = after.cpu_ticks - before.cpu_ticks;
  cost.wakeups = after.wakeups - before.wakeups;
  cost.threads = after.threads;
  return cost;
}

struct Loss_Row {
  int fault_pct = 0;
  Summary delivery_ms;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
};

// One line at a time, the writer going round the room: the time until all 9 others have it.
Loss_Row Measure_Under_Loss(const Options& options, int fault_pct, Soundness& soundness) {
  Network_Settings network{10, 0, 20, fault_pct};
  Running_Target hub = Start(Target_Kind::HUB, options, network, 10);
  Room& room = *hub.room;
  Soundness row_soundness;
  std::vector<double> millis;
  for (int i = 0; i < options.loss_lines; ++i) {
    const size_t id = room.Send_Line(i % room.Size());
    if (!room.Run_Until([&] { return room.Line_At(id).Complete(); }, Clock::now() + 10s)) {
      row_soundness.completed = false;
      break;
    }
    const Line& line = room.Line_At(id);
    millis.push_back(Micros(line.sent, line.last_arrival) / 1000.0);
  }
  // The writers' own lines are settled too: every WRITER acknowledged.
  if (!room.Run_Until([&] { return Settled(room); }, Clock::now() + 10s)) {
    row_soundness.completed = false;
  }
  row_soundness.Add(room);
  hub.process->Stop();
  Loss_Row row;
  row.fault_pct = fault_pct;
  row.delivery_ms = Summarize(std::move(millis));
  row.lost = row_soundness.lost;
  row.duplicated = row_soundness.duplicated;
  soundness.lost += row_soundness.lost;
  soundness.duplicated += row_soundness.duplicated;
  soundness.other += row_soundness.other;
  soundness.completed = soundness.completed && row_soundness.completed;
  return row;
}

// One point of the scaling table: the hub and each raw mode carrying lines of one size in a
// room of one size. Every target keeps about as many copies on their way as the throughput run
// does (`window` lines to 49 receivers), so a smaller room has more lines on their way.
struct Scale_Point {
  int clients = 0;
  int text_bytes = 0;
  int window = 0;
  std::array<Throughput, 5> by_kind{};  // hub and the raw modes; no TCP figure
  Target_Kind best_raw = Target_Kind::RAW;
};

int Scale_Window(int clients, int window) {
  const int receivers = std::max(1, clients - 1);
  return std::clamp(window * 49 / receivers, 1, 64);
}

Scale_Point Measure_Scale_Point(const Options& options, int clients, int text_bytes,
                                std::array<Soundness, 5>& soundness) {
  const Network_Settings perfect{50, 0, 0, 0};
  Scale_Point point;
  point.clients = clients;
  point.text_bytes = text_bytes;
  point.window = Scale_Window(clients, options.window);
  for (Target_Kind kind :
       {Target_Kind::HUB, Target_Kind::RAW, Target_Kind::RAW_ACK, Target_Kind::RAW_MMSG}) {
    Running_Target target = Start(kind, options, perfect, clients, text_bytes);
    Soundness run;
    point.by_kind[Index(kind)] =
        Measure_Throughput_With_Cpu(target, options.scale_seconds, point.window, run);
    if (!target.process->Running()) run.completed = false;
    run.Add(*target.room);
    soundness[Index(kind)].Add(run);
  }
  for (Target_Kind kind : Raw_Kinds) {
    if (point.by_kind[Index(kind)].lines_per_second >
        point.by_kind[Index(point.best_raw)].lines_per_second) {
      point.best_raw = kind;
    }
  }
  return point;
}

// ---------------------------------------------------------------------------------------
// The per-member windows: bursts under loss, a full room's memory, throughput at the hub's
// window, and a deaf but chatty member.

// The delays of the lines a room has sent since `first`, in milliseconds: from each line's
// first send until the last receiver had it.
Summary Delays_Ms(const Room& room, size_t first = 0) {
  std::vector<double> millis;
  for (size_t id = first; id < room.Lines_Sent(); ++id) {
    const Line& line = room.Line_At(id);
    if (line.Complete() && line.expected > 0) {
      millis.push_back(Micros(line.sent, line.last_arrival) / 1000.0);
    }
  }
  return Summarize(std::move(millis));
}

// Lines typed by every client of a room on its settings, at a term's pace (one per 0.1 s).
struct Burst_Run {
  Network_Settings network;
  int writers = 0;
  int lines_each = 0;
  Summary delay_ms;
  size_t lines = 0;
  double seconds = 0;  // from the first send until everything was settled
  Soundness sound;
};

constexpr auto Term_Line_Spacing = 100ms;

// Every one of the room's `writers` clients types `lines_each` lines at a term's pace, all
// starting at once; runs until everything has settled.
Burst_Run Run_Burst(Room& room, const Network_Settings& network, int lines_each,
                    std::chrono::seconds limit, Soundness& soundness) {
  Burst_Run run;
  run.network = network;
  run.writers = room.Size();
  run.lines_each = lines_each;
  const size_t first = room.Lines_Sent();
  const Time_Point start = Clock::now() + 10ms;
  for (int writer = 0; writer < room.Size(); ++writer) {
    room.Schedule_Lines(writer, lines_each, start, Term_Line_Spacing);
  }
  // Every WRITER acknowledged (a client resends it every period until then, as a term does),
  // then every line at every receiver: a line still missing one window after that has been
  // given up by the hub.
  const auto window = Period_Of(network) * Transmissions_Of(network);
  if (!room.Run_Until([&] { return room.Lines_Scheduled() == 0 && room.Writers_Waiting() == 0; },
                      start + limit) ||
      !room.Run_Until([&] { return Settled(room); }, Clock::now() + window + 2s)) {
    soundness.completed = false;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.lines = room.Lines_Sent() - first;
  run.delay_ms = Delays_Ms(room, first);
  return run;
}

struct Memory_Figure {
  int clients = 0;
  uint64_t hwm_kb = 0;
  uint64_t rss_kb = 0;
};

// The throughput run at the hub's own window, against the raw relay with sendmmsg and the TCP
// line relay carrying as many lines on their way.
struct Window_Throughput {
  int writers = 0;
  int window_each = 0;
  Throughput hub, raw_mmsg, tcp;
  Soundness hub_sound, raw_mmsg_sound, tcp_sound;
};

// A deaf member's form: none (the run it is compared with), an ACK for a number the hub never
// used once a second, or a line of its own every 5 s.
enum class Chatter { NONE, UNUSED_ACK, OWN_LINES };

std::string Chatter_Name(Chatter chatter) {
  switch (chatter) {
    case Chatter::NONE:
      return "without it";
    case Chatter::UNUSED_ACK:
      return "unused ACK every 1 s";
    case Chatter::OWN_LINES:
      return "own line every 5 s";
  }
  return "?";
}

struct Deaf_Run {
  Chatter chatter = Chatter::NONE;
  Summary delay_ms;
  bool dropped = false;
  double drop_s = 0;       // from its first unacknowledged copy to the hub's notice to it
  double announced_s = 0;  // from the same copy until the first of the others was told
  uint64_t chatter_sent = 0;
  Soundness sound;
};

struct Window_Results {
  bool ran = false;
  Burst_Run bursts;
  Burst_Run two_writers;
  Memory_Figure memory;
  Window_Throughput throughput;
  Network_Settings deaf_network;
  int deaf_neighbours = 0;
  double deaf_window_s = 0;  // the retransmission window on the deaf run's settings
  double deaf_phase_s = 0;
  std::vector<Deaf_Run> deaf;
};

// The members exchange lines (10 a second in all, going round the room) for the phase, with
// or without a deaf member that chatters as its form says.
Deaf_Run Run_Deaf(const Options& options, const Network_Settings& network, int neighbours,
                  double phase_s, Chatter chatter, Soundness& soundness) {
  const bool with_deaf = chatter != Chatter::NONE;
  Running_Target hub =
      Start(Target_Kind::HUB, options, network, neighbours + (with_deaf ? 1 : 0), 32, true);
  Room& room = *hub.room;
  const int deaf = neighbours;  // the last to join
  Soundness run;
  Deaf_Run result;
  result.chatter = chatter;
  // The copies of the joins settle first (their resends after lost ACKs), so that both runs
  // measure the room at its steady pace.
  room.Run_For(std::chrono::duration_cast<std::chrono::nanoseconds>(3 * Period_Of(network)));
  const auto phase =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_s));
  const Time_Point start = Clock::now() + 10ms;
  const auto round = neighbours * Term_Line_Spacing;
  const int rounds =
      static_cast<int>(std::ceil(phase_s / std::chrono::duration<double>(round).count()));
  for (int writer = 0; writer < neighbours; ++writer) {
    room.Schedule_Lines(writer, rounds, start + writer * Term_Line_Spacing, round);
  }
  if (with_deaf) room.Go_Deaf(deaf);
  const auto every =
      chatter == Chatter::UNUSED_ACK ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(5s);
  for (Time_Point next = start; next < start + phase; next += every) {
    room.Run_Until([] { return false; }, next);
    if (!with_deaf) continue;
    if (room.Removal_Notice(deaf)) break;  // out of the room: nothing more to say
    ++result.chatter_sent;
    if (chatter == Chatter::UNUSED_ACK) {
      room.Send_Unused_Ack(deaf);
    } else {
      room.Send_Chatter(deaf);
    }
  }
  if (!room.Run_Until([&] { return room.Lines_Scheduled() == 0 && Settled(room); },
                      start + phase + 20s)) {
    run.completed = false;
  }
  if (with_deaf) {
    const auto first = room.First_Unacknowledged(deaf);
    const auto notice = room.Removal_Notice(deaf);
    const auto told = room.Leave_Announced(deaf);
    result.dropped = first && notice;
    if (result.dropped) result.drop_s = std::chrono::duration<double>(*notice - *first).count();
    if (first && told) result.announced_s = std::chrono::duration<double>(*told - *first).count();
  }
  result.delay_ms = Delays_Ms(room);
  if (!hub.process->Running()) run.completed = false;
  run.Add(room);
  soundness.Add(run);
  result.sound = run;
  return result;
}

Window_Results Measure_Windows(const Options& options, std::array<Soundness, 5>& soundness) {
  Window_Results w;
  w.ran = true;
  Soundness& hub_soundness = soundness[Index(Target_Kind::HUB)];
  const bool quick = options.short_mode;
  {
    // 35 writers pasting 10 lines each; then the room is filled and the hub's memory read.
    const Network_Settings network{50, 0, quick ? 20 : 100, 30, true};
    const int writers = quick ? 8 : 35;
    std::cerr << "windows: " << writers << " clients joining on " << Image(network) << "\n";
    Running_Target hub = Start(Target_Kind::HUB, options, network, writers, 32, true);
    std::cerr << "windows: bursts of " << (quick ? 3 : 10) << " lines each\n";
    Soundness run;
    w.bursts = Run_Burst(*hub.room, network, quick ? 3 : 10, quick ? 20s : 120s, run);
    std::cerr << "windows: filling the room to " << network.max_clients << "\n";
    if (!hub.room->Join_Together(network.max_clients - writers, quick ? 30s : 120s)) {
      run.completed = false;
    }
    w.memory.clients = hub.room->Size();
    w.memory.hwm_kb = Read_Status_KB(hub.process->Pid(), "VmHWM");
    w.memory.rss_kb = Read_Status_KB(hub.process->Pid(), "VmRSS");
    if (!hub.process->Running()) run.completed = false;
    run.Add(*hub.room);
    w.bursts.sound = run;
    hub_soundness.Add(run);
  }
  {
    // Two writers at a term's pace for 4 s.
    const Network_Settings network{10, 0, quick ? 20 : 200, 30, true};
    std::cerr << "windows: two writers on " << Image(network) << "\n";
    Running_Target hub = Start(Target_Kind::HUB, options, network, 2, 32, true);
    Soundness run;
    w.two_writers = Run_Burst(*hub.room, network, quick ? 5 : 40, quick ? 20s : 120s, run);
    if (!hub.process->Running()) run.completed = false;
    run.Add(*hub.room);
    w.two_writers.sound = run;
    hub_soundness.Add(run);
  }
  {
    // Throughput to 49 receivers with as many lines on their way as a member's window holds.
    const Network_Settings perfect{50, 0, 0, 0};
    const int writers = std::min(options.writers, 49);
    w.throughput.writers = writers;
    w.throughput.window_each = std::max(1, 64 / writers);
    for (Target_Kind kind : {Target_Kind::HUB, Target_Kind::RAW_MMSG, Target_Kind::TCP}) {
      std::cerr << "windows: throughput of " << Name(kind) << ", " << writers << " writers x "
                << w.throughput.window_each << " lines\n";
      Running_Target target = Start(kind, options, perfect, 50, 32, true);
      Soundness run;
      Throughput figure = Measure_Throughput_With_Cpu(target, options.throughput_seconds,
                                                      w.throughput.window_each, run, writers);
      if (!target.process->Running()) run.completed = false;
      run.Add(*target.room);
      soundness[Index(kind)].Add(run);
      (kind == Target_Kind::HUB        ? w.throughput.hub
       : kind == Target_Kind::RAW_MMSG ? w.throughput.raw_mmsg
                                       : w.throughput.tcp) = figure;
      (kind == Target_Kind::HUB        ? w.throughput.hub_sound
       : kind == Target_Kind::RAW_MMSG ? w.throughput.raw_mmsg_sound
                                       : w.throughput.tcp_sound) = run;
    }
  }
  {
    // A deaf but chatty member next to the others, against the same run without it.
    w.deaf_network = Network_Settings{50, 0, quick ? 25 : 0, 0};
    w.deaf_neighbours = quick ? 10 : 49;
    w.deaf_window_s = std::chrono::duration<double>(Period_Of(w.deaf_network)).count() *
                      Transmissions_Of(w.deaf_network);
    w.deaf_phase_s = w.deaf_window_s + (quick ? 1.5 : 4);
    for (Chatter chatter : {Chatter::NONE, Chatter::UNUSED_ACK, Chatter::OWN_LINES}) {
      std::cerr << "windows: " << w.deaf_neighbours << " members on " << Image(w.deaf_network)
                << ", deaf member " << Chatter_Name(chatter) << "\n";
      w.deaf.push_back(Run_Deaf(options, w.deaf_network, w.deaf_neighbours, w.deaf_phase_s, chatter,
                                hub_soundness));
    }
  }
  return w;
}

// ---------------------------------------------------------------------------------------
// The report.

// Every figure of one target.
struct Figures {
  Summary latency_1;
  Summary latency_49;
  Throughput throughput;
  Idle_Cost idle;
  uint64_t peak_rss_kb = 0;
};

struct Results {
  Machine machine;
  std::string cpus;
  bool short_mode = false;
  Options options;
  std::array<Figures, 5> by_kind{};
  std::array<Soundness, 5> soundness{};
  std::vector<Loss_Row> loss;
  std::vector<Scale_Point> scaling;
  Window_Results windows;

  const Figures& Of(Target_Kind kind) const { return by_kind[Index(kind)]; }
};

struct Target_Check {
  std::string name;
  std::string measured;
  std::string target;
  bool met;
};

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

double Ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// The raw mode with the best value of a figure: the least (latency, CPU) or the most (lines/s).
Target_Kind Best_Raw(const Results& r, const std::function<double(const Figures&)>& figure,
                     bool most) {
  Target_Kind best = Target_Kind::RAW;
  for (Target_Kind kind : Raw_Kinds) {
    const double value = figure(r.Of(kind));
    const double best_value = figure(r.Of(best));
    if (most ? value > best_value : value < best_value) best = kind;
  }
  return best;
}

double P50_1(const Figures& f) {
  return f.latency_1.p50;
}
double P99_1(const Figures& f) {
  return f.latency_1.p99;
}
double P50_49(const Figures& f) {
  return f.latency_49.p50;
}
double P99_49(const Figures& f) {
  return f.latency_49.p99;
}
double Lines_Per_Second(const Figures& f) {
  return f.throughput.lines_per_second;
}

std::vector<Target_Check> Check_Targets(const Results& r) {
  std::vector<Target_Check> checks;
  const Figures& hub = r.Of(Target_Kind::HUB);
  auto ratio_check = [&](const std::string& name, double (*figure)(const Figures&), double limit) {
    const Target_Kind best = Best_Raw(r, figure, false);
    const double ratio = Ratio(figure(hub), figure(r.Of(best)));
    checks.push_back(
        {name, Fixed(ratio, 2) + " x " + Name(best),
         "<= " + Fixed(limit, limit == static_cast<int>(limit) ? 0 : 1) + " x best raw",
         figure(r.Of(best)) > 0 && ratio <= limit});
  };
  ratio_check("latency p50, 1 receiver", P50_1, 2);
  ratio_check("latency p99, 1 receiver", P99_1, 1.5);
  ratio_check("latency p50, 49 receivers", P50_49, 2);
  ratio_check("latency p99, 49 receivers", P99_49, 3);
  const Target_Kind best = Best_Raw(r, Lines_Per_Second, true);
  const double share = Ratio(hub.throughput.lines_per_second, Lines_Per_Second(r.Of(best)));
  checks.push_back({"throughput, share of best raw", Fixed(share * 100, 1) + " % of " + Name(best),
                    ">= 90 %", share >= 0.9});
  checks.push_back({"throughput, lines/s", Fixed(hub.throughput.lines_per_second, 0), ">= 2500",
                    hub.throughput.lines_per_second >= 2500});
  const double tcp_lines = Lines_Per_Second(r.Of(Target_Kind::TCP));
  const double of_tcp = Ratio(hub.throughput.lines_per_second, tcp_lines);
  checks.push_back({"throughput, of the TCP relay's", Fixed(of_tcp, 2) + " x tcp", ">= 1 x tcp",
                    tcp_lines > 0 && of_tcp >= 1});
  const double cpu = Ratio(hub.throughput.target_cpu_us_per_copy,
                           r.Of(Target_Kind::RAW_ACK).throughput.target_cpu_us_per_copy);
  checks.push_back({"CPU per copy, of raw+ack's", Fixed(cpu, 2) + " x raw+ack", "<= 1.2 x raw+ack",
                    cpu > 0 && cpu <= 1.2});
  checks.push_back({"idle CPU, 50 clients", Fixed(hub.idle.percent_of_core, 4) + " % of a core",
                    "< 0.1 %", hub.idle.percent_of_core < 0.1});
  checks.push_back({"peak resident memory", Fixed(hub.peak_rss_kb / 1024.0, 2) + " MB", "< 10 MB",
                    hub.peak_rss_kb < uint64_t{10} * 1024});
  return checks;
}

std::vector<Target_Check> Window_Checks(const Window_Results& w) {
  std::vector<Target_Check> checks;
  const auto& b = w.bursts;
  checks.push_back({"bursts: longest delay", Fixed(b.delay_ms.max / 1000, 2) + " s", "<= 5 s",
                    b.delay_ms.count > 0 && b.delay_ms.max <= 5000});
  checks.push_back({"bursts: mean delay", Fixed(b.delay_ms.mean / 1000, 2) + " s", "<= 1 s",
                    b.delay_ms.count > 0 && b.delay_ms.mean <= 1000});
  const auto& t = w.two_writers;
  checks.push_back({"two writers: longest delay", Fixed(t.delay_ms.max / 1000, 2) + " s", "<= 4 s",
                    t.delay_ms.count > 0 && t.delay_ms.max <= 4000});
  const double of_mmsg =
      Ratio(w.throughput.hub.lines_per_second, w.throughput.raw_mmsg.lines_per_second);
  checks.push_back({"throughput at the window", Fixed(of_mmsg, 2) + " x raw+mmsg",
                    ">= 0.9 x raw+mmsg", of_mmsg >= 0.9});
  const double of_tcp = Ratio(w.throughput.hub.lines_per_second, w.throughput.tcp.lines_per_second);
  checks.push_back(
      {"throughput at the window", Fixed(of_tcp, 2) + " x tcp", ">= 1 x tcp", of_tcp >= 1});
  if (!w.deaf.empty()) {
    const Deaf_Run& without = w.deaf.front();
    for (size_t i = 1; i < w.deaf.size(); ++i) {
      const Deaf_Run& d = w.deaf[i];
      const std::string form = "deaf (" + Chatter_Name(d.chatter) + "): ";
      const double mean = Ratio(d.delay_ms.mean, without.delay_ms.mean);
      const double max = Ratio(d.delay_ms.max, without.delay_ms.max);
      checks.push_back({form + "mean delay", Fixed(mean, 2) + " x without", "<= 1.2 x without",
                        mean > 0 && mean <= 1.2});
      checks.push_back({form + "max delay", Fixed(max, 2) + " x without", "<= 1.2 x without",
                        max > 0 && max <= 1.2});
      const double limit = w.deaf_window_s + 2;
      checks.push_back({form + "dropped after",
                        d.dropped ? Fixed(d.drop_s, 2) + " s" : std::string("not dropped"),
                        "<= " + Fixed(limit, 1) + " s", d.dropped && d.drop_s <= limit});
    }
  }
  checks.push_back(
      {"memory, full room after the bursts",
       Fixed(static_cast<double>(std::max(w.memory.hwm_kb, w.memory.rss_kb)) / 1024, 2) + " MB",
       "< 10 MB",
       w.memory.hwm_kb > 0 && std::max(w.memory.hwm_kb, w.memory.rss_kb) < uint64_t{10} * 1024});
  return checks;
}

void Print_Windows(const Window_Results& w, bool short_mode, std::ostringstream& out) {
  char line[512];
  out << "\nper-member windows (hub; the clients act like terms: they resend their WRITERs every "
         "period,\nacknowledge every copy, keep lines up to 100 numbers ahead, send a line per "
         "0.1 s, and on lossy\nsettings lose and delay their own datagrams as a term on those "
         "settings does)\n";
  auto burst = [&](const char* name, const Burst_Run& b) {
    std::snprintf(line, sizeof line,
                  "%-26s %-9s %2d writers x %2d lines: %4zu lines, mean %7.1f ms, longest "
                  "%7.1f ms, settled after %.1f s; %s\n",
                  name, Image(b.network).c_str(), b.writers, b.lines_each, b.lines, b.delay_ms.mean,
                  b.delay_ms.max, b.seconds, b.sound.Image().c_str());
    out << line;
  };
  burst("bursts under loss", w.bursts);
  burst("two writers at 10 lines/s", w.two_writers);
  std::snprintf(
      line, sizeof line, "%-26s %d clients after the bursts: VmHWM %.2f MB, VmRSS %.2f MB\n",
      "hub memory, full room", w.memory.clients, static_cast<double>(w.memory.hwm_kb) / 1024,
      static_cast<double>(w.memory.rss_kb) / 1024);
  out << line;
  std::snprintf(line, sizeof line,
                "throughput to 49 receivers on 0 0 0, window %d lines (%d writers x %d on their "
                "way):\n",
                w.throughput.writers * w.throughput.window_each, w.throughput.writers,
                w.throughput.window_each);
  out << line;
  for (const auto& [name, figure, sound] :
       {std::tuple{"hub", &w.throughput.hub, &w.throughput.hub_sound},
        std::tuple{"raw+mmsg", &w.throughput.raw_mmsg, &w.throughput.raw_mmsg_sound},
        std::tuple{"tcp", &w.throughput.tcp, &w.throughput.tcp_sound}}) {
    std::snprintf(line, sizeof line, "  %-22s %8.0f lines/s (%zu lines in %.2f s); %s\n", name,
                  figure->lines_per_second, figure->lines, figure->seconds, sound->Image().c_str());
    out << line;
  }
  std::snprintf(line, sizeof line,
                "deaf but chatty member next to %d members on %s (window %.1f s, 10 lines/s in "
                "all for %.1f s):\n",
                w.deaf_neighbours, Image(w.deaf_network).c_str(), w.deaf_window_s, w.deaf_phase_s);
  out << line;
  for (const Deaf_Run& d : w.deaf) {
    std::snprintf(line, sizeof line, "  %-22s %5zu lines, mean %8.2f ms, max %8.2f ms",
                  Chatter_Name(d.chatter).c_str(), d.delay_ms.count, d.delay_ms.mean,
                  d.delay_ms.max);
    out << line;
    if (d.chatter != Chatter::NONE) {
      if (d.dropped) {
        std::snprintf(line, sizeof line,
                      "; dropped %.2f s after its first unacknowledged copy (the others told "
                      "after %.2f s), %llu sent",
                      d.drop_s, d.announced_s, static_cast<unsigned long long>(d.chatter_sent));
      } else {
        std::snprintf(line, sizeof line, "; not dropped, %llu sent",
                      static_cast<unsigned long long>(d.chatter_sent));
      }
      out << line;
    }
    out << "; " << d.sound.Image() << "\n";
  }
  if (short_mode) {
    out << "windows targets: not judged in short mode (smaller rooms and shorter periods)\n";
    return;
  }
  out << "\nwindows targets\n";
  for (const auto& check : Window_Checks(w)) {
    std::snprintf(line, sizeof line, "%-44s %20s   target %-18s %s\n", check.name.c_str(),
                  check.measured.c_str(), check.target.c_str(), check.met ? "PASS" : "FAIL");
    out << line;
  }
}

void Print_Table(const Results& r) {
  std::ostringstream out;
  out << "\nvostrel_bench" << (r.short_mode ? " (short mode: counts too small for figures)" : "")
      << "\nmachine: " << r.machine.nproc << " CPUs online, " << r.machine.cpu_model << "; run on "
      << r.machine.cpus_allowed << " CPU(s)" << (r.cpus.empty() ? "" : " (" + r.cpus + ")")
      << "\n\n";
  char line[512];
  // A row: the figure for every target, then the hub's ratio to the best raw mode's.
  auto row = [&](const char* name, const std::function<double(const Figures&)>& figure, int digits,
                 bool compare, bool most = false) {
    std::snprintf(line, sizeof line, "%-38s", name);
    out << line;
    for (Target_Kind kind : All_Kinds) {
      std::snprintf(line, sizeof line, " %10s", Fixed(figure(r.Of(kind)), digits).c_str());
      out << line;
    }
    if (compare) {
      const Target_Kind best = Best_Raw(r, figure, most);
      std::snprintf(line, sizeof line, " %10s %-9s",
                    Fixed(Ratio(figure(r.Of(Target_Kind::HUB)), figure(r.Of(best))), 2).c_str(),
                    Name(best).c_str());
      out << line;
    }
    out << "\n";
  };
  const bool relays = r.options.Runs("relays");
  if (relays) {
    std::snprintf(line, sizeof line, "%-38s", "figure");
    out << line;
    for (Target_Kind kind : All_Kinds) {
      std::snprintf(line, sizeof line, " %10s", Name(kind).c_str());
      out << line;
    }
    out << "   hub/best (raw mode)\n";
    row("relay latency p50, 1 receiver (us)", P50_1, 1, true);
    row("relay latency p99, 1 receiver (us)", P99_1, 1, true);
    row("relay latency p50, 49 receivers (us)", P50_49, 1, true);
    row("relay latency p99, 49 receivers (us)", P99_49, 1, true);
    row("throughput to 49 receivers (lines/s)", Lines_Per_Second, 0, true, true);
    row(
        "CPU per line relayed (us)",
        [](const Figures& f) { return f.throughput.target_cpu_us_per_line; }, 1, true);
    row(
        "CPU per copy (us)", [](const Figures& f) { return f.throughput.target_cpu_us_per_copy; },
        2, true);
    row(
        "  user (utime) per copy (us)",
        [](const Figures& f) { return f.throughput.user_us_per_copy; }, 2, false);
    row(
        "  system (stime) per copy (us)",
        [](const Figures& f) { return f.throughput.system_us_per_copy; }, 2, false);
    row(
        "  system share of utime+stime (%)",
        [](const Figures& f) {
          const auto total = f.throughput.user_ticks + f.throughput.system_ticks;
          return total > 0 ? 100.0 * static_cast<double>(f.throughput.system_ticks) /
                                 static_cast<double>(total)
                           : 0.0;
        },
        0, false);
    row(
        "clients' CPU per line (us)",
        [](const Figures& f) { return f.throughput.clients_cpu_us_per_line; }, 1, false);
    row(
        "idle CPU, 50 clients (% of a core)",
        [](const Figures& f) { return f.idle.percent_of_core; }, 4, false);
    row(
        "idle CPU time (ms)", [](const Figures& f) { return f.idle.cpu_ms; }, 3, false);
    row(
        "idle context switches",
        [](const Figures& f) { return static_cast<double>(f.idle.wakeups); }, 0, false);
    row(
        "peak resident memory (MB)", [](const Figures& f) { return f.peak_rss_kb / 1024.0; }, 2,
        false);
  }

  if (!r.scaling.empty()) {
    out << "\nscaling: lines/s with every copy delivered (hub and raw modes), hub CPU per line\n";
    std::snprintf(line, sizeof line, "%7s %6s %6s %10s %12s %10s %10s %10s %10s %-9s %8s\n",
                  "clients", "bytes", "window", "hub", "hub CPU (us)", "raw", "raw+ack", "raw+mmsg",
                  "best raw", "(mode)", "hub/best");
    out << line;
    for (const auto& p : r.scaling) {
      const auto& hub = p.by_kind[Index(Target_Kind::HUB)];
      const auto& best = p.by_kind[Index(p.best_raw)];
      std::snprintf(line, sizeof line,
                    "%7d %6d %6d %10.0f %12.1f %10.0f %10.0f %10.0f %10.0f %-9s %8.2f\n", p.clients,
                    p.text_bytes, p.window, hub.lines_per_second, hub.target_cpu_us_per_line,
                    p.by_kind[Index(Target_Kind::RAW)].lines_per_second,
                    p.by_kind[Index(Target_Kind::RAW_ACK)].lines_per_second,
                    p.by_kind[Index(Target_Kind::RAW_MMSG)].lines_per_second, best.lines_per_second,
                    Name(p.best_raw).c_str(), Ratio(hub.lines_per_second, best.lines_per_second));
      out << line;
    }
  }

  if (!r.loss.empty()) {
    out << "\ndelivery to all 9 others of a 10-client room, max_delay 20 ms (hub; clients "
           "lossless)\n";
    std::snprintf(line, sizeof line, "%-10s %8s %12s %12s %12s %6s %6s\n", "fault_pct", "lines",
                  "mean (ms)", "p99 (ms)", "max (ms)", "lost", "dup");
    out << line;
    for (const auto& l : r.loss) {
      std::snprintf(line, sizeof line, "%-10d %8zu %12.2f %12.2f %12.2f %6llu %6llu\n", l.fault_pct,
                    l.delivery_ms.count, l.delivery_ms.mean, l.delivery_ms.p99, l.delivery_ms.max,
                    static_cast<unsigned long long>(l.lost),
                    static_cast<unsigned long long>(l.duplicated));
      out << line;
    }
  }
  if (relays) {
    out << "\nthroughput runs (window " << r.options.window << " lines):";
    for (Target_Kind kind : All_Kinds) {
      out << " " << Name(kind) << " " << r.Of(kind).throughput.lines << " lines in "
          << Fixed(r.Of(kind).throughput.seconds, 2) << " s;";
    }
  }
  if (r.windows.ran) Print_Windows(r.windows, r.short_mode, out);
  out << "\nlost / duplicated / other faults:";
  for (Target_Kind kind : All_Kinds) {
    const Soundness& s = r.soundness[Index(kind)];
    out << " " << Name(kind) << " " << s.lost << " / " << s.duplicated << " / " << s.other
        << (s.completed ? "" : " (a run did not complete)")
        << (s.first_stray.empty() ? "" : " (first stray: " + s.first_stray + ")")
        << (s.strays_ignored == 0
                ? ""
                : " (" + std::to_string(s.strays_ignored) + " datagrams of other programs ignored)")
        << ";";
  }
  out << "\n";
  // Short counts make no figures to judge: the targets belong to the full run.
  if (r.short_mode) {
    out << "\ntargets: not judged in short mode (run without --short)\n";
    std::cout << out.str() << std::flush;
    return;
  }
  if (!relays) {
    std::cout << out.str() << std::flush;
    return;
  }
  out << "\ntargets (hub against the best raw mode of the run for each figure)\n";
  for (const auto& check : Check_Targets(r)) {
    std::snprintf(line, sizeof line, "%-30s %26s   target %-20s %s\n", check.name.c_str(),
                  check.measured.c_str(), check.target.c_str(), check.met ? "met" : "NOT MET");
    out << line;
  }
  std::cout << out.str() << std::flush;
}

std::string Json_Text(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) >= 32) quoted += c;
  }
  return quoted + "\"";
}

std::string Json_Summary(const Summary& s, const char* unit) {
  const std::string u = unit;
  return "{\"samples\": " + std::to_string(s.count) + ", \"mean_" + u + "\": " + Fixed(s.mean, 3) +
         ", \"p50_" + u + "\": " + Fixed(s.p50, 3) + ", \"p99_" + u + "\": " + Fixed(s.p99, 3) +
         ", \"max_" + u + "\": " + Fixed(s.max, 3) + "}";
}

std::string Json_Idle(const Idle_Cost& c) {
  return "{\"cpu_ms\": " + Fixed(c.cpu_ms, 3) +
         ", \"percent_of_core\": " + Fixed(c.percent_of_core, 5) +
         ", \"stat_ticks\": " + std::to_string(c.ticks) +
         ", \"context_switches\": " + std::to_string(c.wakeups) +
         ", \"threads\": " + std::to_string(c.threads) + "}";
}

std::string Json_Throughput(const Throughput& t) {
  return "{\"lines_per_second\": " + Fixed(t.lines_per_second, 1) +
         ", \"lines\": " + std::to_string(t.lines) + ", \"seconds\": " + Fixed(t.seconds, 3) +
         ", \"receivers\": " + std::to_string(t.receivers) +
         ", \"target_cpu_us_per_line\": " + Fixed(t.target_cpu_us_per_line, 2) +
         ", \"clients_cpu_us_per_line\": " + Fixed(t.clients_cpu_us_per_line, 2) +
         ", \"target_cpu_us_per_copy\": " + Fixed(t.target_cpu_us_per_copy, 3) +
         ", \"user_us_per_copy\": " + Fixed(t.user_us_per_copy, 3) +
         ", \"system_us_per_copy\": " + Fixed(t.system_us_per_copy, 3) +
         ", \"user_ticks\": " + std::to_string(t.user_ticks) +
         ", \"system_ticks\": " + std::to_string(t.system_ticks) + "}";
}

// {"hub": ..., "raw": ..., "raw_ack": ..., "raw_mmsg": ..., "tcp": ...}
std::string Json_By_Kind(const Results& r, const std::function<std::string(const Figures&)>& json) {
  std::string text = "{";
  for (Target_Kind kind : All_Kinds) {
    if (kind != All_Kinds.front()) text += ", ";
    text += "\"" + Json_Key(kind) + "\": " + json(r.Of(kind));
  }
  return text + "}";
}

std::string Json_Burst(const Burst_Run& b) {
  return "{\"settings\": " + Json_Text(Image(b.network)) +
         ", \"writers\": " + std::to_string(b.writers) +
         ", \"lines_each\": " + std::to_string(b.lines_each) +
         ", \"lines\": " + std::to_string(b.lines) +
         ", \"delay\": " + Json_Summary(b.delay_ms, "ms") +
         ", \"settled_s\": " + Fixed(b.seconds, 2) + "}";
}

std::string Json_Windows(const Window_Results& w, bool short_mode) {
  std::string text = "{\"bursts\": " + Json_Burst(w.bursts) +
                     ", \"two_writers\": " + Json_Burst(w.two_writers) +
                     ", \"memory\": {\"clients\": " + std::to_string(w.memory.clients) +
                     ", \"vm_hwm_kb\": " + std::to_string(w.memory.hwm_kb) +
                     ", \"vm_rss_kb\": " + std::to_string(w.memory.rss_kb) + "}" +
                     ", \"throughput\": {\"writers\": " + std::to_string(w.throughput.writers) +
                     ", \"window_each\": " + std::to_string(w.throughput.window_each) +
                     ", \"hub\": " + Json_Throughput(w.throughput.hub) +
                     ", \"raw_mmsg\": " + Json_Throughput(w.throughput.raw_mmsg) +
                     ", \"tcp\": " + Json_Throughput(w.throughput.tcp) + "}" +
                     ", \"deaf\": {\"settings\": " + Json_Text(Image(w.deaf_network)) +
                     ", \"members\": " + std::to_string(w.deaf_neighbours) +
                     ", \"window_s\": " + Fixed(w.deaf_window_s, 2) +
                     ", \"phase_s\": " + Fixed(w.deaf_phase_s, 2) + ", \"runs\": [";
  for (size_t i = 0; i < w.deaf.size(); ++i) {
    const Deaf_Run& d = w.deaf[i];
    text += std::string(i == 0 ? "" : ", ") + "{\"form\": " + Json_Text(Chatter_Name(d.chatter)) +
            ", \"delay\": " + Json_Summary(d.delay_ms, "ms") +
            ", \"dropped\": " + (d.dropped ? "true" : "false") +
            ", \"drop_s\": " + Fixed(d.drop_s, 3) +
            ", \"announced_s\": " + Fixed(d.announced_s, 3) +
            ", \"chatter_sent\": " + std::to_string(d.chatter_sent) + "}";
  }
  text += "]}, \"targets\": [";
  // Judged only in a full run.
  const auto checks = short_mode ? std::vector<Target_Check>{} : Window_Checks(w);
  for (size_t i = 0; i < checks.size(); ++i) {
    text += std::string(i == 0 ? "" : ", ") + "{\"name\": " + Json_Text(checks[i].name) +
            ", \"measured\": " + Json_Text(checks[i].measured) +
            ", \"target\": " + Json_Text(checks[i].target) +
            ", \"met\": " + (checks[i].met ? "true" : "false") + "}";
  }
  return text + "]}";
}

void Write_Json(const Results& r, const std::string& path) {
  std::ostringstream j;
  j << "{\n";
  j << "  \"machine\": {\"nproc\": " << r.machine.nproc
    << ", \"cpu_model\": " << Json_Text(r.machine.cpu_model)
    << ", \"cpus_used\": " << r.machine.cpus_allowed << ", \"cpu_list\": " << Json_Text(r.cpus)
    << "},\n";
  j << "  \"mode\": " << Json_Text(r.short_mode ? "short" : "full") << ",\n";
  j << "  \"settings\": {\"latency_samples\": " << r.options.latency_samples
    << ", \"throughput_seconds\": " << Fixed(r.options.throughput_seconds, 1)
    << ", \"idle_seconds\": " << Fixed(r.options.idle_seconds, 1)
    << ", \"loss_lines\": " << r.options.loss_lines << ", \"window\": " << r.options.window
    << ", \"scale_seconds\": " << Fixed(r.options.scale_seconds, 2)
    << ", \"writers\": " << r.options.writers
    << ", \"clients_lossless\": " << (r.windows.ran ? "false" : "true") << ", \"sections\": [";
  for (size_t i = 0; i < r.options.sections.size(); ++i) {
    j << (i == 0 ? "" : ", ") << Json_Text(r.options.sections[i]);
  }
  j << "]},\n";
  // The comparison with the relays, when it ran.
  if (r.options.Runs("relays")) {
    j << "  \"latency_1_receiver\": "
      << Json_By_Kind(r, [](const Figures& f) { return Json_Summary(f.latency_1, "us"); }) << ",\n";
    j << "  \"latency_49_receivers\": " << Json_By_Kind(r, [](const Figures& f) {
      return Json_Summary(f.latency_49, "us");
    }) << ",\n";
    j << "  \"throughput_49_receivers\": "
      << Json_By_Kind(r, [](const Figures& f) { return Json_Throughput(f.throughput); }) << ",\n";
    j << "  \"idle_50_clients\": "
      << Json_By_Kind(r, [](const Figures& f) { return Json_Idle(f.idle); }) << ",\n";
    j << "  \"peak_rss_kb\": "
      << Json_By_Kind(r, [](const Figures& f) { return std::to_string(f.peak_rss_kb); }) << ",\n";
    j << "  \"best_raw\": {\"latency_p50_1_receiver\": "
      << Json_Text(Name(Best_Raw(r, P50_1, false)))
      << ", \"latency_p99_1_receiver\": " << Json_Text(Name(Best_Raw(r, P99_1, false)))
      << ", \"latency_p50_49_receivers\": " << Json_Text(Name(Best_Raw(r, P50_49, false)))
      << ", \"latency_p99_49_receivers\": " << Json_Text(Name(Best_Raw(r, P99_49, false)))
      << ", \"throughput\": " << Json_Text(Name(Best_Raw(r, Lines_Per_Second, true))) << "},\n";
  }
  j << "  \"scaling\": [\n";
  for (size_t i = 0; i < r.scaling.size(); ++i) {
    const auto& p = r.scaling[i];
    const auto& hub = p.by_kind[Index(Target_Kind::HUB)];
    // One row per line, starting with "scale_clients", for plot.sh.
    j << "    {\"scale_clients\": " << p.clients << ", \"text_bytes\": " << p.text_bytes
      << ", \"window\": " << p.window
      << ", \"hub_lines_per_second\": " << Fixed(hub.lines_per_second, 1)
      << ", \"hub_cpu_us_per_line\": " << Fixed(hub.target_cpu_us_per_line, 2)
      << ", \"best_raw_lines_per_second\": "
      << Fixed(p.by_kind[Index(p.best_raw)].lines_per_second, 1)
      << ", \"best_raw_mode\": " << Json_Text(Name(p.best_raw));
    for (Target_Kind kind : Raw_Kinds) {
      j << ", \"" << Json_Key(kind)
        << "_lines_per_second\": " << Fixed(p.by_kind[Index(kind)].lines_per_second, 1) << ", \""
        << Json_Key(kind)
        << "_cpu_us_per_line\": " << Fixed(p.by_kind[Index(kind)].target_cpu_us_per_line, 2);
    }
    j << "}" << (i + 1 < r.scaling.size() ? "," : "") << "\n";
  }
  j << "  ],\n";
  j << "  \"delivery_under_loss\": [\n";
  for (size_t i = 0; i < r.loss.size(); ++i) {
    const auto& l = r.loss[i];
    j << "    {\"fault_pct\": " << l.fault_pct
      << ", \"max_delay_ms\": 20, \"lines\": " << l.delivery_ms.count
      << ", \"mean_ms\": " << Fixed(l.delivery_ms.mean, 3)
      << ", \"p99_ms\": " << Fixed(l.delivery_ms.p99, 3)
      << ", \"max_ms\": " << Fixed(l.delivery_ms.max, 3) << ", \"lost\": " << l.lost
      << ", \"duplicated\": " << l.duplicated << "}" << (i + 1 < r.loss.size() ? "," : "") << "\n";
  }
  j << "  ],\n";
  if (r.windows.ran) j << "  \"windows\": " << Json_Windows(r.windows, r.short_mode) << ",\n";
  j << "  \"soundness\": {";
  for (Target_Kind kind : All_Kinds) {
    const Soundness& s = r.soundness[Index(kind)];
    const std::string key = Json_Key(kind);
    j << (kind == All_Kinds.front() ? "" : ", ") << "\"" << key << "_lost\": " << s.lost << ", \""
      << key << "_duplicated\": " << s.duplicated << ", \"" << key << "_other\": " << s.other;
  }
  j << "},\n";
  j << "  \"targets\": [\n";
  // Judged only in a full run of the comparison with the relays.
  const auto checks =
      r.short_mode || !r.options.Runs("relays") ? std::vector<Target_Check>{} : Check_Targets(r);
  for (size_t i = 0; i < checks.size(); ++i) {
    j << "    {\"name\": " << Json_Text(checks[i].name)
      << ", \"measured\": " << Json_Text(checks[i].measured)
      << ", \"target\": " << Json_Text(checks[i].target)
      << ", \"met\": " << (checks[i].met ? "true" : "false") << "}"
      << (i + 1 < checks.size() ? "," : "") << "\n";
  }
  j << "  ]\n}\n";
  std::ofstream file(path);
  file << j.str();
  if (!file) throw std::runtime_error("cannot write " + path);
}

int Run(const Options& options) {
  Results r;
  r.options = options;
  r.short_mode = options.short_mode;
  r.cpus = options.cpus;
  if (!options.cpus.empty()) Pin_To_Cpus(options.cpus);
  r.machine = Describe_Machine();
  if (!Exists(options.hub_path)) throw std::runtime_error("no hub at " + options.hub_path);
  std::cerr << "hub: " << options.hub_path << "\n";

  const Network_Settings perfect{50, 0, 0, 0};
  auto finish = [&](Running_Target& target) {
    Soundness& soundness = r.soundness[Index(target.kind)];
    if (!target.process->Running()) soundness.completed = false;
    soundness.Add(*target.room);
  };
  if (options.Runs("relays")) {
    // 50 clients on each: idle cost (all measured over the same seconds), latency to 49,
    // throughput to 49, then the peak resident memory.
    std::cerr << "50 clients: joining\n";
    std::vector<Running_Target> targets;
    targets.reserve(All_Kinds.size());
    for (Target_Kind kind : All_Kinds) targets.push_back(Start(kind, options, perfect, 50));

    std::cerr << "50 clients: idle for " << options.idle_seconds << " s\n";
    std::vector<Process_Usage> before;
    before.reserve(targets.size());
    for (auto& t : targets) before.push_back(Read_Usage(t.process->Pid()));
    targets.front().room->Run_For(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options.idle_seconds)));
    for (size_t i = 0; i < targets.size(); ++i) {
      r.by_kind[Index(targets[i].kind)].idle =
          Idle_Between(before[i], Read_Usage(targets[i].process->Pid()), options.idle_seconds);
    }

    std::cerr << "49 receivers: latency\n";
    for (auto& t : targets) {
      r.by_kind[Index(t.kind)].latency_49 =
          Measure_Latency(*t.room, options.latency_samples, r.soundness[Index(t.kind)]);
    }
    std::cerr << "49 receivers: throughput for " << options.throughput_seconds << " s each\n";
    for (auto& t : targets) {
      r.by_kind[Index(t.kind)].throughput = Measure_Throughput_With_Cpu(
          t, options.throughput_seconds, options.window, r.soundness[Index(t.kind)]);
    }
    for (auto& t : targets) {
      r.by_kind[Index(t.kind)].peak_rss_kb = Read_Status_KB(t.process->Pid(), "VmHWM");
      finish(t);
    }
  }
  if (options.Runs("relays")) {
    std::cerr << "1 receiver: latency\n";
    std::vector<Running_Target> targets;
    targets.reserve(All_Kinds.size());
    for (Target_Kind kind : All_Kinds) targets.push_back(Start(kind, options, perfect, 2));
    for (auto& t : targets) {
      r.by_kind[Index(t.kind)].latency_1 =
          Measure_Latency(*t.room, options.latency_samples, r.soundness[Index(t.kind)]);
      finish(t);
    }
  }
  // A token point or two in short mode: enough to see every target sound with other sizes.
  const std::vector<std::pair<int, int>> points =
      options.short_mode ? std::vector<std::pair<int, int>>{{2, 40}, {10, 900}}
                         : std::vector<std::pair<int, int>>{{2, 40},  {10, 40},  {25, 40},
                                                            {50, 40}, {50, 400}, {50, 900}};
  for (const auto& [clients, bytes] : options.Runs("scaling") ? points : decltype(points){}) {
    std::cerr << "scaling: " << clients << " clients, " << bytes << "-byte lines\n";
    r.scaling.push_back(Measure_Scale_Point(options, clients, bytes, r.soundness));
  }
  for (int fault_pct :
       options.Runs("loss") ? std::vector<int>{0, 10, 30, 50} : std::vector<int>{}) {
    std::cerr << "under loss: fault_pct " << fault_pct << "\n";
    r.loss.push_back(Measure_Under_Loss(options, fault_pct, r.soundness[Index(Target_Kind::HUB)]));
  }
  if (options.Runs("windows")) r.windows = Measure_Windows(options, r.soundness);

  Print_Table(r);
  if (!options.json_path.empty()) {
    Write_Json(r, options.json_path);
    std::cerr << "figures written to " << options.json_path << "\n";
  }
  const bool sound = std::all_of(r.soundness.begin(), r.soundness.end(),
                                 [](const Soundness& s) { return s.Sound(); });
  std::cout << (sound ? "no line lost or duplicated\n"
                      : "LINES LOST OR DUPLICATED, or a run failed\n");
  return sound ? 0 : 1;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  // Stops the transport's threads on every way out: nothing else joins them.
  struct Transport_Stop {
    ~Transport_Stop() { lower_layer_udp::Finalize(); }
  } transport_stop;
  if (argc == 5 && std::string(argv[1]) == "--raw-relay") {
    const auto mode = bench::Raw_Mode_Named(argv[4]);
    if (!mode) return 2;
    return bench::Run_Raw_Relay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), *mode);
  }
  if (argc == 4 && std::string(argv[1]) == "--raw-relay") {
    return bench::Run_Raw_Relay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])),
                                bench::Raw_Mode::PLAIN);
  }
  if (argc == 4 && std::string(argv[1]) == "--tcp-relay") {
    return bench::Run_Tcp_Relay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  }
  try {
    const bench::Options options = bench::Parse(argc, argv);
    // A watchdog: whatever happens, the run ends by itself (the children die with it).
    const double budget = options.short_mode
                              ? 240
                              : 600 + 9 * options.throughput_seconds + 2 * options.idle_seconds +
                                    options.latency_samples * 0.1 + options.loss_lines * 4.0 +
                                    6 * (4 * options.scale_seconds + 20);
    ::alarm(static_cast<unsigned>(budget));
    return bench::Run(options);
  } catch (const std::exception& error) {
    std::cerr << "vostrel_bench: " << error.what() << "\n";
    return 1;
  }
}
