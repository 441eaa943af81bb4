// Public: the hub's registry of its clients.
//
// Active clients (joined, not left or expelled) live in a hash map of max_clients entries, keyed
// by nick, with their handler end point, the time of their last activity and the two sequence
// numbers of their conversation with the hub. Old clients (left or expelled) live in a sorted
// map of 150 entries with the time they left and the number last expected from them; when it is
// full the one that left longest ago makes room, and a nick may be in both tables at once. The
// registry admits clients (expelling the one idle longest when full, one that has not yet
// acknowledged its first message before any that has), relays a line to every active
// client as a reliable SERVER message, and prints both tables.
//
// It also keeps the receiver thread's open console line: the message handler and the registry
// print the pieces of one trace line ("INIT received from ana" and ": ACCEPTED"), and the pieces
// are collected here and written as one whole line, so no other output lands inside it.
//
// Every line goes into the relay backlog, the room's lines in order (author, text, excluded
// nick), and each active client has its own place in it: the lines after that place are its
// queue. A client is sent the lines of its queue, in order and each under its next number, as
// its window has room (Member_Window numbers from its oldest copy not yet acknowledged; one
// until it has acknowledged a copy), so the others go on at their own pace while one lags. A
// line leaves the backlog once every client has been sent it. A client whose queue exceeds
// Queue_Bound lines is dropped ("--> <nick> dropped: too far behind"). The queues are pumped
// whenever a window may have opened: when a copy is acknowledged, at the end of every datagram
// the message handler has handled, and by the registry's drain thread when the retransmission
// pass gives messages up. A line goes to the clients active when it was said.
//
// Threads: the registry's state is guarded by its own monitor, a re-entrant lock taken after
// the transport's The_Mutex (the receiver holds that while the message handler runs) and
// before the global lock of protected_ops. The message handler holds the monitor over a whole
// datagram (Hold); every operation but the prints, the open-line operations and the images
// takes it itself, and may be called from any thread that does not hold the global lock. Every
// change to a table is also made under the global lock (never while calling into the
// retransmission handler, which takes that lock itself), so a print never sees a change half
// done. Print_A_Map and Print_I_Map run on the console thread holding the global lock. The drain
// thread takes the monitor, then the global lock; the retransmission pass, holding the global lock,
// only wakes it (through the drain thread's own monitor, the innermost lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/text.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/protected_ops.hpp"
#include "support/hash_maps_g.hpp"
#include "support/ordered_maps_g.hpp"
#include "transport/lower_layer_udp.hpp"

