#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "transport/internal/lower_layer-inet-state.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"
#include "transport/lower_layer-faults.hpp"

// The receiver thread, its start and its stop.
namespace lower_layer::inet {

#ifdef VOSTREL_TEST_HOOKS
namespace test_hooks {
// The test suite's hook before each wait of the receiver (its test build only).
std::atomic<void (*)()> before_wait{nullptr};
}  // namespace test_hooks
#endif

namespace {

constexpr const char* Receiver_Where = " (Receiver_Task)";

// Datagrams the receiver reads from one socket, after the one its wait found, before it waits
// again.
constexpr int Max_Queued_Reads = 64;

// True on the receiver thread.
thread_local bool on_receiver_thread = false;

// The procedure run after each run of reads from one socket, and whether the receiver is inside
// such a run (receiver thread only).
std::atomic<void (*)()> run_end_procedure{nullptr};
thread_local bool in_read_run = false;

// A run of reads from one socket has ended: its procedure runs, once. The_Mutex is held.
void End_Read_Run() {
  if (!std::exchange(in_read_run, false)) return;
  if (auto procedure = run_end_procedure.load(std::memory_order_acquire)) procedure();
}

// How far the receiver has read: the instant before the last read that found its socket empty
// (steady clock, nanoseconds since its epoch), and whether it waits now with nothing left to
// read. A program judging a peer's silence asks Caught_Up_Since, so that a datagram it has
// not read yet is not taken for silence.
std::atomic<int64_t> drained_at_ns{0};
std::atomic<bool> waiting_drained{false};
std::atomic<bool> receiving{false};

void Note_Drained(std::chrono::steady_clock::time_point before) {
  drained_at_ns.store(before.time_since_epoch().count(), std::memory_order_release);
}

void Handler_Dummy(const Address_CA&, const Address_CA&, Stream&) {}

void Receiver_Task();

// The receiver's exit path, on its own thread with the_mutex held: unbinds every address bound
// with a handler (closing every watched socket, the dummy's included), forgets the dummy and
// marks the receiver finished, so that a waiting Stop_Receiver, or the next start, joins the
// thread.
void Exit_Path_Locked(Module_State& state) REQUIRES(state.the_mutex) {
  Receiver_Life& life = state.receiver;
  {
    thread_safety::Lock_Guard lock(life.lock);
    life.stop = true;
  }
  // The receiver no longer waits: the unbinds below need not wake it.
  state.dummy_address = nullptr;
  for (Socket socket : state.recv_sockets.Get_Keys()) {
    Recv_Info_CA info;
    if (!state.recv_sockets.Get_Element(socket, info)) continue;
    try {
      As_Inet(*info->The_Address()).Unbind_Address();
    } catch (const std::exception&) {
      // The registries disagree; the socket is closed all the same, with its record.
      state.recv_sockets.Remove(socket);
    }
  }
  state.dummy_socket = -1;
  {
    thread_safety::Lock_Guard lock(life.lock);
    life.running = false;
  }
  life.changed.notify_all();
}

// A stop has been asked of the receiver.
bool Stop_Asked(Module_State& state) {
  thread_safety::Lock_Guard lock(state.receiver.lock);
  return state.receiver.stop;
}

// Hands a datagram read from the socket to the record's handler. Wake-up datagrams and empty
// datagrams end here. The_Mutex is held by the caller.
void Deliver(Module_State& state, Recv_Info& info, Socket socket, const Address_CA& from,
             Stream& buffer) REQUIRES(state.the_mutex) {
  if (socket == state.dummy_socket || buffer.Current_Length() == 0) return;
  const bool receive_failed = faults::Should_Fail(faults::Fault_Type::RECEIVE);
  const bool any_failed = faults::Should_Fail(faults::Fault_Type::ANY);
  if (receive_failed || any_failed) {
    faults::Print_Failed(true, faults::Fault_Action::RECEIVING);
    Trace.Put_Line("Received message, but failed", Receiver_Where);
    return;
  }
  faults::Print_Failed(false, faults::Fault_Action::RECEIVING);
  info.Handler()(from, info.The_Address(), buffer);
}

// Reads one datagram of a socket that the wait found readable and delivers it. The_Mutex is
// held by the caller.
void Service_Socket(Module_State& state, Recv_Info& info, Socket socket, Stream& buffer)
    REQUIRES(state.the_mutex) {
  buffer.Reset();
  const Address_CA from = info.Receive(buffer);
  Deliver(state, info, socket, from, buffer);
}

// The datagrams read from the socket serviced last, waiting in the receiver's slots to be
// delivered one per pass; the slots are made once (address space only: a page is touched when
// a datagram lands in it) and kept for the receiver's life.
class Read_Ahead {
 public:
  Read_Ahead() {
    for (auto& slot : slots_) slot = std::make_unique<Stream>(Receive_Buffer_Size);
    for (size_t i = 0; i < Receive_Slots; ++i) buffers_[i] = slots_[i].get();
  }
  bool Empty() const { return next_ == count_; }
  // Reads up to `most` datagrams that already wait on the socket into the slots, with one
  // system call for a UDP socket; false when none waits. Only when Empty.
  bool Fill(Recv_Info& info, size_t most) {
    const size_t room = std::min(most, Receive_Slots);
    Drop();
    count_ = info.Try_Receive_Many(std::span<Stream* const>(buffers_.data(), room),
                                   std::span<Recv_Info::Sender_Fields>(senders_.data(), room));
    drained_ = count_ < room;
    return count_ > 0;
  }
  // The last Fill read fewer than it had room for: nothing more waited on the socket.
  bool Drained() const { return drained_; }
  // Delivers the next datagram read ahead. Not when Empty.
  void Deliver_Next(Module_State& state, Recv_Info& info, Socket socket) REQUIRES(state.the_mutex) {
    const size_t k = next_++;
    const Recv_Info::Sender_Fields& fields = senders_[k];
    const Address_CA from(udp::uni::Address::Shared_From_Fields(fields.IP, fields.Port));
    Deliver(state, info, socket, from, *slots_[k]);
  }
  // Forgets what is read ahead: its socket was unbound, or the receiver stops.
  void Drop() { next_ = count_ = 0; }

