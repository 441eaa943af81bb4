#include "support/descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A pipe of one page, closed with the object.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Read_End() const { return fds_[0]; }
  int Write_End() const { return fds_[1]; }
  // Makes the write end fail with EAGAIN instead of blocking once it is full.
  void Non_Blocking_Writes() { ::fcntl(fds_[1], F_SETFL, O_NONBLOCK); }
  // Fills the pipe to the brim without blocking; returns how many bytes it took.
  size_t Fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(512, 'f');
    size_t taken = 0;
    for (int i = 0; i < 1000; ++i) {
      const ssize_t n = ::write(fds_[1], chunk.data(), chunk.size());
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    ::fcntl(fds_[1], F_SETFL, flags);
    return taken;
  }
  // Reads exactly `size` bytes (a bounded number of reads).
  std::string Read(size_t size) {
    std::string text(size, '\0');
    size_t done = 0;
    for (int i = 0; i < 100000 && done < size; ++i) {
      const ssize_t n = ::read(fds_[0], text.data() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Whole texts arrive in order, whether they fit the pipe or need a reader to make room.
TEST(Descriptors_Write_All, WritesTheWholeTextInOrder) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{100000}}) {
    SCOPED_TRACE(size);
    Pipe pipe;
    const std::string text = Pattern(size);
    std::string read;
    std::thread reader([&] { read = pipe.Read(size); });
    EXPECT_TRUE(descriptors::Write_All(pipe.Write_End(), text));
    reader.join();
    EXPECT_EQ(read, text);
  }
}

// A descriptor that takes no more ends the write with false, instead of spinning on it.
TEST(Descriptors_Write_All, ADescriptorThatTakesNoMoreIsFalse) {
  Pipe full;
  full.Fill();
  full.Non_Blocking_Writes();
  EXPECT_FALSE(descriptors::Write_All(full.Write_End(), "more"));
  EXPECT_FALSE(descriptors::Write_All(-1, "to nowhere"));
}

void Note_Signal(int) {}

// A signal that interrupts a write blocked on a full pipe does not lose the text: the write
// is made again. The writer is signalled many times while it waits; a loop that gave up on
// EINTR would return false at the first of them.
TEST(Descriptors_Write_All, ASignalDuringABlockedWriteIsRetried) {
  struct sigaction action {};
  action.sa_handler = Note_Signal;  // no SA_RESTART: the blocked write fails with EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

  Pipe pipe;
  const size_t filled = pipe.Fill();
  const std::string text = Pattern(64);  // below PIPE_BUF: written all at once or not at all
  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = descriptors::Write_All(pipe.Write_End(), text);
    done.store(true);
  });
  const pthread_t handle = writer.native_handle();
  for (int i = 0; i < 200 && !done.load(); ++i) {
    ::pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  const std::string read = pipe.Read(filled + (done.load() ? 0 : text.size()));
  writer.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(written);
  EXPECT_EQ(read.substr(0, filled), std::string(filled, 'f'));
  EXPECT_EQ(read.substr(filled), text);
}

}  // namespace
