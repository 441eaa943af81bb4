/*
 * Plays a whole room of chat clients against a relay or hub on loopback and records, for each
 * line, how many clients got it and when. Clients join first, then lines are sent at once or
 * scheduled. Run_Until is the engine: each round it sends what is due, polls the sockets and
 * passes input through Handle_Readable to Deliver, which finds the line by the id in its text.
 * Nothing is received or resent outside that loop, so a caller must keep running it. All clients
 * share one send and one receive buffer, whose content must be used before the next message.
 */
#include "bench/chat_room.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "chat/seq_order.hpp"
#include "transport/lower_layer_udp.hpp"

namespace bench {

namespace {

using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;

// The raw relay's registration request and its confirmation: bytes no chat kind uses.
constexpr uint8_t Register_Request = 'R';
constexpr uint8_t Register_Confirm = 'A';
// The TCP relay's greeting of a new connection.
constexpr const char* Tcp_Greeting = "A";
// How often an unanswered INIT or registration is repeated.
constexpr auto Join_Retry = std::chrono::milliseconds(100);
// Strays from other programs described on standard error, per room; the rest are only counted.
constexpr uint64_t Strays_Described = 5;
// How far ahead of the expected number a client keeps a SERVER message, as a term does.
constexpr Seq_N_Type Hold_Window = 100;
// The text of a deaf client's own lines starts so; they are not lines of the room.
constexpr std::string_view Chatter_Prefix = "chatter ";
// What the hub's presence lines and announcements say.
constexpr std::string_view In_The_Chat = "in the chat: ";
constexpr std::string_view Joins = " joins the chat";
constexpr std::string_view Leaves = " leaves the chat";

bool Ends_With(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The nicks a presence line names: "in the chat: a, b, c" with " and <n> more" at the end when
// the rest follow in further lines.
std::vector<std::string> Named_In_Presence(std::string_view text) {
  std::vector<std::string> names;
  if (text.substr(0, In_The_Chat.size()) != In_The_Chat) return names;
  text.remove_prefix(In_The_Chat.size());
  // "in the chat: c0, c1 and 3 more" is cut to "c0, c1". Both the " and " and the final " more"
  // must be there.
  if (const size_t more = text.rfind(" and ");
      more != std::string_view::npos && Ends_With(text, " more")) {
    text = text.substr(0, more);
  }
  // For "c0, c1" the start goes 0, 4, 8. The last name sets it past the end of the text, which
  // stops the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(", ", start);
    if (comma == std::string_view::npos) comma = text.size();
    names.emplace_back(text.substr(start, comma - start));
    start = comma + 2;
  }
  return names;
}

bool Same_End_Point(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// First() counts from 1, hence the subtraction. The span points into the buffer and goes stale
// when the buffer is next written.
std::span<const uint8_t> Unread(const lower_layer::Stream& buffer) {
  return {buffer.Data() + (buffer.First() - 1), static_cast<size_t>(buffer.Current_Length())};
}

// The id of a line whose text is "L<id> ...".
std::optional<size_t> Line_Id(const std::string& text) {
  // Parsing stops at the first character that is not a digit: "L12 xxx" gives 12. No digits, or a
  // number too large for size_t, gives nothing.
  if (text.size() < 2 || text[0] != 'L') return std::nullopt;
  size_t id = 0;
  const char* begin = text.data() + 1;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(begin, end, id);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return id;
}

}  // namespace

// One simulated participant. The reply socket takes the answer to INIT and the handler socket
// carries everything after it, each on a port chosen by the kernel. The object owns its TCP
// descriptor, so it cannot be copied; clients_ holds it by pointer, so references to it stay valid
// while more clients are added.
struct Room::Client {
  Client(const std::string& ip, std::string name)
      : nick(std::move(name)), reply(ip, 0), handler(ip, 0) {
    reply_ep = lower_layer_udp::Build(ip, reply.Port());
    handler_ep = lower_layer_udp::Build(ip, handler.Port());
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (tcp >= 0) ::close(tcp);
  }

  struct Pending_Writer {
    Seq_N_Type seq_n;
    std::string text;
    Time_Point due;
  };