namespace client_maps {

using End_Point_Type = lower_layer_udp::End_Point_Type;
using Seq_N_Type = chat_messages::Seq_N_Type;
// Wall-clock time; printed in local time.
using Time_Type = std::chrono::system_clock::time_point;

// The bounds of max_clients, and the capacity of the old-client table.
inline constexpr int Min_Clients = 2;
inline constexpr int Max_Clients = 50;
inline constexpr int Max_Old_Clients = 150;
// The copies that may wait for an ACK from one client at once (its window), once it has
// acknowledged one; before that, one. At 30 % loss a copy takes about two periods to be
// acknowledged, but one in fifty takes six or more, and the window does not move past its
// oldest copy meanwhile: this carries a burst of 350 lines to each client in a few seconds. A
// term keeps lines up to 99 numbers ahead of the one it expects, so a window spans fewer.
inline constexpr int Member_Window = 96;
static_assert(Member_Window < 100, "a term keeps no line 100 numbers ahead");
// The lines each writer of a full room may have waiting at once: a paste of this many lines
// from every member of a full room is taken at once, not a few lines at a time.
inline constexpr int Lines_Per_Member = 10;
// The lines a client's queue may hold beyond its window before it is dropped as too far behind
// (a client that has not acknowledged a copy yet may hold the whole ring, Backlog_Slots - 2):
// what the whole room may say at once.
inline constexpr int Queue_Bound = Max_Clients * Lines_Per_Member;
// The most bytes of text in one presence line, the hub's first message to a newcomer.
inline constexpr size_t Presence_Text_Limit = 200;
// The WRITERs a client may have kept ahead of the one expected, and how far ahead they may be.
inline constexpr int Ahead_Capacity = 32;
// The lines the writers may have waiting for clients that keep up, shared fairly among them
// (below): no more than one queue holds, so that the writers alone never push a client that
// keeps up beyond Queue_Bound. The backlog's ring has room for twice as many, since a client
// that has not acknowledged yet may hold lines until it is dropped; one slot holds a line of
// at most 1024 bytes with its author and excluded nick, so a full ring stays below 1.2 MB.
inline constexpr int Backlog_Capacity = Queue_Bound;
inline constexpr int Backlog_Slots = 2 * Backlog_Capacity;

// The backlog a writer may hold (its lines still waiting for some client, and its WRITERs
// kept ahead): a fair share of it, Backlog_Capacity / active clients but at least this many
// lines, so that one writer cannot take the room of all the others.
inline constexpr int Min_Backlog_Share = 4;

struct A_Value_Type {
  End_Point_Type EP;              // the client's handler end point; SERVER messages go there
  Time_Type Last_Time{};          // admission, then the last accepted WRITER
  Seq_N_Type Seq_N = 0;           // number of the last SERVER message sent to the client
  Seq_N_Type Expected_Seq_N = 1;  // number expected in its next WRITER or LOGOUT
};

struct I_Value_Type {
  Time_Type Leave_Time{};         // when it left or was expelled (the latest time)
  Seq_N_Type Expected_Seq_N = 0;  // the active value's number at that moment, updated later
  // What a client coming back from the same handler end point goes on with (see Add_Client):
  // that end point, the number of the last SERVER message sent to it, and the number expected
  // from it when it left (unlike Expected_Seq_N, not moved by its messages while it is out).
  End_Point_Type EP;
  Seq_N_Type Seq_N = 0;
  Seq_N_Type Resume_Seq_N = 0;
};

// The bucket of a nick in the active table: the sum of its character codes (0 .. 255), mod 50.
int Hash(std::string_view nick);

using A_Maps = hash_maps_g::Map<A_Value_Type, Hash, "CLIENT_MAPS.A_MAPS">;
using I_Maps = ordered_maps_g::Map<I_Value_Type, Max_Old_Clients, "CLIENT_MAPS.I_MAPS">;

// Holds the registry's monitor while it lives. The message handler holds one over each
// datagram, so that nothing else (the drain thread) changes the tables between its calls.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Gives the active table its capacity, max_clients (support::RANGE_ERROR outside 2 .. 50), and
// starts the drain thread, which the retransmission pass wakes when it gives messages up (the
// registry registers itself as the retransmission handler's give-up operation). The main
// program calls it once, after checking its command line and before binding. Main thread.
void Initialize(int max_clients);
// Stops the drain thread and withdraws it as the give-up operation; idempotent. The hub calls it
// before it stops the layers below (runtime::Stop), and a test that started the registry does
// too. Main thread, not holding the global lock.
void Finalize();

// The hub's bound end point: the sender of every SERVER message and the sender key under which
// they wait for acknowledgement. Set by the main program before binding.
void Set_Server_EP(const End_Point_Type& end_point);
End_Point_Type Server_EP();

// False, and nothing changed or printed, when the nick is active (at any end point). Otherwise
// completes the open console line with ": ACCEPTED", admits the client {EP, now, 0, 1} (an old
// client coming back from the handler end point it left from goes on with both numberings
// instead: {EP, now, its old Seq_N, its old Resume_Seq_N}; see Continue_Numbering) and, when
// the table is full, first expels the client idle longest (Expell_Oldest: the oldest Last_Time,
// the first met in iteration order among equal times; it is sent the notice directly, the
// others through the backlog, and the line "--> <nick> banned for being idle too long"
// follows). A client that has not acknowledged its presence line yet is expelled before any
// that has, so that newcomers who never read expel only one another. True when admitted.
//
// A client the hub cannot reach leaves the room the same way: when the retransmission handler
// gives up a SERVER message (its client silent for a whole window), the drain thread moves that
// client to the old clients, sends it "<nick> leaves the chat" directly, tells the others the
// same through the backlog and prints "--> <nick> dropped: no acknowledgement".
bool Add_Client(const End_Point_Type& end_point, std::string_view nick);
// Sends a client just admitted its first message, once it has been welcomed: "server" / "in
// the chat: ana, bob, carl" (the other active clients; at most Presence_Text_Limit bytes of
// text, ending in " and <n> more" when they do not all fit) or "server" / "you are the first in
// the chat", resent and, like any copy, given up with its client dropped when it is not
// acknowledged for a window. Until it is
// acknowledged the client is sent nothing else; then the names left over follow in further such
// lines, ahead of the room's lines. The message handler calls it for every admission, holding
// the monitor over the datagram from Add_Client on, so no line reaches the client before it.
void Greet(std::string_view nick);
// True when the nick is active and its stored end point equals the given one.
bool Writer_In_A_Map(std::string_view nick, const End_Point_Type& end_point);
// Last_Time := now. The nick must be active (no effect otherwise).
void Update_Time(std::string_view nick);
// A copy of the nick's active entry, if it is active.
std::optional<A_Value_Type> Get_Active(std::string_view nick);
// The active entry's Expected_Seq_N, else the old entry's, else 0.
Seq_N_Type Get_Expected_Seq_N(std::string_view nick);
// Sets the active entry's Expected_Seq_N, else the old entry's, else does nothing.
void Set_Expected_Seq_N(std::string_view nick, Seq_N_Type seq_n);
// An old client coming back from the handler end point it left from (a term the hub dropped,
// joining again) goes on with both numberings: a line it resends that was taken before it left
// is acknowledged as a repeat, not relayed again, and the lines sent to it before are not shown
// again. Add_Client calls it with the value it is about to admit.
void Continue_Numbering(std::string_view nick, A_Value_Type& value);
// The number of the hub's notice to a WRITER or LOGOUT whose nick is not active at its end
// point ("server" / "<nick> leaves the chat", kept for no retransmission): the number of the
// last SERVER message sent to that end point when the nick was an active client there (the
// notice of its drop), else the number before the first one, which tells a term that the hub
// does not know it.
Seq_N_Type Stranger_Notice_Seq_N(std::string_view nick, const End_Point_Type& end_point);

// Signs of life of the members. Every datagram from an active client's handler end point is
// one (Note_Heard). A member may also send a keep-alive: an ACK repeating the number of the
// last SERVER message it was sent, for a message no longer pending (the message handler asks
// Is_Keep_Alive about an ACK that deleted nothing). A member that has sent a keep-alive and is then
// silent for the silence limit (Set_Silence_Limit; 60 s unless set) is dropped by the drain thread,
// which looks a twelfth of the limit apart: "--> <nick> dropped: silent" on the console, "<nick>
// leaves the chat" to it directly and to the others through the backlog. A member that never
// sent one is never dropped for silence. A look that comes far later than it was due (the hub
// was stopped) counts the stop as nobody's silence.
void Note_Heard(const End_Point_Type& end_point, bool keep_alive = false);
bool Is_Keep_Alive(const End_Point_Type& end_point, Seq_N_Type seq_n);
// Main thread, before binding.
void Set_Silence_Limit(std::chrono::nanoseconds limit);

// Relays one line to every active client but the excluded nick: it joins the backlog, and each
// client is sent it (the next Seq_N, a SERVER message {Server_EP, Seq_N, author, text} sent to
// its EP and stored for retransmission) when its window has room, at once or later, in order
// (see above). Clients whose queue then exceeds Queue_Bound are dropped. pending_msgs::FULL_MAP
// when the backlog's ring is full, and lower_layer::STREAM_OVERFLOW when the message does not fit
// its 1024-byte buffer, both raised before anything is sent, counted or kept. A send that fails
// counts as a lost transmission: the message is kept and retransmitted like any other.
void Send_All(std::string_view excluded_nick, std::string_view author, std::string_view text);
// Moves an active nick to the old table {now, its Expected_Seq_N} (inserting or overwriting) and
// removes it from the active one. When the old table is full and the nick new to it, the old
// client that left longest ago makes room.
void Deactivate_Client(std::string_view nick);
// Whether a line of this author can wait in the backlog now: the backlog is not full and the
// author's lines waiting there for clients that keep up are fewer than its fair share. The
// message handler does not take (nor acknowledge) a WRITER beyond it, so its term resends it
// later. The author's kept WRITERs do not count here (the expected line is what lets them go)
// but they do when one more is to be kept, which leaves one place of the share for it.
bool Backlog_Has_Room_For(std::string_view author);
// The current fair share: Backlog_Capacity / active clients, at least Min_Backlog_Share.
int Fair_Share();
// Sends every client what its window has room for. The message handler calls it at the end
// of every datagram.
void Drain_Backlog();
// The lines in the backlog (those some client has not been sent yet).
int Backlog_Length();
// The copy numbered seq_n sent to the client at that end point has been acknowledged (the
// message handler found it pending). The window moves on past its oldest copies acknowledged,
// and, the first time, opens from 1 to Member_Window; the lines waiting for it go out. The
// window counts numbers from its oldest copy not yet acknowledged, not copies, so a client
// that holds lines behind a missing one is never sent more numbers ahead than it keeps.
void Copy_Acknowledged(const End_Point_Type& end_point, Seq_N_Type seq_n);
// A client's window now, the numbers it spans (from the oldest copy not yet acknowledged), and
// the lines in its queue.
struct Member_Window_State {
  int Window = 0;
  int In_Flight = 0;
  int Queued = 0;
};
std::optional<Member_Window_State> Get_Window(std::string_view nick);
// WRITERs ahead of the expected one. Keep_Ahead keeps one for the active nick (Already_Kept
// when that number is kept; Refused when Ahead_Capacity are kept or the writer's fair share of
// the backlog is used up); Take_Kept hands the kept line of that number back, once.
enum class Keep_Result { Kept, Already_Kept, Refused };
Keep_Result Keep_Ahead(std::string_view nick, Seq_N_Type seq_n, std::string_view text);
std::optional<std::string> Take_Kept(std::string_view nick, Seq_N_Type seq_n);

// What the registry counts, for the operator's stats line: the clients in each table, the
// relays waiting in the backlog, and since the program started the chat lines relayed (a line
// of a client handed on to the others; the hub's own notices are not counted), the copies of
// SERVER messages sent for the first time (one per recipient, notices included) and the clients
// dropped for not acknowledging. Takes the monitor: any thread not holding the global lock.
struct Counts {
  int Active = 0;
  int Old = 0;
  int Backlog = 0;
  uint64_t Lines_Relayed = 0;
  uint64_t Copies_Sent = 0;
  uint64_t Clients_Dropped = 0;
};
Counts Get_Counts();

// The two tables, as lines on standard output (written in one piece): an empty line, the title
// ("ACTIVE CLIENTS (joined or last spoke)" / "OLD CLIENTS (left)", saying what the times are),
// an underline of "=" as long as the title, one line per client ("nick (a.b.c.d:port): time"
// in iteration order / "nick: time" in ascending nick order) or "Empty", an empty line.
// The caller holds the global lock.
void Print_A_Map() REQUIRES(protected_ops::Global_Lock);
void Print_I_Map() REQUIRES(protected_ops::Global_Lock);

// The receiver thread's open console line. Put appends to it; Put_Line appends, then writes the
// whole line with its line end; End_Line writes an open line that was left unfinished (with a
// line end), and does nothing when there is none. Receiver thread only.
void Put(std::string_view text);
void Put_Line(std::string_view text = "");
void End_Line();

// Console lines for refused datagrams (an INIT refused, a WRITER or LOGOUT from a client not in
// the room), summed up per host so that a stranger cannot flood the console: the first such line
// from a host (the datagram's source address) is written, and those from the same host within
// the second after it are only counted; once that second is over, one line
// "(<n> more like this from <a.b.c.d>)" says how many were, when there were any. The registry
// follows Refusal_Hosts hosts at once; one more sums up the host followed longest at once and
// takes its place. Put_Refused_Line completes the open line with the text, as Put_Line does,
// and writes or counts it (a source that is no internet end point is always written). Receiver
// thread, holding the monitor.
inline constexpr int Refusal_Hosts = 64;
void Put_Refused_Line(const End_Point_Type& from, std::string_view text);
// Writes the summaries whose second is over. The message handler calls it after every
// datagram, and the drain thread when one falls due without any datagram.
void Sum_Up_Refusals();

// Text that came from the network, safe for the operator's terminal: its printable form
// (text::Printable), the rule both programs share.
inline std::string Safe_Text(std::string_view text) {
  return text::Printable(text);
}
// "%d-%b-%y %T.%i" in local time: "22-Dec-25 13:40:07.045".
std::string Time_Image(Time_Type time);
// "a.b.c.d:port" of an internet end point; the transport's image of any other, "null" for null.
std::string End_Point_Image(const End_Point_Type& end_point);
// The IPv4 address of an internet end point, as its four octets in dotted order in one number
// (127.0.0.1 is 0x7f000001); empty for a null end point or one of another kind.
std::optional<uint32_t> End_Point_IP(const End_Point_Type& end_point);

// Test hooks. A copy of a nick's old entry; the active nicks in iteration order; the clock that
// gives "now" (empty restores the system clock); back to empty tables and backlog, counts at 0,
// no Server_EP, capacity max_clients, the system clock and no open line, with the drain thread
// running and registered as the give-up operation (call it after
// retransmission_handler::Reset_For_Testing, which forgets that operation).
std::optional<I_Value_Type> Get_Old(std::string_view nick);
std::vector<std::string> Active_Nicks();
void Set_Clock_For_Testing(std::function<Time_Type()> clock);
void Reset_For_Testing(int max_clients);
// The number before the first one of every client admitted from now on (0 at start and after
// Reset_For_Testing): it is admitted as {EP, now, first, Next(first)}, so its first SERVER
// message and its first expected WRITER carry Next(first). The test build of the hub sets it
// to run a conversation across the wrap of the numbers. Main thread, before binding.
void Set_First_Seq_N(Seq_N_Type first);

}  // namespace client_maps