 private:
  static constexpr size_t Receive_Slots = 16;
  std::array<std::unique_ptr<Stream>, Receive_Slots> slots_;
  std::array<Stream*, Receive_Slots> buffers_{};
  std::array<Recv_Info::Sender_Fields, Receive_Slots> senders_{};
  size_t next_ = 0;
  size_t count_ = 0;
  bool drained_ = false;
};

// The program's procedure for a receiver stopped by an error; empty: the fatal path reports.
thread_safety::Mutex failure_lock;  // innermost
Failure_Procedure failure_procedure GUARDED_BY(failure_lock);

Failure_Procedure Current_Failure_Procedure() {
  thread_safety::Lock_Guard lock(failure_lock);
  return failure_procedure;
}

// An error escaped the main loop: report it, take the exit path (every socket watched is
// closed), report again and end. A program that set a failure procedure is told instead of the
// two reports, once the sockets are closed. Nothing else runs here: the terminators and the
// join of this thread are lower_layer_udp::Finalize's, on the thread that stops the machinery.
void Fatal_Path(Module_State& state, const std::string& error_name) {
  const Failure_Procedure told = Current_Failure_Procedure();
  if (!told) Trace.Put_Exception_Error(error_name, "Unexpected exception raised", Receiver_Where);
  {
    Hold hold(state.the_mutex);
    Exit_Path_Locked(state);
  }
  if (told) {
    told(error_name);
    return;
  }
  Trace.Put_Line_Error("Everything should terminate...", Receiver_Where);
}

// Blocks the asynchronous signals on this thread, so that the wait is never interrupted by a
// signal meant for the program; the fault signals stay deliverable.
void Block_Asynchronous_Signals() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&set, fault);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The receiver's loop: each pass reads the registries under The_Mutex, waits on the watched
// sockets without it, and services one ready socket under it. Returns after the exit path, once
// the stop flag is seen (or no socket is left to watch); an error leaves it for the fatal path.
void Receive_Loop(Module_State& state) {
  Stream buffer(Receive_Buffer_Size);
  Read_Ahead ahead;
  net_sockets::Socket_Array snapshot;
  net_sockets::Socket_Array ready;
  Socket follow = -1;   // the socket serviced last, while it may hold more datagrams
  int followed = 0;     // datagrams read from it since the wait
  bool drained = true;  // nothing was left to read when the last run of reads ended
  for (;;) {
    if (follow >= 0) {
      // The socket serviced last may hold more datagrams: read them without waiting, several
      // per system call into the slots, and deliver one per pass under The_Mutex taken anew
      // each time, as long as no stop is asked and the socket is still watched (a datagram read
      // ahead for a socket unbound meanwhile is never delivered). Reading more stops when the
      // watched set changes, and after a bounded number, so that the wait sees the other
      // sockets in between. Whatever ends the reads is dealt with on the next pass.
      Hold hold(state.the_mutex);
      Recv_Info_CA info;
      if (Stop_Asked(state) || !state.recv_sockets.Get_Element(follow, info)) {
        ahead.Drop();
        follow = -1;
        drained = false;      // what was left on it is not known
        in_read_run = false;  // its socket is gone, or the receiver stops
        continue;
      }
      if (ahead.Empty()) {
        const bool may_read = !state.recv_address_change && followed < Max_Queued_Reads;
        const auto before = std::chrono::steady_clock::now();
        const bool more =
            may_read && ahead.Fill(*info, static_cast<size_t>(Max_Queued_Reads - followed));
        if (may_read && ahead.Drained()) Note_Drained(before);
        // A run cut short by the bound, or by a change of the watched set, may leave datagrams.
        drained = may_read && ahead.Drained();
        if (!more) {
          follow = -1;
          End_Read_Run();
          continue;
        }
      }
      ++followed;
      ahead.Deliver_Next(state, *info, follow);
      continue;
    }

    {
      Hold hold(state.the_mutex);
      if (Stop_Asked(state) || (state.recv_address_change && state.recv_sockets.Size_Of() == 0)) {
        Trace.Put_Line("Out of the loop", Receiver_Where);
        Exit_Path_Locked(state);
        return;
      }
      if (state.recv_address_change) {
        snapshot = net_sockets::Socket_Array(state.recv_sockets.Get_Keys());
        state.recv_address_change = false;
      }
    }

#ifdef VOSTREL_TEST_HOOKS
    if (auto hook = test_hooks::before_wait.load(std::memory_order_acquire)) hook();
#endif
    try {
      waiting_drained.store(drained, std::memory_order_release);
      net_sockets::Ready_Socket(snapshot, Receiver_Wait, ready);
      waiting_drained.store(false, std::memory_order_release);
    } catch (const net_sockets::TIMEOUT_EXPIRED&) {
      waiting_drained.store(false, std::memory_order_release);
      Note_Drained(std::chrono::steady_clock::now());
      drained = true;
      Trace.Put_Line("Timeout Expired", Receiver_Where);
      continue;
    } catch (const net_sockets::SELECT_FAILED&) {
      waiting_drained.store(false, std::memory_order_release);
      drained = false;
      // A socket of the snapshot may have been closed by an unbind after the snapshot was
      // taken: then the set has changed, and the next pass waits on a new snapshot.
      bool changed;
      {
        Hold hold(state.the_mutex);
        changed = state.recv_address_change;
      }
      if (changed) continue;
      throw;
    }

    Hold hold(state.the_mutex);
    Trace.Put_Line("Got something", Receiver_Where);
    const Socket socket = ready(1);
    // Woken by the wake-up datagram alone, the receiver had read everything it watches.
    drained = drained && ready.Length() == 1 && socket == state.dummy_socket;
    Recv_Info_CA info;
    // A socket unbound since the wait is no longer registered: nothing to do.
    if (state.recv_sockets.Get_Element(socket, info)) {
      // The datagram found opens a run of reads from its socket, which ends once nothing more
      // waits there (or after Max_Queued_Reads).
      const bool run = socket != state.dummy_socket;
      in_read_run = run;
      Service_Socket(state, *info, socket, buffer);
      if (run) {
        follow = socket;
        followed = 0;
      }
    }
  }
}

// The receiver thread: the loop, or the fatal path when an error escapes it.
void Receiver_Task() {
  on_receiver_thread = true;
  Block_Asynchronous_Signals();
  pthread_setname_np(pthread_self(), "the_receiver");
  Module_State& state = State();
  std::string fatal_error;
  receiving.store(true, std::memory_order_release);
  try {
    Receive_Loop(state);
  } catch (const std::exception& error) {
    fatal_error = Error_Name(error);
  } catch (...) {
    fatal_error = "UNKNOWN_ERROR";
  }
  waiting_drained.store(false, std::memory_order_release);
  receiving.store(false, std::memory_order_release);
  if (!fatal_error.empty()) Fatal_Path(state, fatal_error);

  thread_safety::Lock_Guard lock(state.receiver.lock);
  --state.receiver.alive;
  state.receiver.changed.notify_all();
}

// Starts a receiver, with The_Mutex held and none running: registers the freshly bound dummy
// with Handler_Dummy (which sends the first wake-up datagram) and starts the thread. The
// dummy's socket is closed on a failure.
void Start_Receiver_Locked(Module_State& state, const Address_CA& dummy_address,
                           net_sockets::Owned_Socket dummy_socket) REQUIRES(state.the_mutex) {
  Receiver_Life& life = state.receiver;
  auto& dummy_inet = As_Inet(*dummy_address);
  state.dummy_address = dummy_address;
  state.dummy_socket = dummy_socket.get();
  try {
    dummy_inet.Bind_Address(Handler_Dummy, std::move(dummy_socket));
  } catch (...) {
    state.dummy_address = nullptr;
    state.dummy_socket = -1;
    throw;
  }
  try {
    {
      thread_safety::Lock_Guard lock(life.lock);
      life.stop = false;
      life.running = true;
      ++life.alive;
      ++life.started;
    }
    try {
      // The thread's default stack is ample: the receive buffer lives on the heap, and no
      // fixed stack size is asked for.
      life.thread = std::thread(Receiver_Task);
    } catch (...) {
      thread_safety::Lock_Guard lock(life.lock);
      life.running = false;
      --life.alive;
      throw;
    }
  } catch (...) {
    try {
      dummy_inet.Unbind_Address();  // closes the dummy's socket
    } catch (const std::exception&) {
    }
    state.dummy_address = nullptr;
    state.dummy_socket = -1;
    throw;
  }
}

// A receiver is in its loop (perhaps on its way out).
bool Running(Module_State& state) {
  thread_safety::Lock_Guard lock(state.receiver.lock);
  return state.receiver.running;
}

// A receiver runs and no stop has been asked of it.
bool Receiving(Module_State& state) {
  thread_safety::Lock_Guard lock(state.receiver.lock);
  return state.receiver.running && !state.receiver.stop;
}

// Waits until no receiver is in its loop, then joins the thread last started. The_Mutex is not
// held by the caller: the receiver's exit path needs it.
void Join_Finished(Module_State& state) {
  Receiver_Life& life = state.receiver;
  {
    thread_safety::Unique_Lock lock(life.lock);
    while (life.running) lock.Wait(life.changed);
  }
  Hold hold(state.the_mutex);
  if (!Running(state) && life.thread.joinable()) life.thread.join();
}

// Whether the caller may wait for the receiver: not the receiver itself (a handler), nor a
// thread that holds The_Mutex, which the receiver's exit path needs.
bool May_Wait_For_Receiver(const Module_State& state) {
  return !on_receiver_thread && !Holds_The_Mutex(state);
}

}  // namespace

