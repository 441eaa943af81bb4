#include "transport/internal/lower_layer-inet.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/misc_util_terminators.hpp"
#include "transport/internal/c_sockets.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"
#include "transport/lower_layer-faults.hpp"

namespace lower_layer::inet {

namespace {

// A ECONNREFUSED refusal reports an earlier datagram's fate and is consumed by the report, so
// the next attempt goes out; the bound only keeps a misbehaving system from spinning us.
constexpr int Max_Refused_Retries = 16;

constexpr const char* Receiver_Where = " (Receiver_Task)";

// Datagrams the receiver reads from one socket, after the one its wait found, before it waits
// again.
constexpr int Max_Queued_Reads = 64;

// The state of Lower_Layer.Inet, one per process, created on first use. It is destroyed at
// process exit, after Finalize has stopped and joined the receiver.
struct Module_State {
  Module_State()
      : first_ip_multi(net_sockets::To_Host("224.0.0.0")),
        last_ip_multi(net_sockets::To_Host("239.255.255.255")) {}
  Module_State(const Module_State&) = delete;
  Module_State& operator=(const Module_State&) = delete;
  // A stop that runs after the state is gone (from an exit handler) finds nothing to stop.
  ~Module_State();

  concurrency::Mutex dummy_mutex;
  concurrency::Mutex the_mutex;
  // Changes also take addresses_lock, exclusively.
  Addr_Lists recv_addresses GUARDED_BY(the_mutex){Lists_Capacity};
  Sock_Lists recv_sockets GUARDED_BY(the_mutex){Lists_Capacity};
  std::shared_mutex addresses_lock;  // innermost
  // Resolved when first asked for, not at start-up: a program that never binds on this host's
  // address (one given an address of its own) works when the host's name does not resolve.
  std::once_flag my_ip_resolved;
  Host_No my_ip{};
  const Host_No first_ip_multi;
  const Host_No last_ip_multi;

  bool recv_address_change GUARDED_BY(the_mutex) = false;
  // The dummy address and its socket while a receiver runs.
  Address_CA dummy_address GUARDED_BY(the_mutex);
  Socket dummy_socket GUARDED_BY(the_mutex) = -1;

  // The receiver's life. `stop` is the one stop flag: set by Terminate_Receiver (or by the
  // receiver's own exit path), read by the receiver at the top of each pass, cleared by the
  // next start.
  bool stop GUARDED_BY(the_mutex) = false;
  // The receiver thread last started. Started by Start_Receiver_Locked and joined by
  // Terminate_Receiver, or by the next start once that thread has finished. Joined only once
  // `running` is false, when the thread touches nothing but life_lock before it returns.
  std::thread receiver GUARDED_BY(the_mutex);

