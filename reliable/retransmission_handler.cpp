#include "reliable/retransmission_handler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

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
std::atomic<bool> resend_from_sender{false};
std::atomic<uint64_t> copies_resent{0};
std::atomic<uint64_t> messages_given_up{0};

// The pending messages and their schedule, one of each per program. The timer that runs the
// passes is stopped (runtime::Stop) before the program ends, so no pass meets this state torn
// down at exit.
struct Module_State {
  pending_msgs::Map PM_Map GUARDED_BY(protected_ops::Global_Lock);
  retransmission_times::Collection RT_Collection GUARDED_BY(protected_ops::Global_Lock);
  Give_Up_Procedure_Type Give_Up GUARDED_BY(protected_ops::Global_Lock);
  // Acknowledged since the last sweep.
  int Left_Behind GUARDED_BY(protected_ops::Global_Lock) = 0;
  // Keeping given-up messages (the term's lines): the kind kept, the probe period, the parked
  // keys oldest first, and when the first is probed next. The probe is kept out of the
  // schedule, whose entries are all one period apart and so stay in the order of their times.
  std::optional<Message_Type> Kept_Mode GUARDED_BY(protected_ops::Global_Lock);
  std::chrono::nanoseconds Probe_Period GUARDED_BY(protected_ops::Global_Lock){0};
  std::vector<pending_msgs::Key_Type> Parked GUARDED_BY(protected_ops::Global_Lock);
  std::optional<Clock::time_point> Probe_Due GUARDED_BY(protected_ops::Global_Lock);
  // The resend budget: Resends_Per_Period resends a period (0: no limit), and the credit
  // left, refilled as time passes and by one for each message acknowledged, up to
  // Resend_Ceiling.
  int Resends_Per_Period GUARDED_BY(protected_ops::Global_Lock) = 0;
  // Whether a peer not heard from since a copy's previous turn gets one resend a period.
  bool Probe_Silent_Peers GUARDED_BY(protected_ops::Global_Lock) = false;
  int Resend_Ceiling GUARDED_BY(protected_ops::Global_Lock) = 0;
  double Resend_Credit GUARDED_BY(protected_ops::Global_Lock) = 0;
  Clock::time_point Credit_At GUARDED_BY(protected_ops::Global_Lock){};
  std::function<void()> Resume GUARDED_BY(protected_ops::Global_Lock);
  // The instant the timer is armed for; max() when it is not armed.
  Clock::time_point Armed_For GUARDED_BY(protected_ops::Global_Lock) = Clock::time_point::max();
};

// When each peer was last heard from. A small table of its own, under its own lock (innermost:
// taken by handlers, under The_Mutex, and by the pass, under the global lock; it takes nothing
// else). When it is full the peer heard from longest ago makes room: by then it has been silent
// longer than any other.
class Peer_Table {
 public:
  void Note(const End_Point_Type& peer, Clock::time_point now) {
    if (!peer) return;
    thread_safety::Lock_Guard lock(mutex_);
    int free_slot = -1;
    int oldest = 0;
    for (int i = 0; i < used_; ++i) {
      if (peers_[i].EP == peer) {
        peers_[i].Heard = now;
        return;
      }
      if (peers_[i].Heard < peers_[oldest].Heard) oldest = i;
    }
    if (used_ < Peer_Capacity) free_slot = used_++;
    const int slot = free_slot >= 0 ? free_slot : oldest;
    peers_[slot] = Peer{peer, now, Clock::time_point{}};
  }

  // The last time the peer was heard from, or the window's restart when that is later.
  Clock::time_point Last_Heard(const End_Point_Type& peer) {
    thread_safety::Lock_Guard lock(mutex_);
    Clock::time_point heard = restart_;
    for (int i = 0; i < used_; ++i) {
      if (peers_[i].EP == peer) return std::max(heard, peers_[i].Heard);
    }
    return heard;
  }

  // Whether a copy to the peer may be resent now as its probe: none was in the last period.
  // A peer the table does not know (never heard from) is always probed.
  bool Take_Probe(const End_Point_Type& peer, Clock::time_point now,
                  std::chrono::nanoseconds period) {
    thread_safety::Lock_Guard lock(mutex_);
    for (int i = 0; i < used_; ++i) {
      if (!(peers_[i].EP == peer)) continue;
      if (now - peers_[i].Probed < period) return false;
      peers_[i].Probed = now;
      return true;
    }
    return true;
  }

