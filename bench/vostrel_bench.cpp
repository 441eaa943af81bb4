// vostrel_bench: measures a real vostrel_hub against a raw UDP relay in one run, on this
// machine, with many protocol-speaking clients driven from this one process.
//
//   vostrel_bench [--hub PATH] [--json FILE] [--cpus LIST] [--short]
//                 [--samples N] [--seconds S] [--idle-seconds S] [--loss-lines N] [--window N]
//
// Figures, each for the hub and for the raw relay:
//   - relay latency, p50 and p99: from the send of a WRITER until its copy reaches a receiver,
//     with 1 receiver, and with 49 receivers (until the last one has it);
//   - throughput: lines per second to 49 receivers, every copy acknowledged (hub), sustained
//     for S seconds, with no line lost or shown twice;
//   - idle cost: CPU time over S seconds with 50 connected, silent clients;
//   - peak resident memory after the throughput run;
//   - delivery under loss (hub only; the relay has no recovery): mean and p99 time for a line
//     to reach the 9 others of a 10-client room at fault_pct 0, 10, 30 and 50, max_delay 20.
// The clients never lose or delay their own datagrams; the hub's network settings are the
// only source of loss and delay.
//
// Prints a table and writes the same figures as JSON. Exits 1 when a line was lost or shown
// twice, or when a run could not be completed; no timing decides the exit status. Every wait
// is bounded, a watchdog ends the whole run, and every child is killed and reaped.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/chat_room.hpp"
#include "bench/raw_relay.hpp"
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
};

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

// The hub built next to this program (<build>/bench/vostrel_bench, <build>/chat/vostrel_hub),
// else the default build's.
std::string Default_Hub_Path() {
  const std::string self = Self_Path();
  const std::string dir = self.substr(0, self.rfind('/'));
  std::string sibling = dir + "/../chat/vostrel_hub";
  if (Exists(sibling)) return sibling;
  return "build/default/chat/vostrel_hub";
}

[[noreturn]] void Usage() {
  std::cerr << "usage: vostrel_bench [--hub PATH] [--json FILE] [--cpus LIST] [--short]\n"
               "                     [--samples N] [--seconds S] [--idle-seconds S]\n"
               "                     [--loss-lines N] [--window N]\n";
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  bool samples_set = false, seconds_set = false, idle_set = false, loss_set = false;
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
  }
  // Bounds that keep every run short enough to end by itself.
  if (options.latency_samples < 1 || options.latency_samples > 100000 ||
      options.throughput_seconds <= 0 || options.throughput_seconds > 120 ||
      options.idle_seconds <= 0 || options.idle_seconds > 120 || options.loss_lines < 1 ||
      options.loss_lines > 10000 || options.window < 1 || options.window > 64) {
    Usage();
  }
  if (options.hub_path.empty()) options.hub_path = Default_Hub_Path();
  return options;
}

// ---------------------------------------------------------------------------------------
// The two programs under test.

// The address the hub binds: the one its host name resolves to (loopback on this machine).
std::string Target_Ip() {
  std::string ip = lower_layer_udp::To_IP(lower_layer_udp::Get_Host_Name());
  (void)Loopback_Address(ip, 0);  // refuses anything off this machine
  return ip;
}

struct Network_Settings {
  int max_clients = 50;
  int min_delay = 0;
  int max_delay = 0;
  int fault_pct = 0;
};

struct Running_Target {
  Target_Kind kind;
  std::unique_ptr<Child_Process> process;
  std::unique_ptr<Room> room;
};

Room_Settings Settings_For(Target_Kind kind, const std::string& ip, uint16_t port,
                           const Network_Settings& network) {
  Room_Settings settings;
  settings.kind = kind;
  settings.target_ip = ip;
  settings.target_port = port;
  // The clients resend their WRITERs as a term with the same settings would.
  const auto period = std::chrono::milliseconds(2 * network.max_delay);
  settings.retransmission_period = period.count() == 0 ? std::chrono::nanoseconds(1s) : period;
  const int q = network.fault_pct / 10;
  settings.max_transmissions = 10 + q * q;
  return settings;
}

