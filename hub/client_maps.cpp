#include "hub/client_maps.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "chat/seq_order.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"
#include "transport/lower_layer.hpp"

namespace client_maps {

namespace {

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

uint64_t Heard_Key(const End_Point_Type& end_point) {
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
  uint64_t Acked = 0;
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
    Acked = 0;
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

Registry& State() {
  static Registry registry;
  return registry;
}

Time_Type Now() {
  auto& clock = State().clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

// The registry's monitor. It serialises every operation with the message handler (which holds
// it over a whole datagram, see Hold) and with the drain thread. It is re-entrant, because
// operations call one another (an admission expels, an expulsion deactivates and relays).
// Lock order: taken after The_Mutex (the handler runs holding that), before the global lock.
std::recursive_mutex& Monitor() {
  static std::recursive_mutex monitor;
  return monitor;
}

class Serialised {
 private:
  std::lock_guard<std::recursive_mutex> hold_{Monitor()};
};

A_Maps& Active() {
  return *State().active;
}
I_Maps& Old() {
  return *State().old;
}

// Changes a table under the global lock, so a print never sees it half done.
template <class Change>
void Locked(Change&& change) {
  protected_ops::Protected_Call(std::forward<Change>(change));
}

Member* Member_Of(std::string_view nick) {
  for (Member& member : State().members) {
    if (member.Used && member.Nick == nick) return &member;
  }
  return nullptr;
}

Member* Member_At(const End_Point_Type& end_point) {
  for (Member& member : State().members) {
    if (member.Used && member.EP == end_point) return &member;
  }
  return nullptr;
}

int Backlog_Size() {
  return static_cast<int>(State().log_end - State().log_begin);
}

// Sends an active client one SERVER message from "server" at once, ahead of the lines that wait
// in the backlog, and keeps it for retransmission: the last word the hub has for a client it
// removes. When the pending table has no cell left, the client's own pending messages make
// room (it is leaving; the notice matters more). The caller holds the monitor.
void Notify_Directly(std::string_view nick, std::string_view text, bool doubling = false) {
  A_Value_Type value;
  if (!Active().Get(nick, value)) return;
  value.Seq_N = chat_messages::Next(value.Seq_N);
  Locked([&] { Active().Put(nick, value); });
  const End_Point_Type server_ep = Server_EP();
  lower_layer::Stream buffer(Message_Buffer_Size);
  chat_messages::Write_Server(buffer, server_ep, value.Seq_N, "server", text);
  State().copies_sent.fetch_add(1, std::memory_order_relaxed);
  try {
    lower_layer_udp::Send_From(server_ep, value.EP, buffer);
  } catch (const support::Named_Error&) {
    // A lost transmission: resent from the table like any other.
  }
  if (retransmission_handler::Free_Cells() == 0) retransmission_handler::Forget_Peer(value.EP);
  try {
    retransmission_handler::Store_Msg(server_ep, value.EP, value.Seq_N, Message_Type::SERVER,
                                      "server", text, doubling);
  } catch (const pending_msgs::FULL_MAP&) {
    // Sent once, unkept: nothing else could make room.
  }
}

// The presence lines for a newcomer: who else is in the chat, in lines of at most
// Presence_Text_Limit bytes, or "you are the first in the chat". The first line names whom it
// can and ends in " and <n> more" when the others do not fit; each further line names the next
// ones the same way. The caller holds the monitor.
std::vector<std::string> Presence_Lines(std::string_view newcomer) {
  std::vector<std::string> others;
  for (const Member& member : State().members) {
    if (member.Used && member.Nick != newcomer) others.push_back(member.Nick);
  }
  if (others.empty()) return {"you are the first in the chat"};
  std::vector<std::string> lines;
  size_t next = 0;
  while (next < others.size()) {
    std::string line = "in the chat: " + others[next++];
    for (; next < others.size(); ++next) {
      const size_t left = others.size() - next - 1;
      // Room for this name, and for the tail that would name the rest as a count.
      const size_t tail = left == 0 ? 0 : (" and " + std::to_string(left) + " more").size();
      if (line.size() + 2 + others[next].size() + tail > Presence_Text_Limit) break;
      line += ", " + others[next];
    }
    if (next < others.size()) line += " and " + std::to_string(others.size() - next) + " more";
    lines.push_back(std::move(line));
  }
  return lines;
}

// Tells the other active clients, through the backlog like any line; a full backlog loses the
// announcement rather than the change it announces. The caller holds the monitor.
void Announce(std::string_view excluded_nick, std::string_view text) {
  try {
    Send_All(excluded_nick, "server", text);
  } catch (const pending_msgs::FULL_MAP&) {
  }
}

// Removes an active client: it is sent the notice directly, becomes an old client, and the
// others are told through the backlog. The caller holds the monitor.
void Remove_Client(std::string_view nick, std::string_view text) {
  // One that never acknowledged a copy is not known to read: its notice is resent with a
  // doubling period too, so that it gets little for what it sent.
  const Member* member = Member_Of(nick);
  Notify_Directly(nick, text, member != nullptr && !member->Acknowledged);
  Deactivate_Client(nick);
  Announce(nick, text);
}

// Whether the active client has acknowledged a copy (its presence line, the first it is sent).
bool Has_Acknowledged(std::string_view nick) {
  const Member* member = Member_Of(nick);
  return member != nullptr && member->Acknowledged;
}

// Expels an active client to make room: one that has not acknowledged its presence line yet if
// there is one (a flood of INITs under fresh nicks then expels only its own), else any; among
// those the one idle longest, the oldest Last_Time, and among equal times the one met first in
// iteration order. Every active client, the expelled one included, is told; then it becomes an
// old client and the console shows it.
void Expell_Oldest() {
  auto cursor = Active().First();
  if (!cursor.Has_Element()) VOSTREL_RAISE(A_Maps::Full_Map);  // capacity 0: nothing to expel
  auto candidate = cursor.Element();
  bool candidate_acknowledged = Has_Acknowledged(candidate.Key);
  for (cursor.Next(); cursor.Has_Element(); cursor.Next()) {
    auto entry = cursor.Element();
    const bool acknowledged = Has_Acknowledged(entry.Key);
    if (acknowledged != candidate_acknowledged) {
      if (acknowledged) continue;
    } else if (!(candidate.Value.Last_Time > entry.Value.Last_Time)) {
      continue;
    }
    candidate = std::move(entry);
    candidate_acknowledged = acknowledged;
  }
  Remove_Client(candidate.Key, candidate.Key + " banned for being idle too long");
  console::Put_Line("--> " + Safe_Text(candidate.Key) + " banned for being idle too long");
}

// The active client whose handler end point is the given one, if any. The caller holds
// the monitor.
std::optional<std::string> Active_Nick_At(const End_Point_Type& end_point) {
  for (auto c = Active().First(); c.Has_Element(); c.Next()) {
    auto entry = c.Element();
    if (entry.Value.EP == end_point) return entry.Key;
  }
  return std::nullopt;
}

// A client the hub could not reach for a whole window (a message to it was given up) leaves
// the room: it is told (in case it comes back), the others are told, the console shows it.
// The caller holds the monitor.
void Drop_Unreachable(const End_Point_Type& end_point) {
  const std::optional<std::string> nick = Active_Nick_At(end_point);
  if (!nick) return;  // already gone, or an old client's message
  // Its other messages would be given up one by one; their cells serve the others now.
  retransmission_handler::Forget_Peer(end_point);
  console::Put_Line("--> " + Safe_Text(*nick) + " dropped: no acknowledgement");
  State().clients_dropped.fetch_add(1, std::memory_order_relaxed);
  Remove_Client(*nick, *nick + " leaves the chat");
}

std::string Two_Digits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

// Sends the line to the given members, each under its next number, and keeps each message for
// retransmission: the copies leave together (one system call per run), then the numbers and
// the messages are stored under one taking of the global lock. Each member's place moves past
// the line and its copies in flight grow by one. The caller holds the monitor.
void Relay_To(const Relay& relay, std::span<Member* const> recipients) {
  const End_Point_Type server_ep = Server_EP();
  Fan_Out& fan = State().fan_out;
  size_t count = 0;
  for (Member* member : recipients) {
    A_Value_Type value;
    if (!Active().Get(member->Nick, value)) continue;
    fan.Make_Room(count + 1);
    value.Seq_N = chat_messages::Next(value.Seq_N);
    fan.nicks[count] = member->Nick;
    fan.values[count] = std::move(value);
    chat_messages::Write_Server(*fan.buffers[count], server_ep, fan.values[count].Seq_N,
                                relay.Author, relay.Text);
    ++member->In_Flight;
    ++count;
  }
  State().copies_sent.fetch_add(count, std::memory_order_relaxed);
  for (size_t k = 0; k < count; ++k) {
    fan.copies[k] = {&fan.values[k].EP, fan.buffers[k].get()};
    fan.stored[k] = {&fan.values[k].EP, fan.values[k].Seq_N};
  }
  try {
    // A copy that fails is lost alone, and resent from the table like any other; the
    // clients after it still get theirs.
    lower_layer_udp::Send_Copies(server_ep, std::span(fan.copies.data(), count));
  } catch (const support::Named_Error&) {
    // No copy left (a null end point): all of them are resent from the table.
  }
  retransmission_handler::Store_Msgs(server_ep, std::span(fan.stored.data(), count),
                                     Message_Type::SERVER, relay.Author, relay.Text, [&] {
                                       for (size_t k = 0; k < count; ++k)
                                         Active().Put(fan.nicks[k], fan.values[k]);
                                     });
  // The handles are let go now, so a client that leaves takes its end point with it.
  for (size_t k = 0; k < count; ++k) fan.values[k].EP = nullptr;
}

// The copies the hub has on their way to all clients together at most: what the transport's
// delay buffer passes in about two periods. More in flight only waits in that buffer, where
// the copies outlive their period and are sent again before they could be acknowledged.
constexpr int In_Flight_Limit = 4 * lower_layer_udp::Delay_Buffer_Size;

// Lines that no member still waits for leave the backlog. The caller holds the monitor.
void Trim_Backlog() {
  Registry& state = State();
  uint64_t first = state.log_end;
  for (const Member& member : state.members) {
    if (member.Used) first = std::min(first, member.Next_Line);
  }
  state.log_begin = std::max(state.log_begin, first);
  state.waiting.store(Backlog_Size());
}

// Sends every member the lines its window has room for, oldest first. Members whose next line
// is the same one are sent it together. The caller holds the monitor.
void Pump_Locked() {
  Registry& state = State();
  std::array<Member*, Max_Clients> recipients{};
  for (;;) {
    uint64_t line = state.log_end;
    for (Member& member : state.members) {
      if (!member.Used) continue;
      member.Next_Line = std::max(member.Next_Line, state.log_begin);
      // A member's own lines are not sent back to it.
      while (member.Next_Line < state.log_end &&
             state.backlog[member.Next_Line % Backlog_Slots].Excluded_Nick == member.Nick) {
        ++member.Next_Line;
      }
      if (member.Next_Line < state.log_end && member.In_Flight < member.Window()) {
        line = std::min(line, member.Next_Line);
      }
    }
    if (line == state.log_end) break;
    // As many as the pending table has cells for, and as the transport can carry at once;
    // the others are sent it later.
    int in_flight = 0;
    for (const Member& member : state.members) in_flight += member.Used ? member.In_Flight : 0;
    const int free_cells =
        std::min(retransmission_handler::Free_Cells(), In_Flight_Limit - in_flight);
    size_t count = 0;
    for (Member& member : state.members) {
      if (member.Used && member.Next_Line == line && member.In_Flight < member.Window() &&
          static_cast<int>(count) < free_cells) {
        recipients[count++] = &member;
      }
    }
    if (count == 0) break;
    for (size_t k = 0; k < count; ++k) ++recipients[k]->Next_Line;
    const Relay& relay = state.backlog[line % Backlog_Slots];
    if (relay.Author != "server" && line >= state.relayed_up_to) {
      // "server" is no client's nick (the nick rules keep it for the hub): its lines are notices.
      state.lines_relayed.fetch_add(1, std::memory_order_relaxed);
      state.relayed_up_to = line + 1;
    }
    Relay_To(relay, std::span<Member* const>(recipients.data(), count));
  }
  Trim_Backlog();
}

// The lines a member's queue may hold. One that has not acknowledged a copy yet still has a
// window of one, and the room's lines pile up behind it meanwhile (a newcomer in a burst): it
// may hold what the ring holds, less the place the next line needs; it is dropped anyway if it
// acknowledges nothing for a window.
uint64_t Queue_Limit_Of(const Member& member) {
  return static_cast<uint64_t>(member.Acknowledged ? Queue_Bound : Backlog_Slots - 2);
}

// Drops the members whose queue has grown beyond Queue_Bound lines: they fall further behind
// the room than it can wait for. The caller holds the monitor.
void Drop_Laggards() {
  Registry& state = State();
  for (;;) {
    Member* laggard = nullptr;
    for (Member& member : state.members) {
      if (member.Used && state.log_end - member.Next_Line > Queue_Limit_Of(member)) {
        laggard = &member;
        break;
      }
    }
    if (laggard == nullptr) return;
    const std::string nick = laggard->Nick;
    const End_Point_Type end_point = laggard->EP;
    // Its place in the backlog goes, so the lines it held leave with it.
    laggard->Next_Line = state.log_end;
    Trim_Backlog();
    retransmission_handler::Forget_Peer(end_point);
    console::Put_Line("--> " + Safe_Text(nick) + " dropped: too far behind");
    state.clients_dropped.fetch_add(1, std::memory_order_relaxed);
    Remove_Client(nick, nick + " leaves the chat");
  }
}

// ---- members that fall silent ----

// A newly admitted client starts heard from now, sending no keep-alives yet. The caller holds
// the monitor.
void Admit_Heard(const End_Point_Type& end_point, std::string_view nick) {
  const uint64_t key = Heard_Key(end_point);
  if (key == 0) return;
  for (Heard& slot : State().heard) {
    if (slot.Key != 0 && slot.Key != key) continue;
    slot.Key = key;
    slot.Nick.assign(nick);
    slot.Keeps_Alive = false;
    slot.Last = std::chrono::steady_clock::now();
    return;
  }
}

// The caller holds the monitor.
void Forget_Heard(const End_Point_Type& end_point) {
  const uint64_t key = Heard_Key(end_point);
  for (Heard& slot : State().heard) {
    if (key != 0 && slot.Key == key) slot = Heard{};
  }
}

Heard* Heard_Slot(const End_Point_Type& end_point) {
  const uint64_t key = Heard_Key(end_point);
  if (key == 0) return nullptr;
  for (Heard& slot : State().heard) {
    if (slot.Key == key) return &slot;
  }
  return nullptr;
}

// How far apart the drain thread looks for silent members.
std::chrono::nanoseconds Silence_Look_Period() {
  return std::max<std::chrono::nanoseconds>(State().silence_limit / 12,
                                            std::chrono::milliseconds(10));
}

// Drops every member that sends keep-alives and has been silent for the limit. A look far later
// than it was due means the hub itself did not run (it was stopped): every member then counts
// as heard from now. The caller holds the monitor.
void Drop_Silent() {
  Registry& state = State();
  const auto now = std::chrono::steady_clock::now();
  const auto looked = std::exchange(state.silence_looked, now);
  const auto late =
      std::max<std::chrono::nanoseconds>(4 * Silence_Look_Period(), std::chrono::seconds(1));
  if (looked != std::chrono::steady_clock::time_point{} && now - looked > late) {
    for (Heard& slot : state.heard) slot.Last = now;
    return;
  }
  for (Heard& slot : state.heard) {
    if (slot.Key == 0 || !slot.Keeps_Alive || now - slot.Last < state.silence_limit) continue;
    const std::string nick = slot.Nick;
    A_Value_Type value;
    if (!Active().Get(nick, value)) {
      slot = Heard{};
      continue;
    }
    retransmission_handler::Forget_Peer(value.EP);
    console::Put_Line("--> " + Safe_Text(nick) + " dropped: silent");
    state.clients_dropped.fetch_add(1, std::memory_order_relaxed);
    Remove_Client(nick, nick + " leaves the chat");
  }
}

// The drain thread. Giving a message up frees a cell without any datagram arriving, so the
// retransmission pass wakes this thread when lines wait; the pass itself holds the global lock
// and may take neither the monitor nor, through Store_Msg, the global lock again, so it must not
// relay. The thread takes the monitor, serialised with the message handler, and drains like it.
class Drainer {
 public:
  Drainer() = default;
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  // Destroyed at process exit only after Stop has joined the thread.
  ~Drainer() = default;

  // Starts the thread unless it runs. Main thread.
  void Start() {
    if (thread_.joinable()) return;
    {
      thread_safety::Lock_Guard lock(mutex_);
      stopping_ = false;
      woken_ = false;
    }
    thread_ = std::thread([this] { Run(); });
  }

  // Withdraws the wake-up from the retransmission handler, then ends and joins the thread.
  // Idempotent. Main thread, not holding the global lock.
  void Stop() {
    retransmission_handler::Set_Give_Up_Procedure(nullptr);
    {
      thread_safety::Lock_Guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Registers the wake-up as the retransmission handler's give-up operation. It runs on the
  // timer thread holding the global lock and takes only this object's monitor. A SERVER given
  // up means its client was silent for a whole window: the thread drops that client.
  void Register() {
    retransmission_handler::Set_Give_Up_Procedure(
        [this](const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value) {
          if (value.Mode == Message_Type::SERVER) {
            Ask_Drop(key.To);
          } else if (State().waiting.load() > 0) {
            Wake();
          }
        });
  }

  void Forget_Drops() {
    thread_safety::Lock_Guard lock(mutex_);
    drops_length_ = 0;
    summary_at_ = std::chrono::steady_clock::time_point::max();
  }

  // Has the thread sum up the refused lines at `at` at the latest (Sum_Up_Refusals), should no
  // datagram come before.
  void Sum_Up_At(std::chrono::steady_clock::time_point at) {
    {
      thread_safety::Lock_Guard lock(mutex_);
      if (at >= summary_at_) return;
      summary_at_ = at;
    }
    wake_.notify_one();
  }

 private:
  void Wake() {
    {
      thread_safety::Lock_Guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_one();
  }

  // Queues the end point to be dropped, once. The queue holds as many as the pending table:
  // every request comes from a message that has left it.
  void Ask_Drop(const End_Point_Type& end_point) {
    {
      thread_safety::Lock_Guard lock(mutex_);
      woken_ = true;
      const auto queued = drops_.begin() + drops_length_;
      if (drops_length_ < pending_msgs::Max &&
          std::find(drops_.begin(), queued, end_point) == queued) {
        drops_[drops_length_++] = end_point;
      }
    }
    wake_.notify_one();
  }

  void Run() {
    std::array<End_Point_Type, pending_msgs::Max> drops;
    auto look_at = std::chrono::steady_clock::now();
    for (;;) {
      int drops_length = 0;
      bool woken = false;
      bool sum_up = false;
      {
        thread_safety::Unique_Lock lock(mutex_);
        // Until a wake-up, the stop, the next look or the next summary, whichever comes
        // first; a summary asked for while waiting may be due before the deadline waited for.
        while (!woken_ && !stopping_) {
          const auto until = std::min(look_at, summary_at_);
          if (std::chrono::steady_clock::now() >= until) break;
          (void)lock.Wait_Until(wake_, until);
        }
        if (stopping_) return;
        woken = std::exchange(woken_, false);
        for (int i = 0; i < drops_length_; ++i) drops[i] = std::move(drops_[i]);
        drops_length = std::exchange(drops_length_, 0);
        if (std::chrono::steady_clock::now() >= summary_at_) {
          summary_at_ = std::chrono::steady_clock::time_point::max();
          sum_up = true;
        }
      }
      if (sum_up) {
        try {
          Sum_Up_Refusals();
        } catch (...) {
          // A summary that cannot be written now waits for the next datagram.
        }
      }
      if (std::chrono::steady_clock::now() >= look_at) {
        try {
          Serialised serialised;
          Drop_Silent();
          look_at = std::chrono::steady_clock::now() + Silence_Look_Period();
        } catch (...) {
          look_at = std::chrono::steady_clock::now() + Silence_Look_Period();
        }
      }
      // A look for silent members only: lines wait until a message given up wakes the thread.
      if (!woken) continue;
      for (int i = 0; i < drops_length; ++i) {
        try {
          Serialised serialised;
          Drop_Unreachable(drops[i]);
        } catch (...) {
          // One client that cannot be dropped now stays; its next given-up message asks again.
        }
        drops[i] = End_Point_Type();
      }
      try {
        Drain_Backlog();
      } catch (...) {
        // The line that failed has left the backlog; the next wake-up or datagram goes on.
      }
    }
  }

  thread_safety::Mutex mutex_;  // innermost: taken under the global lock, takes nothing else
  std::condition_variable wake_;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::array<End_Point_Type, pending_msgs::Max> drops_ GUARDED_BY(mutex_);
  int drops_length_ GUARDED_BY(mutex_) = 0;
  // When the refused lines are next to be summed up.
  std::chrono::steady_clock::time_point summary_at_ GUARDED_BY(mutex_) =
      std::chrono::steady_clock::time_point::max();
  std::thread thread_;  // main thread only: started by Start, joined by Stop
};

Drainer& The_Drainer() {
  static Drainer drainer;
  return drainer;
}

}  // namespace

Hold::Hold() {
  Monitor().lock();
}

Hold::~Hold() {
  Monitor().unlock();
}

int Hash(std::string_view nick) {
  int sum = 0;
  for (unsigned char c : nick) sum = (sum + c) % hash_maps_g::Hash_Range;
  return sum;
}

void Initialize(int max_clients) {
  if (max_clients < Min_Clients || max_clients > Max_Clients) VOSTREL_RAISE(support::RANGE_ERROR);
  {
    Serialised serialised;
    Locked([&] { State().active = std::make_unique<A_Maps>(max_clients); });
  }
  // Room for a full window to every client; twice the cells, so that probe chains stay short.
  retransmission_handler::Set_Capacity(2 * max_clients * Member_Window);
  // Resends within what the transport's delay buffer passes in a period, with room left for
  // first copies: it holds Delay_Buffer_Size datagrams for a quarter of a period on average.
  retransmission_handler::Set_Resend_Budget(2 * lower_layer_udp::Delay_Buffer_Size);
  The_Drainer().Start();
  The_Drainer().Register();
}

void Finalize() {
  The_Drainer().Stop();
}

void Set_Server_EP(const End_Point_Type& end_point) {
  Serialised serialised;
  State().server_ep = end_point;
}

End_Point_Type Server_EP() {
  return State().server_ep;
}

bool Add_Client(const End_Point_Type& end_point, std::string_view nick) {
  Serialised serialised;
  A_Value_Type value;
  if (Active().Get(nick, value)) return false;
  const Seq_N_Type first = State().first_seq_n;
  value = A_Value_Type{end_point, Now(), first, chat_messages::Next(first)};
  // Room is made first, so the line only says ACCEPTED for a client that is admitted; it still
  // comes before the expulsion's own line.
  Continue_Numbering(nick, value);
  const bool full = Active().Map_Length() >= Active().Max();
  Put_Line(": ACCEPTED");
  if (full) Expell_Oldest();
  Locked([&] { Active().Put(nick, value); });
  Admit_Heard(end_point, nick);
  // A new start at that end point: whatever the hub still kept for an earlier client there is
  // not this one's.
  retransmission_handler::Forget_Peer(end_point);
  for (Member& member : State().members) {
    if (member.Used) continue;
    member.Clear();
    member.Used = true;
    member.Nick.assign(nick);
    member.EP = end_point;
    member.Next_Line = State().log_end;              // the lines relayed from now on
    member.Base = chat_messages::Next(value.Seq_N);  // its next copy's number
    break;
  }
  return true;
}

void Greet(std::string_view nick) {
  Serialised serialised;
  Member* member = Member_Of(nick);
  if (member == nullptr || member->Acknowledged) return;
  // Short: a client that never acknowledges it gets little for what it sent.
  std::vector<std::string> presence = Presence_Lines(nick);
  member->Presence_Rest.assign(std::make_move_iterator(presence.begin() + 1),
                               std::make_move_iterator(presence.end()));
  // Its window of one is taken by it, so the room's lines wait in its queue until it has
  // acknowledged it.
  ++member->In_Flight;
  // Resent every period like any copy: with a doubling period, four tries in a window left one
  // newcomer in fifteen unacknowledged at 30 % loss, and dropped it.
  Notify_Directly(nick, presence.front());
}

void Continue_Numbering(std::string_view nick, A_Value_Type& value) {
  Serialised serialised;
  I_Value_Type old;
  if (!Old().Get(nick, old) || !old.EP || !(old.EP == value.EP)) return;
  value.Seq_N = old.Seq_N;
  value.Expected_Seq_N = old.Resume_Seq_N;
}

Seq_N_Type Stranger_Notice_Seq_N(std::string_view nick, const End_Point_Type& end_point) {
  Serialised serialised;
  I_Value_Type old;
  if (Old().Get(nick, old) && old.EP && old.EP == end_point) return old.Seq_N;
  return State().first_seq_n;
}

void Note_Heard(const End_Point_Type& end_point, bool keep_alive) {
  Serialised serialised;
  Heard* slot = Heard_Slot(end_point);
  if (slot == nullptr) return;
  slot->Last = std::chrono::steady_clock::now();
  if (keep_alive) slot->Keeps_Alive = true;
}

bool Is_Keep_Alive(const End_Point_Type& end_point, Seq_N_Type seq_n) {
  Serialised serialised;
  const Heard* slot = Heard_Slot(end_point);
  if (slot == nullptr || slot->Keeps_Alive) return false;
  A_Value_Type value;
  return Active().Get(slot->Nick, value) && value.Seq_N == seq_n;
}

void Set_Silence_Limit(std::chrono::nanoseconds limit) {
  Serialised serialised;
  State().silence_limit = limit;
}

bool Writer_In_A_Map(std::string_view nick, const End_Point_Type& end_point) {
  Serialised serialised;
  A_Value_Type value;
  return Active().Get(nick, value) && value.EP == end_point;
}

void Update_Time(std::string_view nick) {
  Serialised serialised;
  const Time_Type now = Now();
  Locked([&] {
    A_Value_Type value;
    if (!Active().Get(nick, value)) return;
    value.Last_Time = now;
    Active().Put(nick, value);
  });
}

std::optional<A_Value_Type> Get_Active(std::string_view nick) {
  Serialised serialised;
  A_Value_Type value;
  if (!Active().Get(nick, value)) return std::nullopt;
  return value;
}

Seq_N_Type Get_Expected_Seq_N(std::string_view nick) {
  Serialised serialised;
  A_Value_Type active;
  if (Active().Get(nick, active)) return active.Expected_Seq_N;
  I_Value_Type old;
  if (Old().Get(nick, old)) return old.Expected_Seq_N;
  return 0;
}

void Set_Expected_Seq_N(std::string_view nick, Seq_N_Type seq_n) {
  Serialised serialised;
  Locked([&] {
    A_Value_Type active;
    if (Active().Get(nick, active)) {
      active.Expected_Seq_N = seq_n;
      Active().Put(nick, active);
      return;
    }
    I_Value_Type old;
    if (Old().Get(nick, old)) {
      old.Expected_Seq_N = seq_n;
      Old().Put(nick, old);
    }
  });
}

void Send_All(std::string_view excluded_nick, std::string_view author, std::string_view text) {
  Serialised serialised;
  Registry& state = State();
  // The size does not depend on the number: this raises STREAM_OVERFLOW for a line too long.
  chat_messages::Write_Server(state.size_probe, Server_EP(), 0, author, text);
  // In order: a line goes to each member after every line before it, as its window opens.
  Trim_Backlog();
  if (Backlog_Size() >= Backlog_Slots) VOSTREL_RAISE(pending_msgs::FULL_MAP);
  Relay& slot = state.backlog[state.log_end % Backlog_Slots];
  slot.Excluded_Nick.assign(excluded_nick);
  slot.Author.assign(author);
  slot.Text.assign(text);
  ++state.log_end;
  // Published before the pump reads the free cells: a message given up after that read sees
  // the line waiting and wakes the drain thread.
  state.waiting.store(Backlog_Size());
  Pump_Locked();
  Drop_Laggards();
}

void Deactivate_Client(std::string_view nick) {
  Serialised serialised;
  const Time_Type now = Now();
  Locked([&] {
    A_Value_Type active;
    if (!Active().Get(nick, active)) return;
    Forget_Heard(active.EP);
    const I_Value_Type old{now, active.Expected_Seq_N, active.EP, active.Seq_N,
                           active.Expected_Seq_N};
    try {
      Old().Put(nick, old);
    } catch (const I_Maps::Full_Map&) {
      // The client that left longest ago makes room: a full table must not keep anyone in.
      auto cursor = Old().First();
      auto oldest = cursor.Element();
      for (cursor.Next(); cursor.Has_Element(); cursor.Next()) {
        auto entry = cursor.Element();
        if (entry.Value.Leave_Time < oldest.Value.Leave_Time) oldest = std::move(entry);
      }
      Old().Delete(oldest.Key);
      Old().Put(nick, old);
    }
    Active().Delete(nick);
  });
  if (Member* member = Member_Of(nick)) {
    member->Clear();
    Trim_Backlog();
  }
}

namespace {

// The author's lines that wait for a client that keeps up, and, when asked, its kept WRITERs.
// The caller holds the monitor.
int Held_By(std::string_view author, bool with_kept) {
  const Registry& state = State();
  int held = 0;
  if (const Member* member = Member_Of(author); member != nullptr && with_kept) {
    held = member->Kept_Count;
  }
  // Lines wait for a client that has never acknowledged a copy only until it is dropped or
  // answers: they do not count against the writer, so that a newcomer or a client that never
  // reads does not hold up the room's writers.
  uint64_t first = state.log_end;
  for (const Member& member : state.members) {
    if (member.Used && member.Acknowledged) first = std::min(first, member.Next_Line);
  }
  for (uint64_t line = std::max(first, state.log_begin); line < state.log_end; ++line) {
    if (state.backlog[line % Backlog_Slots].Author == author) ++held;
  }
  return held;
}

}  // namespace

bool Backlog_Has_Room_For(std::string_view author) {
  Serialised serialised;
  if (Backlog_Size() >= Backlog_Slots) return false;
  // The line that fills the gap before the kept ones is not held up by them: it is what lets
  // them go.
  return Held_By(author, false) < Fair_Share();
}

int Fair_Share() {
  Serialised serialised;
  return std::max(Min_Backlog_Share, Backlog_Capacity / std::max(1, Active().Map_Length()));
}

void Drain_Backlog() {
  Serialised serialised;
  Pump_Locked();
}

int Backlog_Length() {
  Serialised serialised;
  return Backlog_Size();
}

void Copy_Acknowledged(const End_Point_Type& end_point, Seq_N_Type seq_n) {
  Serialised serialised;
  Member* member = Member_At(end_point);
  if (member == nullptr) return;
  const Seq_N_Type offset = seq_order::Distance_Ahead(seq_n, member->Base);
  if (offset >= static_cast<Seq_N_Type>(member->In_Flight) || offset >= 64) return;
  member->Acked |= uint64_t{1} << offset;
  while (member->In_Flight > 0 && (member->Acked & 1) != 0) {
    member->Acked >>= 1;
    member->Base = chat_messages::Next(member->Base);
    --member->In_Flight;
  }
  member->Acknowledged = true;
  // The rest of the presence lines go first, ahead of the room's lines.
  if (!member->Presence_Rest.empty()) {
    std::vector<std::string> rest = std::move(member->Presence_Rest);
    member->Presence_Rest.clear();
    for (const std::string& line : rest) {
      ++member->In_Flight;
      Notify_Directly(member->Nick, line);
    }
  }
  Pump_Locked();
}

std::optional<Member_Window_State> Get_Window(std::string_view nick) {
  Serialised serialised;
  const Member* member = Member_Of(nick);
  if (member == nullptr) return std::nullopt;
  return Member_Window_State{member->Window(), member->In_Flight,
                             static_cast<int>(State().log_end - member->Next_Line)};
}

Keep_Result Keep_Ahead(std::string_view nick, Seq_N_Type seq_n, std::string_view text) {
  Serialised serialised;
  Member* member = Member_Of(nick);
  if (member == nullptr) return Keep_Result::Refused;
  for (const Kept_Line& line : member->Kept) {
    if (line.Used && line.Seq_N == seq_n) return Keep_Result::Already_Kept;
  }
  if (member->Kept_Count >= Ahead_Capacity) return Keep_Result::Refused;
  // One place of the share stays free for the line that fills the gap.
  if (Backlog_Size() >= Backlog_Slots || Held_By(nick, true) + 1 >= Fair_Share()) {
    return Keep_Result::Refused;
  }
  for (Kept_Line& line : member->Kept) {
    if (line.Used) continue;
    line.Used = true;
    line.Seq_N = seq_n;
    line.Text.assign(text);
    ++member->Kept_Count;
    return Keep_Result::Kept;
  }
  return Keep_Result::Refused;
}

std::optional<std::string> Take_Kept(std::string_view nick, Seq_N_Type seq_n) {
  Serialised serialised;
  Member* member = Member_Of(nick);
  if (member == nullptr || member->Kept_Count == 0) return std::nullopt;
  for (Kept_Line& line : member->Kept) {
    if (line.Used && line.Seq_N == seq_n) {
      line.Used = false;
      --member->Kept_Count;
      return std::move(line.Text);
    }
  }
  return std::nullopt;
}

namespace {

// A table's head: an empty line, the title, and an underline as long as the title.
std::string Title(std::string_view title) {
  return "\n" + std::string(title) + "\n" + std::string(title.size(), '=') + "\n";
}

}  // namespace

Counts Get_Counts() {
  Serialised serialised;
  const Registry& state = State();
  Counts counts;
  counts.Active = Active().Map_Length();
  counts.Old = Old().Map_Length();
  counts.Backlog = Backlog_Size();
  counts.Lines_Relayed = state.lines_relayed.load(std::memory_order_relaxed);
  counts.Copies_Sent = state.copies_sent.load(std::memory_order_relaxed);
  counts.Clients_Dropped = state.clients_dropped.load(std::memory_order_relaxed);
  return counts;
}

void Print_A_Map() {
  std::string text = Title("ACTIVE CLIENTS (joined or last spoke)");
  auto cursor = Active().First();
  if (!cursor.Has_Element()) text += "Empty\n";
  for (; cursor.Has_Element(); cursor.Next()) {
    auto entry = cursor.Element();
    text += Safe_Text(entry.Key) + " (" + End_Point_Image(entry.Value.EP) +
            "): " + Time_Image(entry.Value.Last_Time) + "\n";
  }
  text += "\n";
  console::Put(text);
}

void Print_I_Map() {
  std::string text = Title("OLD CLIENTS (left)");
  auto cursor = Old().First();
  if (!cursor.Has_Element()) text += "Empty\n";
  for (; cursor.Has_Element(); cursor.Next()) {
    auto entry = cursor.Element();
    text += Safe_Text(entry.Key) + ": " + Time_Image(entry.Value.Leave_Time) + "\n";
  }
  text += "\n";
  console::Put(text);
}

void Put(std::string_view text) {
  State().open_line.append(text);
}

void Put_Line(std::string_view text) {
  std::string line = std::exchange(State().open_line, std::string());
  line.append(text);
  console::Put_Line(line);
}

void End_Line() {
  if (!State().open_line.empty()) Put_Line();
}

namespace {

// The summary of a host's refused lines, if there were more than the one written; the slot is
// freed. The caller holds the monitor.
void Sum_Up(Refusal_Host& host) {
  if (host.More > 0) {
    std::string address;
    for (int shift = 24; shift >= 0; shift -= 8) {
      address += std::to_string((host.IP >> shift) & 0xffu) + (shift > 0 ? "." : "");
    }
    console::Put_Line("(" + std::to_string(host.More) + " more like this from " + address + ")");
  }
  host = Refusal_Host{};
}

}  // namespace

void Put_Refused_Line(const End_Point_Type& from, std::string_view text) {
  Serialised serialised;
  const std::optional<uint32_t> ip = End_Point_IP(from);
  if (!ip) {
    Put_Line(text);
    return;
  }
  Sum_Up_Refusals();
  auto& hosts = State().refusals;
  for (Refusal_Host& host : hosts) {
    if (host.Used && host.IP == *ip) {
      // Within the second after its last line written (Sum_Up_Refusals freed it otherwise).
      ++host.More;
      State().open_line.clear();
      return;
    }
  }
  // A free slot, else the host followed longest, summed up now.
  Refusal_Host* slot = &*std::min_element(hosts.begin(), hosts.end(),
                                          [](const Refusal_Host& a, const Refusal_Host& b) {
                                            if (a.Used != b.Used) return !a.Used;
                                            return a.Since < b.Since;
                                          });
  if (slot->Used) Sum_Up(*slot);
  const auto now = std::chrono::steady_clock::now();
  *slot = Refusal_Host{true, *ip, now, 0};
  Put_Line(text);
  const auto due = now + Refusal_Summary_Period;
  if (due < State().refusals_due) {
    State().refusals_due = due;
    The_Drainer().Sum_Up_At(due);
  }
}

void Sum_Up_Refusals() {
  Serialised serialised;
  const auto now = std::chrono::steady_clock::now();
  if (now < State().refusals_due) return;
  auto next = std::chrono::steady_clock::time_point::max();
  for (Refusal_Host& host : State().refusals) {
    if (!host.Used) continue;
    if (now - host.Since >= Refusal_Summary_Period) {
      Sum_Up(host);
    } else {
      next = std::min(next, host.Since + Refusal_Summary_Period);
    }
  }
  State().refusals_due = next;
  if (next != std::chrono::steady_clock::time_point::max()) The_Drainer().Sum_Up_At(next);
}

std::string Time_Image(Time_Type time) {
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  if (milliseconds < 0) milliseconds = 0;  // to_time_t may round up; never show a negative
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::string image = Two_Digits(local.tm_mday) + "-" + Months[local.tm_mon % 12] + "-" +
                      Two_Digits(local.tm_year % 100) + " " + Two_Digits(local.tm_hour) + ":" +
                      Two_Digits(local.tm_min) + ":" + Two_Digits(local.tm_sec) + ".";
  std::string ms = std::to_string(milliseconds);
  image += std::string(3 - std::min<size_t>(3, ms.size()), '0') + ms;
  return image;
}

std::string End_Point_Image(const End_Point_Type& end_point) {
  if (!end_point) return "null";
  const auto values = lower_layer_udp::Inet_Of(end_point);
  if (!values) return lower_layer_udp::Image(end_point);
  return lower_layer_udp::Dotted_Image(*values);
}

std::optional<uint32_t> End_Point_IP(const End_Point_Type& end_point) {
  const auto values = lower_layer_udp::Inet_Of(end_point);
  if (!values) return std::nullopt;
  return values->IP;
}

std::optional<I_Value_Type> Get_Old(std::string_view nick) {
  Serialised serialised;
  I_Value_Type value;
  if (!Old().Get(nick, value)) return std::nullopt;
  return value;
}

std::vector<std::string> Active_Nicks() {
  Serialised serialised;
  std::vector<std::string> nicks;
  for (auto c = Active().First(); c.Has_Element(); c.Next()) nicks.push_back(c.Element().Key);
  return nicks;
}

void Set_Clock_For_Testing(std::function<Time_Type()> clock) {
  State().clock = std::move(clock);
}

void Set_First_Seq_N(Seq_N_Type first) {
  State().first_seq_n = first;
}

void Reset_For_Testing(int max_clients) {
  {
    Serialised serialised;
    Locked([&] {
      State().active = std::make_unique<A_Maps>(max_clients);
      State().old = std::make_unique<I_Maps>();
    });
    State().log_begin = 0;
    State().log_end = 0;
    State().relayed_up_to = 0;
    for (Member& member : State().members) member.Clear();
    State().waiting.store(0);
    State().server_ep = End_Point_Type();
    State().clock = nullptr;
    State().open_line.clear();
    State().first_seq_n = 0;
    State().lines_relayed.store(0);
    State().copies_sent.store(0);
    State().clients_dropped.store(0);
    State().heard.fill(Heard{});
    State().silence_limit = std::chrono::seconds(60);
    State().silence_looked = std::chrono::steady_clock::time_point{};
    State().refusals.fill(Refusal_Host{});
    State().refusals_due = std::chrono::steady_clock::time_point::max();
  }
  The_Drainer().Forget_Drops();
  The_Drainer().Start();
  The_Drainer().Register();
}

}  // namespace client_maps
