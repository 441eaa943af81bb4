// The registry's tables: admissions, expulsions and drops, the numbers, the signs of life.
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
#include "hub/client_maps-internal.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"
#include "transport/lower_layer.hpp"

namespace client_maps {

using namespace internal;

namespace internal {

// Sends an active client one SERVER message from "server" at once, ahead of the lines that wait
// in the backlog, and keeps it for retransmission: the last word the hub has for a client it
// removes. When the pending table has no cell left, the client's own pending messages make
// room (it is leaving; the notice matters more). The caller holds the monitor.
void Notify_Directly(std::string_view nick, std::string_view text, bool doubling) {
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

}  // namespace internal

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
  retransmission_handler::Set_Resend_Budget(lower_layer_udp::Delay_Buffer_Size,
                                            2 * lower_layer_udp::Delay_Buffer_Size);
  retransmission_handler::Set_Probe_Silent_Peers(true);
  Start_Drain_Thread();
  lower_layer_udp::Set_Run_End_Procedure(&Pump_After_Reads);
}

void Finalize() {
  lower_layer_udp::Set_Run_End_Procedure(nullptr);
  Stop_Drain_Thread();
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

void Set_First_Seq_N(Seq_N_Type first) {
  State().first_seq_n = first;
}

}  // namespace client_maps
