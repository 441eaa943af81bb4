// Internal: many chat clients in one process, driven by one event loop, against the hub, the
// raw relay (in one of its modes) or the TCP line relay.
//
// Every client has its own two UDP sockets on 127.0.0.1, as a term has: a reply socket (the
// INIT's reply end point, where the WELCOME arrives) and a handler socket (the handler end
// point, where SERVER and ACK traffic arrives and from which the client sends). Against the
// hub the clients speak the chat protocol with the project's message code: they join with
// INIT, take SERVER messages only with the next expected number, acknowledge every SERVER
// (re-acknowledging duplicates), keep the SERVER messages that arrive up to 100 numbers ahead of
// the expected one (acknowledged on arrival, shown once the gap before them is filled), and
// resend their own WRITERs every period until the hub acknowledges them or the limit is reached,
// as a term does. Their own datagrams are lost and delayed only when the room's settings say so
// (client_fault_pct, client_min_delay, client_max_delay: what a term started with those network
// settings does to what it sends); by default they are neither. Against the raw relay they register
// their handler socket, send the same WRITER datagrams, and receive the relayed copies; against its
// ack mode they answer every copy with one chat ACK datagram, else with nothing. Against the TCP
// line relay each client has one TCP connection instead (no UDP traffic at all), writes every line
// as its text and a newline, and reads the lines of the others from the byte stream.
//
// Each chat line carries its id in its text ("L<id> ..."), so every receiver can tell a new
// line from one shown twice, and the room knows when a line has reached everyone.
//
// A client takes only the datagrams that come from its target's end point (the hub's or the
// relay's address and port). Any other is a stray of another program on the machine (a hub of
// an earlier run resending to a port a client now uses, say): it is counted, described on
// standard error (the first few), and otherwise ignored; it is no fault of the run.
//
// Single-threaded: a room and its clients are used from one thread only.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "messages/chat_messages.hpp"

namespace bench {

enum class Target_Kind { HUB, RAW, RAW_ACK, RAW_MMSG, TCP };

// The raw relay in one of its modes.
constexpr bool Is_Raw(Target_Kind kind) {
  return kind == Target_Kind::RAW || kind == Target_Kind::RAW_ACK || kind == Target_Kind::RAW_MMSG;
}

struct Line {
  int writer = 0;  // the client that wrote it
  Time_Point sent;
  Time_Point first_arrival;
  Time_Point last_arrival;
  // Receivers the line must reach: everyone in the room but the writer and the deaf clients.
  int expected = 0;
  int received = 0;
  bool Complete() const { return received >= expected; }
};

struct Room_Settings {
  Target_Kind kind = Target_Kind::HUB;
  std::string target_ip;  // the hub's (or relay's) address: loopback
  uint16_t target_port = 0;
  std::string client_ip = "127.0.0.1";
  std::chrono::nanoseconds retransmission_period = std::chrono::seconds(1);
  int text_length = 32;  // bytes of every chat text
  // Against the hub: the clients' own simulated network, as a term's (0: none).
  int client_fault_pct = 0;
  int client_min_delay = 0;  // ms
  int client_max_delay = 0;  // ms
  uint32_t seed = 1;         // of the clients' loss and delay draws
};

// Counters of everything that went wrong; a sound run ends with all of them zero.
struct Room_Faults {
  uint64_t duplicates = 0;    // a line shown twice by one receiver
  uint64_t stray = 0;         // a datagram from the target that was not understood
  uint64_t refused = 0;       // a join refused
  uint64_t disconnected = 0;  // a TCP connection that ended or failed
  uint64_t removed = 0;       // a client (not a deaf one) told by the hub it is out of the room
  std::string first_stray;    // what the first stray datagram was
};

class Room {
 public:
  explicit Room(Room_Settings settings);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room();

  // Adds clients one by one: against the hub each joins (INIT until WELCOME) and the room
  // waits until every earlier client has taken the announcement of the join; against a relay
  // each registers (UDP) or connects and takes the greeting (TCP). False when one could not
  // join before the deadline.
  bool Add_Clients(int count, std::chrono::milliseconds per_client_deadline);
  // Against the hub: `count` clients send their INITs at once (again until each is welcomed),
  // then the room waits until every client knows every other one, from the presence lines and
  // the announcements of joins. False when one was refused or the deadline passed.
  bool Join_Together(int count, std::chrono::milliseconds deadline);
  int Size() const { return static_cast<int>(clients_.size()); }

  // Sends the next chat line from the client at `writer`; returns the line's id.
  size_t Send_Line(int writer);
  // Sends `count` lines from `writer`, the first at `first` and then one every `spacing` (a
  // term sends at most one line per 0.1 s), while the event loop runs.
  void Schedule_Lines(int writer, int count, Time_Point first, std::chrono::nanoseconds spacing);
  // Lines scheduled and not sent yet.
  size_t Lines_Scheduled() const;
  // Lines of `writer` not yet at every receiver.
  int In_Flight(int writer) const;
  const Line& Line_At(size_t id) const { return lines_[id]; }
  size_t Lines_Sent() const { return lines_.size(); }
  size_t Lines_Complete() const { return lines_complete_; }
  // Clients whose own WRITERs still wait for an ACK.
  size_t Writers_Waiting() const;

