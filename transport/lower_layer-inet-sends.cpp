/*
 * Hands datagrams to the system, either one at a time with retries or as a batch in a single
 * system call. The single send settles each datagram's fate: sent, refused, or an error raised
 * after its errno is kept for the calling thread. The batch send only reports how many leading
 * datagrams were taken, leaving the caller to pass the next one to the single send, which finds
 * its error. The counters are atomics shared by all threads.
 */
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "transport/internal/c_sockets.hpp"
#include "transport/internal/lower_layer-inet-state.hpp"

// The socket-level sends of every UDP send.
namespace lower_layer::inet {

namespace {

// A ECONNREFUSED refusal reports an earlier datagram's fate and is consumed by the report, so
// the next attempt goes out; the bound only keeps a misbehaving system from spinning us.
constexpr int Max_Refused_Retries = 16;

}  // namespace

// The last failed socket-level send of this thread.
thread_local int last_send_errno = 0;

// Counts of Send_Many, for the test suite.
std::atomic<uint64_t> send_many_calls{0};
std::atomic<uint64_t> send_many_datagrams{0};

Send_Outcome Send(const Address& destination, Socket socket, const uint8_t* bytes, int64_t length) {
  if (Trace.On()) Trace.Put_Line("Going to send message to " + destination.Image(), " (Send)");
  c_sockets::sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  // Port and host number are copied with no byte swapping, so the address must already hold them
  // in network order.
  to.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
  to.sin_port = static_cast<uint16_t>(destination.Port());
  to.sin_addr.s_addr = static_cast<uint32_t>(destination.IP());
  const auto* system_to = reinterpret_cast<const ::sockaddr*>(&to);
  int refused = 0;
  for (;;) {
    const ssize_t sent =
        ::sendto(socket, bytes, static_cast<size_t>(length), 0, system_to, sizeof to);
    if (sent == length) {
      if (Trace.On()) Trace.Put_Line("Message sent correctly to " + destination.Image());
      return Send_Outcome::SENT;
    }
    // A short send sets no errno, so it is reported with error 0 rather than a stale value.
    const int error = sent < 0 ? errno : 0;
    if (sent < 0 && error == EINTR) continue;
    if (sent < 0 && c_sockets::arch::Send_UDP_Error_Ignored(error)) {
      // Refusals 1 to 16 each try again; the 17th gives up with REFUSED. Interrupted calls do not
      // count.
      if (refused++ < Max_Refused_Retries) continue;
      last_send_errno = error;
      return Send_Outcome::REFUSED;
    }
    Send_Failed(destination, static_cast<int64_t>(sent), error);
  }
}

void Send_Failed(const Address& destination, int64_t sent, int error) {
  last_send_errno = error;
  if (Trace.On()) {
    Trace.Put_Line("Message sent incorrectly to " + destination.Image() +
                   ", result: " + std::to_string(sent) + ", errno: " + std::to_string(error));
  }
  VOSTREL_RAISE(SENDING_ERROR);
}

// Returns the length of the prefix taken, at most Max_Batch; 0 means an empty batch or a failed
// call, whose errno is not recorded here. The caller must still compare sent with length in each
// entry taken.
size_t Send_Many(Socket socket, std::span<Datagram> datagrams) {
  const size_t count = std::min(datagrams.size(), Max_Batch);
  if (count == 0) return 0;
  // Filled only as far as this call uses them: no work for the entries beyond `count`.
  std::array<::mmsghdr, Max_Batch> headers;
  std::array<::iovec, Max_Batch> pieces;
  // The headers point into pieces and destinations, so both must outlive the system call.
  std::array<c_sockets::sockaddr_in, Max_Batch> destinations;
  for (size_t i = 0; i < count; ++i) {
    const Datagram& datagram = datagrams[i];
    if (Trace.On()) {
      Trace.Put_Line("Going to send message to " + datagram.destination->Image(), " (Send)");
    }
    c_sockets::sockaddr_in& to = destinations[i];
    std::memset(&to, 0, sizeof to);
    to.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
    to.sin_port = static_cast<uint16_t>(datagram.destination->Port());
    to.sin_addr.s_addr = static_cast<uint32_t>(datagram.destination->IP());
    pieces[i].iov_base = const_cast<uint8_t*>(datagram.bytes);
    pieces[i].iov_len = static_cast<size_t>(datagram.length);
    ::mmsghdr& header = headers[i];
    std::memset(&header, 0, sizeof header);
    header.msg_hdr.msg_name = &to;
    header.msg_hdr.msg_namelen = sizeof to;
    header.msg_hdr.msg_iov = &pieces[i];
    header.msg_hdr.msg_iovlen = 1;
  }
  int taken;
  do {
    taken = ::sendmmsg(socket, headers.data(), static_cast<unsigned int>(count), 0);
  } while (taken < 0 && errno == EINTR);
  send_many_calls.fetch_add(1, std::memory_order_relaxed);
  if (taken <= 0) return 0;
  const auto left = static_cast<size_t>(taken);
  // If 3 of 5 are taken, entries 0 to 2 get their sent size, entries 3 and 4 stay untouched, and 3
  // is returned.
  for (size_t i = 0; i < left; ++i) {
    Datagram& datagram = datagrams[i];
    datagram.sent = static_cast<int64_t>(headers[i].msg_len);
    if (Trace.On() && datagram.sent == datagram.length) {
      Trace.Put_Line("Message sent correctly to " + datagram.destination->Image());
    }
  }
  send_many_datagrams.fetch_add(left, std::memory_order_relaxed);
  return left;
}

}  // namespace lower_layer::inet
