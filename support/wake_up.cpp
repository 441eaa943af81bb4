#include "support/wake_up.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wake_up {

Wake_Up::Wake_Up() {
  if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) {
    open_error_ = errno;
    ends_[0] = ends_[1] = -1;
  }
}

Wake_Up::~Wake_Up() {
  for (const int end : ends_) {
    if (end >= 0) ::close(end);
  }
}

void Wake_Up::Wake() const {
  if (ends_[1] < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it found it
  const char byte = 1;
  // EAGAIN: the pipe is full, so the waiter has a wake to see already.
  while (::write(ends_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

bool Wake_Up::Take() const {
  if (ends_[0] < 0) return false;
  bool woken = false;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(ends_[0], bytes, sizeof bytes);
    if (n > 0) {
      woken = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return woken;  // empty (EAGAIN), or nothing more to read
  }
}

}  // namespace wake_up
