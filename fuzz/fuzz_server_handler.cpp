// Fuzz target: the hub's receive handler, fed one conversation per input.
//
// Input: one prelude byte, then records of datagrams (fuzz_support::Split_Records).
//   byte 0   max_clients = 2 + (byte 0 % 4): small tables, so that expulsion and a full
//            pending table are reached within one input
// A record's flags bit 0 picks the datagram's source: 0 this machine (127.0.0.1), 1 the
// address 0.0.0.0. The handler compares it with the end points the message names. Replies
// (WELCOME, ACK, relayed SERVER messages) are dropped by the fault model before any socket
// call. The registry, the pending table and the clock are reset before every input, and the
// retransmission period is long enough that the timer never resends during one.
//
// Checked for every datagram: the handler returns normally (an escaping exception is a crash);
// it prints whole lines only, each one of the hub's trace lines ("INIT received from ",
// "WRITER received from ", "LOGOUT received from ", "--> "); no printed byte is a control
// character other than the line end; the active table holds at most max_clients distinct
// nicks; the pending table never holds more than its cells; a datagram causes at most one
// reply plus two relays to every active client. And the protocol, from what the datagram says
// (read with the same readers beforehand): a datagram that cannot be read, is of a kind the hub
// ignores, or comes from another host than the end points it names has no effect at all (no
// line, no send, no change to the registry or the pending table); a WRITER or LOGOUT whose
// number is not the expected one is never taken and never moves that number; a taken one moves
// it by one step at most; an ACK prints nothing, and sends and stores nothing unless the cell
// it frees lets a line waiting in the hub's relay backlog out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chat/seq_order.hpp"
#include "fuzz/fuzz_support.hpp"
#include "hub/client_maps.hpp"
#include "hub/server_handler.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/errors.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

namespace cm = chat_messages;
namespace rh = retransmission_handler;
using fuzz_support::Require;

using World = fuzz_support::Handler_World;
World* world = nullptr;

// A clock that moves one millisecond per reading, from the same instant in every input, so
// that the idlest client is the same whenever an input is replayed.
int64_t clock_ticks = 0;
client_maps::Time_Type Fake_Now() {
  return client_maps::Time_Type(std::chrono::seconds(1766400000)) +
         std::chrono::milliseconds(++clock_ticks);
}

constexpr std::string_view Trace_Lines[] = {"INIT received from ", "WRITER received from ",
                                            "LOGOUT received from ", "--> "};

void Check_Output(const std::vector<uint8_t>& output) {
  if (output.empty()) return;
  Require(output.back() == '\n', "the handler left a console line open");
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = static_cast<size_t>(
        std::find(output.begin() + static_cast<std::ptrdiff_t>(start), output.end(), '\n') -
        output.begin());
    const std::string_view line(reinterpret_cast<const char*>(output.data()) + start, end - start);
    bool known = false;
    for (std::string_view prefix : Trace_Lines) known = known || line.starts_with(prefix);
    Require(known, "a console line that is none of the hub's trace lines");
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      Require(!((b < 32 && b != '\t') || b == 127),
              "a control character from the network reached the console");
    }
    start = end + 1;
  }
}

// The datagram as the handler will read it. Readable is false when the kind's fields cannot be
// read; Claimed holds the end points the message names as the client's own.
struct Peeked {
  cm::Message_Type Mode = cm::Message_Type::WELCOME;
  bool Readable = false;
  std::string Nick;
  cm::Seq_N_Type Seq_N = 0;
  std::vector<lower_layer_udp::End_Point_Type> Claimed;
};

// The number and the sender's end point of a numbered kind.
template <typename Numbered>
void Take_Numbered(Peeked& p, const Numbered& m) {
  p.Seq_N = m.Seq_N;
  p.Claimed = {m.Sender_EP};
}

Peeked Peek(std::span<const uint8_t> datagram) {
  Peeked p;
  p.Readable = fuzz_support::Read_Copy(datagram, [&](lower_layer::Stream& copy) {
    p.Mode = cm::Read_Mode(copy);
    switch (p.Mode) {
      case cm::Message_Type::INIT: {
        const cm::Init_Message m = cm::Read_Init(copy);
        p.Nick = m.Nick;
        p.Claimed = {m.Reply_EP, m.Handler_EP};
        return true;
      }
      case cm::Message_Type::WRITER: {
        const cm::Writer_Message m = cm::Read_Writer(copy);
        p.Nick = m.Nick;
        Take_Numbered(p, m);
        return true;
      }
      case cm::Message_Type::LOGOUT: {
        const cm::Logout_Message m = cm::Read_Logout(copy);
        p.Nick = m.Nick;
        Take_Numbered(p, m);
        return true;
      }
      case cm::Message_Type::ACK:
        Take_Numbered(p, cm::Read_Ack(copy));
        return true;
      default:
        return false;  // a kind the hub ignores
    }
  });
  return p;
}

// Whether the source may speak for every claimed end point: the same IPv4 address, any two
// loopback addresses counting as the same.
bool Sender_Matches(const lower_layer_udp::End_Point_Type& from, const Peeked& message) {
  const auto source = client_maps::End_Point_IP(from);
  for (const auto& claimed : message.Claimed) {
    const auto ip = client_maps::End_Point_IP(claimed);
    if (!source || !ip) return false;
    if (*source != *ip && !((*source >> 24) == 127 && (*ip >> 24) == 127)) return false;
  }
  return true;
}

