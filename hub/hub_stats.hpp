// Public: the hub's stats line, for its operator.
//
// One line of what the hub has done and holds now:
//   "Stats: 2 active, 1 old client; 15 lines relayed, 30 copies sent, 2 resent,
//    0 messages given up, 0 clients dropped; datagrams refused: 0 malformed, 0 unknown sender,
//    0 failed sender check; 3 of 100 pending cells in use, 0 relays in the backlog;
//    0 console lines dropped"
// (on one line), each count with its noun in the singular for 1 ("1 line relayed"). The counts come
// from the registry, the message handler, the retransmission handler and the console, each read
// under its own lock or atomically, so the line is a fair picture of one moment, not an exact
// snapshot.
//
// Threads: any thread that holds neither the registry's monitor nor the global lock (the main
// thread, at a key or a signal).
#pragma once

#include <string>

namespace hub_stats {

std::string Line();

}  // namespace hub_stats
