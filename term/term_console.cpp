/*
 * Reads the user's lines from standard input and prints the term's own lines around them, while a
 * second class takes the process's signals on its own thread. Bytes go from the descriptor into
 * pending_, and Read_Line takes them from there, either through the character set and the line
 * editor or by looking for line feeds. row_drawn_ records whether a prompt or row is on the
 * screen, which decides how the next line is printed. The reader lets go of mutex_ before it waits
 * in poll, so other threads can print meanwhile. The Console must outlive its Signal_Watcher,
 * which keeps a reference to it.
 */
#include "term/term_console.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chat/text.hpp"
#include "support/console.hpp"
#include "support/terminal.hpp"

namespace term_console {

namespace {

using namespace std::chrono_literals;

// After an Escape byte, this long without another one: it was the Escape key alone.
constexpr auto Sequence_Wait = 50ms;

int Columns() {
  winsize size{};
  // A terminal that reports a width of 0 is treated like a failed call, so the editor is not given
  // a row without columns.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

// The line that refuses a key the terminal's character set does not convert.
std::string Refused_Key(char byte, const std::string& charset) {
  constexpr char digits[] = "0123456789ABCDEF";
  // Made unsigned first: where char is signed, a byte such as 0xE9 is negative and would index
  // before the table. As 233 it gives digits[14] and digits[9], "E9".
  const auto code = static_cast<unsigned char>(byte);
  return std::string("Key refused: byte 0x") + digits[code >> 4] + digits[code & 0xF] +
         " is no character of this terminal's character set (" + text::Printable(charset) + ")";
}

}  // namespace

// prompt_ is declared before editor_ and so is initialized first; the editor is built from the
// member, as the parameter has been moved from by then.
Console::Console(std::string prompt) : prompt_(std::move(prompt)), editor_(prompt_, Columns()) {
  // The editing mode is for a person at the terminal: one that typing reaches.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) &&
      terminal::Is_Foreground_Job(STDIN_FILENO)) {
    raw_.emplace(STDIN_FILENO, terminal::Mode::EDITING);
    // Emptied again when raw mode did not take, so that raw_ holds a value exactly when editing_
    // is true. Resume relies on this when it uses raw_ unchecked.
    if (!raw_->Active()) raw_.reset();
  }
  editing_ = raw_.has_value();
  if (editing_) charset_ = term_charset::Charset::From_Locale();
  prompting_ = editing_ || ::isatty(STDOUT_FILENO);
}

size_t Console::Waiting_Lines() {
  while (!ended_ && pending_.size() < Max_Waiting_Bytes) {
    pollfd ready = {STDIN_FILENO, POLLIN, 0};
    // The zero timeout keeps this from blocking. A hang-up or error also counts as ready, so that
    // the read below can report the end.
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    const terminal::Read_Result read = terminal::Read_Available(STDIN_FILENO, pending_);
    if (read == terminal::Read_Result::NOTHING) break;
    if (read == terminal::Read_Result::END) {
      ended_ = true;
      break;
    }
  }
  size_t lines = 0;
  for (const char byte : pending_) {
    // The editor ends a line at Enter (a CR in raw mode) or a line feed.
    if (byte == '\n' || (editing_ && byte == '\r')) ++lines;
  }
  return lines;
}

Console::~Console() {
  raw_.reset();
}

void Console::Restore_Terminal() {
  terminal::Raw_Mode::Restore();
}

void Console::Wake() {
  wake_.Wake();
}

// False stands for four outcomes: the time ran out, a wake-up, the end of input, or a failed poll.
// Callers tell them apart by `woken` and ended_. True means that a read was made that found
// neither nothing nor the end.
bool Console::Wait_For_Input(std::optional<std::chrono::milliseconds> timeout, bool& woken) {
  woken = false;
  for (;;) {
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_.Read_End(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    // Looked at before the input: when both are ready the wake-up wins, and the typed bytes stay
    // in the descriptor for the next call.
    if ((watched[1].revents & POLLIN) != 0) {
      wake_.Take();
      woken = true;
      return false;
    }
    if (ready < 0) {
      // A poll that fails for good counts as the end of input; otherwise the callers' loops would
      // come straight back here.
      ended_ = true;
      return false;
    }
    if (watched[0].revents == 0) continue;
    const terminal::Read_Result read = terminal::Read_Available(STDIN_FILENO, pending_);
    if (read == terminal::Read_Result::NOTHING) continue;
    // End of input, or a terminal that has gone (EIO).
    if (read == terminal::Read_Result::END) {
      ended_ = true;
      return false;
    }
    return true;
  }
}

Console::Result Console::Read_Line(std::string& line) {
  return editing_ ? Read_Edited_Line(line) : Read_Piped_Line(line);
}

Console::Result Console::Read_Piped_Line(std::string& line) {
  if (prompting_) {
    thread_safety::Lock_Guard lock(mutex_);
    if (!row_drawn_) console::Put(prompt_);
    row_drawn_ = true;
  }
  for (;;) {
    const size_t end = pending_.find('\n');
    // npos is the largest size_t, so min gives the length of the line whether or not its end has
    // been read: "hello\nxyz" gives min(5, 9) = 5, and "hello" alone gives 5 too.
    if (!skipping_ && std::min(end, pending_.size()) > Max_Line_Bytes) {
      skipping_ = true;
      // Called with mutex_ free, since Show_Line locks it itself.
      Show_Line("Line not sent: a line may have at most " + std::to_string(Max_Line_Bytes) +
                " bytes");
    }
    if (skipping_) {
      // Dropped up to its line end, which may not have been read yet.
      pending_.erase(0, end == std::string::npos ? end : end + 1);
      if (end == std::string::npos && !ended_) {
        bool woken = false;
        Wait_For_Input(std::nullopt, woken);
        // skipping_ is a member, so the dropping goes on in the next call after a wake-up.
        if (woken) return Result::WOKEN;
        continue;
      }
      skipping_ = false;
      continue;
    }
    if (end != std::string::npos) {
      line.assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      thread_safety::Lock_Guard lock(mutex_);
      row_drawn_ = false;
      return Result::LINE;
    }
    if (ended_) {
      if (pending_.empty()) return Result::END;
      // pending_ is left empty, so the next call returns END.
      line = std::exchange(pending_, std::string());
      thread_safety::Lock_Guard lock(mutex_);
      row_drawn_ = false;
      return Result::LINE;
    }
    bool woken = false;
    Wait_For_Input(std::nullopt, woken);
    if (woken) return Result::WOKEN;
  }
}

Console::Result Console::Read_Edited_Line(std::string& line) {
  {
    thread_safety::Lock_Guard lock(mutex_);
    if (!row_drawn_) Write_Row(editor_.Draw());
    row_drawn_ = true;
  }
  size_t taken = 0;
  for (;;) {
    while (taken < pending_.size()) {
      const char byte = pending_[taken++];
      thread_safety::Lock_Guard lock(mutex_);
      std::string key;
      if (!charset_.Feed_Key(byte, key)) {
        Write_Row(line_editor::Editor::Clear_Row() + Refused_Key(byte, charset_.Name()) + "\n" +
                  editor_.Draw());
        continue;
      }
      // A character of the terminal's set, as UTF-8; only a one-byte key can end the line.
      line_editor::Editor::Event event = line_editor::Editor::Event::NONE;
      for (const char utf8 : key) event = editor_.Feed(utf8);
      Write_Row(editor_.Take_Output());
      if (event == line_editor::Editor::Event::NONE) continue;
      // Only the bytes up to the line end go; the rest of a paste waits for the next call. With
      // "ab\rcd", taken is 3 at the Enter and "cd" stays.
      pending_.erase(0, taken);
      // row_drawn_ stays true here, so End_Row still clears the row.
      if (event == line_editor::Editor::Event::END) return Result::END;
      row_drawn_ = false;
      line = editor_.Line();
      return Result::LINE;
    }
    pending_.clear();
    taken = 0;
    if (ended_) return Result::END;
    bool in_sequence = false;
    {
      thread_safety::Lock_Guard lock(mutex_);
      in_sequence = editor_.In_Sequence();
    }
    bool woken = false;
    const bool got = Wait_For_Input(
        in_sequence ? std::optional<std::chrono::milliseconds>(Sequence_Wait) : std::nullopt,
        woken);
    if (woken) return Result::WOKEN;
    // With wake-up and end ruled out, false can only mean that Sequence_Wait ran out.
    if (!got && in_sequence && !ended_) {
      thread_safety::Lock_Guard lock(mutex_);
      editor_.Cancel_Sequence();
    }
  }
}

void Console::Write_Row(const std::string& bytes) {
  if (!bytes.empty()) console::Put(charset_.To_Terminal(bytes));
}

void Console::Show_Line(std::string_view line) {
  thread_safety::Lock_Guard lock(mutex_);
  if (editing_ && row_drawn_) {
    // One string for clearing, line and row, so they reach the console in a single write.
    Write_Row(line_editor::Editor::Clear_Row() + std::string(line) + "\n" + editor_.Draw());
  } else if (!editing_ && row_drawn_ && prompting_) {
    // A prompt an incoming line drew again is still open: the line starts a line of its own.
    console::Put("\n" + std::string(line) + "\n");
    row_drawn_ = false;
  } else if (editing_) {
    Write_Row(std::string(line) + "\n");
  } else {
    console::Put_Line(line);
  }
}

void Console::Show_Incoming(std::string_view line, bool prompt_again) {
  thread_safety::Lock_Guard lock(mutex_);
  if (editing_) {
    if (row_drawn_) {
      Write_Row(line_editor::Editor::Clear_Row() + std::string(line) + "\n" + editor_.Draw());
    } else {
      Write_Row(std::string(line) + "\n");
    }
    return;
  }
  if (!prompting_) {
    console::Put_Line(line);
    return;
  }
  // One write: the prompt line left open is ended, the line shown, the prompt drawn again.
  console::Put("\n" + std::string(line) + (prompt_again ? "\n" + prompt_ : "\n"));
  // After the last line no prompt is open, so a later Show_Line prints plainly, without a leading
  // line feed.
  row_drawn_ = prompt_again;
}

void Console::End_Row() {
  thread_safety::Lock_Guard lock(mutex_);
  if (editing_ && row_drawn_) Write_Row(line_editor::Editor::Clear_Row());
  row_drawn_ = false;
}

void Console::Suspend() {
  Restore_Terminal();
}

void Console::Resume() {
  // A job continued in the background does not own the terminal, so its settings and screen are
  // left alone.
  if (!editing_ || !terminal::Is_Foreground_Job(STDIN_FILENO)) return;
  raw_->Set_Again();
  thread_safety::Lock_Guard lock(mutex_);
  if (row_drawn_) Write_Row(line_editor::Editor::Clear_Row() + editor_.Draw());
}

void Console::Resize() {
  if (!editing_) return;
  const int columns = Columns();
  thread_safety::Lock_Guard lock(mutex_);
  // Set even when no row is drawn, so that the next Draw uses the new width.
  editor_.Set_Columns(columns);
  if (row_drawn_) Write_Row(line_editor::Editor::Clear_Row() + editor_.Draw());
}

// ---------------------------------------------------------------------------------------
// Signals

namespace {

// Shared by Block_Signals and the signalfd, which must agree: a signal that is not blocked would
// take its usual action instead of waiting to be read.
sigset_t Watched_Signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH}) {
    ::sigaddset(&set, signal);
  }
  return set;
}

