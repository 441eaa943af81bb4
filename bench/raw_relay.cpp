#include "bench/raw_relay.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"

namespace bench {

namespace {

bool Same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int Run_Raw_Relay(const std::string& ip, uint16_t port) {
  const sockaddr_in local = Loopback_Address(ip, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("raw relay: bind");
    return 1;
  }
  std::vector<sockaddr_in> receivers;
  receivers.reserve(Raw_Relay_Capacity);
  static std::array<uint8_t, 65536> datagram;
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      std::perror("raw relay: recvfrom");
      return 1;
    }
    if (n == 1 && datagram[0] == 'R') {
      bool known = false;
      for (const auto& r : receivers) known = known || Same(r, from);
      if (!known && static_cast<int>(receivers.size()) < Raw_Relay_Capacity) {
        receivers.push_back(from);
      }
      const uint8_t confirm = 'A';
      ::sendto(fd, &confirm, 1, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      continue;
    }
    for (const auto& r : receivers) {
      if (Same(r, from)) continue;
      ::sendto(fd, datagram.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&r), sizeof r);
    }
  }
}

}  // namespace bench
