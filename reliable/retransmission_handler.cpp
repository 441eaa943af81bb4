#include "reliable/retransmission_handler.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_times.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"

namespace retransmission_handler {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds Default_Retransmission_Time = std::chrono::seconds(1);
constexpr int32_t Default_Max_Retransmissions = 10;
// The buffer one pass rebuilds its messages in.
constexpr int64_t Message_Buffer_Size = 1024;

std::atomic<int64_t> retransmission_time_ns{Default_Retransmission_Time.count()};
std::atomic<int32_t> max_retransmissions{Default_Max_Retransmissions};
std::atomic<bool> client_logged_out{false};

// The pending messages and their schedule, one of each per program. The timer that runs the
// passes is stopped (runtime::Stop) before the program ends, so no pass meets this state torn
// down at exit.
struct Module_State {
  pending_msgs::Map PM_Map;                        // guarded by the global lock
  retransmission_times::Collection RT_Collection;  // guarded by the global lock
  Give_Up_Procedure_Type Give_Up;                  // guarded by the global lock
  int Left_Behind = 0;  // guarded by the global lock: acknowledged since the last sweep
};

// An acknowledged message leaves its schedule entry behind, and the pass drops the entry when
// it comes due. Past this many such entries the schedule is swept of them at once, so that its
// length (and the memory it holds) follows the messages still pending, not the rate of
// acknowledgements over one retransmission period.
constexpr int Sweep_After = 2 * pending_msgs::Max;

// Removes every schedule entry whose message is no longer pending, keeping the others in their
// order; what the pass would have found when they came due. Caller holds the global lock.
void Sweep(Module_State& state) {
  const int length = state.RT_Collection.Length();
  for (int i = 0; i < length; ++i) {
    const retransmission_times::Element_Type oldest =
        retransmission_times::Get_Oldest(state.RT_Collection);
    retransmission_times::Delete_Oldest(state.RT_Collection);
    pending_msgs::Value_Type value;
    if (pending_msgs::Get(state.PM_Map, oldest.Key, value)) {
      retransmission_times::Put(state.RT_Collection, oldest.Key, oldest.Time);
    }
  }
  state.Left_Behind = 0;
}

Module_State& The_State() {
  static Module_State state;
  return state;
}

pending_msgs::Key_Type Make_Key(const End_Point_Type& from, const End_Point_Type& to,
                                Seq_N_Type seq_n) {
  return pending_msgs::Key_Type{from, to, seq_n};
}

bool Is_Retransmitted_Kind(Message_Type mode) {
  return mode == Message_Type::WRITER || mode == Message_Type::SERVER ||
         mode == Message_Type::LOGOUT;
}

// Rebuilds the stored message in the buffer and sends it once more.
void Resend(const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value,
            lower_layer::Stream& buffer) {
  switch (value.Mode) {
    case Message_Type::WRITER:
      chat_messages::Write_Writer(buffer, key.From, key.Seq_N, value.Nick, value.Text);
      break;
    case Message_Type::SERVER:
      chat_messages::Write_Server(buffer, key.From, key.Seq_N, value.Nick, value.Text);
      break;
    case Message_Type::LOGOUT:
      chat_messages::Write_Logout(buffer, key.From, key.Seq_N, value.Nick);
      break;
    default:
      return;  // Store_Msg takes no other kind.
  }
  lower_layer_udp::Send(key.To, buffer);
}

// The retransmission pass: handles, in schedule order, every entry due at its start, and arms
// the timer for the first entry that is not yet due. Runs on the timer thread under the global
// lock.
void Retransmit() {
  Module_State& state = The_State();
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds period = Get_Retransmission_Time();
  const int32_t limit = Get_Max_Retransmissions();
  lower_layer::Stream buffer(Message_Buffer_Size);

  for (;;) {
    retransmission_times::Element_Type oldest;
    try {
      oldest = retransmission_times::Get_Oldest(state.RT_Collection);
    } catch (const retransmission_times::EMPTY_COLLECTION&) {
      return;  // nothing left: the timer stays unarmed until the next Store_Msg
    }
    if (oldest.Time > now) {
      protected_ops::Program_Timer_Procedure(Retransmit, oldest.Time);
      return;
    }
    retransmission_times::Delete_Oldest(state.RT_Collection);

    pending_msgs::Value_Type value;
    if (!pending_msgs::Get(state.PM_Map, oldest.Key, value)) continue;  // acknowledged

    if (value.Times_Sent < limit) {
      try {
        Resend(oldest.Key, value, buffer);
      } catch (...) {
        // A send that fails counts as a transmission that was lost: the message keeps its
        // place in the schedule and is given up like any other once its count is used up, so
        // one bad entry never stops the pass nor strands the entries behind it.
      }
      ++value.Times_Sent;
      pending_msgs::Put(state.PM_Map, oldest.Key, value);
      retransmission_times::Put(state.RT_Collection, oldest.Key, now + period);
      continue;
    }

    // Transmissions used up: the message leaves the table, so that it no longer takes a cell.
    pending_msgs::Delete(state.PM_Map, oldest.Key);
    if (value.Mode == Message_Type::LOGOUT) Set_Client_Logged_Out();
    if (state.Give_Up) {
      try {
        state.Give_Up(oldest.Key, value);
      } catch (...) {
        // The registered operation's error must not end the pass.
      }
    }
  }
}

}  // namespace