// The dummy socket takes only the wake-ups this process sends itself: on loopback it needs no
// address of this host's name, which may not resolve.
constexpr std::string_view Dummy_IP = "127.0.0.1";

void Start_Receiver() {
  Module_State& state = State();
  if (!May_Wait_For_Receiver(state)) VOSTREL_RAISE(BINDING_ERROR);
  Hold dummy(state.dummy_mutex);
  if (Receiving(state)) return;
  // A receiver that stopped by itself, or was asked to from a handler, may still be on its way
  // out; it is joined before its successor starts.
  Join_Finished(state);
  Trace.Put_Line("Creating dummy socket", " (Start_Receiver)");
  const Address_CA dummy_address = udp::uni::Build(Dummy_IP, 0);
  // Bound without The_Mutex; closed again on failure.
  net_sockets::Owned_Socket dummy_socket = As_Inet(*dummy_address).Socket_Bind();
  // Only a start runs one, and starts are serialised by Dummy_Mutex: none runs here.
  Hold hold(state.the_mutex);
  Start_Receiver_Locked(state, dummy_address, std::move(dummy_socket));
}

void Refresh_Receiver_Address() {
  Module_State& state = State();
  Address_CA dummy;
  {
    Hold hold(state.the_mutex);
    dummy = state.dummy_address;
  }
  if (!dummy) return;
  Stream wake_up(8);
  Write_Boolean(wake_up, true);
  Send_No_Faults(dummy, wake_up);
}