  std::string nick;
  Udp_Socket reply;
  Udp_Socket handler;
  chat_messages::End_Point_Type reply_ep;
  chat_messages::End_Point_Type handler_ep;
  Seq_N_Type last_writer_seq = 0;      // the number of the last WRITER sent
  Seq_N_Type expected_server = 1;      // the number the next SERVER must carry
  std::deque<Pending_Writer> pending;  // own WRITERs awaiting an ACK, by due instant
  struct Held {
    std::string nick, text;
  };
  std::map<Seq_N_Type, Held> held;   // SERVER messages ahead of the expected one
  std::set<std::string> known;       // the others, as the hub has named them
  // Only the front is compared with the clock, so the instants must be appended in rising order.
  std::deque<Time_Point> scheduled;  // instants of the lines still to be sent
  // Raised in Send_Line when a line has receivers, lowered in Deliver when the last of them has
  // it.
  int in_flight = 0;                 // own lines not yet at every receiver
  bool deaf = false;
  Seq_N_Type unused_ack = 1000000000;  // the next number a deaf client acknowledges
  uint64_t chatter = 0;                // a deaf client's own lines sent
  std::optional<Time_Point> first_unacknowledged;
  std::optional<Time_Point> removal_notice;
  int welcome = -1;         // -1: no answer yet, 0: refused, 1: accepted
  bool registered = false;  // raw relay: registration confirmed
  bool joined = false;
  uint64_t announcements = 0;  // SERVER lines from "server" taken
  // Indexed by line id; a true entry makes a further copy count as a duplicate.
  std::vector<bool> seen;      // line ids shown
  int tcp = -1;                // TCP relay: the connection
  std::string tcp_input;       // TCP relay: bytes read up to the last complete line
  std::string tcp_output;      // TCP relay: bytes not yet written
};

Room::Room(Room_Settings settings)
    : settings_(std::move(settings)),
      receive_buffer_(lower_layer_udp::Max_Buffer_Size),
      send_buffer_(lower_layer_udp::Max_Buffer_Size),
      random_(settings_.seed) {
  target_ = Loopback_Address(settings_.target_ip, settings_.target_port);
}

// Defined here because destroying the owned clients needs the complete Client type.
Room::~Room() = default;

// Fills two parallel vectors: watches_[i] says whose socket poll_set_[i] is. It must run again
// whenever a client is added, a client's joined state changes or a TCP descriptor is opened or
// closed. A hub client's reply socket is watched until that client has joined.
void Room::Rebuild_Poll_Set() {
  poll_set_.clear();
  watches_.clear();
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (settings_.kind == Target_Kind::TCP) {
      if (clients_[i]->tcp < 0) continue;
      poll_set_.push_back(pollfd{clients_[i]->tcp, POLLIN, 0});
      watches_.push_back(Watch{static_cast<int>(i), false});
      continue;
    }
    poll_set_.push_back(pollfd{clients_[i]->handler.Fd(), POLLIN, 0});
    watches_.push_back(Watch{static_cast<int>(i), false});
    if (settings_.kind == Target_Kind::HUB && !clients_[i]->joined) {
      poll_set_.push_back(pollfd{clients_[i]->reply.Fd(), POLLIN, 0});
      watches_.push_back(Watch{static_cast<int>(i), true});
    }
  }
}

// A sum over the clients, so one announcement taken by three of them counts three times.
uint64_t Room::Announcements_Taken() const {
  uint64_t total = 0;
  for (const auto& client : clients_) total += client->announcements;
  return total;
}

// Counts the clients that have something unacknowledged, not the WRITERs themselves.
size_t Room::Writers_Waiting() const {
  size_t waiting = 0;
  for (const auto& client : clients_) waiting += client->pending.empty() ? 0 : 1;
  return waiting;
}

// Repeats INIT until Handle_Readable records an answer in client.welcome, then waits for the
// others to hear of the newcomer. The count is read before the first INIT so that no announcement
// slips by: with 10 taken and three earlier clients, it waits for 13. Both waits share one
// deadline.
bool Room::Join(Client& client, std::chrono::milliseconds deadline) {
  const Time_Point end = Clock::now() + deadline;
  const uint64_t announcements_before = Announcements_Taken();
  const int earlier = Size() - 1;
  while (client.welcome < 0 && Clock::now() < end) {
    chat_messages::Write_Init(send_buffer_, client.reply_ep, client.handler_ep, client.nick);
    Send_From(client.reply);
    Run_Until([&] { return client.welcome >= 0; }, std::min(end, Clock::now() + Join_Retry));
  }
  // A refusal is counted as a fault; running out of time just returns false.
  if (client.welcome != 1) {
    if (client.welcome == 0) ++faults_.refused;
    return false;
  }
  client.joined = true;
  Rebuild_Poll_Set();
  // Every earlier client takes the announcement of this join before the next one comes.
  return Run_Until(
      [&] {
        return Announcements_Taken() >= announcements_before + static_cast<uint64_t>(earlier);
      },
      end);
}

// Sizes are compared, not names. In a room of one nobody else is needed, so the answer is true at
// once.
bool Room::Everyone_Known() const {
  const size_t others = clients_.size() - 1;
  return std::all_of(clients_.begin(), clients_.end(),
                     [&](const auto& client) { return client->known.size() >= others; });
}

// Sends the INITs of all newcomers in one burst instead of one after another. Announcements and
// presence lines then mix, so the end is judged by the names each client knows and not by a count
// of announcements.
bool Room::Join_Together(int count, std::chrono::milliseconds deadline) {
  const Time_Point end = Clock::now() + deadline;
  const size_t first = clients_.size();
  for (int i = 0; i < count; ++i) {
    clients_.push_back(
        std::make_unique<Client>(settings_.client_ip, "c" + std::to_string(clients_.size())));
  }
  // Kept as long as clients_, since both share an index. The largest time point means that no
  // leave has been announced.
  leave_announced_.resize(clients_.size(), Time_Point::max());
  Rebuild_Poll_Set();
  auto all_answered = [&] {
    for (size_t i = first; i < clients_.size(); ++i) {
      if (clients_[i]->welcome < 0) return false;
    }
    return true;
  };
  while (!all_answered() && Clock::now() < end) {
    for (size_t i = first; i < clients_.size(); ++i) {
      Client& client = *clients_[i];
      // A repeat goes only to those still without an answer.
      if (client.welcome >= 0) continue;
      chat_messages::Write_Init(send_buffer_, client.reply_ep, client.handler_ep, client.nick);
      Send_From(client.reply);
    }
    Run_Until(all_answered, std::min(end, Clock::now() + Join_Retry));
  }
  // The loop runs to its end even after a refusal, so that each refusal is counted and every
  // newcomer gets its joined state.
  bool admitted = true;
  for (size_t i = first; i < clients_.size(); ++i) {
    Client& client = *clients_[i];
    if (client.welcome == 0) ++faults_.refused;
    admitted = admitted && client.welcome == 1;
    client.joined = client.welcome == 1;
  }
  Rebuild_Poll_Set();
  return admitted && Run_Until([&] { return Everyone_Known(); }, end);
}

// Goes straight to the socket, so the simulated loss and delay of Send_From do not touch it. The
// confirmation arrives in On_Handler_Datagram, which sets registered.
bool Room::Register(Client& client, std::chrono::milliseconds deadline) {
  const Time_Point end = Clock::now() + deadline;
  const uint8_t request = Register_Request;
  while (!client.registered && Clock::now() < end) {
    client.handler.Send_To(target_, std::span<const uint8_t>(&request, 1));
    Run_Until([&] { return client.registered; }, std::min(end, Clock::now() + Join_Retry));
  }
  client.joined = client.registered;
  return client.registered;
}

bool Room::Connect(Client& client, std::chrono::milliseconds deadline) {
  const Time_Point end = Clock::now() + deadline;
  const sockaddr_in local = Loopback_Address(settings_.client_ip, 0);
  // A connection to loopback is made (or refused) at once; only then are its reads and writes
  // made non-blocking. A refusal (the relay is not listening yet, just started) is tried again.
  for (;;) {
    // Each attempt starts with a fresh socket, and the one that was refused is closed first.
    if (client.tcp >= 0) ::close(client.tcp);
    client.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.tcp < 0) return false;
    if (::bind(client.tcp, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(client.tcp, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
      break;
    }
    // Any error but a refusal ends the attempts, as does the deadline.
    if (errno != ECONNREFUSED || Clock::now() >= end) return false;
    // Waits 10 ms inside the event loop, so the clients already connected are still served.
    Run_For(Join_Retry / 10);
  }
  // With TCP_NODELAY a short line leaves at once instead of waiting to be joined with later ones,
  // which would show up as latency.
  const int one = 1;
  ::setsockopt(client.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(client.tcp, F_SETFL, ::fcntl(client.tcp, F_GETFL) | O_NONBLOCK);
  Rebuild_Poll_Set();
  // Being connected is not enough: the greeting must have been read. A connection that is closed
  // meanwhile ends the wait early.
  Run_Until([&] { return client.registered || client.tcp < 0; }, end);
  client.joined = client.registered;
  return client.registered;
}

// Adds clients strictly one by one and stops at the first failure, leaving the failed client in
// the room's list. Nicks follow the index: c0, c1, c2.
bool Room::Add_Clients(int count, std::chrono::milliseconds per_client_deadline) {
  for (int i = 0; i < count; ++i) {
    clients_.push_back(
        std::make_unique<Client>(settings_.client_ip, "c" + std::to_string(clients_.size())));
    leave_announced_.resize(clients_.size(), Time_Point::max());
    Rebuild_Poll_Set();
    Client& client = *clients_.back();
    const bool ok = settings_.kind == Target_Kind::HUB   ? Join(client, per_client_deadline)
                    : settings_.kind == Target_Kind::TCP ? Connect(client, per_client_deadline)
                                                         : Register(client, per_client_deadline);
    if (!ok) return false;
  }
  return true;
}

// Sends what send_buffer_ holds, after the simulated loss and delay. A percentage of 5 drops the
// draws 1 to 5 out of 100. A WRITER dropped here on the way to a hub stays pending, and Resend_Due
// sends it again.
void Room::Send_From(const Udp_Socket& socket) {
  const auto bytes = Unread(send_buffer_);
  if (settings_.client_fault_pct > 0 &&
      std::uniform_int_distribution<int>(1, 100)(random_) <= settings_.client_fault_pct) {
    return;  // lost on the client's side
  }
  if (settings_.client_max_delay <= 0) {
    socket.Send_To(target_, bytes);
    return;
  }
  const int delay = std::uniform_int_distribution<int>(settings_.client_min_delay,
                                                       settings_.client_max_delay)(random_);
  // The bytes are copied because send_buffer_ is reused before the datagram is due. Delays are
  // drawn one by one, so a later datagram can overtake an earlier one.
  delayed_.push(Delayed_Datagram{Clock::now() + std::chrono::milliseconds(delay), socket.Fd(),
                                 std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

// Relies on the queue having the earliest datagram on top. Returns when the next is due, or the
// largest time point when none waits, so Run_Until knows how long it may sleep.
Time_Point Room::Send_Delayed(Time_Point now) {
  while (!delayed_.empty() && delayed_.top().due <= now) {
    const Delayed_Datagram& datagram = delayed_.top();
    for (;;) {
      const ssize_t n = ::sendto(datagram.fd, datagram.bytes.data(), datagram.bytes.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
      // An error other than an interruption ends the attempt, and the datagram is then gone as if
      // lost on the way.
      if (n >= 0 || errno != EINTR) break;
    }
    delayed_.pop();
  }
  return delayed_.empty() ? Time_Point::max() : delayed_.top().due;
}

void Room::Schedule_Lines(int writer, int count, Time_Point first,
                          std::chrono::nanoseconds spacing) {
  Client& client = *clients_.at(static_cast<size_t>(writer));
  for (int i = 0; i < count; ++i) {
    client.scheduled.push_back(first + i * std::chrono::duration_cast<Clock::duration>(spacing));
  }
}

size_t Room::Lines_Scheduled() const {
  size_t waiting = 0;
  for (const auto& client : clients_) waiting += client->scheduled.size();
  return waiting;
}

Time_Point Room::Send_Scheduled(Time_Point now) {
  Time_Point next = Time_Point::max();
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& client = *clients_[i];
    // If the loop comes late, every overdue line is sent now, one after another, and none is
    // skipped.
    while (!client.scheduled.empty() && client.scheduled.front() <= now) {
      client.scheduled.pop_front();
      Send_Line(static_cast<int>(i));
    }
    if (!client.scheduled.empty()) next = std::min(next, client.scheduled.front());
  }
  return next;
}

int Room::In_Flight(int writer) const {
  return clients_.at(static_cast<size_t>(writer))->in_flight;
}

// Lines sent from now on no longer expect this client. A line already on its way still counts it
// among its receivers.
void Room::Go_Deaf(int client) {
  clients_.at(static_cast<size_t>(client))->deaf = true;
}

// The number rises with each call, so no two of these ACKs are the same.
void Room::Send_Unused_Ack(int index) {
  Client& client = *clients_.at(static_cast<size_t>(index));
  chat_messages::Write_Ack(send_buffer_, client.handler_ep, client.unused_ack++);
  Send_From(client.handler);
}

// Uses up a WRITER number like a real line but is entered neither in lines_ nor in pending, so it
// is never resent and never measured. Receivers know it by its prefix.
void Room::Send_Chatter(int index) {
  Client& client = *clients_.at(static_cast<size_t>(index));
  const Seq_N_Type seq_n = chat_messages::Next(client.last_writer_seq);
  client.last_writer_seq = seq_n;
  Send_Writer(client, seq_n, std::string(Chatter_Prefix) + std::to_string(++client.chatter));
}

std::optional<Time_Point> Room::First_Unacknowledged(int client) const {
  return clients_.at(static_cast<size_t>(client))->first_unacknowledged;
}

std::optional<Time_Point> Room::Removal_Notice(int client) const {
  return clients_.at(static_cast<size_t>(client))->removal_notice;
}

std::optional<Time_Point> Room::Leave_Announced(int client) const {
  const Time_Point at = leave_announced_.at(static_cast<size_t>(client));
  if (at == Time_Point::max()) return std::nullopt;
  return at;
}

void Room::Send_Writer(Client& client, Seq_N_Type seq_n, const std::string& text) {
  chat_messages::Write_Writer(send_buffer_, client.handler_ep, seq_n, client.nick, text);
  Send_From(client.handler);
}

void Room::Send_Ack(Client& client, Seq_N_Type seq_n) {
  chat_messages::Write_Ack(send_buffer_, client.handler_ep, seq_n);
  Send_From(client.handler);
}

size_t Room::Send_Line(int writer) {
  Client& client = *clients_.at(static_cast<size_t>(writer));
  const size_t id = lines_.size();
  std::string text = "L" + std::to_string(id) + " ";
  if (static_cast<int>(text.size()) < settings_.text_length) {
    text.append(static_cast<size_t>(settings_.text_length) - text.size(), 'x');
  }
  Line line;
  line.writer = writer;
  line.expected = 0;
  // The receivers are fixed at the moment of sending: everyone but the writer and the deaf
  // clients.
  for (const auto& other : clients_) {
    if (other.get() != &client && !other->deaf) ++line.expected;
  }
  // A line without receivers never counts as in flight; it is complete as soon as it is sent.
  if (line.expected > 0) ++client.in_flight;
  const Seq_N_Type seq_n = chat_messages::Next(client.last_writer_seq);
  client.last_writer_seq = seq_n;
  // Taken before the send, so the cost of the send call is part of the measured time.
  line.sent = Clock::now();
  lines_.push_back(line);
  if (settings_.kind == Target_Kind::TCP) {
    client.tcp_output += text;
    client.tcp_output += '\n';
    Flush_Tcp(client);
    if (line.expected == 0) ++lines_complete_;
    return id;
  }
  Send_Writer(client, seq_n, text);
  // Only the hub answers WRITERs with ACKs, so only then is the text kept for sending again.
  if (settings_.kind == Target_Kind::HUB) {
    client.pending.push_back(Client::Pending_Writer{seq_n, std::move(text),
                                                    line.sent + settings_.retransmission_period});
  }
  if (line.expected == 0) ++lines_complete_;
  return id;
}

// Each entry gets the same period and goes to the back, so the front is always the earliest and
// the search can stop there. A repeat keeps its number, so an ACK for either copy settles it.
Time_Point Room::Resend_Due(Time_Point now) {
  Time_Point next = Time_Point::max();
  for (auto& owned : clients_) {
    Client& client = *owned;
    while (!client.pending.empty() && client.pending.front().due <= now) {
      auto writer = std::move(client.pending.front());
      client.pending.pop_front();
      Send_Writer(client, writer.seq_n, writer.text);
      writer.due = now + settings_.retransmission_period;
      client.pending.push_back(std::move(writer));
    }
    if (!client.pending.empty()) next = std::min(next, client.pending.front().due);
  }
  return next;
}

// The last stage for every kind of target. Lines from "server" are only counted; other lines are
// matched by id, checked for duplicates and timed.
void Room::Deliver(Client& client, const std::string& nick, const std::string& text,
                   Time_Point now) {
  if (nick == "server") {
    ++client.announcements;
    return;
  }
  if (text.rfind(Chatter_Prefix, 0) == 0) return;  // a deaf client's own line
  const auto id = Line_Id(text);
  // Must come before the indexing below, as the id comes from received text.
  if (!id || *id >= lines_.size()) {
    Note_Stray("a line with no id, or an id never sent", text.size());
    return;
  }
  // Grows with 1024 entries to spare, so it is not resized for every new line.
  if (client.seen.size() <= *id) client.seen.resize(std::max(lines_.size(), *id + 1) + 1024);
  if (client.seen[*id]) {
    ++faults_.duplicates;
    return;
  }
  client.seen[*id] = true;
  Line& line = lines_[*id];
  if (line.received == 0) line.first_arrival = now;
  line.last_arrival = now;
  ++line.received;
  // Equality, not "at least", makes a line complete exactly once.
  if (line.received == line.expected) {
    ++lines_complete_;
    --clients_[static_cast<size_t>(line.writer)]->in_flight;
  }
}

// Keeps the client's picture of who is in the room, then passes the line on. "c3 joins the chat"
// adds c3, the leave line removes it, and any other line from the hub is tried as a presence line.
void Room::Take_Server(Client& client, const std::string& nick, const std::string& text,
                       Time_Point now) {
  if (nick == "server") {
    if (Ends_With(text, Joins)) {
      client.known.insert(text.substr(0, text.size() - Joins.size()));
    } else if (Ends_With(text, Leaves)) {
      const std::string gone = text.substr(0, text.size() - Leaves.size());
      client.known.erase(gone);
      for (size_t i = 0; i < clients_.size(); ++i) {
        // The first client to take the announcement sets the time; later ones leave it alone.
        if (clients_[i]->nick == gone && leave_announced_[i] == Time_Point::max()) {
          leave_announced_[i] = now;
        }
      }
    } else {
      for (auto& name : Named_In_Presence(text)) client.known.insert(std::move(name));
    }
  }
  Deliver(client, nick, text, now);
}

// Writes until nothing is left or the kernel takes no more. What remains stays in tcp_output, and
// Run_Until asks for POLLOUT while there is any.
void Room::Flush_Tcp(Client& client) {
  while (client.tcp >= 0 && !client.tcp_output.empty()) {
    const ssize_t n = ::write(client.tcp, client.tcp_output.data(), client.tcp_output.size());
    if (n > 0) {
      client.tcp_output.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the rest goes when the socket is writable (POLLOUT)
    } else {
      break;
    }
  }
  // A full socket has already returned above, so output still left here means the write failed.
  if (client.tcp >= 0 && !client.tcp_output.empty()) {
    ++faults_.disconnected;
    ::close(client.tcp);
    client.tcp = -1;
    Rebuild_Poll_Set();
  }
}

// Writing comes first and may close the connection, hence the second check of the descriptor.
// Lines that came before the end of the stream are still delivered before it is closed.
void Room::Handle_Tcp(Client& client, short events, Time_Point now) {
  if ((events & POLLOUT) != 0) Flush_Tcp(client);
  if ((events & (POLLIN | POLLHUP | POLLERR)) == 0 || client.tcp < 0) return;
  std::span<uint8_t> storage(receive_buffer_.Data(), static_cast<size_t>(receive_buffer_.Length()));
  bool ended = false;
  for (;;) {
    const ssize_t n = ::read(client.tcp, storage.data(), storage.size());
    if (n > 0) {
      client.tcp_input.append(reinterpret_cast<const char*>(storage.data()),
                              static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Running out of waiting bytes is the normal way out; a read of 0 or any other error means the
    // connection is over.
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  size_t start = 0;
  // From "A", "L3 xx" and an unfinished "L4", the first is the greeting, the second is delivered
  // and the third stays in tcp_input until its newline comes.
  for (size_t end = client.tcp_input.find('\n'); end != std::string::npos;
       end = client.tcp_input.find('\n', start)) {
    const std::string line = client.tcp_input.substr(start, end - start);
    start = end + 1;
    if (!client.registered && line == Tcp_Greeting) {
      client.registered = true;
      continue;
    }
    Deliver(client, "", line, now);
  }
  client.tcp_input.erase(0, start);
  if (ended) {
    ++faults_.disconnected;
    ::close(client.tcp);
    client.tcp = -1;
    Rebuild_Poll_Set();
  }
}

// Speaks for the client in two protocols. A raw relay sends a confirmation byte or a WRITER, which
// goes directly to Deliver; a hub sends numbered SERVER messages, which must be put in order
// first, and ACKs. A read that throws is caught in Handle_Readable.
void Room::On_Handler_Datagram(Client& client, size_t size, Time_Point now) {
  if (Is_Raw(settings_.kind)) {
    if (size == 1 && receive_buffer_.Data()[0] == Register_Confirm) {
      client.registered = true;
      return;
    }
    if (chat_messages::Read_Mode(receive_buffer_) != Message_Type::WRITER) {
      Note_Stray("not a WRITER from the raw relay", size);
      return;
    }
    const auto message = chat_messages::Read_Writer(receive_buffer_);
    if (settings_.kind == Target_Kind::RAW_ACK) Send_Ack(client, message.Seq_N);
    Deliver(client, message.Nick, message.Text, now);
    return;
  }
  switch (chat_messages::Read_Mode(receive_buffer_)) {
    case Message_Type::SERVER: {
      auto message = chat_messages::Read_Server(receive_buffer_);
      // Handled apart from the numbering, so the notice is seen even when earlier messages are
      // missing. For a deaf client removal is the expected outcome and no fault.
      if (message.Nick == "server" && message.Text == client.nick + std::string(Leaves)) {
        // The hub's notice that this client is out of the room, whatever its number.
        if (!client.removal_notice) {
          client.removal_notice = now;
          if (!client.deaf) ++faults_.removed;
        }
        if (!client.deaf) Send_Ack(client, message.Seq_N);
        break;
      }
      if (client.deaf) {
        // Reads, and acknowledges nothing.
        if (!client.first_unacknowledged) client.first_unacknowledged = now;
        break;
      }
      // With 5 expected, message 7 is held and acknowledged. When 5 comes it is taken and 6 is
      // expected; when 6 comes, the held 7 follows at once and 8 is expected.
      switch (seq_order::Classify(message.Seq_N, client.expected_server, Hold_Window)) {
        case seq_order::Place::Expected:
          Send_Ack(client, message.Seq_N);
          client.expected_server = chat_messages::Next(client.expected_server);
          Take_Server(client, message.Nick, message.Text, now);
          // Then the lines held for the numbers that follow.
          for (auto next = client.held.find(client.expected_server); next != client.held.end();
               next = client.held.find(client.expected_server)) {
            // Moved out first, because erasing the entry destroys it.
            const Client::Held line = std::move(next->second);
            client.held.erase(next);
            client.expected_server = chat_messages::Next(client.expected_server);
            Take_Server(client, line.nick, line.text, now);
          }
          break;
        // A second copy of a held number leaves the first in place but is acknowledged again, in
        // case the earlier ACK was lost.
        case seq_order::Place::Ahead:
          // Kept and acknowledged at once, as a term does, so the hub need not send it again.
          client.held.try_emplace(message.Seq_N,
                                  Client::Held{std::move(message.Nick), std::move(message.Text)});
          Send_Ack(client, message.Seq_N);
          break;
        case seq_order::Place::Taken:
          Send_Ack(client, message.Seq_N);  // a copy already shown whose ACK was lost
          break;
        case seq_order::Place::Far:
          break;  // further ahead: the hub resends it after the missing ones
      }
      break;
    }
    case Message_Type::ACK: {
      if (client.deaf) break;  // its WRITERs are sent once, and what comes back goes unseen
      const auto message = chat_messages::Read_Ack(receive_buffer_);
      auto& pending = client.pending;
      // An ACK that matches nothing, such as the second one after a repeat, is ignored.
      auto found = std::find_if(pending.begin(), pending.end(),
                                [&](const auto& w) { return w.seq_n == message.Seq_N; });
      if (found != pending.end()) pending.erase(found);
      break;
    }
    default:
      Note_Stray("neither SERVER nor ACK from the hub", size);
  }
}

// Counts each stray but describes only the first, with the first byte in the receive buffer.
void Room::Note_Stray(const char* what, size_t size) {
  if (faults_.stray++ > 0) return;
  faults_.first_stray = std::string(what) + " (" + std::to_string(size) + " bytes, first byte " +
                        std::to_string(receive_buffer_.Data()[0]) + ")";
}

// Kept apart from faults_, since a datagram from elsewhere says nothing about the target.
void Room::Note_Ignored(const sockaddr_in& from, size_t size) {
  if (strays_ignored_++ >= Strays_Described) return;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  std::fprintf(stderr,
               "vostrel_bench: ignored a stray datagram from %s:%u, not the target (%zu bytes, "
               "first byte %u)\n",
               ip, static_cast<unsigned>(ntohs(from.sin_port)), size,
               size > 0 ? static_cast<unsigned>(receive_buffer_.Data()[0]) : 0u);
}

// Empties the socket before returning, so one wake-up can take many datagrams.
void Room::Handle_Readable(const Watch& watch, Time_Point now) {
  Client& client = *clients_[static_cast<size_t>(watch.client)];
  if (settings_.kind == Target_Kind::TCP) {
    Handle_Tcp(client, watch.events, now);
    return;
  }
  const Udp_Socket& socket = watch.reply ? client.reply : client.handler;
  std::span<uint8_t> storage(receive_buffer_.Data(), static_cast<size_t>(receive_buffer_.Length()));
  for (;;) {
    sockaddr_in from{};
    const auto size = socket.Receive(storage, &from);
    if (!size) return;
    receive_buffer_.Reset(static_cast<int64_t>(*size));
    // Checked before any parsing, so a datagram from another sender can neither confirm a join nor
    // complete a line.
    if (!Same_End_Point(from, target_)) {
      Note_Ignored(from, *size);
      continue;
    }
    ++datagrams_received_;
    // A malformed datagram becomes a counted stray and does not end the run.
    try {
      if (watch.reply) {
        if (chat_messages::Read_Mode(receive_buffer_) == Message_Type::WELCOME) {
          client.welcome = chat_messages::Read_Welcome(receive_buffer_).Accepted ? 1 : 0;
        } else {
          Note_Stray("not a WELCOME on a reply socket", *size);
        }
      } else {
        On_Handler_Datagram(client, *size, now);
      }
    } catch (const std::exception& error) {
      // Too short, or an unknown end-point kind.
      Note_Stray((std::string("a datagram not read: ") + error.what()).c_str(), *size);
    }
    // Gives the next datagram its own arrival time instead of the moment poll returned.
    now = Clock::now();
  }
}

// The condition is tested before the clock, so one that already holds gives true even past the
// deadline. It is tested again after each round, not after each datagram.
bool Room::Run_Until(const std::function<bool()>& done, Time_Point deadline) {
  for (;;) {
    if (done()) return true;
    Time_Point now = Clock::now();
    if (now >= deadline) return false;
    // These calls do the sending as well as naming their next instant, so they must run before
    // every poll.
    const Time_Point wake =
        std::min({deadline, Resend_Due(now), Send_Delayed(now), Send_Scheduled(now)});
    // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin. The sleep is
    // capped at a second, after which the round simply starts again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait, 0, 1000));
    if (settings_.kind == Target_Kind::TCP) {
      for (size_t i = 0; i < poll_set_.size(); ++i) {
        // POLLOUT is asked for only with output waiting, since an idle socket is nearly always
        // writable and would wake poll every time.
        const bool waiting = !clients_[static_cast<size_t>(watches_[i].client)]->tcp_output.empty();
        poll_set_[i].events = static_cast<short>(POLLIN | (waiting ? POLLOUT : 0));
      }
    }
    const int ready = ::poll(poll_set_.data(), poll_set_.size(), timeout);
    if (ready <= 0) continue;  // time-out, or a signal
    now = Clock::now();
    for (size_t i = 0; i < poll_set_.size(); ++i) {
      // After a rebuild the new entries have no events, so the rest of this round is skipped; the
      // next poll reports whatever is still unread.
      if (poll_set_[i].revents == 0) continue;
      // The watch may be replaced while it is handled; work on a copy.
      Watch watch = watches_[i];
      watch.events = poll_set_[i].revents;
      Handle_Readable(watch, now);
    }
  }
}

// The condition never holds, so the loop serves all clients until the time is up.
void Room::Run_For(std::chrono::nanoseconds duration) {
  Run_Until([] { return false; }, Clock::now() + duration);
}

}  // namespace bench