// Ends the process by the signal's default action, on this thread.
[[noreturn]] void Die_By(int signal) {
  // The settings go back first, as nothing after the raise can be counted on to run. The signal is
  // blocked in this thread, so it must be unblocked for raise to deliver it. Should the process
  // survive, SIGTERM (15) gives exit status 143.
  Console::Restore_Terminal();
  ::signal(signal, SIG_DFL);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // a signal whose default action does not end the process
}

}  // namespace

void Signal_Watcher::Block_Signals() {
  const sigset_t set = Watched_Signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Signal_Watcher::Signal_Watcher(Console& console, std::function<void()> leave)
    : console_(console), leave_(std::move(leave)) {
  const sigset_t set = Watched_Signals();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ >= 0 && stop_.Ready()) thread_ = std::thread([this] { Run(); });
}

Signal_Watcher::~Signal_Watcher() {
  stop_.Wake();
  // Joined before the descriptor is closed, so that Run cannot poll a closed or reused number.
  if (thread_.joinable()) thread_.join();
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

std::chrono::steady_clock::time_point Signal_Watcher::Leave_Deadline() const {
  // The atomic holds the clock's bare tick count; it means something only once Leave_Asked is
  // true.
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(deadline_.load()));
}

void Signal_Watcher::Run() {
  for (;;) {
    pollfd watched[2] = {{signal_fd_, POLLIN, 0}, {stop_.Read_End(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    switch (signal) {
      case SIGINT:
      case SIGTERM:
      case SIGHUP:
        if (asked_.load()) Die_By(signal);
        // Stored before asked_, so a thread that sees asked_ true also sees the deadline: a signal
        // at 10 s gives 12 s. leave_ comes last, so whoever it wakes finds both set.
        deadline_.store((std::chrono::steady_clock::now() + Leave_Wait).time_since_epoch().count());
        asked_.store(true);
        if (leave_) leave_();
        break;
      case SIGQUIT:
        Die_By(signal);
      case SIGTSTP:
        // Reading SIGTSTP from the descriptor uses it up without stopping anything, so SIGSTOP,
        // which cannot be blocked, does the stopping once the terminal is restored.
        console_.Suspend();
        ::kill(::getpid(), SIGSTOP);
        break;
      case SIGCONT:
        // Blocking SIGCONT does not keep the process from continuing; it is then read here like
        // the others.
        console_.Resume();
        break;
      case SIGWINCH:
        console_.Resize();
        break;
      default:
        break;
    }
  }
}

}  // namespace term_console
