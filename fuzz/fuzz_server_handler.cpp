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
// reply plus two relays to every active client.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_messages.hpp"
#include "chat/client_maps.hpp"
#include "chat/server_handler.hpp"
#include "fuzz/fuzz_support.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

namespace rh = retransmission_handler;
using fuzz_support::Require;

struct World {
  lower_layer_udp::End_Point_Type hub = lower_layer_udp::Build("127.0.0.1", 6000);
  lower_layer_udp::End_Point_Type from_here = lower_layer_udp::Build("127.0.0.1", 41000);
  lower_layer_udp::End_Point_Type from_elsewhere = lower_layer_udp::Build("0.0.0.0", 41000);
  // The receiver thread's buffer: the largest datagram, reused for every one.
  lower_layer::Stream buffer{lower_layer_udp::Max_Buffer_Size};
};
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

void Check_Registry(int max_clients) {
  std::vector<std::string> nicks = client_maps::Active_Nicks();
  Require(static_cast<int>(nicks.size()) <= max_clients, "more active clients than max_clients");
  std::sort(nicks.begin(), nicks.end());
  Require(std::adjacent_find(nicks.begin(), nicks.end()) == nicks.end(), "a nick is active twice");
  const int free_cells = rh::Free_Cells();
  Require(free_cells >= 0 && free_cells <= pending_msgs::Max, "pending table beyond its cells");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::Start();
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
    if (!record.Datagram.empty()) {
      std::memcpy(buffer.Data(), record.Datagram.data(), record.Datagram.size());
    }
    buffer.Reset(static_cast<int64_t>(record.Datagram.size()));
    const auto& from = (record.Flags & 1) ? world->from_elsewhere : world->from_here;

    const uint64_t sends_before = fuzz_support::Sends_Dropped();
    server_handler::Handler(from, world->hub, buffer);
    const uint64_t sends = fuzz_support::Sends_Dropped() - sends_before;

    Check_Output(fuzz_support::Take_Output());
    Check_Registry(max_clients);
    Require(sends <= 1 + 2 * static_cast<uint64_t>(max_clients),
            "more datagrams sent than one reply and two relays to every client");
  }
  return 0;
}
