#include "support/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace console {

namespace {

void Write_All(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console: the line is lost, the program goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Put(std::string_view text) {
  Write_All(STDOUT_FILENO, text);
}

void Put_Line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Write_All(STDOUT_FILENO, line);
}

void Put_Error(std::string_view text) {
  Write_All(STDERR_FILENO, text);
}

}  // namespace console
