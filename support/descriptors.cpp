/*
 * Writes a whole text to a descriptor, resuming after short writes.
 */
#include "support/descriptors.hpp"

#include <unistd.h>

#include <cerrno>

namespace descriptors {

bool Write_All(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace descriptors