// Starts the hub (or the relay) on a free port and brings `clients` clients into its room.
// A start that fails (the port was taken meanwhile, the program died) is tried again.
Running_Target Start(Target_Kind kind, const Options& options, const Network_Settings& network,
                     int clients) {
  const std::string ip = Target_Ip();
  const auto per_client = network.fault_pct > 0 ? 10000ms : 3000ms;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const uint16_t port = Free_Port(ip);
    std::vector<std::string> argv;
    if (kind == Target_Kind::HUB) {
      argv = {options.hub_path,
              std::to_string(port),
              std::to_string(network.max_clients),
              std::to_string(network.min_delay),
              std::to_string(network.max_delay),
              std::to_string(network.fault_pct)};
    } else {
      argv = {Self_Path(), "--raw-relay", ip, std::to_string(port)};
    }
    Running_Target target{kind, std::make_unique<Child_Process>(argv), nullptr};
    target.room = std::make_unique<Room>(Settings_For(kind, ip, port, network));
    if (target.room->Add_Clients(clients, per_client)) return target;
    const bool died = !target.process->Running();
    std::cerr << (kind == Target_Kind::HUB ? "hub" : "raw relay") << " on port " << port
              << (died ? " ended" : " did not admit every client") << " (attempt " << attempt
              << ")\n";
  }
  throw std::runtime_error(std::string("cannot start the ") +
                           (kind == Target_Kind::HUB ? "hub " + options.hub_path : "raw relay"));
}

// ---------------------------------------------------------------------------------------
// The measurements.

struct Soundness {
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t other = 0;  // stray datagrams, WRITERs given up, refused joins
  bool completed = true;

  void Add(const Room& room) {
    lost += room.Lines_Lost();
    duplicated += room.Faults().duplicates;
    other += room.Faults().stray + room.Faults().writer_gave_up + room.Faults().refused;
  }
  bool Sound() const { return completed && lost == 0 && duplicated == 0 && other == 0; }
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
  double target_cpu_us_per_line = 0;   // CPU time of the hub (or relay), all its threads
  double clients_cpu_us_per_line = 0;  // CPU time of this process: the 50 clients
};

// Runs the throughput measurement and charges the CPU time it took to the target and to the
// clients.
Throughput Measure_Throughput_With_Cpu(Running_Target& target, double seconds, int window,
                                       Soundness& soundness);

// Client 0 writes as fast as the window lets it: at most `window` lines may be on their way
// (not yet at every receiver) at once. With 49 receivers the hub keeps 49 copies of each line
// awaiting acknowledgement, and its table holds 100, so a window of 2 is the most it can take.
Throughput Measure_Throughput(Room& room, double seconds, int window, Soundness& soundness) {
  const Time_Point start = Clock::now();
  const Time_Point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const size_t first = room.Lines_Sent();
  while (Clock::now() < end) {
    while (room.Lines_Sent() - room.Lines_Complete() < static_cast<size_t>(window)) {
      room.Send_Line(0);
    }
    const size_t complete = room.Lines_Complete();
    // A line that makes no progress for 2 s is lost (the hub would have resent it by then).
    if (!room.Run_Until([&] { return room.Lines_Complete() > complete; },
                        std::min(end, Clock::now() + 2s)) &&
        Clock::now() < end) {
      soundness.completed = false;
      break;
    }
  }
  if (!room.Run_Until([&] { return Settled(room); }, Clock::now() + 5s)) {
    soundness.completed = false;
  }
  Time_Point last = start;
  for (size_t id = first; id < room.Lines_Sent(); ++id) {
    const Line& line = room.Line_At(id);
    if (line.Complete()) last = std::max(last, line.last_arrival);
  }
  Throughput result;
  result.lines = room.Lines_Sent() - first;
  result.seconds = std::chrono::duration<double>(last - start).count();
  if (result.seconds > 0)
    result.lines_per_second = static_cast<double>(result.lines) / result.seconds;
  return result;
}

