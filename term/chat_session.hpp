// Public: the term's chat session: the join (INIT with its own retransmission, the WELCOME
// awaited on the reply end point), the chat loop that sends every line the user types and
// acts on the local commands, the join again after the hub dropped or forgot this term, the
// leave, and the keep-alive that gives the hub a sign of life while the term has nothing to
// send.
//
// Threads: Join and Chat run on the main thread; Keep_Alive has a thread of its own. `who` is
// taken by the receiver thread and read by the main thread (it has its own lock);
// `warned_of_silence` is read and changed from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chat/program_setup.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "support/thread_safety.hpp"
#include "term/term_console.hpp"
#include "term/who_list.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace chat_session {

using chat_messages::Seq_N_Type;
using End_Point_Type = lower_layer_udp::End_Point_Type;

inline constexpr std::string_view Greeting = "Vostrel v3.0: ";
// While the hub is silent, the first line it has not acknowledged is sent again this often.
inline constexpr auto Probe_Period = std::chrono::seconds(5);
// Every outgoing message is built in a buffer of this size.
inline constexpr int64_t Msg_Buffer_Size = 1024;

struct Command_Line {
  std::string Server_Name;
  int32_t Server_Port = 0;
  End_Point_Type Server_EP;
  std::string Nick;
  int32_t Min_Delay = 0;
  int32_t Max_Delay = 0;
  int32_t Fault_Pct = 0;
};

enum class Join_Result { UNREACHABLE, REFUSED, ADMITTED, INTERRUPTED, DEAF };

// The receiver has stopped on an error: nothing can be received any more.
bool Deaf();

// Sends INIT up to Max_Retransmissions times, one period apart, until a WELCOME from the hub's
// host arrives on the reply end point, from any port: a hub may answer from a socket other than
// the one the INIT went to. Anything else arriving there (a WELCOME from another host included)
// is ignored for the rest of the period. An ending signal stops it.
// Answers are received into a buffer that takes any datagram, so a stray one larger than
// the message buffer is ignored like any other.
Join_Result Join(const Command_Line& line, const End_Point_Type& reply_ep,
                 const End_Point_Type& handler_ep, lower_layer::Stream& msg_buffer,
                 const term_console::Signal_Watcher& signals);

// Who is in the chat, as the hub has told this term.
extern who_list::Who_List who;

// Whether the user has been told that the hub stopped acknowledging (and not yet that it
// answers again). Any thread.
extern std::atomic<bool> warned_of_silence;

// Gives the hub a sign of life every period while the term has nothing on its way to it: an
// ACK repeating the number of the last SERVER message the term took, which changes nothing at
// the hub. A hub drops a member that has sent one and then falls silent for three periods, so
// a term that was killed leaves the room within a minute, and one that merely listens stays.
// Its own thread, started with the chat and stopped (joined) before the machinery below stops;
// it takes the global lock only inside Free_Cells.
class Keep_Alive {
 public:
  // Each sign of life goes out `copies` times, `spacing` apart: on a lossy network the hub
  // must not take three lost datagrams in a row for a term that went away.
  Keep_Alive(const End_Point_Type& handler_ep, const End_Point_Type& server_ep,
             std::chrono::milliseconds period, int copies, std::chrono::nanoseconds spacing);
  Keep_Alive(const Keep_Alive&) = delete;
  Keep_Alive& operator=(const Keep_Alive&) = delete;
  ~Keep_Alive();

 private:
  void Run();
  // Waits up to `timeout` for the stop; true when it came. The lock is held only here, never
  // while the thread takes the global lock or sends.
  bool Stopped_Within(std::chrono::nanoseconds timeout);

  const End_Point_Type handler_ep_;
  const End_Point_Type server_ep_;
  const std::chrono::milliseconds period_;
  const int copies_;
  const std::chrono::nanoseconds spacing_;
  thread_safety::Mutex mutex_;  // innermost
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

class Chat {
 public:
  Chat(const Command_Line& line, const End_Point_Type& reply_ep, const End_Point_Type& handler_ep,
       lower_layer::Stream& buffer, term_console::Console& console,
       const term_console::Signal_Watcher& signals);

  // The chat loop; returns once the LOGOUT is settled (or given up), the hub has expelled this
  // client, or a join again failed. A hub that drops this client, or that does not know it,
  // is joined again on the way.
  void Run();

  static bool Removed();

  // The exit status the chat ends with: 0 once the hub acknowledged the LOGOUT, or when no line
  // was left unacknowledged by a leave that the hub answered with "out of the room" or that a
  // signal asked for while joining again; 1 otherwise.
  int Status() const;

  // True when the chat ended because the hub expelled this client.
  static bool Expelled();

 private:
  // The hub has told this term that it is out of its room (dropped it, or never knew it).
  static bool Out_Of_Room();

  bool Table_Has_Room() const;

  // Lines pasted or piped faster than they go out wait; once a backlog has lasted
  // Backlog_Notice_After, the user is told how many lines are still waiting, once per backlog.
  void Note_Backlog();

  // Once a signal has asked to leave, the leave may wait until its deadline only.
  bool Out_Of_Time() const;

  // One step of a wait: Logout_Poll, or less when the leave's deadline comes first.
  void Pause() const;

  // Sends one WRITER under the number and keeps it for retransmission; a line too long for the
  // buffer raises before anything is sent.
  void Send_Writer(Seq_N_Type seq_n, const std::string& text);

  void Send_Line(const std::string& text);

  // The lines the hub has not acknowledged, taken out of the retransmission handler, oldest
  // first: the one furthest behind the last number sent comes first.
  std::vector<pending_msgs::Element_Type> Take_Kept_Lines() const;

  // Joins the hub again after it said this term is out of its room, and sends what was kept.
  // A hub that dropped this client still knows its end point and goes on with both numberings:
  // the kept lines go under their own numbers, and one it took before the drop (its ACK lost)
  // is acknowledged, not shown again. A hub that does not know this term (started again) starts
  // both numberings anew: every kept line is sent again under a new number, and may be shown
  // twice if the old hub had taken it. False, with the reason shown, when the join fails.
  bool Rejoin();

  // Sends the LOGOUT and waits until it is settled; true then. With the pending table full
  // it sends nothing and returns false, unless there is no more input to wait for: then it
  // waits until the table has room. After a signal every wait ends at the leave's deadline.
  // Lines the hub never acknowledged are abandoned then, and the user is told how many. A hub
  // that answers that this term is out of its room ends the wait at once.
  bool Leave(bool no_more_input);

  // Whole seconds, rounded up, that a leave which sent its LOGOUT at `sent_at` may wait: the
  // retransmission window, or less when a signal's deadline comes first.
  int64_t Longest_Leave(std::chrono::steady_clock::time_point sent_at) const;

  void Tell_Unacknowledged();

  void Tell_Abandoned(int lost);

  const Command_Line& line_;
  const End_Point_Type& reply_ep_;
  const End_Point_Type& handler_ep_;
  lower_layer::Stream& msg_buffer_;
  term_console::Console& console_;
  const term_console::Signal_Watcher& signals_;
  Keep_Alive keep_alive_;
  int64_t max_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> backlog_since_;
  bool backlog_told_ = false;
  Seq_N_Type seq_n_ = program_setup::First_Seq_N();  // the number of the last WRITER or LOGOUT sent
  bool leaving_ = false;      // the LOGOUT is sent, or leaving abandoned what was kept
  int abandoned_ = 0;         // kept lines a failed join again left behind
  bool interrupted_ = false;  // a signal asked to leave while joining again
};

}  // namespace chat_session
