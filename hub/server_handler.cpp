#include "hub/server_handler.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "chat/seq_order.hpp"
#include "chat/text.hpp"
#include "hub/client_maps.hpp"
#include "hub/join_limit.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/debugging.hpp"

namespace server_handler {

namespace {

using chat_messages::Message_Type;
using chat_messages::Seq_N_Type;
using client_maps::Put;
using client_maps::Put_Line;
using client_maps::Safe_Text;

// The module's trace: switch off.
constexpr debugging::Module_Trace Trace{"Server_Handler", false};

using chat_messages::Same_Host;

// Datagrams refused, for the stats line: written by the receiver thread, read by any.
std::atomic<uint64_t> malformed{0};
std::atomic<uint64_t> unknown_sender{0};
std::atomic<uint64_t> failed_sender_check{0};

void Count(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// Reads the datagram with one of the message readers; one that cannot be read is counted as
// malformed, and the reader's error ends the datagram as before.
template <class Reader>
auto Read(Reader&& reader, lower_layer_udp::Stream& buffer) {
  try {
    return reader(buffer);
  } catch (...) {
    Count(malformed);
    throw;
  }
}

// Whether the datagram may speak for the end point its message names: the same host, or a
// datagram from the hub's own address naming a loopback end point. That one comes from this
// machine too: a term here whose end points are on loopback, writing to the address the hub
// listens on (--listen), reaches it from that address.
bool May_Speak_For(const End_Point_Type& from, const End_Point_Type& claimed) {
  if (Same_Host(from, claimed)) return true;
  try {
    const uint32_t own = lower_layer_udp::IP_Of(client_maps::Server_EP());
    return lower_layer_udp::IP_Of(from) == own && (lower_layer_udp::IP_Of(claimed) >> 24) == 127;
  } catch (const support::Named_Error&) {
    return false;  // a null end point, or one of another kind
  }
}

// The sender check, counted when it fails.
bool Checked(bool same_host) {
  if (!same_host) Count(failed_sender_check);
  return same_host;
}

// A nick active at an end point other than the sender's belongs to someone else: an unknown
// sender must not move that client's numbers.
bool Active_Elsewhere(const std::string& nick, bool known) {
  return !known && client_maps::Get_Active(nick).has_value();
}

// Where a client's number stands against the one expected from it, across the wrap. A term has
// at most Term_In_Flight messages on their way, so a number that far ahead is still to come,
// not one taken before.
constexpr Seq_N_Type Term_In_Flight = 100;
seq_order::Place Place_Of(Seq_N_Type seq_n, Seq_N_Type expected) {
  return seq_order::Classify(seq_n, expected, Term_In_Flight);
}

// Everything the hub sends leaves from its own bound socket, so that its source is the address
// it listens on and names in its messages (the terms check it), whichever route the system
// would pick for an unbound socket.
void Send_From_Hub(const End_Point_Type& own, const End_Point_Type& to,
                   const lower_layer_udp::Stream& buffer) {
  if (own) {
    lower_layer_udp::Send_From(own, to, buffer);
  } else {
    lower_layer_udp::Send(to, buffer);
  }
}

void Send_Ack(lower_layer_udp::Stream& buffer, const End_Point_Type& own, const End_Point_Type& to,
              Seq_N_Type seq_n) {
  chat_messages::Write_Ack(buffer, own, seq_n);
  Send_From_Hub(own, to, buffer);
}

// When each stranger was last told that it is out of the room. A stranger is told at most once
// a second, and at most Notice_Slots strangers a second in all, so that a flood of messages
// naming other end points cannot make the hub a source of datagrams. Receiver thread only.
class Stranger_Notices {
 public:
  static constexpr int Notice_Slots = 64;
  static constexpr std::chrono::seconds Gap{1};

  // True, and the end point noted as told now, when it may be told.
  bool May_Tell(const End_Point_Type& end_point) {
    const auto values = lower_layer_udp::Inet_Of(end_point);
    if (!values) return false;
    const uint64_t key = ((uint64_t{values->IP} << 16) | values->Port) + 1;
    const auto now = std::chrono::steady_clock::now();
    Told* oldest = &told_[0];
    for (Told& slot : told_) {
      if (slot.Key == key) {
        if (now - slot.At < Gap) return false;
        oldest = &slot;
        break;
      }
      if (slot.At < oldest->At) oldest = &slot;
    }
    if (oldest->Key != key && oldest->Key != 0 && now - oldest->At < Gap) return false;
    *oldest = Told{key, now};
    return true;
  }

 private:
  struct Told {
    uint64_t Key = 0;  // address and port of the end point, plus one; 0: free
    std::chrono::steady_clock::time_point At{};
  };
  std::array<Told, Notice_Slots> told_{};
};

Stranger_Notices& Notices() {
  static Stranger_Notices notices;
  return notices;
}

// A WRITER or LOGOUT whose nick is not active at its end point: the sender is told once that
// it is out of the room, "server" / "<nick> leaves the chat", and the notice is not kept for
// retransmission (its next message asks again). A term dropped by this hub learns it and joins
// again; so does one that outlived a restart of the hub, which the notice's number tells apart
// (client_maps::Stranger_Notice_Seq_N). No term can have a nick against the rules: none is told.
void Tell_Stranger(const End_Point_Type& own, std::string_view nick, const End_Point_Type& to,
                   lower_layer_udp::Stream& buffer) {
  if (text::Nick_Refusal(nick)) return;
  if (!Notices().May_Tell(to)) return;
  chat_messages::Write_Server(buffer, own, client_maps::Stranger_Notice_Seq_N(nick, to), "server",
                              std::string(nick) + " leaves the chat");
  Send_From_Hub(own, to, buffer);
}

// The admissions of each host; set by the main program before binding, then the receiver
// thread's.
join_limit::Join_Limit& Joins() {
  static join_limit::Join_Limit joins;
  return joins;
}

// Whether the host the INIT came from may have one more client admitted now (one that is no
// internet end point is not counted).
bool Host_May_Join(const End_Point_Type& from) {
  const std::optional<uint32_t> host = client_maps::End_Point_IP(from);
  return !host || Joins().May_Admit(*host, join_limit::Clock::now());
}

void Note_Joined(const End_Point_Type& from) {
  if (const std::optional<uint32_t> host = client_maps::End_Point_IP(from)) {
    Joins().Note_Admission(*host, join_limit::Clock::now());
  }
}

void On_Init(const End_Point_Type& from, lower_layer_udp::Stream& buffer) {
  const auto message = Read([](auto& b) { return chat_messages::Read_Init(b); }, buffer);
  if (!Checked(May_Speak_For(from, message.Reply_EP) && May_Speak_For(from, message.Handler_EP)))
    return;
  bool accepted;
  bool admitted = false;
  if (const std::optional<std::string> refusal = text::Nick_Refusal(message.Nick)) {
    // Refused as a nick in use is: the term is told false and ends.
    client_maps::Put_Refused_Line(
        from, "INIT received from " + Safe_Text(message.Nick) + ": IGNORED, " + *refusal);
    accepted = false;
  } else if (client_maps::Writer_In_A_Map(message.Nick, message.Handler_EP)) {
    // A repeated INIT whose WELCOME was lost.
    client_maps::Note_Heard(message.Handler_EP);
    accepted = true;
  } else if (!client_maps::Get_Active(message.Nick).has_value() && !Host_May_Join(from)) {
    // A new admission beyond what its host may have now: refused, the room left as it is.
    client_maps::Put_Refused_Line(from, "INIT received from " + Safe_Text(message.Nick) +
                                            ": IGNORED, too many joins from this host");
    accepted = false;
  } else {
    Put("INIT received from " + Safe_Text(message.Nick));
    accepted = client_maps::Add_Client(message.Handler_EP, message.Nick);
    admitted = accepted;
    if (accepted) {
      Note_Joined(from);
      try {
        client_maps::Send_All(message.Nick, "server", message.Nick + " joins the chat");
      } catch (const pending_msgs::FULL_MAP&) {
        // The backlog is full: the others miss the announcement, the newcomer still gets in.
      }
    } else {
      client_maps::Put_Refused_Line(from, ": IGNORED, nick already used");
    }
  }
  chat_messages::Write_Welcome(buffer, accepted);
  Send_From_Hub(client_maps::Server_EP(), message.Reply_EP, buffer);
  // After the WELCOME, which the term waits for before it takes lines.
  if (admitted) client_maps::Greet(message.Nick);
}

void On_Writer(const End_Point_Type& from, const End_Point_Type& own,
               lower_layer_udp::Stream& buffer) {
  const auto message = Read([](auto& b) { return chat_messages::Read_Writer(b); }, buffer);
  if (!Checked(May_Speak_For(from, message.Sender_EP))) return;
  const bool known = client_maps::Writer_In_A_Map(message.Nick, message.Sender_EP);
  if (known) {
    client_maps::Note_Heard(message.Sender_EP);
  } else {
    Count(unknown_sender);
  }
  const Seq_N_Type expected = client_maps::Get_Expected_Seq_N(message.Nick);
  const seq_order::Place place = Place_Of(message.Seq_N, expected);
  if (place == seq_order::Place::Expected) {
    // Beyond its share of the backlog a line is not taken, nor acknowledged: its term sends it
    // again, and meanwhile the others' lines go first in turn.
    if (known && !client_maps::Backlog_Has_Room_For(message.Nick)) return;
    Put("WRITER received from ");
    if (known) {
      client_maps::Update_Time(message.Nick);
      client_maps::Send_All(message.Nick, message.Nick, message.Text);
      Put_Line(Safe_Text(message.Nick) + ": " + Safe_Text(message.Text));
      Send_Ack(buffer, own, message.Sender_EP, message.Seq_N);
    } else {
      client_maps::Put_Refused_Line(from, "unknown client. IGNORED");
    }
    if (Active_Elsewhere(message.Nick, known)) return;
    Seq_N_Type next = chat_messages::Next(expected);
    client_maps::Set_Expected_Seq_N(message.Nick, next);
    if (!known) return;
    // The lines kept ahead that follow now, in order; they were acknowledged when kept.
    while (std::optional<std::string> kept = client_maps::Take_Kept(message.Nick, next)) {
      client_maps::Send_All(message.Nick, message.Nick, *kept);
      Put_Line("WRITER received from " + Safe_Text(message.Nick) + ": " + Safe_Text(*kept));
      next = chat_messages::Next(next);
      client_maps::Set_Expected_Seq_N(message.Nick, next);
    }
  } else if (known && place == seq_order::Place::Ahead &&
             seq_order::Distance_Ahead(message.Seq_N, expected) <= client_maps::Ahead_Capacity) {
    // Sent before one still missing: kept, and acknowledged (again, when it is a repeat), so
    // that its term need not send it again; relayed once the gap is filled.
    if (client_maps::Keep_Ahead(message.Nick, message.Seq_N, message.Text) !=
        client_maps::Keep_Result::Refused) {
      Send_Ack(buffer, own, message.Sender_EP, message.Seq_N);
    }
  } else if (known && place == seq_order::Place::Taken) {
    // A line already taken whose ACK was lost.
    Send_Ack(buffer, own, message.Sender_EP, message.Seq_N);
  }
  if (!known) Tell_Stranger(own, message.Nick, message.Sender_EP, buffer);
}

void On_Logout(const End_Point_Type& from, const End_Point_Type& own,
               lower_layer_udp::Stream& buffer) {
  const auto message = Read([](auto& b) { return chat_messages::Read_Logout(b); }, buffer);
  if (!Checked(May_Speak_For(from, message.Sender_EP))) return;
  const bool known = client_maps::Writer_In_A_Map(message.Nick, message.Sender_EP);
  if (!known) Count(unknown_sender);
  const Seq_N_Type expected = client_maps::Get_Expected_Seq_N(message.Nick);
  if (message.Seq_N == expected) {
    Put("LOGOUT received from " + Safe_Text(message.Nick));
    if (known) {
      client_maps::Deactivate_Client(message.Nick);
      try {
        client_maps::Send_All(message.Nick, "server", message.Nick + " leaves the chat");
      } catch (const pending_msgs::FULL_MAP&) {
        // The backlog is full: the others miss the announcement; the LOGOUT is still settled,
        // or the term would resend it to a hub that no longer knows it.
      }
      Send_Ack(buffer, own, message.Sender_EP, message.Seq_N);
      client_maps::Set_Expected_Seq_N(message.Nick, chat_messages::Next(expected));
      Put_Line();
    } else {
      client_maps::Put_Refused_Line(from, ": IGNORED, banned client");
      // Later copies are neither equal to nor below 0, so they are ignored too.
      if (!Active_Elsewhere(message.Nick, known)) client_maps::Set_Expected_Seq_N(message.Nick, 0);
    }
  } else if (Place_Of(message.Seq_N, expected) == seq_order::Place::Taken) {
    // A LOGOUT already taken whose ACK was lost.
    Send_Ack(buffer, own, message.Sender_EP, message.Seq_N);
  }
  // A repeat whose ACK has just gone out is answered by that ACK alone.
  if (!known && Place_Of(message.Seq_N, expected) != seq_order::Place::Taken) {
    Tell_Stranger(own, message.Nick, message.Sender_EP, buffer);
  }
}

void On_Ack(const End_Point_Type& from, const End_Point_Type& own,
            lower_layer_udp::Stream& buffer) {
  const auto message = Read([](auto& b) { return chat_messages::Read_Ack(b); }, buffer);
  if (!Checked(May_Speak_For(from, message.Sender_EP))) return;
  // Only an ACK for one of its waiting copies shows that a client takes what it is sent: any
  // other datagram, which a client that never reads can send as well, keeps no copy alive.
  const bool deleted = retransmission_handler::Delete_Msg(own, message.Sender_EP, message.Seq_N);
  if (deleted) {
    retransmission_handler::Note_Sign_Of_Life(message.Sender_EP);
    client_maps::Copy_Acknowledged(message.Sender_EP, message.Seq_N);
  }
  // One that acknowledges nothing pending may be a member's keep-alive, which counts against
  // the silence limit only.
  const bool keep_alive = !deleted && client_maps::Is_Keep_Alive(message.Sender_EP, message.Seq_N);
  client_maps::Note_Heard(message.Sender_EP, keep_alive);
}

}  // namespace

void Set_Join_Limit(int limit) {
  client_maps::Hold serialised;
  Joins() = join_limit::Join_Limit(limit);
}

Refusals Get_Refusals() {
  return Refusals{malformed.load(std::memory_order_relaxed),
                  unknown_sender.load(std::memory_order_relaxed),
                  failed_sender_check.load(std::memory_order_relaxed)};
}

void Handler(const End_Point_Type& from, const End_Point_Type& to,
             lower_layer_udp::Stream& buffer) {
  // One datagram at a time against the registry, as one step.
  client_maps::Hold serialised;
  try {
    switch (Read([](auto& b) { return chat_messages::Read_Mode(b); }, buffer)) {
      case Message_Type::INIT:
        On_Init(from, buffer);
        break;
      case Message_Type::WRITER:
        On_Writer(from, to, buffer);
        break;
      case Message_Type::LOGOUT:
        On_Logout(from, to, buffer);
        break;
      case Message_Type::ACK:
        On_Ack(from, to, buffer);
        break;
      default:  // WELCOME, SERVER and unknown kinds: nothing a hub takes
        Count(malformed);
        break;
    }
  } catch (const support::Named_Error& error) {
    Trace.Put_Line(std::string("datagram dropped: ") + error.what(), " (Handler)");
  } catch (const std::exception& error) {
    Trace.Put_Line(std::string("datagram dropped: ") + error.what(), " (Handler)");
  } catch (...) {
    Trace.Put_Line("datagram dropped", " (Handler)");
  }
  // A line left open by an error is still written whole.
  try {
    client_maps::End_Line();
  } catch (...) {
  }
  // The datagram may have freed cells of the pending table (an ACK): relay what waits for them.
  try {
    client_maps::Drain_Backlog();
  } catch (...) {
  }
  try {
    client_maps::Sum_Up_Refusals();
  } catch (...) {
  }
}

}  // namespace server_handler