  // life_lock is innermost: taken under the_mutex, it takes nothing else.
  thread_safety::Mutex life_lock;
  std::condition_variable life_changed;  // `running` or `threads_alive` changed
  // A receiver is in its loop: set when it starts, cleared by its exit path, both with
  // the_mutex held too.
  bool running GUARDED_BY(life_lock) = false;
  int threads_alive GUARDED_BY(life_lock) = 0;  // receiver functions not yet returned
  uint64_t threads_started GUARDED_BY(life_lock) = 0;
};

// Set once the state has been made: Terminate_Receiver asks it, so that stopping a module that
// was never used does not resolve the host's name.
std::atomic<Module_State*> made_state{nullptr};

Module_State::~Module_State() {
  made_state.store(nullptr, std::memory_order_release);
}

Module_State& State() {
  // A failure of the constructor (HOST_NAME_NOT_FOUND) leaves the state unmade; the next
  // call tries again.
  static Module_State state;
  made_state.store(&state, std::memory_order_release);
  return state;
}

// True on the receiver thread.
thread_local bool on_receiver_thread = false;

// Whether the calling thread holds the_mutex.
bool Holds_The_Mutex(const Module_State& state) {
  return state.the_mutex.Owner() == std::this_thread::get_id();
}

// The last failed socket-level send of this thread.
thread_local int last_send_errno = 0;

// The test suite's hook before each wait of the receiver.
std::atomic<void (*)()> before_wait{nullptr};

// Counts of Send_Many, for the test suite.
std::atomic<uint64_t> send_many_calls{0};
std::atomic<uint64_t> send_many_datagrams{0};

const inet::Address& As_Inet(const lower_layer::Address& address) {
  const auto* inet = dynamic_cast<const inet::Address*>(&address);
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

inet::Address& As_Inet(lower_layer::Address& address) {
  auto* inet = dynamic_cast<inet::Address*>(&address);
  if (inet == nullptr) VOSTREL_RAISE(support::RANGE_ERROR);
  return *inet;
}

std::string Error_Name(const std::exception& error) {
  if (const auto* named = dynamic_cast<const support::Named_Error*>(&error)) {
    return named->Full_Name();
  }
  return error.what();
}

void Handler_Dummy(const Address_CA&, const Address_CA&, Stream&) {}

void Receiver_Task();

// The receiver's exit path, on its own thread with the_mutex held: unbinds every address bound
// with a handler (closing every watched socket, the dummy's included), forgets the dummy and
// marks the receiver finished, so that a waiting Terminate_Receiver, or the next start, joins
// the thread.
void Exit_Path_Locked(Module_State& state) REQUIRES(state.the_mutex) {
  state.stop = true;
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
    thread_safety::Lock_Guard lock(state.life_lock);
    state.running = false;
  }
  state.life_changed.notify_all();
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
    return count_ > 0;
  }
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
};

// The program's procedure for a receiver stopped by an error; empty: the fatal path reports.
thread_safety::Mutex failure_lock;  // innermost
Failure_Procedure failure_procedure GUARDED_BY(failure_lock);

Failure_Procedure Current_Failure_Procedure() {
  thread_safety::Lock_Guard lock(failure_lock);
  return failure_procedure;
}

// An error escaped the main loop: report it, run the terminators here (Terminate_Receiver
// only sets the stop flag on this thread; when another thread runs them, it stops this
// receiver), take the exit path, report again and end. A program that set a failure procedure
// is told instead of the two reports, once the sockets are closed.
void Fatal_Path(Module_State& state, const std::string& error_name) {
  const Failure_Procedure told = Current_Failure_Procedure();
  if (!told) Trace.Put_Exception_Error(error_name, "Unexpected exception raised", Receiver_Where);
  try {
    misc_util_terminators::Execute_Terminators();
  } catch (const std::exception& error) {
    Trace.Put_Exception_Error(Error_Name(error), "Terminator failed", Receiver_Where);
  }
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
  Socket follow = -1;  // the socket serviced last, while it may hold more datagrams
  int followed = 0;    // datagrams read from it since the wait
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
      if (state.stop || !state.recv_sockets.Get_Element(follow, info)) {
        ahead.Drop();
        follow = -1;
        continue;
      }
      if (ahead.Empty()) {
        const bool more = !state.recv_address_change && followed < Max_Queued_Reads &&
                          ahead.Fill(*info, static_cast<size_t>(Max_Queued_Reads - followed));
        if (!more) {
          follow = -1;
          continue;
        }
      }
      ++followed;
      ahead.Deliver_Next(state, *info, follow);
      continue;
    }

    {
      Hold hold(state.the_mutex);
      if (state.stop || (state.recv_address_change && state.recv_sockets.Size_Of() == 0)) {
        Trace.Put_Line("Out of the loop", Receiver_Where);
        Exit_Path_Locked(state);
        return;
      }
      if (state.recv_address_change) {
        snapshot = net_sockets::Socket_Array(state.recv_sockets.Get_Keys());
        state.recv_address_change = false;
      }
    }

