// Fuzz target: the term's receive handler, fed one conversation per input.
//
// Input: a 13-byte prelude, then records of datagrams (fuzz_support::Split_Records).
//   byte 0        pending messages to store first: bit 0 a WRITER, bit 1 a LOGOUT, both from
//                 the term's handler end point to the hub
//   bytes 1 .. 4  Expected_Seq_N at the start, little-endian
//   bytes 5 .. 8  the WRITER's number; bytes 9 .. 12 the LOGOUT's number
// A record's flags bit 0 picks the datagram's source: 0 the hub's host (127.0.0.1), 1 another
// host (0.0.0.0), which the handler must ignore. Replies (ACKs) are dropped by the fault model
// before any socket call.
//
// Checked for every datagram: the handler returns normally (an escaping exception is a crash);
// Expected_Seq_N stays or moves to its successor, never elsewhere; a datagram that advances it
// prints exactly one whole line between a line end and the prompt ("\n", line, "\n>> "), and
// any other prints nothing; no printed byte is a control character other than the line ends.
// And the protocol, from what the datagram says (read with the same readers beforehand): from
// the hub's host, the expected SERVER is shown and acknowledged once, an older one only
// acknowledged, a later one neither; an ACK is neither shown nor answered; a datagram that
// cannot be read, comes from another host or is of another kind has no effect at all.
// At the end: Client_Logged_Out is set only when a LOGOUT was pending.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "messages/chat_messages.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/errors.hpp"
#include "term/client_handler.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

namespace cm = chat_messages;
namespace rh = retransmission_handler;
using fuzz_support::Require;

// The hub on this machine, so a datagram from this machine comes from the hub's host.
struct World : fuzz_support::Handler_World {
  lower_layer_udp::End_Point_Type own = lower_layer_udp::Build("127.0.0.1", 5002);
};
World* world = nullptr;

uint32_t Le32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The datagram as the handler will read it: its kind, and for SERVER the message; Readable is
// false when the kind's fields cannot be read.
struct Peeked {
  cm::Message_Type Mode = cm::Message_Type::INIT;
  bool Readable = false;
  cm::Server_Message Server;
};

Peeked Peek(std::span<const uint8_t> datagram) {
  Peeked peeked;
  peeked.Readable = fuzz_support::Read_Copy(datagram, [&](lower_layer::Stream& copy) {
    peeked.Mode = cm::Read_Mode(copy);
    if (peeked.Mode == cm::Message_Type::SERVER) {
      peeked.Server = cm::Read_Server(copy);
    } else if (peeked.Mode == cm::Message_Type::ACK) {
      cm::Read_Ack(copy);
    }
    return true;
  });
  return peeked;
}

// `count` times "\n", one line, "\n>> ": the term's shown lines, each with its prompt after it.
bool Is_Lines_And_Prompts(const std::vector<uint8_t>& output, size_t count) {
  const std::string tail = "\n>> ";
  size_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    if (at >= output.size() || output[at] != '\n') return false;
    size_t end = at + 1;
    while (end < output.size() && output[end] != '\n') ++end;
    if (end + tail.size() > output.size() ||
        std::memcmp(output.data() + end, tail.data(), tail.size()) != 0) {
      return false;
    }
    at = end + tail.size();
  }
  return at == output.size();
}

// The lines the term keeps for numbers shortly ahead of the expected one.
constexpr cm::Seq_N_Type Hold_Window = 100;
cm::Seq_N_Type Distance_Ahead(cm::Seq_N_Type n, cm::Seq_N_Type expected) {
  return static_cast<cm::Seq_N_Type>((uint64_t{n} + cm::Seq_N_Modulus - expected) %
                                     cm::Seq_N_Modulus);
}