namespace {

// Asks the receiver to stop: sets the stop flag and wakes it, so that it takes its exit path at
// the top of its next pass. The_Mutex is held by the caller.
void Ask_Stop_Locked(Module_State& state, bool wake) REQUIRES(state.the_mutex) {
  {
    thread_safety::Lock_Guard lock(state.receiver.lock);
    if (!state.receiver.running || state.receiver.stop) return;
    state.receiver.stop = true;
  }
  state.recv_address_change = true;
  if (!wake) return;
  try {
    Refresh_Receiver_Address();
  } catch (const std::exception&) {
    // The receiver still sees the stop within its wait limit.
  }
}

}  // namespace

void Stop_Receiver() {
  Module_State* const made = Made_State();
  if (made == nullptr) return;  // the module was never used
  Module_State& state = *made;
  if (!May_Wait_For_Receiver(state)) {
    // This caller cannot wait for the receiver: the stop flag ends its loop at the top of its
    // next pass (on the receiver thread, once the handler has returned), and a later stop on
    // another thread, or the next start, joins it.
    Hold hold(state.the_mutex);
    Ask_Stop_Locked(state, !on_receiver_thread);
    return;
  }

  // No receiver starts while Dummy_Mutex is held by this caller.
  Hold dummy(state.dummy_mutex);
  {
    Hold hold(state.the_mutex);
    if (Trace.On()) {
      Trace.Put_Line("Before entering, The_Mutex = " + state.the_mutex.Image(), " (Stop_Receiver)");
    }
    Ask_Stop_Locked(state, true);
  }
  Join_Finished(state);
}

bool Caught_Up_Since(std::chrono::steady_clock::time_point instant) {
  if (!receiving.load(std::memory_order_acquire)) return true;  // nothing is being read
  if (waiting_drained.load(std::memory_order_acquire)) return true;
  return drained_at_ns.load(std::memory_order_acquire) >= instant.time_since_epoch().count();
}

void Set_Run_End_Procedure(void (*procedure)()) {
  run_end_procedure.store(procedure, std::memory_order_release);
}

bool In_Read_Run() {
  return in_read_run && run_end_procedure.load(std::memory_order_acquire) != nullptr;
}

void Set_Failure_Procedure(Failure_Procedure procedure) {
  thread_safety::Lock_Guard lock(failure_lock);
  failure_procedure = std::move(procedure);
}

#ifdef VOSTREL_TEST_HOOKS
namespace test_hooks {

void Set_Before_Wait(void (*hook)()) {
  before_wait.store(hook, std::memory_order_release);
}

}  // namespace test_hooks
#endif

}  // namespace lower_layer::inet
