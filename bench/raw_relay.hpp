// Internal: the raw relay, the benchmark's measure of what plain UDP costs on this machine.
//
// It binds one UDP socket and then, forever, receives one datagram at a time: a one-byte "R"
// registers its sender as a receiver (confirmed with a one-byte "A"); any other datagram is
// sent as it is to every registered receiver except its sender. There is no sequence number
// and no retransmission: only a receive and the sends of the copies. It blocks in the kernel
// while nothing arrives, and ends only when it is killed.
//
// Three ways of relaying, so that the hub can be set against each:
//   - plain: one sendto per copy, nothing else;
//   - ack: as plain, and the receivers acknowledge every copy with one small datagram (a chat
//     ACK) that the relay reads with one recvfrom and drops, so it does the same datagram work
//     per copy as the hub (one send out, one receive in);
//   - mmsg: all copies of a datagram handed to the kernel with one sendmmsg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// Most receivers the relay keeps; later registrations are confirmed but not kept.
inline constexpr int Raw_Relay_Capacity = 64;

enum class Raw_Mode { PLAIN, ACK, MMSG };

// The mode's name on the command line ("plain", "ack", "mmsg") and back.
std::string Raw_Mode_Name(Raw_Mode mode);
std::optional<Raw_Mode> Raw_Mode_Named(const std::string& name);

// Runs the relay on `ip` (loopback) and `port`; returns only on a socket error (status 1).
int Run_Raw_Relay(const std::string& ip, uint16_t port, Raw_Mode mode);

}  // namespace bench
