// Internal: the raw relay, the benchmark's measure of what plain UDP costs on this machine.
//
// It binds one UDP socket and then, forever, receives one datagram at a time: a one-byte "R"
// registers its sender as a receiver (confirmed with a one-byte "A"); any other datagram is
// sent as it is to every registered receiver except its sender. There is no acknowledgement,
// no sequence number and no retransmission: only a receive and the sends of the copies. It
// blocks in the kernel while nothing arrives, and ends only when it is killed.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Most receivers the relay keeps; later registrations are confirmed but not kept.
inline constexpr int Raw_Relay_Capacity = 64;

// Runs the relay on `ip` (loopback) and `port`; returns only on a socket error (status 1).
int Run_Raw_Relay(const std::string& ip, uint16_t port);

}  // namespace bench