Throughput Measure_Throughput_With_Cpu(Running_Target& target, double seconds, int window,
                                       Soundness& soundness) {
  const Process_Usage target_before = Read_Usage(target.process->Pid());
  const Process_Usage clients_before = Read_Usage(::getpid());
  Throughput result = Measure_Throughput(*target.room, seconds, window, soundness);
  const Process_Usage target_after = Read_Usage(target.process->Pid());
  const Process_Usage clients_after = Read_Usage(::getpid());
  if (result.lines > 0) {
    const double lines = static_cast<double>(result.lines);
    result.target_cpu_us_per_line =
        static_cast<double>(target_after.cpu_ns - target_before.cpu_ns) / 1000.0 / lines;
    result.clients_cpu_us_per_line =
        static_cast<double>(clients_after.cpu_ns - clients_before.cpu_ns) / 1000.0 / lines;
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

// ---------------------------------------------------------------------------------------
// The report.

struct Pair_Summary {
  Summary hub;
  Summary raw;
};

struct Results {
  Machine machine;
  std::string cpus;
  bool short_mode = false;
  Options options;
  Pair_Summary latency_1;
  Pair_Summary latency_49;
  Throughput throughput_hub, throughput_raw;
  Idle_Cost idle_hub, idle_raw;
  uint64_t peak_rss_hub_kb = 0, peak_rss_raw_kb = 0;
  std::vector<Loss_Row> loss;
  Soundness hub_soundness, raw_soundness;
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

std::vector<Target_Check> Check_Targets(const Results& r) {
  std::vector<Target_Check> checks;
  auto ratio_check = [&](const std::string& name, double hub, double raw, double limit) {
    const double ratio = Ratio(hub, raw);
    checks.push_back({name, Fixed(ratio, 2) + " x raw", "<= " + Fixed(limit, 0) + " x raw",
                      raw > 0 && ratio <= limit});
  };
  ratio_check("latency p50, 1 receiver", r.latency_1.hub.p50, r.latency_1.raw.p50, 2);
  ratio_check("latency p99, 1 receiver", r.latency_1.hub.p99, r.latency_1.raw.p99, 3);
  ratio_check("latency p50, 49 receivers", r.latency_49.hub.p50, r.latency_49.raw.p50, 2);
  ratio_check("latency p99, 49 receivers", r.latency_49.hub.p99, r.latency_49.raw.p99, 3);
  const double share = Ratio(r.throughput_hub.lines_per_second, r.throughput_raw.lines_per_second);
  checks.push_back(
      {"throughput, share of raw", Fixed(share * 100, 1) + " %", ">= 50 %", share >= 0.5});
  checks.push_back({"throughput, lines/s", Fixed(r.throughput_hub.lines_per_second, 0), ">= 2500",
                    r.throughput_hub.lines_per_second >= 2500});
  checks.push_back({"idle CPU, 50 clients", Fixed(r.idle_hub.percent_of_core, 4) + " % of a core",
                    "< 0.1 %", r.idle_hub.percent_of_core < 0.1});
  checks.push_back({"peak resident memory", Fixed(r.peak_rss_hub_kb / 1024.0, 2) + " MB", "< 10 MB",
                    r.peak_rss_hub_kb < uint64_t{10} * 1024});
  return checks;
}

void Print_Table(const Results& r) {
  std::ostringstream out;
  out << "\nvostrel_bench" << (r.short_mode ? " (short mode: counts too small for figures)" : "")
      << "\nmachine: " << r.machine.nproc << " CPUs online, " << r.machine.cpu_model << "; run on "
      << r.machine.cpus_allowed << " CPU(s)" << (r.cpus.empty() ? "" : " (" + r.cpus + ")")
      << "\n\n";
  char line[256];
  auto row = [&](const char* name, const std::string& hub, const std::string& raw,
                 const std::string& ratio) {
    std::snprintf(line, sizeof line, "%-40s %14s %14s %12s\n", name, hub.c_str(), raw.c_str(),
                  ratio.c_str());
    out << line;
  };
  row("figure", "hub", "raw relay", "hub/raw");
  row("relay latency p50, 1 receiver (us)", Fixed(r.latency_1.hub.p50, 1),
      Fixed(r.latency_1.raw.p50, 1), Fixed(Ratio(r.latency_1.hub.p50, r.latency_1.raw.p50), 2));
  row("relay latency p99, 1 receiver (us)", Fixed(r.latency_1.hub.p99, 1),
      Fixed(r.latency_1.raw.p99, 1), Fixed(Ratio(r.latency_1.hub.p99, r.latency_1.raw.p99), 2));
  row("relay latency p50, 49 receivers (us)", Fixed(r.latency_49.hub.p50, 1),
      Fixed(r.latency_49.raw.p50, 1), Fixed(Ratio(r.latency_49.hub.p50, r.latency_49.raw.p50), 2));
  row("relay latency p99, 49 receivers (us)", Fixed(r.latency_49.hub.p99, 1),
      Fixed(r.latency_49.raw.p99, 1), Fixed(Ratio(r.latency_49.hub.p99, r.latency_49.raw.p99), 2));
  row("throughput to 49 receivers (lines/s)", Fixed(r.throughput_hub.lines_per_second, 0),
      Fixed(r.throughput_raw.lines_per_second, 0),
      Fixed(Ratio(r.throughput_hub.lines_per_second, r.throughput_raw.lines_per_second), 2));
  row("CPU per line relayed (us)", Fixed(r.throughput_hub.target_cpu_us_per_line, 1),
      Fixed(r.throughput_raw.target_cpu_us_per_line, 1),
      Fixed(Ratio(r.throughput_hub.target_cpu_us_per_line, r.throughput_raw.target_cpu_us_per_line),
            2));
  row("clients' CPU per line (us)", Fixed(r.throughput_hub.clients_cpu_us_per_line, 1),
      Fixed(r.throughput_raw.clients_cpu_us_per_line, 1), "");
  row("idle CPU, 50 clients (% of a core)", Fixed(r.idle_hub.percent_of_core, 4),
      Fixed(r.idle_raw.percent_of_core, 4), "");
  row("idle CPU time (ms)", Fixed(r.idle_hub.cpu_ms, 3), Fixed(r.idle_raw.cpu_ms, 3), "");
  row("idle context switches", std::to_string(r.idle_hub.wakeups),
      std::to_string(r.idle_raw.wakeups), "");
  row("peak resident memory (MB)", Fixed(r.peak_rss_hub_kb / 1024.0, 2),
      Fixed(r.peak_rss_raw_kb / 1024.0, 2), "");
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
  out << "\nthroughput runs: hub " << r.throughput_hub.lines << " lines in "
      << Fixed(r.throughput_hub.seconds, 2) << " s, raw " << r.throughput_raw.lines << " lines in "
      << Fixed(r.throughput_raw.seconds, 2) << " s, window " << r.options.window << " lines\n";
  out << "lost / duplicated / other faults: hub " << r.hub_soundness.lost << " / "
      << r.hub_soundness.duplicated << " / " << r.hub_soundness.other << ", raw "
      << r.raw_soundness.lost << " / " << r.raw_soundness.duplicated << " / "
      << r.raw_soundness.other << "\n";
  // Short counts make no figures to judge: the targets belong to the full run.
  if (r.short_mode) {
    out << "\ntargets: not judged in short mode (run without --short)\n";
    std::cout << out.str() << std::flush;
    return;
  }
  out << "\ntargets\n";
  for (const auto& check : Check_Targets(r)) {
    std::snprintf(line, sizeof line, "%-30s %22s   target %-14s %s\n", check.name.c_str(),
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
         ", \"target_cpu_us_per_line\": " + Fixed(t.target_cpu_us_per_line, 2) +
         ", \"clients_cpu_us_per_line\": " + Fixed(t.clients_cpu_us_per_line, 2) + "}";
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
    << ", \"clients_lossless\": true},\n";
  j << "  \"latency_1_receiver\": {\"hub\": " << Json_Summary(r.latency_1.hub, "us")
    << ", \"raw\": " << Json_Summary(r.latency_1.raw, "us") << "},\n";
  j << "  \"latency_49_receivers\": {\"hub\": " << Json_Summary(r.latency_49.hub, "us")
    << ", \"raw\": " << Json_Summary(r.latency_49.raw, "us") << "},\n";
  j << "  \"throughput_49_receivers\": {\"hub\": " << Json_Throughput(r.throughput_hub)
    << ", \"raw\": " << Json_Throughput(r.throughput_raw) << "},\n";
  j << "  \"idle_50_clients\": {\"hub\": " << Json_Idle(r.idle_hub)
    << ", \"raw\": " << Json_Idle(r.idle_raw) << "},\n";
  j << "  \"peak_rss_kb\": {\"hub\": " << r.peak_rss_hub_kb << ", \"raw\": " << r.peak_rss_raw_kb
    << "},\n";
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
  j << "  \"soundness\": {\"hub_lost\": " << r.hub_soundness.lost
    << ", \"hub_duplicated\": " << r.hub_soundness.duplicated
    << ", \"hub_other\": " << r.hub_soundness.other << ", \"raw_lost\": " << r.raw_soundness.lost
    << ", \"raw_duplicated\": " << r.raw_soundness.duplicated
    << ", \"raw_other\": " << r.raw_soundness.other << "},\n";
  j << "  \"targets\": [\n";
  // Judged only in a full run.
  const auto checks = r.short_mode ? std::vector<Target_Check>{} : Check_Targets(r);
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
  {
    // 50 clients on each: idle cost (both measured over the same seconds), latency to 49,
    // throughput to 49, then the peak resident memory.
    std::cerr << "50 clients: joining\n";
    Running_Target hub = Start(Target_Kind::HUB, options, perfect, 50);
    Running_Target raw = Start(Target_Kind::RAW, options, perfect, 50);

    std::cerr << "50 clients: idle for " << options.idle_seconds << " s\n";
    const Process_Usage hub_before = Read_Usage(hub.process->Pid());
    const Process_Usage raw_before = Read_Usage(raw.process->Pid());
    hub.room->Run_For(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options.idle_seconds)));
    r.idle_hub = Idle_Between(hub_before, Read_Usage(hub.process->Pid()), options.idle_seconds);
    r.idle_raw = Idle_Between(raw_before, Read_Usage(raw.process->Pid()), options.idle_seconds);

    std::cerr << "49 receivers: latency\n";
    r.latency_49.hub = Measure_Latency(*hub.room, options.latency_samples, r.hub_soundness);
    r.latency_49.raw = Measure_Latency(*raw.room, options.latency_samples, r.raw_soundness);

    std::cerr << "49 receivers: throughput for " << options.throughput_seconds << " s each\n";
    r.throughput_hub = Measure_Throughput_With_Cpu(hub, options.throughput_seconds, options.window,
                                                   r.hub_soundness);
    r.throughput_raw = Measure_Throughput_With_Cpu(raw, options.throughput_seconds, options.window,
                                                   r.raw_soundness);

    r.peak_rss_hub_kb = Read_Status_KB(hub.process->Pid(), "VmHWM");
    r.peak_rss_raw_kb = Read_Status_KB(raw.process->Pid(), "VmHWM");
    if (!hub.process->Running()) r.hub_soundness.completed = false;
    r.hub_soundness.Add(*hub.room);
    r.raw_soundness.Add(*raw.room);
  }
  {
    std::cerr << "1 receiver: latency\n";
    Running_Target hub = Start(Target_Kind::HUB, options, perfect, 2);
    Running_Target raw = Start(Target_Kind::RAW, options, perfect, 2);
    r.latency_1.hub = Measure_Latency(*hub.room, options.latency_samples, r.hub_soundness);
    r.latency_1.raw = Measure_Latency(*raw.room, options.latency_samples, r.raw_soundness);
    if (!hub.process->Running()) r.hub_soundness.completed = false;
    r.hub_soundness.Add(*hub.room);
    r.raw_soundness.Add(*raw.room);
  }
  for (int fault_pct : {0, 10, 30, 50}) {
    std::cerr << "under loss: fault_pct " << fault_pct << "\n";
    r.loss.push_back(Measure_Under_Loss(options, fault_pct, r.hub_soundness));
  }

  Print_Table(r);
  if (!options.json_path.empty()) {
    Write_Json(r, options.json_path);
    std::cerr << "figures written to " << options.json_path << "\n";
  }
  const bool sound = r.hub_soundness.Sound() && r.raw_soundness.Sound();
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
  if (argc == 4 && std::string(argv[1]) == "--raw-relay") {
    return bench::Run_Raw_Relay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  }
  try {
    const bench::Options options = bench::Parse(argc, argv);
    // A watchdog: whatever happens, the run ends by itself (the children die with it).
    const double budget = options.short_mode
                              ? 120
                              : 120 + 4 * options.throughput_seconds + 2 * options.idle_seconds +
                                    options.latency_samples * 0.02 + options.loss_lines * 4.0;
    ::alarm(static_cast<unsigned>(budget));
    return bench::Run(options);
  } catch (const std::exception& error) {
    std::cerr << "vostrel_bench: " << error.what() << "\n";
    return 1;
  }
}
