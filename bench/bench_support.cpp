/*
 * Wraps the system calls and /proc files a benchmark run leans on. Sockets and the child process
 * are owned by objects that release them in their destructors, while the measuring functions keep
 * no state and return plain values. Failures while setting something up are thrown as
 * std::runtime_error, mostly with the errno text; figures that cannot be read from /proc stay at
 * zero or empty instead. Two readings of the same process can therefore be subtracted to get the
 * cost of the time between them.
 */
#include "bench/bench_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Reads errno, so it must be called before anything else that may change it.
std::runtime_error System_Error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

double Micros(Time_Point from, Time_Point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The port is given in host byte order and stored in network order. Host names are not resolved:
// inet_pton returns 1 for dotted text alone.
sockaddr_in Loopback_Address(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not a dotted IPv4 address: " + ip);
  }
  // Traffic stays on this machine: only the loopback network is ever a target.
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("refusing a non-loopback address: " + ip);
  }
  return address;
}

Udp_Socket::Udp_Socket(const std::string& ip, uint16_t port) {
  local_ = Loopback_Address(ip, port);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw System_Error("socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0) {
    // The message is built before close, which may overwrite errno. The close is done by hand
    // because a constructor that throws never gets its destructor run.
    const auto error = System_Error("bind " + ip + ":" + std::to_string(port));
    ::close(fd_);
    fd_ = -1;
    throw error;
  }
  // Replaces the requested address with the bound one, so that after asking for port 0 Port()
  // gives the number the kernel chose.
  socklen_t length = sizeof local_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &length);
}

// The source is left with -1, which its destructor skips; otherwise both objects would close the
// same descriptor.
Udp_Socket::Udp_Socket(Udp_Socket&& other) noexcept : fd_(other.fd_), local_(other.local_) {
  other.fd_ = -1;
}

Udp_Socket& Udp_Socket::operator=(Udp_Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    local_ = other.local_;
    other.fd_ = -1;
  }
  return *this;
}

Udp_Socket::~Udp_Socket() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t Udp_Socket::Port() const {
  return ntohs(local_.sin_port);
}

// An interrupted call is repeated. Any other error drops the datagram and is reported as false,
// with no wait for room in the queue.
bool Udp_Socket::Send_To(const sockaddr_in& to, std::span<const uint8_t> bytes) const {
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// An empty datagram gives 0, which differs from nothing waiting. A datagram longer than the buffer
// is cut to its size by the kernel, and the cut size is returned. The sender is written out on
// success alone.
std::optional<size_t> Udp_Socket::Receive(std::span<uint8_t> into, sockaddr_in* from) const {
  for (;;) {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n =
        ::recvfrom(fd_, into.data(), into.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n >= 0) {
      if (from != nullptr) *from = source;
      return static_cast<size_t>(n);
    }
    // ECONNREFUSED: an earlier send found no listener; it says nothing about this socket.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    return std::nullopt;
  }
}

uint16_t Free_Port(const std::string& ip) {
  Udp_Socket probe(ip, 0);
  return probe.Port();
}

// The argument array is built before fork, leaving the child with little more than system calls to
// make before it becomes the program.
Child_Process::Child_Process(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 puts on
  // standard input does not inherit the flag and survives.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw System_Error("pipe");
  const pid_t parent = ::getpid();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw System_Error("fork");
  }
  if (pid_ == 0) {
    // The child: dies with the benchmark, reads the pipe, writes its console to /dev/null.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no signal would ever come, so a changed parent
    // ends the child here. _exit skips the exit handlers and buffers copied from the parent.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[0], STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  stdin_write_ = pipe_fds[1];
}

Child_Process::~Child_Process() {
  Stop();
}

// Once the child is reaped its pid may be given to another process, so reaped_ keeps both this
// method and Stop from using it again.
bool Child_Process::Running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

// If the child had already been reaped, its own wait status is returned and no signal is sent. The
// pipe is closed last, so a running child never sees the end of its input.
int Child_Process::Stop() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }
  if (stdin_write_ >= 0) {
    ::close(stdin_write_);
    stdin_write_ = -1;
  }
  return status_;
}

namespace {

// A file that cannot be opened gives an empty string, which the callers take as no figures.
std::string Read_File(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Process_Usage Read_Usage(pid_t pid) {
  Process_Usage usage;
  const std::string base = "/proc/" + std::to_string(pid);
  // Fields after the command name, which is in parentheses and may hold blanks.
  const std::string stat = Read_File(base + "/stat");
  // The last parenthesis is sought because the name may contain some: in "7 (a) b) S 1" the values
  // start at "S".
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // State is field 3, so utime (14) and stime (15) are at 11 and 12 here.
    if (values.size() > 12) {
      usage.user_ticks = std::stoull(values[11]);
      usage.system_ticks = std::stoull(values[12]);
      usage.cpu_ticks = usage.user_ticks + usage.system_ticks;
    }
  }
  if (DIR* tasks = ::opendir((base + "/task").c_str())) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string task = base + "/task/" + entry->d_name;
      // The first number is the nanoseconds on a CPU. A thread that ends after being listed may
      // give no text; it adds no time but is still counted in threads.
      std::istringstream schedstat(Read_File(task + "/schedstat"));
      uint64_t on_cpu = 0;
      if (schedstat >> on_cpu) usage.cpu_ns += on_cpu;
      std::istringstream status(Read_File(task + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          usage.wakeups += std::stoull(line.substr(line.find(':') + 1));
        }
      }
      ++usage.threads;
    }
    ::closedir(tasks);
  }
  return usage;
}

uint64_t Read_Status_KB(pid_t pid, const std::string& field) {
  std::istringstream status(Read_File("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon is part of the match, so a field name does not match a longer one that starts the
    // same way.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream value(line.substr(field.size() + 1));
      uint64_t kb = 0;
      value >> kb;
      return kb;
    }
  }
  return 0;
}

long Ticks_Per_Second() {
  return ::sysconf(_SC_CLK_TCK);
}

Summary Summarize(std::vector<double> samples) {
  Summary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (double s : samples) total += s;
  summary.mean = total / static_cast<double>(samples.size());
  // Nearest rank, counted from 1. With 10 samples p50 is rank 5 (index 4), and p99 is ceil(9.9) =
  // 10, the largest. The clamp keeps the index inside the vector.
  auto rank = [&](double p) {
    auto index = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    index = std::clamp<size_t>(index, 1, samples.size());
    return samples[index - 1];
  };
  summary.p50 = rank(0.50);
  summary.p99 = rank(0.99);
  summary.max = samples.back();
  return summary;
}

Machine Describe_Machine() {
  Machine machine;
  machine.nproc = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  std::istringstream cpuinfo(Read_File("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      machine.cpu_model = colon == std::string::npos ? line : line.substr(colon + 2);
      break;
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) machine.cpus_allowed = CPU_COUNT(&set);
  return machine;
}

// The whole list is parsed before the affinity is set, so a bad list changes nothing. "0,2-3"
// selects CPUs 0, 2 and 3.
void Pin_To_Cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t dash = item.find('-');
    try {
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      // This exception and those of std::stoi all derive from std::logic_error, so the handler
      // below turns them into one message.
      if (first < 0 || last < first || last >= CPU_SETSIZE) throw std::out_of_range(item);
      for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    } catch (const std::logic_error&) {
      throw std::runtime_error("bad CPU list: " + list);
    }
  }
  if (CPU_COUNT(&set) == 0) throw std::runtime_error("bad CPU list: " + list);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw System_Error("sched_setaffinity");
}

}  // namespace bench