    if (auto hook = before_wait.load(std::memory_order_acquire)) hook();
    try {
      net_sockets::Ready_Socket(snapshot, Receiver_Wait, ready);
    } catch (const net_sockets::TIMEOUT_EXPIRED&) {
      Trace.Put_Line("Timeout Expired", Receiver_Where);
      continue;
    } catch (const net_sockets::SELECT_FAILED&) {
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
    Recv_Info_CA info;
    // A socket unbound since the wait is no longer registered: nothing to do.
    if (state.recv_sockets.Get_Element(socket, info)) {
      Service_Socket(state, *info, socket, buffer);
      if (socket != state.dummy_socket) {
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
  try {
    Receive_Loop(state);
  } catch (const std::exception& error) {
    fatal_error = Error_Name(error);
  } catch (...) {
    fatal_error = "UNKNOWN_ERROR";
  }
  if (!fatal_error.empty()) Fatal_Path(state, fatal_error);

  thread_safety::Lock_Guard lock(state.life_lock);
  --state.threads_alive;
  state.life_changed.notify_all();
}

// Starts a receiver, with The_Mutex held and none running: joins the one that finished last,
// registers the freshly bound dummy with Handler_Dummy (which sends the first wake-up
// datagram), registers the terminator and starts the thread. The dummy's socket is closed on
// a failure.
void Start_Receiver_Locked(Module_State& state, const Address_CA& dummy_address,
                           net_sockets::Owned_Socket dummy_socket) REQUIRES(state.the_mutex) {
  // Finished: its exit path cleared `running` under The_Mutex, and it only returns now.
  if (state.receiver.joinable()) state.receiver.join();
  auto& dummy_inet = As_Inet(*dummy_address);
  state.dummy_address = dummy_address;
  state.dummy_socket = dummy_socket.get();
  state.stop = false;
  try {
    dummy_inet.Bind_Address(Handler_Dummy, std::move(dummy_socket));
  } catch (...) {
    state.dummy_address = nullptr;
    state.dummy_socket = -1;
    throw;
  }
  try {
    misc_util_terminators::Register_Terminator(Terminate_Receiver, "Terminate_Receiver");
    {
      thread_safety::Lock_Guard lock(state.life_lock);
      state.running = true;
      ++state.threads_alive;
      ++state.threads_started;
    }
    try {
      // The thread's default stack is ample: the receive buffer lives on the heap, and no
      // fixed stack size is asked for.
      state.receiver = std::thread(Receiver_Task);
    } catch (...) {
      thread_safety::Lock_Guard lock(state.life_lock);
      state.running = false;
      --state.threads_alive;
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

// A receiver is in its loop.
bool Running(Module_State& state) {
  thread_safety::Lock_Guard lock(state.life_lock);
  return state.running;
}

// A receiver runs and no stop has been asked of it. The_Mutex is held by the caller.
bool Receiving_Locked(Module_State& state) REQUIRES(state.the_mutex) {
  thread_safety::Lock_Guard lock(state.life_lock);
  return state.running && !state.stop;
}

// Makes sure a receiver runs, before a bind with a handler. Starts and stops are serialised by
// Dummy_Mutex, taken before The_Mutex; a caller that already holds The_Mutex (a receive
// handler) takes The_Mutex alone, which serialises the start just as well, so Dummy_Mutex is
// never taken under The_Mutex.
// The dummy socket takes only the wake-ups this process sends itself: on loopback it needs no
// address of this host's name, which may not resolve.
constexpr std::string_view Dummy_IP = "127.0.0.1";

void Check_Dummy() {
  Module_State& state = State();
  if (on_receiver_thread || Holds_The_Mutex(state)) {
    Hold hold(state.the_mutex);
    if (Receiving_Locked(state)) return;
    // The receiver's exit path needs The_Mutex, which this caller holds: it cannot wait for a
    // receiver that is stopping; and the receiver thread (a handler, or a terminator on its
    // fatal path) cannot start its own successor, which would have to join it.
    if (Running(state) || on_receiver_thread) VOSTREL_RAISE(BINDING_ERROR);
    Trace.Put_Line("Creating dummy socket", " (Check_Dummy)");
    const Address_CA dummy_address = udp::uni::Build(Dummy_IP, 0);
    Start_Receiver_Locked(state, dummy_address, As_Inet(*dummy_address).Socket_Bind());
    return;
  }

  Hold dummy(state.dummy_mutex);
  {
    Hold hold(state.the_mutex);
    if (Receiving_Locked(state)) return;
  }
  // A receiver stopped from its own thread may still be on its way out.
  {
    thread_safety::Unique_Lock lock(state.life_lock);
    while (state.running) lock.Wait(state.life_changed);
  }
  Trace.Put_Line("Creating dummy socket", " (Check_Dummy)");
  const Address_CA dummy_address = udp::uni::Build(Dummy_IP, 0);
  // Bound without The_Mutex; closed again on failure.
  net_sockets::Owned_Socket dummy_socket = As_Inet(*dummy_address).Socket_Bind();
  Hold hold(state.the_mutex);
  if (Running(state)) {
    // Started meanwhile by a caller that holds The_Mutex; the socket made here is closed.
    if (Receiving_Locked(state)) return;
    VOSTREL_RAISE(BINDING_ERROR);
  }
  Start_Receiver_Locked(state, dummy_address, std::move(dummy_socket));
}

// The generic binding flow behind Bind and Bind_Any.
template <class Open>
void Bind_Flow(inet::Address& address, const Handler_Type& handler, Open open, bool trace) {
  Initialize();
  try {
    if (handler) Check_Dummy();
    net_sockets::Owned_Socket socket = open();
    if (Trace.On()) {
      Trace.Put_Line("Going to call Bind_Address, An_Address: " + address.Image(), " (Bind)");
    }
    // Closed by Bind_Address when it fails.
    address.Bind_Address(handler, std::move(socket));
  } catch (const std::exception& error) {
    if (trace) Trace.Put_Line("Unexpected exception raised: " + Error_Name(error), " (Bind)");
    VOSTREL_RAISE(BINDING_ERROR);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Internet addresses

std::string Address::Image() const {
  std::string text = lower_layer::Address::Image();
  text += " IP: ";
  text += net_sockets::To_String(ip_);
  text += ", Port: ";
  text += " " + std::to_string(net_sockets::To_Integer(port_));
  return text;
}

void Address::Bind(const Handler_Type& handler) {
  Bind_Flow(
      *this, handler, [this] { return Socket_Bind(); }, true);
}

void Address::Bind_Any(const Handler_Type& handler) {
  Bind_Flow(
      *this, handler, [this] { return Socket_Bind_Any(); }, false);
  Trace.Put_Line("Bind_Any done", "(Bind_Any)");
}

void Address::Unbind() {
  Initialize();
  Hold hold(State().the_mutex);
  Unbind_Address();
}

Address_CA Address::Receive(Stream& buffer) {
  Initialize();
  Module_State& state = State();
  Recv_Info_CA info;
  {
    Hold hold(state.the_mutex);
    if (!state.recv_addresses.Get_Element(Borrowed(*this), info)) {
      VOSTREL_RAISE(UNBOUND_ADDRESS);
    }
  }
  // The blocking read runs without The_Mutex, so it never holds up the receiver or binds.
  return info->Receive(buffer);
}

namespace {

// The other address as an internet one. Comparisons are asked of two addresses of one class
// (lower_layer's operators check that first), and then the class's type says it all: the cast
// down the hierarchy, on every comparison of a datagram's end points, cost more than the rest
// of the comparison.
const inet::Address& Other_Of(const inet::Address& self, const lower_layer::Address& right) {
  if (typeid(right) == typeid(self)) return static_cast<const inet::Address&>(right);
  return As_Inet(right);
}

}  // namespace

bool Address::Greater_Equal(const lower_layer::Address& right) const {
  const inet::Address& other = Other_Of(*this, right);
  if (ip_ != other.ip_) return ip_ > other.ip_;
  return port_ >= other.port_;
}

bool Address::Equal(const lower_layer::Address& right) const {
  const inet::Address& other = Other_Of(*this, right);
  return ip_ == other.ip_ && port_ == other.port_;
}

void Address::Write_Fields(Root_Stream& stream) const {
  const uint32_t ip = static_cast<uint32_t>(ip_);
  const uint16_t port = static_cast<uint16_t>(port_);
  uint8_t bytes[6];
  std::memcpy(bytes, &ip, 4);
  std::memcpy(bytes + 4, &port, 2);
  Write_Raw(stream, bytes);
}

void Address::Read_Fields(Root_Stream& stream) {
  uint8_t bytes[6];
  Read_Raw(stream, bytes);
  uint32_t ip;
  uint16_t port;
  std::memcpy(&ip, bytes, 4);
  std::memcpy(&port, bytes + 4, 2);
  Set_Fields(Host_No{ip}, net_sockets::Port{port});
}

void Address::Build(std::string_view dotted, int32_t port) {
  Initialize();
  const Host_No ip = net_sockets::To_Host(dotted);
  const net_sockets::Port net_port = net_sockets::To_Port(port);
  Set_Fields(ip, net_port);
  if (!Valid()) VOSTREL_RAISE(BAD_ADDRESS);
}

void Build(lower_layer::Address& address, std::string_view dotted, int32_t port) {
  As_Inet(address).Build(dotted, port);
}

Address_CA Borrowed(const lower_layer::Address& address) {
  // The aliasing constructor with an empty owner: a handle that owns nothing.
  return Address_CA(std::shared_ptr<lower_layer::Address>(
      std::shared_ptr<void>(), const_cast<lower_layer::Address*>(&address)));
}

// ---------------------------------------------------------------------------------------
// Registration records

bool Recv_Info::Try_Receive(Stream&, Address_CA&) {
  return false;
}

size_t Recv_Info::Try_Receive_Many(std::span<Stream* const> buffers,
                                   std::span<Sender_Fields> from) {
  size_t read = 0;
  Address_CA sender;
  while (read < buffers.size() && read < from.size() && Try_Receive(*buffers[read], sender)) {
    const inet::Address& fields = As_Inet(*sender);
    from[read++] = {fields.IP(), fields.Port()};
  }
  return read;
}

std::string Recv_Info::Image() const {
  return std::string(handler_ ? "Handler present, Address: " : "Handler ausent, Address: ") +
         lower_layer::Image(address_);
}

bool Is_Null(const Recv_Info_CA& info) {
  return info == nullptr;
}

void Free(Recv_Info_CA& info) {
  info = nullptr;
}

std::string Image(const Recv_Info_CA& info) {
  return info == nullptr ? std::string("null") : info->Image();
}

// ---------------------------------------------------------------------------------------
// Module state

void Initialize() {
  static const bool started = [] {
    State();
    udp::Register_Kinds();
    udp::Send_Socket();
    return true;
  }();
  (void)started;
}

concurrency::Mutex& The_Mutex() {
  Initialize();
  return State().the_mutex;
}

concurrency::Mutex& Dummy_Mutex() {
  Initialize();
  return State().dummy_mutex;
}

Addr_Lists& Recv_Addresses() {
  Initialize();
  return State().recv_addresses;
}

std::shared_mutex& Addresses_Lock() {
  Initialize();
  return State().addresses_lock;
}

Sock_Lists& Recv_Sockets() {
  Initialize();
  return State().recv_sockets;
}

void Set_Recv_Address_Change() {
  // Taken again: the caller holds it already.
  Module_State& state = State();
  Hold hold(state.the_mutex);
  state.recv_address_change = true;
}

std::optional<Inet_Values> Address::Inet() const {
  return Inet_Values{ntohl(static_cast<uint32_t>(ip_)),
                     static_cast<uint16_t>(net_sockets::To_Integer(port_))};
}

Host_No My_IP() {
  Initialize();
  Module_State& state = State();
  // A failed resolution raises here and is tried again at the next call.
  std::call_once(state.my_ip_resolved, [&state] {
    state.my_ip = net_sockets::Get_Addr_By_Name(net_sockets::Get_Host_Name());
  });
  return state.my_ip;
}

Host_No First_IP_Multi() {
  Initialize();
  return State().first_ip_multi;
}

Host_No Last_IP_Multi() {
  Initialize();
  return State().last_ip_multi;
}

bool Is_Multicast(Host_No host) {
  return host >= First_IP_Multi() && Last_IP_Multi() >= host;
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

Send_Outcome Send(const Address& destination, Socket socket, const uint8_t* bytes, int64_t length) {
  if (Trace.On()) Trace.Put_Line("Going to send message to " + destination.Image(), " (Send)");
  c_sockets::sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
  to.sin_port = static_cast<uint16_t>(destination.Port());
  to.sin_addr.s_addr = static_cast<uint32_t>(destination.IP());
  const auto* system_to = reinterpret_cast<const ::sockaddr*>(&to);
  int refused = 0;
  for (;;) {
    const ssize_t sent =
        ::sendto(socket, bytes, static_cast<size_t>(length), 0, system_to, sizeof to);
    if (sent == length) {
      if (Trace.On()) Trace.Put_Line("Message sent correctly to " + destination.Image());
      return Send_Outcome::SENT;
    }
    const int error = sent < 0 ? errno : 0;
    if (sent < 0 && error == EINTR) continue;
    if (sent < 0 && c_sockets::arch::Send_UDP_Error_Ignored(error)) {
      if (refused++ < Max_Refused_Retries) continue;
      last_send_errno = error;
      return Send_Outcome::REFUSED;
    }
    Send_Failed(destination, static_cast<int64_t>(sent), error);
  }
}

void Send_Failed(const Address& destination, int64_t sent, int error) {
  last_send_errno = error;
  if (Trace.On()) {
    Trace.Put_Line("Message sent incorrectly to " + destination.Image() +
                   ", result: " + std::to_string(sent) + ", errno: " + std::to_string(error));
  }
  VOSTREL_RAISE(SENDING_ERROR);
}

size_t Send_Many(Socket socket, std::span<Datagram> datagrams) {
  const size_t count = std::min(datagrams.size(), Max_Batch);
  if (count == 0) return 0;
  // Filled only as far as this call uses them: no work for the entries beyond `count`.
  std::array<::mmsghdr, Max_Batch> headers;
  std::array<::iovec, Max_Batch> pieces;
  std::array<c_sockets::sockaddr_in, Max_Batch> destinations;
  for (size_t i = 0; i < count; ++i) {
    const Datagram& datagram = datagrams[i];
    if (Trace.On()) {
      Trace.Put_Line("Going to send message to " + datagram.destination->Image(), " (Send)");
    }
    c_sockets::sockaddr_in& to = destinations[i];
    std::memset(&to, 0, sizeof to);
    to.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
    to.sin_port = static_cast<uint16_t>(datagram.destination->Port());
    to.sin_addr.s_addr = static_cast<uint32_t>(datagram.destination->IP());
    pieces[i].iov_base = const_cast<uint8_t*>(datagram.bytes);
    pieces[i].iov_len = static_cast<size_t>(datagram.length);
    ::mmsghdr& header = headers[i];
    std::memset(&header, 0, sizeof header);
    header.msg_hdr.msg_name = &to;
    header.msg_hdr.msg_namelen = sizeof to;
    header.msg_hdr.msg_iov = &pieces[i];
    header.msg_hdr.msg_iovlen = 1;
  }
  int taken;
  do {
    taken = ::sendmmsg(socket, headers.data(), static_cast<unsigned int>(count), 0);
  } while (taken < 0 && errno == EINTR);
  send_many_calls.fetch_add(1, std::memory_order_relaxed);
  if (taken <= 0) return 0;
  const auto left = static_cast<size_t>(taken);
  for (size_t i = 0; i < left; ++i) {
    Datagram& datagram = datagrams[i];
    datagram.sent = static_cast<int64_t>(headers[i].msg_len);
    if (Trace.On() && datagram.sent == datagram.length) {
      Trace.Put_Line("Message sent correctly to " + datagram.destination->Image());
    }
  }
  send_many_datagrams.fetch_add(left, std::memory_order_relaxed);
  return left;
}

// ---------------------------------------------------------------------------------------
// Stopping the receiver

void Terminate_Receiver() {
  Module_State* const made = made_state.load(std::memory_order_acquire);
  if (made == nullptr) return;  // the module was never used
  Module_State& state = *made;
  if (on_receiver_thread || Holds_The_Mutex(state)) {
    // The receiver's exit path needs The_Mutex, so this caller cannot wait for it: the stop
    // flag ends its loop at the top of its next pass (on the receiver thread, once the handler
    // has returned), and a later Terminate_Receiver on another thread, or the next start,
    // joins it.
    Hold hold(state.the_mutex);
    if (Receiving_Locked(state)) {
      state.stop = true;
      state.recv_address_change = true;
      try {
        if (!on_receiver_thread) Refresh_Receiver_Address();
      } catch (const std::exception&) {
        // The receiver still sees the stop within its wait limit.
      }
    }
    return;
  }

  // No receiver starts while Dummy_Mutex is held by this caller.
  Hold dummy(state.dummy_mutex);
  {
    Hold hold(state.the_mutex);
    if (Trace.On()) {
      Trace.Put_Line("Before entering, The_Mutex = " + state.the_mutex.Image(),
                     " (Terminate_Receiver)");
    }
    if (Receiving_Locked(state)) {
      state.stop = true;
      state.recv_address_change = true;
      try {
        Refresh_Receiver_Address();
      } catch (const std::exception&) {
        // The receiver still sees the stop within its wait limit.
      }
    }
  }
  {
    thread_safety::Unique_Lock lock(state.life_lock);
    while (state.running) lock.Wait(state.life_changed);
  }
  Hold hold(state.the_mutex);
  if (!Running(state) && state.receiver.joinable()) state.receiver.join();
}

void Set_Failure_Procedure(Failure_Procedure procedure) {
  thread_safety::Lock_Guard lock(failure_lock);
  failure_procedure = std::move(procedure);
}

namespace misc {

std::string To_IP(std::string_view host_name) {
  return net_sockets::To_String(net_sockets::Get_Addr_By_Name(host_name));
}

}  // namespace misc

namespace test_hooks {

int Receiver_Threads() {
  Module_State& state = State();
  thread_safety::Lock_Guard lock(state.life_lock);
  return state.threads_alive;
}

uint64_t Receivers_Started() {
  Module_State& state = State();
  thread_safety::Lock_Guard lock(state.life_lock);
  return state.threads_started;
}

bool Wait_No_Receiver(std::chrono::nanoseconds timeout) {
  Module_State& state = State();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  thread_safety::Unique_Lock lock(state.life_lock);
  while (state.threads_alive != 0) {
    if (!lock.Wait_Until(state.life_changed, deadline)) break;
  }
  return state.threads_alive == 0;
}

std::vector<Socket> Watched_Sockets() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.recv_sockets.Get_Keys();
}

int Bound_Addresses() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.recv_addresses.Size_Of();
}

Socket Dummy_Socket() {
  Module_State& state = State();
  Hold hold(state.the_mutex);
  return state.dummy_socket;
}

uint64_t Send_Many_Calls() {
  return send_many_calls.load(std::memory_order_relaxed);
}

uint64_t Send_Many_Datagrams() {
  return send_many_datagrams.load(std::memory_order_relaxed);
}

int Last_Send_Errno() {
  return last_send_errno;
}

void Set_Before_Wait(void (*hook)()) {
  before_wait.store(hook, std::memory_order_release);
}

}  // namespace test_hooks

}  // namespace lower_layer::inet