  // Every peer counts as heard from now.
  void Restart(Clock::time_point now) {
    thread_safety::Lock_Guard lock(mutex_);
    restart_ = now;
  }

  void Clear() {
    thread_safety::Lock_Guard lock(mutex_);
    for (int i = 0; i < used_; ++i) peers_[i] = Peer{};
    used_ = 0;
    restart_ = Clock::time_point{};
  }

 private:
  struct Peer {
    End_Point_Type EP;
    Clock::time_point Heard{};
    Clock::time_point Probed{};  // the last resend to it while it was silent
  };
  thread_safety::Mutex mutex_;
  std::array<Peer, Peer_Capacity> peers_ GUARDED_BY(mutex_){};  // the first used_ are in use
  int used_ GUARDED_BY(mutex_) = 0;
  Clock::time_point restart_ GUARDED_BY(mutex_){};
};

Peer_Table& Peers() {
  static Peer_Table table;
  return table;
}

// The window: as long as a message's transmissions last.
std::chrono::nanoseconds Window() {
  return Get_Retransmission_Time() * std::max<int32_t>(1, Get_Max_Retransmissions());
}

// Whether a message to the peer is still resent past its count: the peer was heard from within
// the window, or it was silent only as far as the program has read. A busy program reads
// behind what arrives, so a sign of life that came in time may still wait unread on the
// socket: the verdict waits until the receiver has read everything that had arrived by the
// window's end, for at most one more window (a sender that keeps the socket busy cannot put it
// off longer).
bool Still_Heard(const End_Point_Type& peer, Clock::time_point now) {
  const Clock::time_point heard = Peers().Last_Heard(peer);
  if (now - heard < Window()) return true;
  return now - heard < 2 * Window() && !lower_layer_udp::Receiver_Caught_Up_Since(heard + Window());
}

// A pass this much later than its first due entry was held up (the process was stopped, or
// the machine did not run it): the silence it would measure is the program's own.
std::chrono::nanoseconds Stall_Threshold() {
  return std::max<std::chrono::nanoseconds>(Window() / 2, std::chrono::seconds(1));
}

// An acknowledged message leaves its schedule entry behind, and the pass drops the entry when
// it comes due. Past this many such entries the schedule is swept of them at once, so that its
// length (and the memory it holds) follows the messages still pending, not the rate of
// acknowledgements over one retransmission period.
int Sweep_After(const pending_msgs::Map& map) {
  return 2 * pending_msgs::Capacity(map);
}

// Removes every schedule entry whose message is no longer pending, keeping the others in their
// order; what the pass would have found when they came due.
void Sweep(Module_State& state) REQUIRES(protected_ops::Global_Lock) {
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
  if (resend_from_sender.load()) {
    lower_layer_udp::Send_From(key.From, key.To, buffer);
  } else {
    lower_layer_udp::Send(key.To, buffer);
  }
}

void Retransmit() REQUIRES(protected_ops::Global_Lock);

// Arms the timer for `due` unless it is armed for an earlier instant.
void Arm(Module_State& state, Clock::time_point due) REQUIRES(protected_ops::Global_Lock) {
  if (!(due < state.Armed_For)) return;
  protected_ops::Program_Timer_Procedure(Retransmit, due);
  state.Armed_For = due;
}

// Appends the key to the schedule at `due`, arming the timer when nothing earlier is due.
void Schedule(Module_State& state, const pending_msgs::Key_Type& key, Clock::time_point due)
    REQUIRES(protected_ops::Global_Lock) {
  retransmission_times::Put(state.RT_Collection, key, due);
  Arm(state, due);
}

// Sends a stored message once more; a send that fails counts as a transmission that was lost.
void Resend_Quietly(const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value,
                    lower_layer::Stream& buffer) {
  copies_resent.fetch_add(1, std::memory_order_relaxed);
  try {
    Resend(key, value, buffer);
  } catch (...) {
    // The message keeps its place in the schedule and is resent like any other.
  }
}

// Tells the registered operation that a message was given up (or parked). Its error must not
// end the pass.
void Tell_Give_Up(Module_State& state, const pending_msgs::Key_Type& key,
                  const pending_msgs::Value_Type& value) REQUIRES(protected_ops::Global_Lock) {
  if (!state.Give_Up) return;
  try {
    state.Give_Up(key, value);
  } catch (...) {
  }
}

