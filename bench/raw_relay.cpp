#include "bench/raw_relay.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bench/bench_support.hpp"
#include "messages/chat_messages.hpp"

namespace bench {

namespace {

bool Same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The first byte of a chat ACK: what a receiver sends back for every copy in ack mode.
constexpr auto Ack_Kind = static_cast<uint8_t>(chat_messages::Message_Type::ACK);

// Sends the copies with sendmmsg until each has been handed over or refused; a copy the kernel
// refuses (its queue full) is skipped, as a refused sendto is in plain mode.
void Send_All(int fd, std::vector<mmsghdr>& messages) {
  size_t done = 0;
  while (done < messages.size()) {
    const int sent =
        ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(messages.size() - done), 0);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      ++done;  // the copy at `done` was refused
    }
  }
}

}  // namespace

std::string Raw_Mode_Name(Raw_Mode mode) {
  switch (mode) {
    case Raw_Mode::PLAIN:
      return "plain";
    case Raw_Mode::ACK:
      return "ack";
    case Raw_Mode::MMSG:
      return "mmsg";
  }
  return "plain";
}

std::optional<Raw_Mode> Raw_Mode_Named(const std::string& name) {
  for (Raw_Mode mode : {Raw_Mode::PLAIN, Raw_Mode::ACK, Raw_Mode::MMSG}) {
    if (Raw_Mode_Name(mode) == name) return mode;
  }
  return std::nullopt;
}

int Run_Raw_Relay(const std::string& ip, uint16_t port, Raw_Mode mode) {
  const sockaddr_in local = Loopback_Address(ip, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("raw relay: bind");
    return 1;
  }
  std::vector<sockaddr_in> receivers;
  receivers.reserve(Raw_Relay_Capacity);
  static std::array<uint8_t, 65536> datagram;
  // mmsg mode: one header per copy, all pointing at the one datagram; made once, filled per
  // line.
  iovec payload{datagram.data(), 0};
  std::vector<mmsghdr> copies;
  copies.reserve(Raw_Relay_Capacity);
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
    // A receiver's acknowledgement of a copy: read, and dropped.
    if (mode == Raw_Mode::ACK && n > 0 && datagram[0] == Ack_Kind) continue;
    if (mode == Raw_Mode::MMSG) {
      payload.iov_len = static_cast<size_t>(n);
      copies.clear();
      for (auto& r : receivers) {
        if (Same(r, from)) continue;
        mmsghdr copy{};
        copy.msg_hdr.msg_name = &r;
        copy.msg_hdr.msg_namelen = sizeof r;
        copy.msg_hdr.msg_iov = &payload;
        copy.msg_hdr.msg_iovlen = 1;
        copies.push_back(copy);
      }
      Send_All(fd, copies);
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
