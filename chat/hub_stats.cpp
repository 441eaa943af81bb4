/*
 * Builds the hub's one-line statistics report from figures that other modules keep; it stores
 * nothing itself. Line takes the client counts and the refusals as two structs, then reads the
 * retransmission and console counters one call at a time while building the text, so the figures
 * need not all belong to the same moment.
 */
#include "chat/hub_stats.hpp"

#include "chat/client_maps.hpp"
#include "chat/server_handler.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"

namespace hub_stats {

std::string Line() {
  const client_maps::Counts clients = client_maps::Get_Counts();
  const server_handler::Refusals refused = server_handler::Get_Refusals();
  const int capacity = retransmission_handler::Capacity();
  // Derived from the free count: with 100 cells and 97 free, the line reports 3 of 100.
  const int in_use = capacity - retransmission_handler::Free_Cells();
  auto n = [](auto value) { return std::to_string(value); };
  return "Stats: " + n(clients.Active) + " active, " + n(clients.Old) + " old clients; " +
         n(clients.Lines_Relayed) + " lines relayed, " + n(clients.Copies_Sent) + " copies sent, " +
         n(retransmission_handler::Copies_Resent()) + " resent, " +
         n(retransmission_handler::Messages_Given_Up()) + " messages given up, " +
         n(clients.Clients_Dropped) +
         " clients dropped; datagrams refused: " + n(refused.Malformed) + " malformed, " +
         n(refused.Unknown_Sender) + " unknown sender, " + n(refused.Failed_Sender_Check) +
         " failed sender check; " + n(in_use) + " of " + n(capacity) + " pending cells in use, " +
         n(clients.Backlog) + " relays in the backlog; " + n(console::Dropped_Lines()) +
         " console lines dropped";
}

}  // namespace hub_stats
