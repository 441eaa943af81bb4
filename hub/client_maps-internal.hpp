// Internal to the registry (client_maps): its state and the operations its files share. The
// registry is one module in several files by concern: the tables and admissions
// (client_maps.cpp), the backlog and its fan-out (client_maps-backlog.cpp), the drain thread
// (client_maps-drain.cpp), the console lines and images (client_maps-console.cpp), and the test
// hooks (client_maps-test_hooks.cpp, in the test builds only). Include it from those alone.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/client_maps.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "transport/lower_layer.hpp"

namespace client_maps::internal {

using chat_messages::Message_Type;

// The capacity of every message buffer the chat writes.
constexpr int Message_Buffer_Size = 1024;

// A line waiting to be relayed.
struct Relay {
  std::string Excluded_Nick;
  std::string Author;
  std::string Text;
};

// The fan-out of one line, kept from line to line: a buffer, a nick and a value per recipient,
// grown as the room grows, and the copies handed to the transport and to the retransmission
// handler. Once the room has had its size, a line allocates nothing here. Guarded by the
// monitor.
struct Fan_Out {
  std::vector<std::unique_ptr<lower_layer::Stream>> buffers;
  std::vector<std::string> nicks;
  std::vector<A_Value_Type> values;
  std::vector<lower_layer_udp::Copy_Item> copies;
  std::vector<retransmission_handler::Stored_Copy> stored;

  void Make_Room(size_t count) {
    while (buffers.size() < count) {
      buffers.push_back(std::make_unique<lower_layer::Stream>(Message_Buffer_Size));
    }
    if (nicks.size() < count) nicks.resize(count);
    if (values.size() < count) values.resize(count);
    if (copies.size() < count) copies.resize(count);
    if (stored.size() < count) stored.resize(count);
  }
};

// When an active client was last heard from, and whether it sends keep-alives. Found by the
// address and port of its handler end point, compared as one number: this is looked up for
// every ACK.
struct Heard {
  uint64_t Key = 0;  // Heard_Key of the end point; 0: a free slot
  std::string Nick;
  bool Keeps_Alive = false;
  std::chrono::steady_clock::time_point Last{};
};

inline uint64_t Heard_Key(const End_Point_Type& end_point) {
  const auto values = lower_layer_udp::Inet_Of(end_point);
  if (!values) return 0;
  return ((uint64_t{values->IP} << 16) | values->Port) + 1;
}

// A WRITER that arrived ahead of the one expected, kept until the numbers before it are taken.
struct Kept_Line {
  bool Used = false;
  Seq_N_Type Seq_N = 0;
  std::string Text;
};

// What the registry keeps of an active client beside its table entry: where it is in the
// backlog (the next line it is to be sent), how many of its copies wait for an ACK, whether it
// has acknowledged one yet (until then its window is 1), and its WRITERs kept ahead.
struct Member {
  bool Used = false;
  std::string Nick;
  End_Point_Type EP;
  uint64_t Next_Line = 0;
  // The window runs from Base, the number of its oldest copy not yet acknowledged, over the
  // In_Flight numbers sent since; Acked marks those acknowledged out of turn (bit k: Base + k).
  // A window counted this way never spans more numbers than a term keeps ahead.
  Seq_N_Type Base = 0;
  int In_Flight = 0;
  std::bitset<Member_Window> Acked;
  // When Base last moved, and when its copy was last sent early (see Copy_Acknowledged).
  std::chrono::steady_clock::time_point Base_Since{};
  std::chrono::steady_clock::time_point Sent_Early{};
  bool Acknowledged = false;
  std::array<Kept_Line, Ahead_Capacity> Kept;
  int Kept_Count = 0;
  // The presence lines after the first, sent once it has acknowledged the first.
  std::vector<std::string> Presence_Rest;

