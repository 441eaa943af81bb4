#include "transport/lower_layer-inet.hpp"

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
#include <new>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/misc_util_terminators.hpp"
#include "transport/c_sockets.hpp"
#include "transport/lower_layer-faults.hpp"
#include "transport/lower_layer-inet-udp-multi.hpp"
#include "transport/lower_layer-inet-udp-uni.hpp"
#include "transport/lower_layer-inet-udp.hpp"

namespace lower_layer::inet {

namespace {

// A ECONNREFUSED refusal reports an earlier datagram's fate and is consumed by the report, so
// the next attempt goes out; the bound only keeps a misbehaving system from spinning us.
constexpr int Max_Refused_Retries = 16;

constexpr const char* Receiver_Where = " (Receiver_Task)";

// Datagrams the receiver reads from one socket, after the one its wait found, before it waits
// again.
constexpr int Max_Queued_Reads = 64;

// Keeps an object for the whole process and never destroys it, so that a receiver thread
// still running while the process exits never sees the module state torn down, and no
// joinable thread object is ever destroyed.
template <class T>
class No_Destructor {
 public:
  No_Destructor() { ::new (static_cast<void*>(storage_)) T(); }
  No_Destructor(const No_Destructor&) = delete;
  No_Destructor& operator=(const No_Destructor&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The state of Lower_Layer.Inet, one per process, created on first use in this order.
struct Module_State {
  Module_State()
      : my_ip(net_sockets::Get_Addr_By_Name(net_sockets::Get_Host_Name())),
        first_ip_multi(net_sockets::To_Host("224.0.0.0")),
        last_ip_multi(net_sockets::To_Host("239.255.255.255")) {}

  Addr_Lists recv_addresses{Lists_Capacity};  // guarded by the_mutex; changes also by
                                              // addresses_lock, exclusively
  Sock_Lists recv_sockets{Lists_Capacity};    // guarded by the_mutex
  concurrency::Mutex the_mutex;
  concurrency::Mutex dummy_mutex;
  std::shared_mutex addresses_lock;  // innermost
  const Host_No my_ip;
  const Host_No first_ip_multi;
  const Host_No last_ip_multi;

  bool recv_address_change = false;  // guarded by the_mutex
  bool recv_finalize = false;        // guarded by the_mutex
  // Written with both mutexes held; read with either.
  Address_CA dummy_address;
  Socket dummy_socket = -1;

  // Whether the receiver machinery has been started and not stopped since: what Check_Dummy
  // asks. Guarded by dummy_mutex (set and cleared by threads that also hold the_mutex).
  bool receiver_started = false;
  // The generation of the receiver that runs now, 0 when none runs; each start takes the
  // next number. Guarded by the_mutex.
  uint64_t active_generation = 0;
  uint64_t last_generation = 0;  // guarded by the_mutex
  // A Terminate_Receiver on another thread waits to join the receiver. Guarded by the_mutex.
  bool joiner_waiting = false;
  // The generation of the receiver that was stopped while a joiner waited: that thread ends
  // holding one level of the_mutex, which the joiner releases. 0 for none. Guarded by
  // the_mutex.
  uint64_t hand_over_generation = 0;
  // The running receiver. Assigned by Check_Dummy (both mutexes held, never while a previous
  // thread object is still joinable), joined by the waiting Terminate_Receiver, or detached
  // by the receiver itself when nobody will join it (with the_mutex held).
  std::thread the_receiver;

  // Life of receiver threads, for the test hooks.
  std::mutex life_lock;
  std::condition_variable life_changed;
  int threads_alive = 0;         // guarded by life_lock
  uint64_t threads_started = 0;  // guarded by life_lock
};

Module_State& State() {
  // A failure of the constructor (HOST_NAME_NOT_FOUND) leaves the state unmade; the next
  // call tries again.
  static No_Destructor<Module_State> state;
  return state.get();
}

// The generation of the receiver that runs on this thread; 0 on every other thread.
thread_local uint64_t this_receiver_generation = 0;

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

void Receiver_Task(uint64_t generation);

// Stops the receiver machinery from the receiver thread itself: unbinds every address that
// is bound with a handler (closing every watched socket, the dummy's included), forgets the
// dummy and lets Check_Dummy start a new receiver. The thread object is detached unless a
// Terminate_Receiver waits to join it. The caller holds the_mutex; the step
// the_mutex -> dummy_mutex cannot deadlock here, because while receiver_started is true no
// holder of dummy_mutex waits for the_mutex.
void Stop_Machinery_Locked(Module_State& state) {
  if (state.active_generation == 0 || state.active_generation != this_receiver_generation) {
    return;
  }
  state.recv_finalize = true;
  // The receiver no longer waits: the unbinds below need not wake it.
  state.dummy_address = nullptr;
  for (Socket socket : state.recv_sockets.Get_Keys()) {
    Recv_Info_CA info;
    if (!state.recv_sockets.Get_Element(socket, info)) continue;
    try {
      As_Inet(*info->The_Address()).Unbind_Address();
    } catch (const std::exception&) {
      // The registries disagree; the socket is closed all the same.
      state.recv_sockets.Remove(socket);
      net_sockets::Destroy_Socket(socket);
    }
  }
  state.dummy_socket = -1;
  if (state.joiner_waiting) {
    state.hand_over_generation = state.active_generation;
  } else {
    state.the_receiver.detach();
  }
  state.active_generation = 0;
  {
    Hold dummy(state.dummy_mutex);
    state.receiver_started = false;
  }
}

// The receiver thread's last step, with one level of the_mutex held by the caller: stops the
// machinery if it still runs, then hands that level to a waiting Terminate_Receiver, or
// releases it.
void End_Receiver_Locked(Module_State& state) {
  Stop_Machinery_Locked(state);
  if (state.hand_over_generation == this_receiver_generation) return;
  state.the_mutex.Leave();
}

// Hands a datagram read from the socket to the record's handler. Wake-up datagrams and empty
// datagrams end here. The_Mutex is held by the caller.
void Deliver(Module_State& state, Recv_Info& info, Socket socket, const Address_CA& from,
             Stream& buffer) {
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
void Service_Socket(Module_State& state, Recv_Info& info, Socket socket, Stream& buffer) {
  buffer.Reset();
  const Address_CA from = info.Receive(buffer);
  Deliver(state, info, socket, from, buffer);
}

// Reads and delivers one more datagram of a socket just serviced, if one already waits: the
// datagrams of a burst then cost one read each instead of a wait and a read. False when none
// waits. The_Mutex is held by the caller.
bool Service_Queued(Module_State& state, Recv_Info& info, Socket socket, Stream& buffer) {
  buffer.Reset();
  Address_CA from;
  if (!info.Try_Receive(buffer, from)) return false;
  Deliver(state, info, socket, from, buffer);
  return true;
}

// An error escaped the main loop: report it, run the terminators here (Terminate_Receiver
// stops this receiver without waiting for itself), make sure the machinery is stopped even
// when a terminator failed before reaching it, report again and end.
void Fatal_Path(Module_State& state, const std::string& error_name) {
  Trace.Put_Exception_Error(error_name, "Unexpected exception raised", Receiver_Where);
  try {
    misc_util_terminators::Execute_Terminators();
  } catch (const std::exception& error) {
    Trace.Put_Exception_Error(Error_Name(error), "Terminator failed", Receiver_Where);
  }
  state.the_mutex.Enter();
  End_Receiver_Locked(state);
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

// The receiver thread. Its one receive buffer is made once and reused for every datagram.
void Receiver_Task(uint64_t generation) {
  this_receiver_generation = generation;
  Block_Asynchronous_Signals();
  pthread_setname_np(pthread_self(), "the_receiver");
  Module_State& state = State();
  std::string fatal_error;
  try {
    Stream buffer(Receive_Buffer_Size);
    net_sockets::Socket_Array snapshot;
    net_sockets::Socket_Array ready;
    Socket follow = -1;  // the socket serviced last, while it may hold more datagrams
    int followed = 0;    // datagrams read from it since the wait
    for (;;) {
      if (follow >= 0) {
        // The socket serviced last may hold more datagrams: read them without waiting, one
        // per pass and under The_Mutex taken anew each time, as long as this receiver runs,
        // the watched set is unchanged and the socket is in it; a bounded number, so that the
        // wait sees the other sockets in between. Whatever ends the reads is dealt with by
        // the checks below on the next pass.
        Hold hold(state.the_mutex);
        Recv_Info_CA info;
        const bool more = state.active_generation == generation && !state.recv_address_change &&
                          state.recv_sockets.Get_Element(follow, info) &&
                          Service_Queued(state, *info, follow, buffer);
        if (!more || ++followed >= Max_Queued_Reads) follow = -1;
        continue;
      }

      state.the_mutex.Enter();
      if (state.active_generation != generation) {
        // Stopped from within a handler of this thread.
        End_Receiver_Locked(state);
        break;
      }
      if (state.recv_address_change) {
        if (state.recv_finalize || state.recv_sockets.Size_Of() == 0) {
          Trace.Put_Line("Out of the loop", Receiver_Where);
          End_Receiver_Locked(state);
          break;
        }
        snapshot = net_sockets::Socket_Array(state.recv_sockets.Get_Keys());
        state.recv_address_change = false;
      }
      state.the_mutex.Leave();

      if (auto hook = before_wait.load(std::memory_order_acquire)) hook();
      try {
        net_sockets::Ready_Socket(snapshot, Receiver_Wait, ready);
      } catch (const net_sockets::TIMEOUT_EXPIRED&) {
        Trace.Put_Line("Timeout Expired", Receiver_Where);
        continue;
      } catch (const net_sockets::SELECT_FAILED&) {
        // A socket of the snapshot may have been closed by an unbind after the snapshot
        // was taken: then the set has changed, and the next pass waits on a new snapshot.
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
  } catch (const std::exception& error) {
    fatal_error = Error_Name(error);
  } catch (...) {
    fatal_error = "UNKNOWN_ERROR";
  }
  if (!fatal_error.empty()) Fatal_Path(state, fatal_error);

  std::lock_guard lock(state.life_lock);
  --state.threads_alive;
  state.life_changed.notify_all();
}

// Starts the receiver machinery once: the dummy address on My_IP and a free port, registered
// with Handler_Dummy (which sends the first wake-up datagram), the terminator and the
// receiver thread. Whether it has started is kept under Dummy_Mutex; a handler that binds
// already holds The_Mutex, which is re-entrant.
void Check_Dummy() {
  Module_State& state = State();
  Hold dummy(state.dummy_mutex);
  if (state.receiver_started) return;
  Trace.Put_Line("Creating dummy socket", " (Check_Dummy)");

  const Address_CA dummy_address = udp::uni::New_Address();
  auto& dummy_inet = As_Inet(*dummy_address);
  const Socket dummy_socket = dummy_inet.Socket_Bind_Any();  // closes its socket on failure

  Hold hold(state.the_mutex);
  state.dummy_address = dummy_address;
  state.dummy_socket = dummy_socket;
  state.recv_finalize = false;
  try {
    dummy_inet.Bind_Address(Handler_Dummy, dummy_socket);
  } catch (...) {
    net_sockets::Destroy_Socket(dummy_socket);
    state.dummy_address = nullptr;
    state.dummy_socket = -1;
    throw;
  }
  try {
    misc_util_terminators::Register_Terminator(Terminate_Receiver, "Terminate_Receiver");
    const uint64_t generation = ++state.last_generation;
    state.active_generation = generation;
    {
      std::lock_guard lock(state.life_lock);
      ++state.threads_alive;
      ++state.threads_started;
    }
    try {
      // Joined or detached whenever a previous receiver stopped; the check only keeps an
      // unforeseen order of events from ending the process.
      if (state.the_receiver.joinable()) VOSTREL_RAISE(INTERNAL_ERROR);
      // The thread's default stack is ample: the receive buffer lives on the heap, and no
      // fixed stack size is asked for.
      state.the_receiver = std::thread(Receiver_Task, generation);
    } catch (...) {
      state.active_generation = 0;
      std::lock_guard lock(state.life_lock);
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
  state.receiver_started = true;
}

// The generic binding flow behind Bind and Bind_Any.
template <class Open>
void Bind_Flow(inet::Address& address, const Handler_Type& handler, Open open, bool trace) {
  Initialize();
  Socket socket = -1;
  try {
    if (handler) Check_Dummy();
    socket = open();
    if (Trace.On()) {
      Trace.Put_Line("Going to call Bind_Address, An_Address: " + address.Image(), " (Bind)");
    }
    address.Bind_Address(handler, socket);
  } catch (const std::exception& error) {
    if (trace) Trace.Put_Line("Unexpected exception raised: " + Error_Name(error), " (Bind)");
    net_sockets::Destroy_Socket(socket);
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

bool Address::Greater_Equal(const lower_layer::Address& right) const {
  const inet::Address& other = As_Inet(right);
  if (ip_ != other.ip_) return ip_ > other.ip_;
  return port_ >= other.port_;
}

bool Address::Equal(const lower_layer::Address& right) const {
  const inet::Address& other = As_Inet(right);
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
  State().recv_address_change = true;
}

Host_No My_IP() {
  Initialize();
  return State().my_ip;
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

void Send(const Address& destination, Socket socket, const uint8_t* bytes, int64_t length) {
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
      return;
    }
    const int error = sent < 0 ? errno : 0;
    if (sent < 0 && error == EINTR) continue;
    if (sent < 0 && c_sockets::arch::Send_UDP_Error_Ignored(error) &&
        refused++ < Max_Refused_Retries) {
      continue;
    }
    Send_Failed(destination, static_cast<int64_t>(sent), error);
  }
}

int Last_Send_Errno() {
  return last_send_errno;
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
  Module_State& state = State();
  if (this_receiver_generation != 0) {
    // On the receiver thread (its fatal path, or a handler): it cannot wait for itself.
    Hold hold(state.the_mutex);
    Stop_Machinery_Locked(state);
    return;
  }
  state.the_mutex.Enter();
  if (Trace.On()) {
    Trace.Put_Line("Before entering, The_Mutex = " + state.the_mutex.Image(),
                   " (Terminate_Receiver)");
  }
  if (state.active_generation == 0 || state.joiner_waiting) {
    state.the_mutex.Leave();
    return;
  }
  state.recv_address_change = true;
  state.recv_finalize = true;
  state.joiner_waiting = true;
  try {
    Refresh_Receiver_Address();
  } catch (const std::exception&) {
    // The receiver still sees the request within its wait limit.
  }
  state.the_mutex.Leave();

  state.the_receiver.join();
  // The receiver ended holding one level of The_Mutex for this caller.
  state.hand_over_generation = 0;
  state.joiner_waiting = false;
  state.the_mutex.Leave();
}

namespace misc {

std::string To_IP(std::string_view host_name) {
  return net_sockets::To_String(net_sockets::Get_Addr_By_Name(host_name));
}

}  // namespace misc

namespace test_hooks {

int Receiver_Threads() {
  Module_State& state = State();
  std::lock_guard lock(state.life_lock);
  return state.threads_alive;
}

uint64_t Receivers_Started() {
  Module_State& state = State();
  std::lock_guard lock(state.life_lock);
  return state.threads_started;
}

bool Wait_No_Receiver(std::chrono::nanoseconds timeout) {
  Module_State& state = State();
  std::unique_lock lock(state.life_lock);
  return state.life_changed.wait_for(lock, timeout, [&] { return state.threads_alive == 0; });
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

void Set_Before_Wait(void (*hook)()) {
  before_wait.store(hook, std::memory_order_release);
}

}  // namespace test_hooks

}  // namespace lower_layer::inet