// The first parked message was acknowledged: the others go out again at once, oldest first,
// and are retransmitted as usual from here.
void Resume_Parked(Module_State& state) REQUIRES(protected_ops::Global_Lock) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point due = now + Get_Retransmission_Time();
  lower_layer::Stream buffer(Message_Buffer_Size);
  std::vector<pending_msgs::Key_Type> parked;
  parked.swap(state.Parked);
  for (const pending_msgs::Key_Type& key : parked) {
    pending_msgs::Value_Type value;
    if (!pending_msgs::Get(state.PM_Map, key, value)) continue;
    Resend_Quietly(key, value, buffer);
    value.Times_Sent = 1;
    pending_msgs::Put(state.PM_Map, key, value);
    Schedule(state, key, due);
  }
  parked.clear();
  state.Parked.swap(parked);  // keeps the reserved room
  state.Probe_Due.reset();
  if (state.Resume) {
    try {
      state.Resume();
    } catch (...) {
    }
  }
}

// Takes one resend from the budget: false when the period's budget is spent.
bool Take_Credit(Module_State& state) REQUIRES(protected_ops::Global_Lock) {
  if (state.Resends_Per_Period <= 0) return true;  // no limit
  if (state.Resend_Credit < 1) return false;
  state.Resend_Credit -= 1;
  return true;
}

// Whether a due resend to the peer stays back: the peer has not been heard from since the
// copy's previous turn, and another copy to it has been resent within the last period. A peer
// that acknowledges nothing is either cut off or behind on its reading (starved of CPU, say):
// one copy a period finds out which, while resending them all would only bury a peer that is
// behind in copies it has yet to read, and keep it behind. A peer that acknowledges others
// meanwhile lost this one, and gets it at once.
bool Held_Back(const Module_State& state, const End_Point_Type& peer,
               Clock::time_point previous_turn, Clock::time_point now,
               std::chrono::nanoseconds period) REQUIRES(protected_ops::Global_Lock) {
  if (!state.Probe_Silent_Peers || !(Peers().Last_Heard(peer) < previous_turn)) return false;
  return !Peers().Take_Probe(peer, now, period);
}

// Resends the message, counting the transmission up to the limit.
void Resend_Counted(const pending_msgs::Key_Type& key, pending_msgs::Value_Type& value,
                    lower_layer::Stream& buffer, int32_t limit) {
  Resend_Quietly(key, value, buffer);
  if (value.Times_Sent < limit) ++value.Times_Sent;
}

// Stores the message's new count and schedules it a period later: a period from when it
// really left, since a send may wait for room in the transport's delay buffer, and a pass that
// took long must not find what it resent due again at once.
void Keep_For_A_Period(Module_State& state, const pending_msgs::Key_Type& key,
                       const pending_msgs::Value_Type& value, Clock::time_point now,
                       std::chrono::nanoseconds period) REQUIRES(protected_ops::Global_Lock) {
  pending_msgs::Put(state.PM_Map, key, value);
  retransmission_times::Put(state.RT_Collection, key, std::max(now, Clock::now()) + period);
}