  // Runs the event loop until `done` holds or the deadline passes; true when `done` held.
  // `done` is checked after every batch of datagrams and timer work.
  bool Run_Until(const std::function<bool()>& done, Time_Point deadline);
  // Runs the event loop until the deadline (handling whatever arrives).
  void Run_For(std::chrono::nanoseconds duration);

  // From now on the client acknowledges nothing and takes no line (it is no longer counted as a
  // receiver of the lines sent afterwards), but it still reads what arrives: the instant of the
  // first copy it leaves unacknowledged and of the hub's notice that it is out of the room.
  void Go_Deaf(int client);
  // What a deaf client may still send: an ACK for a number the hub never used, or a line of its
  // own ("chatter <n>", sent once, not counted as a line of the room).
  void Send_Unused_Ack(int client);
  void Send_Chatter(int client);
  std::optional<Time_Point> First_Unacknowledged(int client) const;
  std::optional<Time_Point> Removal_Notice(int client) const;
  // When a client that is not deaf first took the announcement that `client` left.
  std::optional<Time_Point> Leave_Announced(int client) const;

  const Room_Faults& Faults() const { return faults_; }
  // Datagrams from elsewhere than the target, ignored (no fault of the run).
  uint64_t Strays_Ignored() const { return strays_ignored_; }
  // Lines that did not reach every receiver.
  size_t Lines_Lost() const { return lines_.size() - lines_complete_; }
  uint64_t Datagrams_Received() const { return datagrams_received_; }

 private:
  struct Client;
  struct Watch {
    int client;
    bool reply;        // the reply socket, else the handler socket (or the TCP connection)
    short events = 0;  // what poll reported for it
  };

  void Rebuild_Poll_Set();
  void Handle_Readable(const Watch& watch, Time_Point now);
  void On_Handler_Datagram(Client& client, size_t size, Time_Point now);
  void Deliver(Client& client, const std::string& nick, const std::string& text, Time_Point now);
  // Counts a datagram (or a TCP line) that was not understood, and describes the first one.
  void Note_Stray(const char* what, size_t size);
  // Counts a datagram from elsewhere than the target, and describes the first few.
  void Note_Ignored(const sockaddr_in& from, size_t size);
  void Send_Ack(Client& client, chat_messages::Seq_N_Type seq_n);
  // Every datagram of a client to the hub goes through here: lost, delayed or sent at once by
  // the clients' own simulated network.
  void Send_From(const Udp_Socket& socket);
  // Sends the delayed datagrams that are due; the instant the next one is due.
  Time_Point Send_Delayed(Time_Point now);
  // Sends the scheduled lines that are due; the instant the next one is due.
  Time_Point Send_Scheduled(Time_Point now);
  // A SERVER message the client takes in order (shown, or a notice from "server").
  void Take_Server(Client& client, const std::string& nick, const std::string& text,
                   Time_Point now);
  void Send_Writer(Client& client, chat_messages::Seq_N_Type seq_n, const std::string& text);
  // Resends due WRITERs; returns the earliest instant at which one is due next.
  Time_Point Resend_Due(Time_Point now);
  bool Join(Client& client, std::chrono::milliseconds deadline);
  bool Register(Client& client, std::chrono::milliseconds deadline);
  bool Connect(Client& client, std::chrono::milliseconds deadline);
  void Handle_Tcp(Client& client, short events, Time_Point now);
  // Writes what the client has buffered for the TCP relay, as far as its socket takes it.
  void Flush_Tcp(Client& client);
  uint64_t Announcements_Taken() const;
  bool Everyone_Known() const;

  Room_Settings settings_;
  sockaddr_in target_{};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<Line> lines_;
  size_t lines_complete_ = 0;
  Room_Faults faults_;
  uint64_t datagrams_received_ = 0;
  uint64_t strays_ignored_ = 0;

  std::vector<pollfd> poll_set_;
  std::vector<Watch> watches_;
  bool watch_replies_ = true;

  lower_layer::Stream receive_buffer_;
  lower_layer::Stream send_buffer_;

  struct Delayed_Datagram {
    Time_Point due;
    int fd;
    std::vector<uint8_t> bytes;
    bool operator>(const Delayed_Datagram& other) const { return due > other.due; }
  };
  std::priority_queue<Delayed_Datagram, std::vector<Delayed_Datagram>, std::greater<>> delayed_;
  std::mt19937 random_;
  std::vector<Time_Point> leave_announced_;  // by client; max() until announced
};

}  // namespace bench
