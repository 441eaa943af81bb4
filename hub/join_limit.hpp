// Public: how many clients one host may have admitted in a span of time.
//
// Admissions are counted per host (the IPv4 address an INIT comes from): a host may have at
// most Limit admissions in any Span, so that a flood of INITs under fresh nicks from one host
// cannot fill the room and expel its members. The hub keeps the admissions of the last
// Max_Hosts hosts that were admitted; when that many are kept and one more host is admitted, the
// host whose latest admission is the oldest is forgotten.
//
// Threads: one thread (the hub's receiver, holding the registry's monitor); not safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace join_limit {

inline constexpr int Default_Limit = 5;
inline constexpr std::chrono::seconds Default_Span{10};
// The bounds of Limit (the hub's --join-limit).
inline constexpr int Min_Limit = 1;
inline constexpr int Max_Limit = 1000;
inline constexpr int Max_Hosts = 64;

using Clock = std::chrono::steady_clock;

class Join_Limit {
 public:
  // limit must be Min_Limit .. Max_Limit (support::RANGE_ERROR otherwise).
  explicit Join_Limit(int limit = Default_Limit, Clock::duration span = Default_Span);

  int Limit() const { return limit_; }
  // Whether the host may have one more client admitted at `now`: fewer than Limit admissions in
  // the Span before it. Changes nothing.
  bool May_Admit(uint32_t host, Clock::time_point now) const;
  // Counts an admission of the host at `now` (times given in order).
  void Note_Admission(uint32_t host, Clock::time_point now);

 private:
  struct Host {
    uint32_t IP = 0;
    bool Used = false;
    // The times of its last admissions, a ring of Limit, oldest at Next once it is full.
    std::vector<Clock::time_point> Times;
    size_t Next = 0;
    Clock::time_point Latest{};
  };
  const Host* Find(uint32_t host) const;
  Host* Find(uint32_t host);

  int limit_;
  Clock::duration span_;
  std::vector<Host> hosts_;
};

}  // namespace join_limit
