#include "support/wake_up.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <thread>

namespace {

// Whether the descriptor has something to read, after waiting up to `timeout_ms`.
bool Readable(int fd, int timeout_ms) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
}

// More wakes than a pipe holds (64 KiB by default) must not block the waker either.
TEST(Wake_Up, WakesBeforeTheWaitEndItAtOnceAndOneTakeClearsThemAll) {
  for (const int wakes : {1, 3, 200'000}) {
    SCOPED_TRACE(wakes);
    const wake_up::Wake_Up wake;
    ASSERT_TRUE(wake.Ready());
    EXPECT_FALSE(Readable(wake.Read_End(), 0));
    EXPECT_FALSE(wake.Take());
    for (int i = 0; i < wakes; ++i) wake.Wake();
    EXPECT_TRUE(Readable(wake.Read_End(), 0));
    EXPECT_TRUE(wake.Take());
    EXPECT_FALSE(Readable(wake.Read_End(), 0)) << "the next wait sleeps again";
    EXPECT_FALSE(wake.Take());
    wake.Wake();
    EXPECT_TRUE(Readable(wake.Read_End(), 0)) << "and a new wake ends it";
  }
}

TEST(Wake_Up, AWakeFromAnotherThreadEndsAWaitInPoll) {
  const wake_up::Wake_Up wake;
  std::thread waker([&wake] { wake.Wake(); });
  EXPECT_TRUE(Readable(wake.Read_End(), 10'000));
  waker.join();
}

TEST(Wake_Up, ItsReadEndIsNonBlockingAndCloseOnExecAndClosedWithIt) {
  int read_end = -1;
  {
    const wake_up::Wake_Up wake;
    read_end = wake.Read_End();
    ASSERT_GE(read_end, 0);
    EXPECT_EQ(wake.Open_Error(), 0);
    EXPECT_NE(::fcntl(read_end, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(read_end, F_GETFL) & O_NONBLOCK, 0);
  }
  errno = 0;
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

const wake_up::Wake_Up* signalled = nullptr;
void Wake_From_Handler(int) {
  signalled->Wake();
}

// A signal handler may wake: on a full pipe the write fails with EAGAIN, and the errno of the
// code the signal interrupted is left as it was.
TEST(Wake_Up, AWakeFromASignalHandlerLeavesErrnoAsItWas) {
  const wake_up::Wake_Up wake;
  signalled = &wake;
  for (int i = 0; i < 200'000; ++i) wake.Wake();  // full
  struct sigaction action = {};
  struct sigaction before = {};
  action.sa_handler = Wake_From_Handler;
  ::sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &before), 0);
  errno = E2BIG;
  ::raise(SIGUSR2);
  const int after = errno;
  ::sigaction(SIGUSR2, &before, nullptr);
  signalled = nullptr;
  EXPECT_EQ(after, E2BIG);
  EXPECT_TRUE(wake.Take());
}

}  // namespace
