// The registry's backlog: the room's lines, each member's queue and window, the fan-out of
// a line, the WRITERs kept ahead.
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
#include "hub/client_maps.hpp"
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

// Inside a run of datagrams the receiver has read at once, the windows the ACKs open are filled
// once the run ends (Pump_After_Reads), not after each ACK: the members acknowledging the same
// line are then sent the next one together, in one system call, where an ACK at a time sent
// each copy alone. Elsewhere, at once. The caller holds the monitor.
void Pump_Or_Defer() {
  if (lower_layer_udp::In_Read_Run()) {
    State().pump_deferred = true;
    return;
  }
  State().pump_deferred = false;
  Pump_Locked();
}

// The end of a run of reads (on the receiver thread, holding The_Mutex as the message handler
// does): what the run's datagrams left to send goes now. Nothing may escape to the receiver.
void Pump_After_Reads() {
  try {
    Serialised serialised;
    if (!std::exchange(State().pump_deferred, false)) return;
    Pump_Locked();
  } catch (...) {
  }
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

}  // namespace internal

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
  Pump_Or_Defer();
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
  if (offset >= static_cast<Seq_N_Type>(member->In_Flight) || offset >= Member_Window) return;
  member->Acked.set(offset);
  const auto now = std::chrono::steady_clock::now();
  while (member->In_Flight > 0 && member->Acked.test(0)) {
    member->Acked >>= 1;
    member->Base = chat_messages::Next(member->Base);
    --member->In_Flight;
    member->Base_Since = now;
  }
  // A later copy acknowledged while the oldest is not: the oldest (or its ACK) was most likely
  // lost, and the window waits on it. It is sent again now rather than at its next period, once
  // it has waited half a period (a copy of the same moment may simply be on its way still: the
  // delays reorder them), and at most once a period for each client, so that clients behind on
  // their reading, which acknowledge out of turn too, get few copies more. Its schedule stays.
  const auto period = retransmission_handler::Get_Retransmission_Time();
  if (offset > 0 && member->In_Flight > 0 && now - member->Base_Since >= period / 2 &&
      now - member->Sent_Early >= period) {
    member->Sent_Early = now;
    retransmission_handler::Resend_Now(Server_EP(), member->EP, member->Base);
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
  Pump_Or_Defer();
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

}  // namespace client_maps