// The retransmission pass: handles, in schedule order, every entry due at its start, and arms
// the timer for the first entry that is not yet due. Runs on the timer thread under the global
// lock.
void Retransmit() REQUIRES(protected_ops::Global_Lock) {
  Module_State& state = The_State();
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds period = Get_Retransmission_Time();
  const int32_t limit = Get_Max_Retransmissions();
  lower_layer::Stream buffer(Message_Buffer_Size);
  state.Armed_For = Clock::time_point::max();  // it has fired
  if (state.Resends_Per_Period > 0) {
    const double budget = state.Resends_Per_Period;
    const double elapsed = std::chrono::duration<double>(now - state.Credit_At).count() /
                           std::chrono::duration<double>(period).count();
    state.Resend_Credit = std::min<double>(state.Resend_Ceiling,
                                           state.Resend_Credit + std::max(0.0, elapsed) * budget);
    state.Credit_At = now;
  }

  // The first instant this pass was due at.
  std::optional<Clock::time_point> due = state.Probe_Due;
  if (retransmission_times::Has_Element(retransmission_times::First(state.RT_Collection))) {
    const Clock::time_point oldest = retransmission_times::Get_Oldest(state.RT_Collection).Time;
    due = due ? std::min(*due, oldest) : oldest;
  }
  if (!due) return;  // nothing left: the timer stays unarmed until the next Store_Msg
  if (now - *due > Stall_Threshold()) Peers().Restart(now);

  // The probe of the parked messages: the first one alone, once every probe period.
  if (state.Probe_Due && *state.Probe_Due <= now) {
    pending_msgs::Value_Type value;
    if (!state.Parked.empty() && pending_msgs::Get(state.PM_Map, state.Parked.front(), value)) {
      Resend_Quietly(state.Parked.front(), value, buffer);
      state.Probe_Due = now + state.Probe_Period;
    } else {
      state.Probe_Due.reset();
    }
  }

  for (;;) {
    retransmission_times::Element_Type oldest;
    try {
      oldest = retransmission_times::Get_Oldest(state.RT_Collection);
    } catch (const retransmission_times::EMPTY_COLLECTION&) {
      break;
    }
    if (oldest.Time > now) break;
    retransmission_times::Delete_Oldest(state.RT_Collection);

    pending_msgs::Value_Type value;
    if (!pending_msgs::Get(state.PM_Map, oldest.Key, value)) continue;  // acknowledged

    // A send that fails counts as a transmission that was lost, so one bad entry never stops
    // the pass nor strands the entries behind it. Past its count a message is still resent
    // while its destination shows life: only a silent peer's messages are given up.
    // A doubling message is looked at every period like the others, so that the schedule stays
    // in the order of its times; it is resent only when the periods since its first send are
    // one less than a power of two (1, 3, 7, ...), and its count is of periods, not sends.
    if (value.Doubling) {
      ++value.Periods;
      if (value.Periods < limit || Still_Heard(oldest.Key.To, now)) {
        const bool send_now = (value.Periods & (value.Periods + 1)) == 0;
        if (send_now && !Take_Credit(state)) {
          --value.Periods;  // over the budget: its turn comes again a period later
        } else if (send_now) {
          Resend_Counted(oldest.Key, value, buffer, limit);
        }
        Keep_For_A_Period(state, oldest.Key, value, now, period);
        continue;
      }
    } else if (value.Times_Sent < limit || Still_Heard(oldest.Key.To, now)) {
      if (Held_Back(state, oldest.Key.To, oldest.Time - period, now, period)) {
        // Its period counts as a transmission, so that it is given up on time all the same.
        if (value.Times_Sent < limit) ++value.Times_Sent;
        Keep_For_A_Period(state, oldest.Key, value, now, period);
        continue;
      }
      if (!Take_Credit(state)) {
        // Over the budget: its turn comes again a period later, and it is not counted as
        // sent. Resending everything at once would fill the transport's delay buffer, hold
        // the lock meanwhile and keep the acknowledgements waiting.
        retransmission_times::Put(state.RT_Collection, oldest.Key, now + period);
        continue;
      }
      Resend_Counted(oldest.Key, value, buffer, limit);
      Keep_For_A_Period(state, oldest.Key, value, now, period);
      continue;
    }

    if (state.Kept_Mode == value.Mode) {
      // Kept, not dropped: it stays in the table; the first one parked is probed.
      state.Parked.push_back(oldest.Key);
      if (!state.Probe_Due) state.Probe_Due = now + state.Probe_Period;
      Tell_Give_Up(state, oldest.Key, value);
      continue;
    }

    // Given up: the message leaves the table, so that it no longer takes a cell.
    pending_msgs::Delete(state.PM_Map, oldest.Key);
    messages_given_up.fetch_add(1, std::memory_order_relaxed);
    if (value.Mode == Message_Type::LOGOUT) Set_Client_Logged_Out();
    Tell_Give_Up(state, oldest.Key, value);
  }

  // Armed again for the earliest of the next schedule entry and the next probe.
  if (retransmission_times::Has_Element(retransmission_times::First(state.RT_Collection))) {
    Arm(state, retransmission_times::Get_Oldest(state.RT_Collection).Time);
  }
  if (state.Probe_Due) Arm(state, *state.Probe_Due);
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

void Set_Resend_From_Sender(bool on) {
  resend_from_sender.store(on);
}

void Set_Client_Logged_Out() {
  client_logged_out.store(true);
}

bool Client_Logged_Out() {
  return client_logged_out.load();
}

void Store_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n,
               Message_Type mode, std::string_view nick, std::string_view text, bool doubling) {
  if (!Is_Retransmitted_Kind(mode)) VOSTREL_RAISE(support::RANGE_ERROR);
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  const pending_msgs::Value_Type value{mode, std::string(nick), std::string(text), 1, doubling, 0};
  const Clock::time_point due = Clock::now() + Get_Retransmission_Time();
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    pending_msgs::Put(state.PM_Map, key, value);
    Schedule(state, key, due);
  }
}

