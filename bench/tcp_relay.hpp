// Internal: the TCP line relay, the benchmark's measure of what a chat over TCP costs on this
// machine: one connection per client, and deliveries packed into each write.
//
// One thread, epoll, non-blocking sockets. It listens on a loopback address; a new connection
// is greeted with the line "A" (so a client knows it is in the room). Every newline-terminated
// line that arrives on a connection is appended to the output buffer of every other connection;
// after each pass over the ready sockets, every connection with buffered output is written as
// far as its socket takes, and one whose socket is full is written again when it is writable.
// So a write carries whatever has been buffered for that client, often several lines. A
// connection that ends or fails is closed. It ends only when it is killed.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Runs the relay on `ip` (loopback) and `port`; returns only on a socket error (status 1).
int Run_Tcp_Relay(const std::string& ip, uint16_t port);

}  // namespace bench
