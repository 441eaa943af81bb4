// Public: the terminal a program reads its keys from: whether it may touch it (the foreground
// checks), its settings for reading keys one by one (Raw_Mode) and put back on every way out,
// and reading what has been typed.
//
// Two programs' needs, two modes. KEYS reads single keys without echo and leaves the rest as
// the terminal had it (Enter is still a line feed, Ctrl-S still stops the output). EDITING is
// for a line editor that draws the row itself: no echo, no line buffering, no extended input
// keys (Ctrl-V), no flow control (Ctrl-S reaches the editor), Enter as CR and every byte as
// typed. In both the keys that send signals (Ctrl-C, Ctrl-Z, Ctrl-\) still do, and output still
// turns "\n" into CR LF.
//
// The settings are put back when the Raw_Mode goes, at exit() (registered once), and wherever
// its owner calls Restore: before it stops (Ctrl-Z), in a signal handler, on another thread.
//
// Threads: one Raw_Mode at a time in a process; it is made, set again and destroyed by one
// thread. Restore may be called from any thread and from a signal handler (it calls only
// tcsetattr and reads an atomic flag). The foreground checks and Read_Available any thread.
#pragma once

#include <string>

namespace terminal {

// True when `fd` is the terminal that controls this process and the process's group is its
// foreground job: a person at that terminal is typing to this program.
bool Is_Foreground_Job(int fd);

// True unless this process is a background job of the terminal `fd` (its controlling
// terminal, with another group in its foreground): only such a job is stopped for changing
// the terminal's settings or reading from it. A terminal that controls no job of this
// process, or that is no terminal at all, counts as the foreground.
bool Not_Background_Job(int fd);

enum class Mode { KEYS, EDITING };

class Raw_Mode {
 public:
  // Saves the settings of the terminal `fd` as they are and sets `mode`. Active() says whether
  // it could (not on a descriptor that is no terminal); an inactive one does nothing.
  Raw_Mode(int fd, Mode mode);
  Raw_Mode(const Raw_Mode&) = delete;
  Raw_Mode& operator=(const Raw_Mode&) = delete;
  // Puts the saved settings back, and no later Restore touches the terminal.
  ~Raw_Mode();

  bool Active() const { return active_; }

  // Sets the mode again, after Restore (the program continues after a stop, or comes to the
  // foreground); false when it cannot.
  bool Set_Again();

  // Puts the saved settings back while a Raw_Mode is active; nothing otherwise. Any thread,
  // and async-signal-safe.
  static void Restore();

 private:
  bool active_ = false;
};

enum class Read_Result { GOT, NOTHING, END };

// Reads what the descriptor holds (at most 4096 bytes) and appends it to `into`: GOT. NOTHING
// when a signal interrupted the read or a non-blocking descriptor has nothing now; END at the
// end of input, or when the terminal has gone (EIO).
Read_Result Read_Available(int fd, std::string& into);

}  // namespace terminal
