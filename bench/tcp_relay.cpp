/*
 * Fans lines out between TCP connections from a single-threaded, level-triggered epoll loop.
 * Run_Tcp_Relay opens the listener and the epoll instance and passes ready descriptors to a Relay,
 * which keeps the connections by descriptor. Reading only appends to the other connections'
 * buffers and notes which of them were empty before. Writing happens when the loop calls
 * Flush_Dirty after the whole batch, or when epoll reports a full socket writable again.
 * Descriptors are looked up anew at each step, because a connection may have been closed earlier
 * in the same pass.
 */
#include "bench/tcp_relay.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.hpp"

namespace bench {

namespace {

struct Connection {
  int fd = -1;
  // Between calls of On_Readable this holds only an unfinished tail without a newline.
  std::string input;   // bytes read, up to the last complete line not yet relayed
  std::string output;  // bytes waiting to be written
  // Mirrors whether EPOLLOUT is registered, so that Flush calls epoll_ctl only on a change; false
  // matches the EPOLLIN set by Accept.
  bool watching_output = false;
};

class Relay {
 public:
  explicit Relay(int epoll_fd) : epoll_(epoll_fd) {}

  void Accept(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // none waits any more (or a failure that the next pass sees again)
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd = fd;
      // The greeting is queued like any line and leaves with the next Flush_Dirty, ahead of
      // anything relayed to this client.
      connection->output = "A\n";
      dirty_.push_back(fd);
      connections_[fd] = std::move(connection);
    }
  }

  void On_Readable(int fd) {
    auto found = connections_.find(fd);
    if (found == connections_.end()) return;
    Connection& from = *found->second;
    for (;;) {
      const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
      if (n > 0) {
        from.input.append(buffer_.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Close(fd);  // the end of the stream, or an error
      return;
    }
    // Every complete line goes to everyone else's buffer; a partial one waits for its end.
    size_t start = 0;
    // With "ab\ncd" buffered, end is 2 and length 3, so "ab\n" is relayed, start becomes 3 and the
    // erase below leaves "cd".
    for (size_t end = from.input.find('\n'); end != std::string::npos;
         end = from.input.find('\n', start)) {
      const size_t length = end + 1 - start;
      // Nothing is written inside this loop: a failed write would close a connection and erase it
      // from the map being walked.
      for (auto& [other_fd, other] : connections_) {
        if (other_fd == fd) continue;
        // A buffer that already holds bytes is either listed in dirty_ or waiting for EPOLLOUT, so
        // only the step from empty to filled needs noting.
        if (other->output.empty()) dirty_.push_back(other_fd);
        other->output.append(from.input, start, length);
      }
      start = end + 1;
    }
    from.input.erase(0, start);
  }

  void On_Writable(int fd) {
    auto found = connections_.find(fd);
    if (found != connections_.end()) Flush(*found->second);
  }

  // Writes every buffer filled during the pass.
  void Flush_Dirty() {
    std::vector<int> dirty;
    dirty.swap(dirty_);
    for (int fd : dirty) {
      auto found = connections_.find(fd);
      if (found != connections_.end()) Flush(*found->second);
    }
  }

 private:
  void Flush(Connection& connection) {
    while (!connection.output.empty()) {
      const ssize_t n = ::write(connection.fd, connection.output.data(), connection.output.size());
      if (n > 0) {
        connection.output.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Close destroys the object `connection` refers to, so it must not be touched afterwards.
      Close(connection.fd);
      return;
    }
    // Watches for room in the socket only while something waits for it.
    const bool want = !connection.output.empty();
    if (want != connection.watching_output) {
      epoll_event event{};
      event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
      event.data.fd = connection.fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
      connection.watching_output = want;
    }
  }

  void Close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  // Borrowed from Run_Tcp_Relay; the relay never closes it.
  int epoll_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  // May name a descriptor closed since, or one already flushed by On_Writable; Flush_Dirty copes
  // with both.
  std::vector<int> dirty_;
  std::array<char, 65536> buffer_{};
};

}  // namespace

int Run_Tcp_Relay(const std::string& ip, uint16_t port) {
  const sockaddr_in local = Loopback_Address(ip, port);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("tcp relay: listen");
    return 1;
  }
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = listener;
  if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &listen_event) != 0) {
    std::perror("tcp relay: epoll");
    return 1;
  }
  Relay relay(epoll_fd);
  std::array<epoll_event, 128> events{};
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("tcp relay: epoll_wait");
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      const uint32_t what = events[static_cast<size_t>(i)].events;
      if (fd == listener) {
        relay.Accept(listener);
        continue;
      }
      // Hang-ups and errors go to the read path too, where read reports them and the connection is
      // closed; On_Writable then finds no entry and does nothing.
      if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) relay.On_Readable(fd);
      if ((what & EPOLLOUT) != 0) relay.On_Writable(fd);
    }
    // Flushing once after the batch lets lines from several senders share one write to a receiver.
    relay.Flush_Dirty();
  }
}

}  // namespace bench