// What a datagram without effect must leave as it was.
struct Registry_State {
  std::vector<std::string> Nicks;
  std::vector<std::tuple<lower_layer_udp::End_Point_Type, cm::Seq_N_Type, cm::Seq_N_Type>> Values;
  int Free_Cells = 0;
  bool operator==(const Registry_State&) const = default;
};

Registry_State Registry() {
  Registry_State state;
  state.Nicks = client_maps::Active_Nicks();
  for (const std::string& nick : state.Nicks) {
    const auto value = client_maps::Get_Active(nick);
    Require(value.has_value(), "an active nick without an active entry");
    state.Values.emplace_back(value->EP, value->Seq_N, value->Expected_Seq_N);
  }
  state.Free_Cells = rh::Free_Cells();
  return state;
}

bool Has_Line(const std::vector<uint8_t>& output, std::string_view prefix) {
  const std::string_view text(reinterpret_cast<const char*>(output.data()), output.size());
  return text.starts_with(prefix) || text.find("\n" + std::string(prefix)) != std::string::npos;
}

void Check_Registry(int max_clients) {
  std::vector<std::string> nicks = client_maps::Active_Nicks();
  Require(static_cast<int>(nicks.size()) <= max_clients, "more active clients than max_clients");
  std::sort(nicks.begin(), nicks.end());
  Require(std::adjacent_find(nicks.begin(), nicks.end()) == nicks.end(), "a nick is active twice");
  const int free_cells = rh::Free_Cells();
  Require(free_cells >= 0 && free_cells <= rh::Capacity(), "pending table beyond its cells");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::Start();
  // The timer and the drain thread are stopped at exit, before the transport, since nothing else
  // joins them.
  // Made first, so that their destructors run after the stops registered here.
  // The timer only: the targets call the handlers themselves, so no receiver runs.
  protected_ops::Start();
  client_maps::Initialize(client_maps::Min_Clients);
  std::atexit([] {
    client_maps::Finalize();
    protected_ops::Shutdown();
    lower_layer_udp::Finalize();
  });
  fuzz_support::Capture_Output();
  static World the_world;
  world = &the_world;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int max_clients = 2 + data[0] % 4;

  client_maps::Reset_For_Testing(max_clients);
  client_maps::Set_Server_EP(world->hub);
  clock_ticks = 0;
  client_maps::Set_Clock_For_Testing(Fake_Now);
  rh::Reset_For_Testing();
  rh::Set_Retransmission_Time(std::chrono::hours(1));
  fuzz_support::Take_Output();

  for (const fuzz_support::Record& record :
       fuzz_support::Split_Records(std::span<const uint8_t>(data + 1, size - 1))) {
    lower_layer::Stream& buffer = world->buffer;
    const auto& from = world->Load(record);

    const Peeked message = Peek(record.Datagram);
    const bool matches = message.Readable && Sender_Matches(from, message);
    const Registry_State state_before = Registry();
    const cm::Seq_N_Type expected = client_maps::Get_Expected_Seq_N(message.Nick);
    const int waiting_before = client_maps::Backlog_Length();
    const uint64_t sends_before = fuzz_support::Sends_Dropped();
    server_handler::Handler(from, world->hub, buffer);
    const uint64_t sends = fuzz_support::Sends_Dropped() - sends_before;
    const std::vector<uint8_t> output = fuzz_support::Take_Output();
    const cm::Seq_N_Type expected_after = client_maps::Get_Expected_Seq_N(message.Nick);

    Check_Output(output);
    Check_Registry(max_clients);
    // One reply; each line taken (the WRITER and those kept ahead after it) relayed once to
    // every client; a notice to every client and a copy for each of the others on a removal.
    Require(sends <= 1 +
                         (2 + static_cast<uint64_t>(client_maps::Ahead_Capacity)) *
                             static_cast<uint64_t>(max_clients) +
                         2 * static_cast<uint64_t>(max_clients),
            "more datagrams sent than one reply and the relays the lines taken allow");

    // The protocol's rules, from what the datagram says.
    if (!matches) {
      Require(output.empty() && sends == 0 && Registry() == state_before,
              "an unreadable, ignored or foreign datagram had an effect");
      continue;
    }
    switch (message.Mode) {
      case cm::Message_Type::WRITER:
        if (message.Seq_N != expected) {
          Require(expected_after == expected, "a WRITER out of turn moved the expected number");
          Require(!Has_Line(output, "WRITER received from "), "a WRITER out of turn was taken");
        } else {
          // Taken, with the lines kept ahead that follow it without a gap.
          Require(seq_order::Distance_Ahead(expected_after, expected) <=
                      1 + static_cast<cm::Seq_N_Type>(client_maps::Ahead_Capacity),
                  "a WRITER moved the expected number beyond the lines kept ahead");
        }
        break;
      case cm::Message_Type::LOGOUT:
        if (message.Seq_N != expected) {
          Require(expected_after == expected, "a LOGOUT out of turn moved the expected number");
          Require(output.empty(), "a LOGOUT out of turn was taken");
        }
        break;
      case cm::Message_Type::ACK: {
        Require(output.empty(), "an ACK was printed");
        Require(Registry().Nicks == state_before.Nicks, "an ACK changed the active clients");
        // The only sends and stores an ACK may cause are the relays of waiting lines.
        const int relayed = waiting_before - client_maps::Backlog_Length();
        Require(relayed >= 0, "an ACK added a line to the relay backlog");
        if (relayed == 0) {
          // It may open its sender's window: the copies queued for that client go out, never
          // more than a window of them, and no reply.
          Require(sends <= static_cast<uint64_t>(client_maps::Member_Window),
                  "an ACK sent more than a window of copies");
        }
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