void Store_Msgs(const End_Point_Type& from, std::span<const Stored_Copy> copies, Message_Type mode,
                std::string_view nick, std::string_view text,
                const std::function<void()>& with_lock) {
  if (!Is_Retransmitted_Kind(mode)) VOSTREL_RAISE(support::RANGE_ERROR);
  const pending_msgs::Value_Type value{mode, std::string(nick), std::string(text), 1};
  const Clock::time_point due = Clock::now() + Get_Retransmission_Time();
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    if (with_lock) with_lock();
    for (const Stored_Copy& copy : copies) {
      const pending_msgs::Key_Type key = Make_Key(from, *copy.to, copy.seq_n);
      pending_msgs::Put(state.PM_Map, key, value);
      Schedule(state, key, due);
    }
  }
}

void Resend_Now(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    pending_msgs::Value_Type value;
    if (!pending_msgs::Get(state.PM_Map, key, value) || value.Doubling) return;
    if (!Take_Credit(state)) return;
    lower_layer::Stream buffer(Message_Buffer_Size);
    Resend_Quietly(key, value, buffer);
  }
}

bool Delete_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  Module_State& state = The_State();
  // The schedule entry stays; the pass drops it when it comes due and finds no message, unless
  // a sweep removes it first.
  {
    protected_ops::Global_Hold global;
    if (!pending_msgs::Delete(state.PM_Map, key)) return false;
    // A copy that arrived is room made at the far end: it earns a resend.
    if (state.Resend_Credit < state.Resend_Ceiling) state.Resend_Credit += 1;
    if (!state.Parked.empty()) {
      auto parked = std::find(state.Parked.begin(), state.Parked.end(), key);
      if (parked == state.Parked.begin()) {
        state.Parked.erase(parked);
        Resume_Parked(state);
      } else if (parked != state.Parked.end()) {
        state.Parked.erase(parked);
      }
    }
    if (++state.Left_Behind > Sweep_After(state.PM_Map)) Sweep(state);
  }
  return true;
}

Message_Type Get_Ack_Mode(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n) {
  const pending_msgs::Key_Type key = Make_Key(from, to, seq_n);
  Module_State& state = The_State();
  Message_Type mode = Message_Type::ACK;
  {
    protected_ops::Global_Hold global;
    pending_msgs::Value_Type value;
    if (pending_msgs::Get(state.PM_Map, key, value)) mode = value.Mode;
  }
  return mode;
}

uint64_t Copies_Resent() {
  return copies_resent.load(std::memory_order_relaxed);
}

uint64_t Messages_Given_Up() {
  return messages_given_up.load(std::memory_order_relaxed);
}

int Free_Cells() {
  Module_State& state = The_State();
  int free_cells = 0;
  {
    protected_ops::Global_Hold global;
    free_cells = pending_msgs::Capacity(state.PM_Map) - pending_msgs::Map_Length(state.PM_Map);
  }
  return free_cells;
}

void Set_Resend_Budget(int per_period, int ceiling) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    state.Resends_Per_Period = std::max(0, per_period);
    state.Resend_Ceiling = std::max(state.Resends_Per_Period, ceiling);
    state.Resend_Credit = state.Resends_Per_Period;
    state.Credit_At = Clock::now();
  }
}

void Set_Probe_Silent_Peers(bool on) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    state.Probe_Silent_Peers = on;
  }
}

void Set_Capacity(int cells) {
  pending_msgs::Map map(cells);
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    if (pending_msgs::Map_Length(state.PM_Map) != 0) VOSTREL_RAISE(support::RANGE_ERROR);
    state.PM_Map = std::move(map);
  }
}

int Capacity() {
  Module_State& state = The_State();
  int capacity = 0;
  {
    protected_ops::Global_Hold global;
    capacity = pending_msgs::Capacity(state.PM_Map);
  }
  return capacity;
}

void Note_Sign_Of_Life(const End_Point_Type& peer) {
  Peers().Note(peer, Clock::now());
}

bool Peer_Alive(const End_Point_Type& peer) {
  return Clock::now() - Peers().Last_Heard(peer) < Window();
}

void Keep_Given_Up(Message_Type mode, std::chrono::nanoseconds probe_period) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    state.Kept_Mode = mode;
    state.Probe_Period = probe_period;
    state.Parked.reserve(pending_msgs::Max);
  }
}

