#include "support/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace terminal {

namespace {

// The terminal of the active Raw_Mode, its settings as they were and as the mode sets them.
// Written by the constructor before `restorable` is set, so Restore (on any thread, in a
// signal handler) reads them only once they are whole.
int raw_fd = -1;
termios saved_settings;
termios raw_settings;
std::atomic<bool> restorable{false};
static_assert(std::atomic<bool>::is_always_lock_free, "Restore runs in signal handlers");

termios Settings_For(termios settings, Mode mode) {
  settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  if (mode == Mode::EDITING) {
    settings.c_lflag &= static_cast<tcflag_t>(~IEXTEN);
    settings.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
  }
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  return settings;
}

}  // namespace

bool Is_Foreground_Job(int fd) {
  return ::tcgetpgrp(fd) == ::getpgrp();
}

bool Not_Background_Job(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

Raw_Mode::Raw_Mode(int fd, Mode mode) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return;
  const termios raw = Settings_For(settings, mode);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return;
  raw_fd = fd;
  saved_settings = settings;
  raw_settings = raw;
  restorable.store(true);
  active_ = true;
  static const bool restored_at_exit = std::atexit(Restore) == 0;
  (void)restored_at_exit;
}

Raw_Mode::~Raw_Mode() {
  if (!active_) return;
  Restore();
  restorable.store(false);
}

bool Raw_Mode::Set_Again() {
  return active_ && ::tcsetattr(raw_fd, TCSANOW, &raw_settings) == 0;
}

void Raw_Mode::Restore() {
  if (restorable.load()) ::tcsetattr(raw_fd, TCSANOW, &saved_settings);
}

Read_Result Read_Available(int fd, std::string& into) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read_Result::NOTHING;
  if (n <= 0) return Read_Result::END;
  into.append(chunk, static_cast<size_t>(n));
  return Read_Result::GOT;
}

}  // namespace terminal
