// Public: the start and the stop of the machinery beneath the chat, in one order.
//
// The long-lived threads of a program are the transport's send thread (the simulated
// network's delay buffer), the transport's receiver and the global lock's timer
// (protected_ops). Each is an object with a start and a
// stop; none is detached and no static destructor joins one, so a program that started them
// stops them before it ends:
//
//   Start: the transport (receive slots, simulated network, send thread, receiver), then the
//          timer.
//   Stop:  the timer (no retransmission leaves after this), then the transport's Finalize:
//          the send thread (waiting datagrams are dropped), the terminators, then the
//          receiver's one stop, after it has unbound every address bound with a handler.
//
// Machinery of the chat above this layer (the hub's relay backlog drain thread) is stopped
// before Stop, by the chat's own Finalize.
//
// Threads: the main thread, or a test fixture, calls Start and Stop; Stop must not be called
// from a receive handler or from the timer thread, nor while the global lock is held.
#pragma once

namespace runtime {

// Starts the machinery, lowest layer first, the receiver included (nothing else starts it),
// so that it runs before the first bind with a handler. Idempotent. The transport's first use,
// and the first arming of the timer, would start their parts too; calling Start first fixes
// the order.
void Start();

// Stops the machinery, highest layer first, and joins every thread it started. Idempotent:
// after it, sends return at once without sending and the timer never fires again.
void Stop();

// Starts the machinery when made and stops it when destroyed: a main operation holds one, so
// that every way out of it, an error included, stops the threads before the process ends.
class Scope {
 public:
  Scope() { Start(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { Stop(); }
};

}  // namespace runtime