// No C0 control but the line ends, no DEL, no TAB (shown as a space) and no C1 control (the
// two bytes C2 80 to C2 9F) from the network reaches the console.
void Check_Printable(const std::vector<uint8_t>& output) {
  for (size_t i = 0; i < output.size(); ++i) {
    const uint8_t b = output[i];
    Require(!((b < 32 && b != '\n') || b == 127),
            "a control character from the network reached the console");
    Require(!(b == 0xC2 && i + 1 < output.size() && output[i + 1] >= 0x80 && output[i + 1] <= 0x9F),
            "a C1 control from the network reached the console");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::Start();
  // The timer is stopped at exit, before the transport, since nothing else joins them.
  // Made first, so that their destructors run after the stops registered here.
  // The timer only: the targets call the handlers themselves, so no receiver runs.
  protected_ops::Start();
  std::atexit([] {
    protected_ops::Shutdown();
    lower_layer_udp::Finalize();
  });
  fuzz_support::Capture_Output();
  static World the_world;
  world = &the_world;
  client_handler::Set_Server_EP(world->hub);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t prelude = 13;
  if (size < prelude) return 0;
  const uint8_t pending = data[0];

  // A clean table, and a period long enough that the timer never resends during one input.
  rh::Reset_For_Testing();
  rh::Set_Retransmission_Time(std::chrono::hours(1));
  // The term keeps the lines it holds ahead across a new count when they fall in its window, so
  // those of the last input are let go first: a count far past them, and one SERVER from the
  // hub numbered further still, which the handler neither shows nor answers but which makes it
  // forget every held line outside the window.
  {
    const cm::Seq_N_Type far =
        (client_handler::Get_Expected_Seq_N() % cm::Seq_N_Modulus + 300) % cm::Seq_N_Modulus;
    client_handler::Set_Expected_Seq_N(far);
    lower_layer::Stream& buffer = world->buffer;
    cm::Write_Server(buffer, world->hub, (far + cm::Seq_N_Modulus / 2 + 1) % cm::Seq_N_Modulus,
                     "server", "");
    client_handler::Handler(world->from_here, world->own, buffer);
  }
  client_handler::Set_Expected_Seq_N(Le32(data + 1));
  if (pending & 1)
    rh::Store_Msg(world->own, world->hub, Le32(data + 5), cm::Message_Type::WRITER, "ana", "hello");
  if (pending & 2)
    rh::Store_Msg(world->own, world->hub, Le32(data + 9), cm::Message_Type::LOGOUT, "ana", "");
  fuzz_support::Take_Output();
  // The numbers the term holds now, as the rules below predict them (one per slot).
  std::set<cm::Seq_N_Type> held;

  for (const fuzz_support::Record& record :
       fuzz_support::Split_Records(std::span<const uint8_t>(data + prelude, size - prelude))) {
    lower_layer::Stream& buffer = world->buffer;
    const auto& from = world->Load(record);

    const Peeked message = Peek(record.Datagram);
    const bool from_hub = !(record.Flags & 1);
    const cm::Seq_N_Type expected = client_handler::Get_Expected_Seq_N();
    const uint64_t sends_before = fuzz_support::Sends_Dropped();
    client_handler::Handler(from, world->own, buffer);
    const uint64_t sends = fuzz_support::Sends_Dropped() - sends_before;
    const cm::Seq_N_Type now = client_handler::Get_Expected_Seq_N();
    const std::vector<uint8_t> output = fuzz_support::Take_Output();

    Check_Printable(output);
    if (now != expected) {
      // Counted in steps of Next: the number set at the start may lie outside the modulus.
      size_t shown = 0;
      for (cm::Seq_N_Type at = expected; at != now && shown <= Hold_Window; at = cm::Next(at)) {
        ++shown;
      }
      Require(shown <= Hold_Window, "Expected_Seq_N moved by more than the held lines allow");
      Require(Is_Lines_And_Prompts(output, shown),
              "a shown line is not one whole line followed by the prompt");
    } else {
      Require(output.empty(), "output for a datagram that showed no line");
    }

    // The protocol's rules, from what the datagram says.
    // A SERVER counts only when the sender it names, which its ACK goes to, is the hub's own
    // end point: its port, on its host.
    const auto same_port = [&](const lower_layer::Address_CA& named) {
      const auto a = lower_layer_udp::Inet_Of(named);
      const auto b = lower_layer_udp::Inet_Of(world->hub);
      return a && b && a->Port == b->Port;
    };
    const bool names_hub_host =
        message.Mode != cm::Message_Type::SERVER ||
        (message.Readable && client_handler::Same_Host(message.Server.Sender_EP, world->hub) &&
         same_port(message.Server.Sender_EP));
    if (!message.Readable || !from_hub || !names_hub_host ||
        (message.Mode != cm::Message_Type::SERVER && message.Mode != cm::Message_Type::ACK)) {
      Require(now == expected && sends == 0,
              "an unreadable, foreign or unhandled datagram had an effect");
    } else if (message.Mode == cm::Message_Type::ACK) {
      Require(now == expected && sends == 0, "an ACK was shown or answered");
    } else {
      const cm::Seq_N_Type n = message.Server.Seq_N;
      // A null sender cannot be answered; whether that send was counted depends on where the
      // transport notices it.
      const bool answerable = !lower_layer::Is_Null(message.Server.Sender_EP);
      const auto forget_slot = [&](cm::Seq_N_Type number) {
        std::erase_if(held,
                      [&](cm::Seq_N_Type h) { return h % Hold_Window == number % Hold_Window; });
      };
      if (n >= cm::Seq_N_Modulus || expected >= cm::Seq_N_Modulus) {
        // A number outside the numbering (a count set outside it, too) places nowhere.
        Require(now == expected && sends == 0, "a SERVER numbered outside the numbering counted");
      } else if (n == expected) {
        // The expected one, then every held line that follows it without a gap.
        forget_slot(expected);
        cm::Seq_N_Type after = cm::Next(expected);
        while (held.erase(after) == 1) after = cm::Next(after);
        Require(now == after, "the expected SERVER and the held lines after it were not shown");
        Require(!answerable || sends == 1, "the expected SERVER was not acknowledged once");
      } else if (n < cm::Seq_N_Modulus && Distance_Ahead(n, expected) < Hold_Window) {
        // Held and acknowledged at once; across the wrap a slot already holding another number
        // keeps it, and the newcomer is left for the hub to send again.
        Require(now == expected, "a SERVER just ahead was shown");
        const bool slot_taken = std::any_of(held.begin(), held.end(), [&](cm::Seq_N_Type h) {
          return h != n && h % Hold_Window == n % Hold_Window;
        });
        if (slot_taken) {
          Require(sends == 0, "a SERVER whose slot is taken was acknowledged");
        } else {
          Require(sends <= 1, "a SERVER just ahead was acknowledged more than once");
          held.insert(n);
        }
      } else if (n < cm::Seq_N_Modulus && expected < cm::Seq_N_Modulus &&
                 Distance_Ahead(expected, n) <= cm::Seq_N_Modulus / 2) {
        // Taken before, across the wrap too.
        Require(now == expected, "an old SERVER was shown again");
        Require(!answerable || sends == 1, "an old SERVER was not acknowledged again");
      } else {
        Require(now == expected && sends == 0, "a SERVER from the future was shown or answered");
      }
    }
  }

  Require(!rh::Client_Logged_Out() || (pending & 2), "logged out without a pending LOGOUT");
  return 0;
}
