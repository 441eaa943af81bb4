// Public: writing to a file descriptor. Any thread.
#pragma once

#include <string_view>

namespace descriptors {

// Writes all of the text to the descriptor, again after a short write and after a signal
// interrupted the call (EINTR). Returns false when the descriptor takes no more (closed, full
// without blocking, or any other failure): the rest is lost. Takes no lock.
bool Write_All(int fd, std::string_view text);

}  // namespace descriptors
