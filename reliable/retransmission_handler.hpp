// Public: reliable delivery of the chat's WRITER, SERVER and LOGOUT messages.
//
// Whoever sends such a message sends it once itself and then hands it to Store_Msg. The
// message then stays in the pending table, and the timer of protected_ops resends it every
// Retransmission_Time, until an acknowledgement removes it (Delete_Msg) or it has been sent
// Max_Retransmissions times in all and its destination has been silent for as long (see the
// signs of life below). A message given up leaves the table and the schedule (unless its kind
// is kept), the registered give-up operation is told about it, and a LOGOUT then sets
// Client_Logged_Out.
//
// Threads: Store_Msg, Delete_Msg, Get_Ack_Mode, Free_Cells, Set_Give_Up_Procedure and
// Reset_For_Testing take the global lock themselves; call them from any thread that does not
// hold it (main, receiver). The retransmission pass runs on the timer thread under the lock.
// The settings and the flag are atomics and may be read and written from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "transport/lower_layer_udp.hpp"

namespace retransmission_handler {

using End_Point_Type = lower_layer_udp::End_Point_Type;
using Message_Type = chat_messages::Message_Type;
using Seq_N_Type = chat_messages::Seq_N_Type;

// Retransmission_Time: the time between two transmissions of one message (default 1 s).
void Set_Retransmission_Time(std::chrono::nanoseconds period);
std::chrono::nanoseconds Get_Retransmission_Time();
// Max_Retransmissions: transmissions of a message in all, the first included (default 10).
void Set_Max_Retransmissions(int32_t count);
int32_t Get_Max_Retransmissions();

// Whether a resend leaves from its sender's (From) own socket, as the hub's messages do, so
// that its source is the address the sender names; off: from the unbound send socket. Main
// thread, at start-up.
void Set_Resend_From_Sender(bool on);

// Client_Logged_Out: set when a LOGOUT has been acknowledged or given up; only goes to true.
void Set_Client_Logged_Out();
bool Client_Logged_Out();

// Starts retransmitting a message the caller has just sent once (Times_Sent = 1): stores it
// and schedules it one period from now, arming the timer when nothing earlier is scheduled.
// A present key has its value replaced. pending_msgs::FULL_MAP, and nothing scheduled, when the
// table has no free cell. `doubling`: resent 1, 3, 7, ... periods after the first send (each
// gap twice the one before) rather than every period, and given up, its destination silent,
// once Max_Retransmissions periods have passed: a message to a peer not known to read keeps the
// bytes sent there to a few copies over a window.
void Store_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n,
               Message_Type mode, std::string_view nick, std::string_view text,
               bool doubling = false);
// One copy of a fanned-out message for Store_Msgs: its destination (the caller's, kept alive
// for the call) and its number.
struct Stored_Copy {
  const End_Point_Type* to = nullptr;
  Seq_N_Type seq_n = 0;
};
// As Store_Msg for each copy, all from `from` with one mode, nick and text, under one taking of
// the global lock; `with_lock`, when given, runs first under the same taking (for the caller's
// own tables, which then change with the messages at once). pending_msgs::FULL_MAP at the first
// copy that finds no free cell; the copies before it stay stored.
void Store_Msgs(const End_Point_Type& from, std::span<const Stored_Copy> copies, Message_Type mode,
                std::string_view nick, std::string_view text,
                const std::function<void()>& with_lock = nullptr);
// An acknowledgement for the key has arrived: forget the message. Unknown keys are ignored.
// True when a message was pending under the key.
bool Delete_Msg(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n);
// The Mode of the pending message with that key, or ACK when none is pending.
Message_Type Get_Ack_Mode(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n);
// How many more messages the pending table can take now (its capacity minus the pending ones),
// read under the global lock.
int Free_Cells();
// The pending table's capacity: pending_msgs::Max unless set. Set_Capacity makes the table anew
// with that many cells (support::RANGE_ERROR outside 1 .. pending_msgs::Max_Capacity, or when
// messages are pending); a program that writes to many peers sets it at start-up. Main thread.
void Set_Capacity(int cells);
int Capacity();
// A budget of resends (0, the default: no limit). Credit comes back at per_period resends a
// Retransmission_Time and one for every message acknowledged, and is held up to the ceiling
// (at least per_period). A message due when the credit is spent is put off by a period without
// counting as sent. A program with many messages in flight sets it at start-up, so that its
// resends never fill the transport's delay buffer at once, and so that they follow what its
// peers take: peers that fall behind (starved of CPU, say) acknowledge less and are resent
// less, instead of being buried in copies they have yet to read. Main thread.
void Set_Resend_Budget(int per_period, int ceiling = 0);
// On: of the copies due to a peer not heard from since their previous turn, one a period is
// resent (the oldest due) and the others count the period as a transmission without leaving,
// so that each is still given up on time. Off (the default): every due copy leaves. A program
// that keeps many copies in flight to each peer turns it on at start-up, so that a peer behind
// on its reading is not buried in copies it has yet to read. Main thread.
void Set_Probe_Silent_Peers(bool on);

