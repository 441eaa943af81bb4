/*
 * Builds one line of text, without a line end, from counters kept by the registry, the message
 * handler, the retransmission layer and the console. It keeps no state of its own and prints
 * nothing: each call reads the counters afresh and returns the text to the caller.
 */
#include "hub/hub_stats.hpp"

#include <cstdint>
#include <string_view>

#include "hub/client_maps.hpp"
#include "hub/server_handler.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"

namespace hub_stats {

namespace {

// "1 line", "2 lines", "0 lines".
std::string Count(uint64_t value, std::string_view one, std::string_view many) {
  // Only 1 takes the singular, so 0 gives "0 lines". The chosen word is copied into a std::string
  // because operator+ does not join a string with a string_view.
  return std::to_string(value) + " " + std::string(value == 1 ? one : many);
}

}  // namespace

// Must not be called with the global lock held, since Get_Counts takes the registry's monitor,
// which comes before that lock. The sources are read one after another, so figures from different
// layers may be moments apart. Cells in use are derived as capacity less free cells: 100 with 97
// free gives "3 of 100".
std::string Line() {
  const client_maps::Counts clients = client_maps::Get_Counts();
  const server_handler::Refusals refused = server_handler::Get_Refusals();
  const int capacity = retransmission_handler::Capacity();
  const int in_use = capacity - retransmission_handler::Free_Cells();
  auto n = [](auto value) { return std::to_string(value); };
  return "Stats: " + n(clients.Active) + " active, " +
         Count(static_cast<uint64_t>(clients.Old), "old client", "old clients") + "; " +
         Count(clients.Lines_Relayed, "line relayed", "lines relayed") + ", " +
         Count(clients.Copies_Sent, "copy sent", "copies sent") + ", " +
         n(retransmission_handler::Copies_Resent()) + " resent, " +
         Count(retransmission_handler::Messages_Given_Up(), "message given up",
               "messages given up") +
         ", " + Count(clients.Clients_Dropped, "client dropped", "clients dropped") +
         "; datagrams refused: " + n(refused.Malformed) + " malformed, " +
         n(refused.Unknown_Sender) + " unknown sender, " + n(refused.Failed_Sender_Check) +
         " failed sender check; " + n(in_use) + " of " + n(capacity) + " pending cells in use, " +
         Count(static_cast<uint64_t>(clients.Backlog), "relay in the backlog",
               "relays in the backlog") +
         "; " + Count(console::Dropped_Lines(), "console line dropped", "console lines dropped");
}

}  // namespace hub_stats