  int Window() const { return Acknowledged ? Member_Window : 1; }
  void Clear() {
    Used = false;
    Nick.clear();
    EP = nullptr;
    Next_Line = 0;
    Base = 0;
    In_Flight = 0;
    Acked.reset();
    Base_Since = {};
    Sent_Early = {};
    Acknowledged = false;
    for (Kept_Line& line : Kept) line.Used = false;
    Kept_Count = 0;
    Presence_Rest.clear();
  }
};

// A host whose refused datagrams' console lines are being summed up: since its last line
// written, how many more there were.
struct Refusal_Host {
  bool Used = false;
  uint32_t IP = 0;
  std::chrono::steady_clock::time_point Since{};
  uint64_t More = 0;
};

// How long the refused lines of one host after one that is written are only counted.
constexpr std::chrono::seconds Refusal_Summary_Period{1};

struct Registry {
  // Both tables: changed holding the monitor and the global lock; read holding either.
  std::unique_ptr<A_Maps> active = std::make_unique<A_Maps>(0);
  std::unique_ptr<I_Maps> old = std::make_unique<I_Maps>();
  End_Point_Type server_ep;          // written by the main thread before the receiver thread starts
  std::function<Time_Type()> clock;  // test hook; empty: the system clock
  std::string open_line;             // receiver thread only
  Seq_N_Type first_seq_n = 0;        // written by the main thread before binding
  // The backlog: the room's lines in order, a ring of Backlog_Slots slots allocated once
  // (a slot keeps its strings' room for the next line it holds). Line number n, counted since
  // the start, sits in slot n % Backlog_Slots; the ring holds lines log_begin .. log_end - 1,
  // those that some member has not been sent yet.
  std::vector<Relay> backlog = std::vector<Relay>(Backlog_Slots);  // guarded by the monitor
  uint64_t log_begin = 0;                                          // guarded by the monitor
  uint64_t log_end = 0;                                            // guarded by the monitor
  // Each active client's place in the backlog, its window and its kept WRITERs; guarded by the
  // monitor.
  std::array<Member, Max_Clients> members;
  // The backlog's length as the retransmission pass sees it: written under the monitor, read by
  // the give-up operation, which holds the global lock and may not take the monitor.
  std::atomic<int> waiting{0};
  // Counts for the stats line: written under the monitor, read by any thread.
  std::atomic<uint64_t> lines_relayed{0};
  std::atomic<uint64_t> copies_sent{0};
  std::atomic<uint64_t> clients_dropped{0};
  uint64_t relayed_up_to = 0;  // guarded by the monitor: lines below this one were counted
  Fan_Out fan_out;             // guarded by the monitor
  bool pump_deferred = false;  // guarded by the monitor: a pump left to the end of the reads
  // Signs of life, one slot per active client (see Heard); guarded by the monitor.
  std::array<Heard, Max_Clients> heard{};
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(60);  // guarded by the monitor
  std::chrono::steady_clock::time_point silence_looked{};             // guarded by the monitor
  // Where a line is written once to learn whether it fits a message; guarded by the monitor.
  lower_layer::Stream size_probe{Message_Buffer_Size};
  // The hosts whose refused lines are summed up, and when the first summary falls due (max:
  // none); guarded by the monitor.
  std::array<Refusal_Host, Refusal_Hosts> refusals{};
  std::chrono::steady_clock::time_point refusals_due = std::chrono::steady_clock::time_point::max();
};

inline Registry& State() {
  static Registry registry;
  return registry;
}

inline Time_Type Now() {
  auto& clock = State().clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

// The registry's monitor. It serialises every operation with the message handler (which holds
// it over a whole datagram, see Hold) and with the drain thread. It is re-entrant, because
// operations call one another (an admission expels, an expulsion deactivates and relays).
// Lock order: taken after The_Mutex (the handler runs holding that), before the global lock.
inline std::recursive_mutex& Monitor() {
  static std::recursive_mutex monitor;
  return monitor;
}

class Serialised {
 private:
  std::lock_guard<std::recursive_mutex> hold_{Monitor()};
};

inline A_Maps& Active() {
  return *State().active;
}
inline I_Maps& Old() {
  return *State().old;
}

// Changes a table under the global lock, so a print never sees it half done.
template <class Change>
void Locked(Change&& change) {
  protected_ops::Protected_Call(std::forward<Change>(change));
}

inline Member* Member_Of(std::string_view nick) {
  for (Member& member : State().members) {
    if (member.Used && member.Nick == nick) return &member;
  }
  return nullptr;
}

inline Member* Member_At(const End_Point_Type& end_point) {
  for (Member& member : State().members) {
    if (member.Used && member.EP == end_point) return &member;
  }
  return nullptr;
}

inline int Backlog_Size() {
  return static_cast<int>(State().log_end - State().log_begin);
}

// ---- the operations the registry's files share; each caller holds the monitor ----

// The tables (client_maps.cpp).
void Notify_Directly(std::string_view nick, std::string_view text, bool doubling = false);
std::vector<std::string> Presence_Lines(std::string_view newcomer);
void Announce(std::string_view excluded_nick, std::string_view text);
void Remove_Client(std::string_view nick, std::string_view text);
bool Has_Acknowledged(std::string_view nick);
void Expell_Oldest();
std::optional<std::string> Active_Nick_At(const End_Point_Type& end_point);
void Drop_Unreachable(const End_Point_Type& end_point);
void Admit_Heard(const End_Point_Type& end_point, std::string_view nick);
void Forget_Heard(const End_Point_Type& end_point);
Heard* Heard_Slot(const End_Point_Type& end_point);
std::chrono::nanoseconds Silence_Look_Period();
void Drop_Silent();

// The backlog and its fan-out (client_maps-backlog.cpp).
void Relay_To(const Relay& relay, std::span<Member* const> recipients);
void Trim_Backlog();
void Pump_Locked();
void Pump_Or_Defer();
void Pump_After_Reads();
uint64_t Queue_Limit_Of(const Member& member);
void Drop_Laggards();

// The drain thread (client_maps-drain.cpp). Start_Drain_Thread starts it unless it runs and
// registers its wake-up as the retransmission handler's give-up operation; Stop_Drain_Thread
// withdraws that and joins it (idempotent; main thread, not holding the global lock);
// Forget_Queued_Drops forgets the drops it was asked for; Sum_Up_Refusals_By has it call
// Sum_Up_Refusals at that time at the latest. The caller of those two need not hold the monitor.
void Start_Drain_Thread();
void Stop_Drain_Thread();
void Forget_Queued_Drops();
void Sum_Up_Refusals_By(std::chrono::steady_clock::time_point at);

// The console (client_maps-console.cpp).
std::string Two_Digits(int value);

}  // namespace client_maps::internal
