// Internal: what the benchmark needs from the system: loopback UDP sockets, a child process
// that is always killed and reaped, the kernel's accounting of a process, and statistics.
//
// Single-threaded: everything here is used from the benchmark's main thread only.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Time_Point = Clock::time_point;

// Microseconds between two instants, as a floating value.
double Micros(Time_Point from, Time_Point to);

// A non-blocking UDP socket bound to an IPv4 address of this machine (never any other).
class Udp_Socket {
 public:
  // Binds to `ip` (dotted, must be in 127.0.0.0/8) and `port` (0: any free port).
  // Throws std::runtime_error on failure.
  Udp_Socket(const std::string& ip, uint16_t port);
  Udp_Socket(const Udp_Socket&) = delete;
  Udp_Socket& operator=(const Udp_Socket&) = delete;
  Udp_Socket(Udp_Socket&& other) noexcept;
  Udp_Socket& operator=(Udp_Socket&& other) noexcept;
  ~Udp_Socket();

  int Fd() const { return fd_; }
  uint16_t Port() const;
  const sockaddr_in& Local() const { return local_; }

  // One datagram to `to`; false when the kernel refused it (queue full, no listener).
  bool Send_To(const sockaddr_in& to, std::span<const uint8_t> bytes) const;
  // One waiting datagram into `into`; its size, or nothing when none waits.
  std::optional<size_t> Receive(std::span<uint8_t> into, sockaddr_in* from = nullptr) const;

 private:
  int fd_ = -1;
  sockaddr_in local_{};
};

// An IPv4 socket address; throws std::runtime_error unless `ip` is in 127.0.0.0/8.
sockaddr_in Loopback_Address(const std::string& ip, uint16_t port);
// A UDP port that is free on `ip` right now (bound and released at once).
uint16_t Free_Port(const std::string& ip);

// A child program with its standard input on a pipe that stays open (so a program that reads
// its console waits instead of seeing the end of input), its standard output on /dev/null and
// its standard error shared with ours. It dies with SIGKILL when this object goes away or
// when the benchmark itself dies, and it is always reaped.
class Child_Process {
 public:
  explicit Child_Process(const std::vector<std::string>& argv);
  Child_Process(const Child_Process&) = delete;
  Child_Process& operator=(const Child_Process&) = delete;
  ~Child_Process();

  pid_t Pid() const { return pid_; }
  // True while the child has not ended (reaps it when it has).
  bool Running();
  // Kills and reaps the child; returns its wait status. Safe to call more than once.
  int Stop();

 private:
  pid_t pid_ = -1;
  int stdin_write_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The kernel's accounting of a running process.
struct Process_Usage {
  uint64_t cpu_ticks = 0;     // utime + stime from /proc/<pid>/stat, in clock ticks
  uint64_t user_ticks = 0;    // utime: time running the program's own code, all threads
  uint64_t system_ticks = 0;  // stime: time in the kernel on its behalf, all threads
  uint64_t cpu_ns = 0;        // time on a CPU of all its threads, /proc/<pid>/task/*/schedstat
  uint64_t wakeups = 0;       // context switches of all its threads, voluntary and not
  int threads = 0;
};
Process_Usage Read_Usage(pid_t pid);
// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); 0 when it cannot be read.
uint64_t Read_Status_KB(pid_t pid, const std::string& field);
// Clock ticks per second of the cpu_ticks figure.
long Ticks_Per_Second();

// Summary of a set of samples (microseconds): nearest-rank percentiles.
struct Summary {
  size_t count = 0;
  double mean = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
Summary Summarize(std::vector<double> samples);

// The machine: number of online CPUs, CPU model, CPUs this process may run on.
struct Machine {
  int nproc = 0;
  std::string cpu_model;
  int cpus_allowed = 0;
};
Machine Describe_Machine();
// Restricts this process (and the children it starts afterwards) to the listed CPUs, "0,1" or
// "0-1". Throws std::runtime_error for a bad list.
void Pin_To_Cpus(const std::string& list);

}  // namespace bench
