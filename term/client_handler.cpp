#include "term/client_handler.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "chat/seq_order.hpp"
#include "chat/text.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"
#include "support/debugging.hpp"
#include "support/thread_safety.hpp"

namespace client_handler {

namespace {

using chat_messages::Message_Type;

constexpr debugging::Module_Trace Trace{"Client_Handler", false};

// Read by any thread; written only under held_mutex (below).
std::atomic<Seq_N_Type> expected_seq_n{0};

thread_safety::Mutex server_mutex;
End_Point_Type server_ep GUARDED_BY(server_mutex);

End_Point_Type Get_Server_EP() {
  thread_safety::Lock_Guard lock(server_mutex);
  return server_ep;
}

thread_safety::Mutex own_nick_mutex;
std::string own_nick GUARDED_BY(own_nick_mutex);
std::atomic<Removal> removal{Removal::NONE};
std::atomic<Seq_N_Type> first_seq_n{0};
std::atomic<std::chrono::steady_clock::rep> unknown_ignored_until{0};
std::function<void(Removal)> removal_procedure;  // set before the receiver runs the handler
std::atomic<bool> logout_acknowledged{false};

void Default_Show(std::string_view line, bool last) {
  console::Put("\n" + std::string(line) + (last ? "\n" : "\n>> "));
}
// Set before the receiver runs the handler.
std::function<void(std::string_view, bool)> show_procedure = Default_Show;

// Set before the receiver runs the handler.
std::function<void(std::string_view, std::string_view)> message_procedure;

void Show(std::string_view nick, std::string_view text, bool last) {
  if (message_procedure) message_procedure(nick, text);
  if (show_procedure) show_procedure(text::Printable(nick) + ": " + text::Printable(text), last);
}

// The removal a SERVER message from "server" announces for this client, if any.
Removal Announced_Removal(const chat_messages::Server_Message& message) {
  if (message.Nick != "server") return Removal::NONE;
  thread_safety::Lock_Guard lock(own_nick_mutex);
  if (own_nick.empty()) return Removal::NONE;
  if (message.Text == own_nick + " leaves the chat") return Removal::DROPPED;
  if (message.Text == own_nick + " banned for being idle too long") return Removal::EXPELLED;
  return Removal::NONE;
}

bool From_Hub(const End_Point_Type& from) {
  return Same_Host(from, Get_Server_EP());
}

// Whether the end point a message names as its sender is the hub's: the same port, and the
// same host (every loopback address counting as one). Another program on the hub's host, a
// second hub that still resends to a port this term now uses, does not speak for this hub.
bool Is_Hub(const End_Point_Type& claimed) {
  const End_Point_Type hub = Get_Server_EP();
  const auto named = lower_layer_udp::Inet_Of(claimed);
  const auto known = lower_layer_udp::Inet_Of(hub);
  return named && known && named->Port == known->Port && Same_Host(claimed, hub);
}

// SERVER messages that arrived ahead of the expected one, kept to be shown as soon as the gap
// before them is filled. Without them, a term that receives a few lines out of order (the
// network's delay reorders them) could take only the expected one per retransmission period;
// when the hub sends faster than that, the lines waiting behind a lost one use up their
// transmissions before they can be shown, and from the first one given up the term never
// shows a line again. A held line is acknowledged when it arrives (and again when it comes
// again), so the hub does not resend it. Slot = number mod Hold_Window; a window of numbers
// ahead of the expected one holds two with the same slot only across the wrap.
// The held lines, the catch-up due, and every change of expected_seq_n (which any thread may
// read without it): the main thread's new count and the receiver thread's steps are one after
// the other, so neither overwrites the other's with a number it read before. Innermost but for
// the console's own lock.
thread_safety::Mutex held_mutex;
constexpr Seq_N_Type Hold_Window = 100;
struct Held_Line {
  bool Used = false;
  Seq_N_Type Seq_N = 0;
  std::string Nick, Text;  // as they came
};
std::array<Held_Line, Hold_Window> held GUARDED_BY(held_mutex);
// Set_Expected_Seq_N has started a new count that the held lines following on from it have not
// been shown against yet: Show_Held shows them, or the next SERVER message handled does.
bool catch_up_due GUARDED_BY(held_mutex) = false;

// Forgets the held lines that are not within `span` numbers ahead of `expected` (every one for
// a span of 0).
void Forget_Held_Outside(Seq_N_Type expected, Seq_N_Type span) REQUIRES(held_mutex) {
  for (Held_Line& line : held) {
    if (line.Used && seq_order::Distance_Ahead(line.Seq_N, expected) >= span) line.Used = false;
  }
}

// Shows the held lines that follow on from `expected`, one write each, and returns the number
// after the last one shown.
Seq_N_Type Show_Following(Seq_N_Type expected) REQUIRES(held_mutex) {
  for (Held_Line* next = &held[expected % Hold_Window]; next->Used && next->Seq_N == expected;
       next = &held[expected % Hold_Window]) {
    Show(next->Nick, next->Text, false);
    next->Used = false;
    expected = chat_messages::Next(expected);
  }
  return expected;
}

// The expected number, once the held lines that follow on from a new count have been shown.
Seq_N_Type Catch_Up_Locked() REQUIRES(held_mutex) {
  Seq_N_Type expected = expected_seq_n.load();
  if (catch_up_due) {
    catch_up_due = false;
    expected = Show_Following(expected);
    expected_seq_n.store(expected);
  }
  return expected;
}

void Show_And_Acknowledge(const End_Point_Type& to, Stream& buffer) {
  chat_messages::Server_Message message = chat_messages::Read_Server(buffer);
  // Every ACK goes to the sender the message names; a SERVER that names an end point off the
  // hub's host is no line of the hub's, and acknowledging it would send datagrams wherever a
  // peer on that host chose.
  if (!Is_Hub(message.Sender_EP)) return;
  retransmission_handler::Note_Sign_Of_Life(Get_Server_EP());
  thread_safety::Lock_Guard lock(held_mutex);
  Seq_N_Type expected = Catch_Up_Locked();
  const Seq_N_Type ahead = seq_order::Distance_Ahead(message.Seq_N, expected);
  const seq_order::Place place = seq_order::Classify(message.Seq_N, expected, Hold_Window);
  const Removal announced = Announced_Removal(message);
  if (announced == Removal::DROPPED && message.Seq_N == first_seq_n.load()) {
    // The hub does not know this end point: nothing of it to acknowledge or count.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (removal.load() != Removal::NONE || now < unknown_ignored_until.load()) return;
    Show(message.Nick, message.Text, true);
    removal.store(Removal::UNKNOWN);
    if (removal_procedure) removal_procedure(Removal::UNKNOWN);
    return;
  }
  if (const Removal removed = announced;
      removed != Removal::NONE && message.Seq_N < chat_messages::Seq_N_Modulus &&
      ahead < chat_messages::Seq_N_Modulus / 2 && removal.load() == Removal::NONE) {
    // The hub's last word to this client: shown at once, whatever waits before it. The lines
    // held before it are behind the count now.
    Show(message.Nick, message.Text, true);
    expected_seq_n.store(chat_messages::Next(message.Seq_N));
    Forget_Held_Outside(chat_messages::Next(message.Seq_N), Hold_Window);
    removal.store(removed);
    chat_messages::Write_Ack(buffer, to, message.Seq_N);
    lower_layer_udp::Send(message.Sender_EP, buffer);
    if (removal_procedure) removal_procedure(removed);
    return;
  }
  if (place == seq_order::Place::Expected) {
    // Shown on a line of its own, with the prompt drawn again after it.
    Show(message.Nick, message.Text, false);
    held[expected % Hold_Window].Used = false;
    // Then the lines held for the numbers that follow.
    expected = Show_Following(chat_messages::Next(expected));
    // Counted as shown before the ACK goes out, so a failing send cannot show it twice.
    expected_seq_n.store(expected);
    chat_messages::Write_Ack(buffer, to, message.Seq_N);
    lower_layer_udp::Send(message.Sender_EP, buffer);
  } else if (place == seq_order::Place::Ahead) {
    // A number from the near future (across the wrap too): kept and acknowledged, so that the
    // hub, which has many lines on their way to this term at once, need not send it again;
    // it is shown once the numbers before it have been.
    Held_Line& slot = held[message.Seq_N % Hold_Window];
    // Across the wrap two numbers of the window may share a slot: the one held first keeps
    // it, and the other is left unacknowledged for the hub to send again.
    if (slot.Used && slot.Seq_N != message.Seq_N) return;
    if (!slot.Used) {
      slot.Used = true;
      slot.Seq_N = message.Seq_N;
      slot.Nick = std::move(message.Nick);
      slot.Text = std::move(message.Text);
    }
    chat_messages::Write_Ack(buffer, to, message.Seq_N);
    lower_layer_udp::Send(message.Sender_EP, buffer);
  } else if (place == seq_order::Place::Taken) {
    // Shown before (across the wrap too); its ACK was lost.
    chat_messages::Write_Ack(buffer, to, message.Seq_N);
    lower_layer_udp::Send(message.Sender_EP, buffer);
  }
  // A number further ahead: no ACK, so the hub resends it after the missing ones.
}

void Take_Ack(const End_Point_Type& to, Stream& buffer) {
  chat_messages::Ack_Message message = chat_messages::Read_Ack(buffer);
  if (!Is_Hub(message.Sender_EP)) return;
  retransmission_handler::Note_Sign_Of_Life(Get_Server_EP());
  // Stored under the hub's end point as the term knows it, which may be another loopback
  // alias of the one the hub names.
  const End_Point_Type destination = Get_Server_EP();
  Message_Type mode = retransmission_handler::Get_Ack_Mode(to, destination, message.Seq_N);
  if (mode == Message_Type::LOGOUT) {
    // The hub acknowledges a LOGOUT only once it has taken every line before it: lines still
    // pending then only lost their ACKs, and are settled with it, before the main thread counts
    // what was never acknowledged.
    retransmission_handler::Forget_Peer(destination);
    logout_acknowledged.store(true);
    retransmission_handler::Set_Client_Logged_Out();
    return;
  }
  retransmission_handler::Delete_Msg(to, destination, message.Seq_N);
}

}  // namespace

void Set_Expected_Seq_N(Seq_N_Type seq_n, Held kept) {
  thread_safety::Lock_Guard lock(held_mutex);
  expected_seq_n.store(seq_n);
  Forget_Held_Outside(seq_n, kept == Held::KEEP ? Hold_Window : 0);
  catch_up_due = true;
}

void Show_Held() {
  thread_safety::Lock_Guard lock(held_mutex);
  Catch_Up_Locked();
}

Seq_N_Type Get_Expected_Seq_N() {
  return expected_seq_n.load();
}

void Set_Server_EP(const End_Point_Type& end_point) {
  thread_safety::Lock_Guard lock(server_mutex);
  server_ep = end_point;
}

void Handler(const End_Point_Type& from, const End_Point_Type& to, Stream& buffer) {
  try {
    Message_Type mode = chat_messages::Read_Mode(buffer);
    if (mode != Message_Type::SERVER && mode != Message_Type::ACK) return;
    if (!From_Hub(from)) {
      if (Trace.On()) Trace.Put_Line("dropped, not from the hub: " + lower_layer::Image(from));
      return;
    }
    if (mode == Message_Type::SERVER) {
      Show_And_Acknowledge(to, buffer);
    } else {
      Take_Ack(to, buffer);
    }
  } catch (const support::Named_Error& error) {
    // The datagram ends here; the receiver thread must go on with the next one.
    if (Trace.On()) Trace.Put_Line(std::string("datagram dropped: ") + error.what());
  } catch (const std::exception& error) {
    if (Trace.On()) Trace.Put_Line(std::string("datagram dropped: ") + error.what());
  }
}

void Set_Own_Nick(std::string_view nick) {
  thread_safety::Lock_Guard lock(own_nick_mutex);
  own_nick.assign(nick);
  removal.store(Removal::NONE);
  unknown_ignored_until.store(0);
  logout_acknowledged.store(false);
}

Removal Removed() {
  return removal.load();
}

void Clear_Removal() {
  removal.store(Removal::NONE);
}

void Set_First_Seq_N(Seq_N_Type first) {
  first_seq_n.store(first);
}

void Ignore_Unknown_Until(std::chrono::steady_clock::time_point until) {
  unknown_ignored_until.store(until.time_since_epoch().count());
}

void Set_Removal_Procedure(std::function<void(Removal)> proc) {
  removal_procedure = std::move(proc);
}

void Set_Show_Procedure(std::function<void(std::string_view line, bool last)> proc) {
  show_procedure = proc ? std::move(proc) : Default_Show;
}

void Set_Message_Procedure(std::function<void(std::string_view nick, std::string_view text)> proc) {
  message_procedure = std::move(proc);
}

bool Logout_Acknowledged() {
  return logout_acknowledged.load();
}

}  // namespace client_handler