void Set_Resume_Procedure(std::function<void()> proc) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    state.Resume = std::move(proc);
  }
}

int Pending_Count(Message_Type mode) {
  Module_State& state = The_State();
  int count = 0;
  {
    protected_ops::Global_Hold global;
    for (auto c = pending_msgs::First(state.PM_Map); pending_msgs::Has_Element(c);
         pending_msgs::Next(c)) {
      if (pending_msgs::Element(c).Value.Mode == mode) ++count;
    }
  }
  return count;
}

int Parked_Count() {
  Module_State& state = The_State();
  int count = 0;
  {
    protected_ops::Global_Hold global;
    count = static_cast<int>(state.Parked.size());
  }
  return count;
}

void Forget_Peer(const End_Point_Type& to) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    std::vector<pending_msgs::Key_Type> keys;
    for (auto c = pending_msgs::First(state.PM_Map); pending_msgs::Has_Element(c);
         pending_msgs::Next(c)) {
      pending_msgs::Element_Type element = pending_msgs::Element(c);
      if (element.Key.To == to) keys.push_back(std::move(element.Key));
    }
    const bool probed = !state.Parked.empty();
    for (const pending_msgs::Key_Type& key : keys) {
      pending_msgs::Delete(state.PM_Map, key);
      std::erase(state.Parked, key);
    }
    // With no parked message left there is nothing to probe.
    if (probed && state.Parked.empty()) state.Probe_Due.reset();
    state.Left_Behind += static_cast<int>(keys.size());
    if (state.Left_Behind > Sweep_After(state.PM_Map)) Sweep(state);
  }
}

std::vector<pending_msgs::Element_Type> Take_Msgs(Message_Type mode) {
  Module_State& state = The_State();
  std::vector<pending_msgs::Element_Type> taken;
  {
    protected_ops::Global_Hold global;
    for (auto c = pending_msgs::First(state.PM_Map); pending_msgs::Has_Element(c);
         pending_msgs::Next(c)) {
      pending_msgs::Element_Type element = pending_msgs::Element(c);
      if (element.Value.Mode == mode) taken.push_back(std::move(element));
    }
    const bool probed = !state.Parked.empty();
    for (const pending_msgs::Element_Type& element : taken) {
      pending_msgs::Delete(state.PM_Map, element.Key);
      std::erase(state.Parked, element.Key);
    }
    if (probed && state.Parked.empty()) state.Probe_Due.reset();
    state.Left_Behind += static_cast<int>(taken.size());
    if (state.Left_Behind > Sweep_After(state.PM_Map)) Sweep(state);
  }
  return taken;
}

void Set_Give_Up_Procedure(Give_Up_Procedure_Type proc) {
  Module_State& state = The_State();
  {
    protected_ops::Global_Hold global;
    state.Give_Up = std::move(proc);
  }
}

void Print_Pending_Msgs() REQUIRES(protected_ops::Global_Lock) {
  Module_State& state = The_State();
  console::Put_Line("Pending messages: ");
  for (auto c = pending_msgs::First(state.PM_Map); pending_msgs::Has_Element(c);
       pending_msgs::Next(c)) {
    const pending_msgs::Element_Type element = pending_msgs::Element(c);
    console::Put_Line("Key: " + pending_msgs::Key_Image(element.Key));
    console::Put_Line("Value: " + pending_msgs::Value_Image(element.Value));
  }
}

void Print_Retransmission_Times() REQUIRES(protected_ops::Global_Lock) {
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
  {
    protected_ops::Global_Hold global;
    state.PM_Map = pending_msgs::Map{};
    retransmission_times::Clear(state.RT_Collection);
    state.Give_Up = nullptr;
    state.Left_Behind = 0;
    state.Kept_Mode.reset();
    state.Probe_Period = std::chrono::nanoseconds{0};
    state.Parked.clear();
    state.Probe_Due.reset();
    state.Resume = nullptr;
    state.Armed_For = Clock::time_point::max();
    state.Resends_Per_Period = 0;
    state.Resend_Ceiling = 0;
    state.Probe_Silent_Peers = false;
    state.Resend_Credit = 0;
  }
  Peers().Clear();
  client_logged_out.store(false);
  resend_from_sender.store(false);
  Set_Retransmission_Time(Default_Retransmission_Time);
  Set_Max_Retransmissions(Default_Max_Retransmissions);
}

}  // namespace retransmission_handler
