// Public: the term's console: the lines the user types, the lines the term shows, and the
// signals that end, stop or resize it.
//
// Console reads standard input in one of two modes. When standard input and standard output
// are both the terminal of the foreground, it owns the input row: the terminal is put in raw
// mode (no echo, no line buffering; the keys that send signals still do), line_editor edits
// the row, and a line shown meanwhile clears the row, is printed, and the row is drawn again
// with what was typed and the cursor where it was. The terminal's settings come back whenever
// the term ends: on return, on exit(), before it stops (Ctrl-Z) and on an ending signal; they
// are set again when it continues. Otherwise lines are read as they come. When standard output
// is still a terminal, the prompt ">> " is printed before each line is read and a line of
// another thread as "\n<line>\n>> "; when it is not (a pipe, a file), no prompt is printed at
// all and every line shown is a plain line. A piped line longer than Max_Line_Bytes is dropped
// with a note, and so is never held in memory whole.
//
// In the editing mode the terminal's character set is the locale's: when it is not UTF-8, the
// keys are converted to UTF-8 before the editor takes them, a key that does not convert is
// refused with a line that says so, and everything written to the terminal is converted from
// UTF-8 (term_charset). Elsewhere the bytes pass as they are.
//
// Signal_Watcher takes the signals on a thread of its own (Block_Signals first, in main,
// before any thread starts, so that no other thread is interrupted by them). SIGINT, SIGTERM
// and SIGHUP ask the term to leave, with a deadline: the first one wakes the console; a
// second one restores the terminal and ends the process at once by that signal. SIGQUIT
// restores the terminal and ends the process. SIGTSTP restores the terminal and stops the
// process, SIGCONT puts the row back, SIGWINCH gives the row its new width.
//
// Threads: Read_Line and End_Row from the main thread only; Wake, Show_Line and
// Show_Incoming from any thread. The row (editor and whether it is drawn) is guarded by the
// console's own mutex, the innermost of all locks: it is held only while the editor is fed or
// drawn and its bytes written, never across a call out of this module.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/terminal.hpp"
#include "support/thread_safety.hpp"
#include "support/wake_up.hpp"
#include "term/line_editor.hpp"
#include "term/term_charset.hpp"

namespace term_console {

class Console {
 public:
  enum class Result { LINE, END, WOKEN };

  // Chooses the mode; in the editing mode the terminal goes raw at once.
  explicit Console(std::string prompt);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Restores the terminal.
  ~Console();

  // The longest line read from a pipe; the line editor keeps no more either.
  static constexpr size_t Max_Line_Bytes = line_editor::Editor::Max_Bytes;

  // True in the mode where the term owns the input row.
  bool Editing() const { return editing_; }

  // Lines typed, pasted or piped that Read_Line has not returned yet: what has been read, and
  // what the input holds ready now (read here, up to Max_Waiting_Bytes in all). Main thread
  // only.
  size_t Waiting_Lines();
  static constexpr size_t Max_Waiting_Bytes = 64 * 1024;

  // The next line typed, without its line end. END at the end of input (Ctrl-D on an empty
  // row; a last line without a line end still comes first as a LINE); WOKEN after Wake. The
  // prompt is drawn first unless it is still there (after WOKEN, the row stays as it was).
  Result Read_Line(std::string& line);
  // The current or next Read_Line returns WOKEN.
  void Wake();

  // A line of the main thread, after the line the user entered.
  void Show_Line(std::string_view line);
  // A line of another thread, while the user may be typing; `prompt_again` is false for the
  // term's last line (in a pipe no prompt follows it).
  void Show_Incoming(std::string_view line, bool prompt_again);
  // The term is leaving: the row being typed is cleared.
  void End_Row();

  // For Signal_Watcher: before a stop, after it, after a resize.
  void Suspend();
  void Resume();
  void Resize();
  // Puts the terminal's settings back (nothing outside the editing mode); any thread.
  static void Restore_Terminal();

 private:
  Result Read_Piped_Line(std::string& line);
  Result Read_Edited_Line(std::string& line);
  // Waits for input or the wake-up; false when woken. `timeout` empty: no limit; true with
  // nothing to read when it expires.
  bool Wait_For_Input(std::optional<std::chrono::milliseconds> timeout, bool& woken);
  void Write_Row(const std::string& bytes) REQUIRES(mutex_);  // converted to the terminal's set

  const std::string prompt_;
  std::optional<terminal::Raw_Mode> raw_;  // set in the constructor, in the editing mode only
  bool editing_ = false;
  bool prompting_ = false;  // the prompt is printed: standard output is a terminal
  bool skipping_ = false;   // main thread only: the rest of an overlong piped line is dropped
  wake_up::Wake_Up wake_;   // Wake's, watched by Wait_For_Input
  std::string pending_;     // read, not yet taken; main thread only
  bool ended_ = false;      // main thread only

  thread_safety::Mutex mutex_;
  line_editor::Editor editor_ GUARDED_BY(mutex_);
  term_charset::Charset charset_ GUARDED_BY(mutex_);  // set in the constructor
  bool row_drawn_ GUARDED_BY(mutex_) = false;         // the prompt (and the row) is on the screen
};

class Signal_Watcher {
 public:
  // How long a leave asked for by a signal may wait for the hub.
  static constexpr std::chrono::seconds Leave_Wait{2};

  // Blocks the signals the watcher takes, in the calling thread and every thread it starts
  // afterwards.
  static void Block_Signals();

  // Starts the thread; `leave` runs on it at the first ending signal.
  Signal_Watcher(Console& console, std::function<void()> leave);
  Signal_Watcher(const Signal_Watcher&) = delete;
  Signal_Watcher& operator=(const Signal_Watcher&) = delete;
  // Stops the thread and joins it.
  ~Signal_Watcher();

  // Any thread: whether an ending signal has come, and until when the leave may wait.
  bool Leave_Asked() const { return asked_.load(); }
  std::chrono::steady_clock::time_point Leave_Deadline() const;

 private:
  void Run();

  Console& console_;
  std::function<void()> leave_;
  int signal_fd_ = -1;
  wake_up::Wake_Up stop_;  // the destructor's, watched by Run
  std::atomic<bool> asked_{false};
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
  std::thread thread_;
};

}  // namespace term_console