void Set_Retransmission_Time(std::chrono::nanoseconds period) {
  retransmission_time_ns.store(period.count());
}

std::chrono::nanoseconds Get_Retransmission_Time() {
  return std::chrono::nanoseconds(retransmission_time_ns.load());
}

void Set_Max_Retransmissions(int32_t count) {
  max_retransmissions.store(count);
}

int32_t Get_Max_Retransmissions() {
  return max_retransmissions.load();
}

void Set_Client_Logged_Out() {
  client_logged_out.store(true);
}

bool Client_Logged_Out() {
  return client_logged_out.load();
}

void Store_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n,
               Message_Type mode, std::string_view nick, std::string_view text) {
  if (!Is_Retransmitted_Kind(mode)) VOSTREL_RAISE(support::RANGE_ERROR);
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  const pending_msgs::Value_Type value{mode, std::string(nick), std::string(text), 1};
  const Clock::time_point due = Clock::now() + Get_Retransmission_Time();
  Module_State& state = The_State();
  protected_ops::Protected_Call([&] {
    pending_msgs::Put(state.PM_Map, key, value);
    retransmission_times::Put(state.RT_Collection, key, due);
    // The new entry is at the front only when the schedule was empty, and then no timer is
    // armed; otherwise the timer is armed for an earlier entry already.
    if (!(retransmission_times::Get_Oldest(state.RT_Collection).Time < due)) {
      protected_ops::Program_Timer_Procedure(Retransmit, due);
    }
  });
}

void Delete_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  Module_State& state = The_State();
  // The schedule entry stays; the pass drops it when it comes due and finds no message, unless
  // a sweep removes it first.
  protected_ops::Protected_Call([&] {
    if (pending_msgs::Delete(state.PM_Map, key) && ++state.Left_Behind > Sweep_After) {
      Sweep(state);
    }
  });
}

Message_Type Get_Ack_Mode(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  Module_State& state = The_State();
  Message_Type mode = Message_Type::ACK;
  protected_ops::Protected_Call([&] {
    pending_msgs::Value_Type value;
    if (pending_msgs::Get(state.PM_Map, key, value)) mode = value.Mode;
  });
  return mode;
}

int Free_Cells() {
  Module_State& state = The_State();
  int free_cells = 0;
  protected_ops::Protected_Call(
      [&] { free_cells = pending_msgs::Max - pending_msgs::Map_Length(state.PM_Map); });
  return free_cells;
}

void Set_Give_Up_Procedure(Give_Up_Procedure_Type proc) {
  Module_State& state = The_State();
  protected_ops::Protected_Call([&] { state.Give_Up = std::move(proc); });
}

void Print_Pending_Msgs() {
  Module_State& state = The_State();
  console::Put_Line("Pending messages: ");
  for (auto c = pending_msgs::First(state.PM_Map); pending_msgs::Has_Element(c);
       pending_msgs::Next(c)) {
    const pending_msgs::Element_Type element = pending_msgs::Element(c);
    console::Put_Line("Key: " + pending_msgs::Key_Image(element.Key));
    console::Put_Line("Value: " + pending_msgs::Value_Image(element.Value));
  }
}

void Print_Retransmission_Times() {
  Module_State& state = The_State();
  console::Put_Line("Retransmission times: ");
  for (auto c = retransmission_times::First(state.RT_Collection);
       retransmission_times::Has_Element(c); retransmission_times::Next(c)) {
    const retransmission_times::Element_Type element = retransmission_times::Element(c);
    console::Put_Line("Id: " + pending_msgs::Key_Image(element.Key));
    console::Put_Line("Time: " + Time_Image(element.Time));
  }
}

std::string Time_Image(std::chrono::steady_clock::time_point instant) {
  const std::chrono::nanoseconds since_origin = instant.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_origin);
  const int64_t fraction_ns = (since_origin - seconds).count();  // 0 .. 999,999,999
  const int64_t whole = seconds.count();
  std::string text = whole >= 0 ? " " + std::to_string(whole) : std::to_string(whole);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, " 0.%09lld", static_cast<long long>(fraction_ns));
  return text + ":" + fraction;
}

void Reset_For_Testing() {
  Module_State& state = The_State();
  protected_ops::Protected_Call([&] {
    state.PM_Map = pending_msgs::Map{};
    retransmission_times::Clear(state.RT_Collection);
    state.Give_Up = nullptr;
    state.Left_Behind = 0;
  });
  client_logged_out.store(false);
  Set_Retransmission_Time(Default_Retransmission_Time);
  Set_Max_Retransmissions(Default_Max_Retransmissions);
}

}  // namespace retransmission_handler
