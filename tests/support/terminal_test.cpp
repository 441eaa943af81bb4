#include "support/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

// A pseudo-terminal that controls no process of the test; its slave end is the terminal.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, path_, sizeof path_) != 0) {
      throw std::runtime_error("pseudo-terminal");
    }
    slave_ = ::open(path_, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("pseudo-terminal slave");
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  int Slave() const { return slave_; }
  const char* Path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  char path_[128] = {};
};

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Read_End() const { return fds_[0]; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Close_Write_End() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

termios Settings(int fd) {
  termios settings{};
  EXPECT_EQ(::tcgetattr(fd, &settings), 0);
  return settings;
}

// A cooked terminal with every flag either mode may clear, and a read that waits for 4 bytes.
termios Cooked(int fd) {
  termios settings = Settings(fd);
  settings.c_lflag |= ICANON | ECHO | IEXTEN | ISIG;
  settings.c_iflag |= ICRNL | INLCR | IGNCR | IXON | ISTRIP;
  settings.c_oflag |= OPOST | ONLCR;
  settings.c_cc[VMIN] = 4;
  settings.c_cc[VTIME] = 3;
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
  return Settings(fd);
}

bool Same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// What each mode takes away and what it leaves: the hub's key mode keeps Enter as a line
// feed and flow control; the editing mode gives the editor every byte as typed. Both keep
// the signal keys and the output's line ends, and return each byte at once.
TEST(Terminal, EachModeSetsItsOwnFlagsAndLeavesTheOthers) {
  struct Case {
    const char* name;
    terminal::Mode mode;
    tcflag_t lflag_cleared, lflag_kept, iflag_cleared, iflag_kept;
  };
  const Case cases[] = {
      {"keys", terminal::Mode::KEYS, ICANON | ECHO, IEXTEN | ISIG, 0,
       ICRNL | INLCR | IGNCR | IXON | ISTRIP},
      {"editing", terminal::Mode::EDITING, ICANON | ECHO | IEXTEN, ISIG,
       ICRNL | INLCR | IGNCR | IXON | ISTRIP, 0},
  };
  for (const Case& c : cases) {
    Pty pty;
    Cooked(pty.Slave());
    terminal::Raw_Mode raw(pty.Slave(), c.mode);
    ASSERT_TRUE(raw.Active()) << c.name;
    const termios set = Settings(pty.Slave());
    EXPECT_EQ(set.c_lflag & c.lflag_cleared, 0u) << c.name;
    EXPECT_EQ(set.c_lflag & c.lflag_kept, c.lflag_kept) << c.name;
    EXPECT_EQ(set.c_iflag & c.iflag_cleared, 0u) << c.name;
    EXPECT_EQ(set.c_iflag & c.iflag_kept, c.iflag_kept) << c.name;
    EXPECT_EQ(set.c_oflag & (OPOST | ONLCR), static_cast<tcflag_t>(OPOST | ONLCR)) << c.name;
    EXPECT_EQ(set.c_cc[VMIN], 1) << c.name;
    EXPECT_EQ(set.c_cc[VTIME], 0) << c.name;
  }
}

// The settings come back when the mode goes and on Restore (a stop), the mode comes back with
// Set_Again (a continue), and a Restore after the mode has gone leaves the terminal alone.
TEST(Terminal, SettingsComeBackOnRestoreAndWhenTheModeGoes) {
  for (const terminal::Mode mode : {terminal::Mode::KEYS, terminal::Mode::EDITING}) {
    Pty pty;
    const termios cooked = Cooked(pty.Slave());
    termios set{};
    {
      terminal::Raw_Mode raw(pty.Slave(), mode);
      ASSERT_TRUE(raw.Active());
      set = Settings(pty.Slave());
      EXPECT_FALSE(Same(set, cooked));
      terminal::Raw_Mode::Restore();
      EXPECT_TRUE(Same(Settings(pty.Slave()), cooked));
      EXPECT_TRUE(raw.Set_Again());
      EXPECT_TRUE(Same(Settings(pty.Slave()), set));
    }
    EXPECT_TRUE(Same(Settings(pty.Slave()), cooked));
    // Someone else sets the terminal now: a late Restore (at exit, say) does not undo it.
    ::tcsetattr(pty.Slave(), TCSANOW, &set);
    terminal::Raw_Mode::Restore();
    EXPECT_TRUE(Same(Settings(pty.Slave()), set));
  }
}

TEST(Terminal, NoModeOnWhatIsNoTerminal) {
  Pipe pipe;
  terminal::Raw_Mode raw(pipe.Read_End(), terminal::Mode::EDITING);
  EXPECT_FALSE(raw.Active());
  EXPECT_FALSE(raw.Set_Again());
}

// The two foreground checks differ where no job of this process is in the terminal's
// foreground or background: a pipe, or a terminal that controls nothing of this process.
TEST(Terminal, TheForegroundChecksOnWhatControlsNoJobOfThisProcess) {
  Pty pty;
  Pipe pipe;
  struct Case {
    const char* name;
    int fd;
  };
  for (const Case& c : {Case{"pipe", pipe.Read_End()}, Case{"another terminal", pty.Slave()}}) {
    EXPECT_FALSE(terminal::Is_Foreground_Job(c.fd)) << c.name;
    EXPECT_TRUE(terminal::Not_Background_Job(c.fd)) << c.name;
  }
}

// On its controlling terminal a process is the foreground job, and one in a group of its own
// is a background job: neither check holds for it. Exit status bits: 1 and 2 for the
// foreground process's checks, 4 and 8 for the background one's.
TEST(Terminal, TheForegroundChecksOnTheControllingTerminal) {
  Pty pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setsid() < 0) ::_exit(64);
    const int fd = ::open(pty.Path(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(65);
    int bits =
        (terminal::Is_Foreground_Job(fd) ? 1 : 0) | (terminal::Not_Background_Job(fd) ? 2 : 0);
    const pid_t background = ::fork();
    if (background < 0) ::_exit(66);
    if (background == 0) {
      if (::setpgid(0, 0) != 0) ::_exit(64);
      ::_exit((terminal::Is_Foreground_Job(fd) ? 1 : 0) |
              (terminal::Not_Background_Job(fd) ? 2 : 0));
    }
    int status = 0;
    if (::waitpid(background, &status, 0) != background || !WIFEXITED(status)) ::_exit(67);
    if (WEXITSTATUS(status) > 3) ::_exit(WEXITSTATUS(status));
    bits |= WEXITSTATUS(status) << 2;
    ::_exit(bits);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1 | 2) << "foreground: both checks hold; background: neither";
}

TEST(Terminal, ReadAvailableAppendsWhatIsThereAndTellsNothingFromTheEnd) {
  Pipe pipe;
  std::string into = "x";
  EXPECT_EQ(terminal::Read_Available(pipe.Read_End(), into), terminal::Read_Result::NOTHING);
  EXPECT_EQ(into, "x");
  pipe.Write("keys");
  EXPECT_EQ(terminal::Read_Available(pipe.Read_End(), into), terminal::Read_Result::GOT);
  EXPECT_EQ(into, "xkeys");
  pipe.Write("l");
  pipe.Close_Write_End();
  EXPECT_EQ(terminal::Read_Available(pipe.Read_End(), into), terminal::Read_Result::GOT);
  EXPECT_EQ(terminal::Read_Available(pipe.Read_End(), into), terminal::Read_Result::END);
  EXPECT_EQ(into, "xkeysl");
}

}  // namespace
