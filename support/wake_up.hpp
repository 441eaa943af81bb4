// Public: the one way a thread wakes another that waits in poll(2) on descriptors.
//
// A Wake_Up is a pipe: the waiting thread watches Read_End for POLLIN among its descriptors,
// and any thread (or a signal handler) calls Wake, which writes one byte. Both ends are
// non-blocking and close-on-exec, and both are closed with the object. A wake never blocks: a
// pipe too full to take another byte has been woken already. Take empties the pipe, so the
// next wait sleeps again until the next Wake.
//
// Threads: Wake from any thread, and async-signal-safe; Take from the waiting thread. Takes no
// lock.
#pragma once

namespace wake_up {

class Wake_Up {
 public:
  // Opens the pipe. When the system refuses, Ready is false (Open_Error gives its errno), Wake
  // does nothing and Read_End is -1, which poll(2) skips.
  Wake_Up();
  Wake_Up(const Wake_Up&) = delete;
  Wake_Up& operator=(const Wake_Up&) = delete;
  ~Wake_Up();

  bool Ready() const { return ends_[0] >= 0; }
  int Open_Error() const { return open_error_; }
  // The descriptor to wait on for POLLIN.
  int Read_End() const { return ends_[0]; }

  // Wakes the waiter: its current or next wait on Read_End returns.
  void Wake() const;
  // Takes every wake so far; true when there was any.
  bool Take() const;

 private:
  int ends_[2] = {-1, -1};
  int open_error_ = 0;
};

}  // namespace wake_up