// Sends a pending message once more now, outside its schedule, which stays as it was: a
// program that learns early that a copy was lost need not wait for its period. It takes a
// resend from the budget, and does nothing when the budget is spent or the message is not
// pending (or doubles its period). Any thread but the timer's; takes the global lock.
void Resend_Now(const End_Point_Type& from, const End_Point_Type& to, Seq_N_Type seq_n);

// Signs of life. Every datagram from a peer that passes the sender check is one; the message
// handlers report it here. A message whose transmissions are used up is still resent on
// schedule while its destination has shown life within the last window (Max_Retransmissions
// periods); it is given up only once the destination has been silent for the whole window.
// A retransmission pass that runs far later than it was due (the program itself was stopped)
// counts the stop as nobody's silence: every window starts again at that pass.
// The table keeps the Peer_Capacity peers heard from last. Any thread, with or without the
// global lock (its own lock is innermost).
inline constexpr int Peer_Capacity = 160;
void Note_Sign_Of_Life(const End_Point_Type& peer);
// True when the peer has shown life within the last window (or the window restarted since).
bool Peer_Alive(const End_Point_Type& peer);

// Keeping instead of giving up: a message of this kind whose destination has been silent for
// the whole window is not dropped but kept in the table ("parked"). Of the parked messages only
// the first (the oldest) is resent, once every probe period, until it is acknowledged; then the
// others are sent again at once, in order, and retransmitted as usual, and the resume operation
// runs. The give-up operation is still told of every message parked. Main thread, at start-up.
void Keep_Given_Up(Message_Type mode, std::chrono::nanoseconds probe_period);
// Runs when the first parked message is acknowledged, holding the global lock (so it must not
// take it), on the thread that handled the acknowledgement. Replaces the one set before.
void Set_Resume_Procedure(std::function<void()> proc);
// The messages of the kind still pending (parked ones included), counted under the global lock.
int Pending_Count(Message_Type mode);
// The parked messages, counted under the global lock.
int Parked_Count();
// Forgets every pending message to the peer (a client the program has given up on). Takes the
// global lock.
void Forget_Peer(const End_Point_Type& to);

// Takes every pending message of the kind out of the table (parked ones included), in no
// particular order: a term that joins again sends what it kept anew. Takes the global lock.
std::vector<pending_msgs::Element_Type> Take_Msgs(Message_Type mode);

// The operation the retransmission pass calls for each message it gives up, with its key and
// value, after the message has left the table. It runs on the timer thread while the global
// lock is held, so it must not take that lock (no Protected_Call, no Store_Msg ...); an error
// it raises is dropped. Empty: nobody is told. Replaces the one registered before.
using Give_Up_Procedure_Type =
    std::function<void(const pending_msgs::Key_Type& key, const pending_msgs::Value_Type& value)>;
void Set_Give_Up_Procedure(Give_Up_Procedure_Type proc);

// "Pending messages: ", then "Key: <Key_Image>" and "Value: <Value_Image>" for each entry in the
// table's order. Takes no lock: the caller holds the global lock.
void Print_Pending_Msgs() REQUIRES(protected_ops::Global_Lock);
// "Retransmission times: ", then "Id: <Key_Image>" and "Time: <Time_Image>" for each entry
// front to back. Takes no lock: the caller holds the global lock.
void Print_Retransmission_Times() REQUIRES(protected_ops::Global_Lock);
// Whole seconds since the clock's origin and the rest: 75.25 s gives " 75: 0.250000000".
std::string Time_Image(std::chrono::steady_clock::time_point instant);

// Counts since the program started: copies sent again by the retransmission pass (the probes
// of parked messages and their resumption included), and messages given up (parked ones not
// included). Any thread, with or without the global lock.
uint64_t Copies_Resent();
uint64_t Messages_Given_Up();

// Test hook: empties the table, the schedule and the table of signs of life, clears
// Client_Logged_Out, the give-up and resume operations and the kept kind, and restores both
// settings to their defaults. An armed timer stays armed and finds
// nothing to do.
void Reset_For_Testing();

}  // namespace retransmission_handler
