#include "transport/lower_layer_udp.hpp"

#include <arpa/inet.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "support/misc_util_terminators.hpp"
#include "support/thread_safety.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"
#include "transport/internal/lower_layer-inet.hpp"
#include "transport/internal/lower_layer_udp-network.hpp"
#include "transport/internal/net_sockets.hpp"

namespace lower_layer_udp {

namespace {

using Clock = std::chrono::steady_clock;

// A ring of Pool_Size buffers of Max_Buffer_Size bytes, each with the sender of the datagram in it.
// The buffers are created when the slot is first taken (address space only; a page is touched when
// a datagram is copied into it) and kept for later owners of the slot. Not locked: its slot's
// monitor guards it.
class Pool {
 public:
  bool Reserved() const { return !ring_.empty(); }
  void Reserve() {
    std::vector<std::unique_ptr<Stream>> ring;
    ring.reserve(Pool_Size);
    for (int i = 0; i < Pool_Size; ++i) ring.push_back(std::make_unique<Stream>(Max_Buffer_Size));
    ring_ = std::move(ring);
    senders_.assign(Pool_Size, nullptr);
  }
  int Count() const { return count_; }
  void Clear() {
    put_ = get_ = count_ = 0;
    for (End_Point_Type& sender : senders_) sender = nullptr;
  }

  // Appends a copy of the datagram with its sender. On a full pool the oldest is overwritten; the
  // monitor never appends to a full pool.
  void Put(const Stream& datagram, const End_Point_Type& from) {
    Stream& target = *ring_[static_cast<size_t>(put_)];
    target.Reset();
    target.Copy(datagram);
    senders_[static_cast<size_t>(put_)] = from;
    if (count_ < Pool_Size) {
      ++count_;
    } else if (put_ == get_) {
      get_ = (get_ + 1) % Pool_Size;
    }
    put_ = (put_ + 1) % Pool_Size;
  }

  // Moves the oldest datagram into the target, and its sender into `from` (when given); false when
  // the pool is empty. When the datagram does not fit the target, support::RANGE_ERROR leaves both
  // unchanged: it stays first.
  bool Get(Stream& target, End_Point_Type* from) {
    if (count_ == 0) return false;
    target.Copy(*ring_[static_cast<size_t>(get_)]);
    End_Point_Type& sender = senders_[static_cast<size_t>(get_)];
    if (from != nullptr) *from = sender;
    sender = nullptr;
    --count_;
    get_ = (get_ + 1) % Pool_Size;
    return true;
  }

 private:
  std::vector<std::unique_ptr<Stream>> ring_;
  std::vector<End_Point_Type> senders_;  // senders_[k]: the sender of the datagram in ring_[k]
  int put_ = 0;
  int get_ = 0;
  int count_ = 0;
};

// A thread waiting in Receive on a slot; waiters are served in the order they came.
struct Waiter {
  Waiter* next = nullptr;
};

struct Slot {
  // The owner; null while the slot is free, and while a Bind_Any is still choosing its port.
  End_Point_Type end_point;
  bool load = false;  // the pool holds datagrams
  bool free = true;
  Pool data;
  uint64_t generation = 0;  // advanced whenever the slot is taken or freed
  Waiter* first_waiter = nullptr;
  Waiter* last_waiter = nullptr;
  std::condition_variable changed;  // a datagram was queued, a waiter left, or the slot was freed
};

// Identifies one taking of a slot, so that undoing a failed bind frees only what it took.
struct Ticket {
  int index;
  uint64_t generation;
};

// The receive-queue monitor: one lock over the 20 slots, one condition per slot.
class Receive_Queues {
 public:
  // Allocate_New: the lowest-numbered free slot, with an empty queue. NO_RESOURCES when none is
  // free. `end_point` may be null for a Bind_Any that fills it in later (Set_End_Point).
  Ticket Allocate_New(const End_Point_Type& end_point) {
    thread_safety::Lock_Guard lock(mutex_);
    for (int i = 0; i < Capacity; ++i) {
      Slot& slot = slots_[static_cast<size_t>(i)];
      if (!slot.free) continue;
      if (!slot.data.Reserved()) slot.data.Reserve();
      slot.free = false;
      slot.end_point = end_point;
      slot.load = false;
      slot.data.Clear();
      ++slot.generation;
      return {i, slot.generation};
    }
    VOSTREL_RAISE(NO_RESOURCES);
  }

  void Set_End_Point(const Ticket& ticket, const End_Point_Type& end_point) {
    thread_safety::Lock_Guard lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(ticket.index)];
    if (slot.generation == ticket.generation) slot.end_point = end_point;
  }

  void Free(const Ticket& ticket) {
    thread_safety::Lock_Guard lock(mutex_);
    Slot& slot = slots_[static_cast<size_t>(ticket.index)];
    if (slot.generation == ticket.generation) Free_Locked(slot);
  }

  // Frees the end point's slot and drops what is queued there; nothing when it has none.
  void Free(const End_Point_Type& end_point) {
    thread_safety::Lock_Guard lock(mutex_);
    const int i = Locate_Locked(end_point);
    if (i >= 0) Free_Locked(slots_[static_cast<size_t>(i)]);
  }

  // The body of Handler_To_Buffer: queues a copy of the datagram in the slot of `to`, unless its
  // queue is full (the datagram is then dropped silently) or it has no slot any more.
  void Put(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer) {
    thread_safety::Lock_Guard lock(mutex_);
    const int i = Locate_Locked(to);
    if (i < 0) return;
    Slot& slot = slots_[static_cast<size_t>(i)];
    if (slot.data.Count() >= Pool_Size) {
      ++dropped_full_;
      return;
    }
    slot.data.Put(buffer, from);
    slot.load = true;
    slot.changed.notify_all();
  }

  // Waits until the oldest datagram of the end point's slot can be taken by this caller, or until
  // `deadline` (none: no limit). True when the time ran out; the buffer is then untouched.
  bool Get(const End_Point_Type& end_point, Stream& buffer, const Clock::time_point* deadline,
           End_Point_Type* sender) {
    thread_safety::Unique_Lock lock(mutex_);
    const int i = Locate_Locked(end_point);
    if (i < 0) VOSTREL_RAISE(NO_BIND_BEFORE_RECEIVE);
    Slot& slot = slots_[static_cast<size_t>(i)];
    const uint64_t generation = slot.generation;
    Waiter me;
    Enqueue(slot, me);
    const auto ready = [&] {
      return slot.generation != generation || (slot.first_waiter == &me && slot.load);
    };
    bool taken = true;
    if (deadline == nullptr) {
      while (!ready()) lock.Wait(slot.changed);
    } else {
      while (!ready()) {
        if (!lock.Wait_Until(slot.changed, *deadline)) break;
      }
      taken = ready();
    }
    // Unbound while waiting: Free_Locked has already emptied the list of waiters.
    if (slot.generation != generation) VOSTREL_RAISE(NO_BIND_BEFORE_RECEIVE);
    struct Leave {
      Receive_Queues& queues;
      Slot& slot;
      Waiter& me;
      ~Leave() {
        queues.Dequeue(slot, me);
        slot.changed.notify_all();  // the next waiter may now be first
      }
    } leave{*this, slot, me};
    if (!taken) return true;
    slot.data.Get(buffer, sender);  // RANGE_ERROR: the datagram stays first in the queue
    if (slot.data.Count() == 0) slot.load = false;
    return false;
  }

  int Queued(const End_Point_Type& end_point) {
    thread_safety::Lock_Guard lock(mutex_);
    const int i = Locate_Locked(end_point);
    return i < 0 ? -1 : slots_[static_cast<size_t>(i)].data.Count();
  }
  uint64_t Dropped_Full() {
    thread_safety::Lock_Guard lock(mutex_);
    return dropped_full_;
  }
  int Receivers(const End_Point_Type& end_point) {
    thread_safety::Lock_Guard lock(mutex_);
    const int i = Locate_Locked(end_point);
    if (i < 0) return -1;
    int count = 0;
    for (const Waiter* w = slots_[static_cast<size_t>(i)].first_waiter; w != nullptr; w = w->next) {
      ++count;
    }
    return count;
  }

 private:
  // Locate: the lowest-numbered taken slot whose end point equals `end_point` by value; -1 when
  // none.
  int Locate_Locked(const End_Point_Type& end_point) const REQUIRES(mutex_) {
    if (!end_point) return -1;
    for (int i = 0; i < Capacity; ++i) {
      const Slot& slot = slots_[static_cast<size_t>(i)];
      if (!slot.free && slot.end_point && slot.end_point == end_point) return i;
    }
    return -1;
  }

  void Free_Locked(Slot& slot) REQUIRES(mutex_) {
    slot.free = true;
    slot.end_point = nullptr;
    slot.load = false;
    slot.data.Clear();
    ++slot.generation;
    slot.first_waiter = slot.last_waiter = nullptr;
    slot.changed.notify_all();
  }

  static void Enqueue(Slot& slot, Waiter& waiter) {
    if (slot.last_waiter == nullptr) {
      slot.first_waiter = &waiter;
    } else {
      slot.last_waiter->next = &waiter;
    }
    slot.last_waiter = &waiter;
  }
  static void Dequeue(Slot& slot, Waiter& waiter) {
    Waiter* previous = nullptr;
    for (Waiter* w = slot.first_waiter; w != nullptr; previous = w, w = w->next) {
      if (w != &waiter) continue;
      (previous == nullptr ? slot.first_waiter : previous->next) = w->next;
      if (slot.last_waiter == w) slot.last_waiter = previous;
      return;
    }
  }

  thread_safety::Mutex mutex_;
  std::array<Slot, Capacity> slots_ GUARDED_BY(mutex_);
  uint64_t dropped_full_ GUARDED_BY(mutex_) = 0;
};

// The module, started on first use: the receive slots, then the simulated network (faults vector,
// delay buffer, send thread, generators).
class Module {
 public:
  Module() { network::Start(); }
  Receive_Queues& Queues() { return queues_; }

 private:
  Receive_Queues queues_;
};

Module& The_Module() {
  static Module module;
  return module;
}

Receive_Queues& Queues() {
  return The_Module().Queues();
}

// The buffering handler of every end point bound without a handler. Runs on the receiver thread; an
// error must not escape it, or the receiver would stop for good.
void Handler_To_Buffer(const End_Point_Type& from, const End_Point_Type& to, Stream& buffer) {
  try {
    Queues().Put(from, to, buffer);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the datagram is dropped
  }
}

bool Receive_Until(const End_Point_Type& end_point, Stream& buffer,
                   std::chrono::nanoseconds timeout, End_Point_Type* sender) {
  const auto now = Clock::now();
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout >= Clock::time_point::max() - now) {
    return Queues().Get(end_point, buffer, nullptr, sender);
  }
  const auto deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
  return Queues().Get(end_point, buffer, &deadline, sender);
}

}  // namespace

End_Point_Type Build(std::string_view ip, int port) {
  // Host numbers compare in host byte order, unsigned.
  static const net_sockets::Host_No first_multicast = net_sockets::To_Host("224.0.0.0");
  static const net_sockets::Host_No last_multicast = net_sockets::To_Host("239.255.255.255");
  const net_sockets::Host_No host = net_sockets::To_Host(ip);
  End_Point_Type end_point;
  if (first_multicast <= host && host <= last_multicast) {
    end_point = lower_layer::inet::udp::multi::New_Address();
  } else {
    end_point = lower_layer::inet::udp::uni::New_Address();
  }
  lower_layer::inet::Build(*end_point, ip, port);
  return end_point;
}

std::string To_IP(std::string_view host_name) {
  return lower_layer::inet::misc::To_IP(host_name);
}

std::string Get_Host_Name() {
  return net_sockets::Get_Host_Name();
}

namespace {

// Binds an end point whose datagrams wait in a receive slot, with `bind`. The slot comes first,
// so a datagram that arrives right after the bind finds it, and an end point that gets no slot
// is not left bound; a failed bind frees the slot again. The slot's ticket.
template <class Bind_Step>
Ticket Bind_To_Slot(Receive_Queues& queues, const End_Point_Type& owner, Bind_Step bind) {
  const Ticket ticket = queues.Allocate_New(owner);
  try {
    bind();
  } catch (...) {
    queues.Free(ticket);
    throw;
  }
  return ticket;
}

}  // namespace

void Bind(const End_Point_Type& end_point, const Handler_Type& handler) {
  Receive_Queues& queues = Queues();
  if (handler) {
    lower_layer::Bind(end_point, handler);
    return;
  }
  if (!end_point) VOSTREL_RAISE(lower_layer::NULL_ADDRESS);
  Bind_To_Slot(queues, end_point, [&] { lower_layer::Bind(end_point, Handler_To_Buffer); });
}

void Set_Receive_Buffer(int bytes) {
  lower_layer::inet::udp::uni::Set_Receive_Buffer_Request(bytes);
}

int Receive_Buffer_Granted() {
  return lower_layer::inet::udp::uni::Receive_Buffer_Granted();
}

End_Point_Type Bind_Any(const Handler_Type& handler) {
  Receive_Queues& queues = Queues();
  End_Point_Type end_point = lower_layer::inet::udp::uni::New_Address();  // not const: moved out
  if (handler) {
    lower_layer::Bind_Any(end_point, handler);
    return end_point;
  }
  const Ticket ticket =
      Bind_To_Slot(queues, nullptr, [&] { lower_layer::Bind_Any(end_point, Handler_To_Buffer); });
  queues.Set_End_Point(ticket, end_point);
  return end_point;
}

void Unbind(const End_Point_Type& end_point) {
  Receive_Queues& queues = Queues();
  lower_layer::Unbind(end_point);
  queues.Free(end_point);
}

void Send(const End_Point_Type& to, const Stream& buffer) {
  The_Module();
  if (!to) VOSTREL_RAISE(lower_layer::NULL_ADDRESS);
  network::Send_With_Or_Without_From(nullptr, to, buffer);
}

void Send_From(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer) {
  The_Module();
  // The checks of lower_layer's send, made here so that a delayed datagram cannot fail later.
  if (!to) VOSTREL_RAISE(lower_layer::NULL_ADDRESS);
  if (!from) VOSTREL_RAISE(support::RANGE_ERROR);
  // The handles are dereferenced before typeid: typeid of a call (the handle's operator*)
  // on a polymorphic class evaluates the call, which clang warns about.
  const lower_layer::Address& from_address = *from;
  const lower_layer::Address& to_address = *to;
  if (typeid(from_address) != typeid(to_address)) VOSTREL_RAISE(support::RANGE_ERROR);
  network::Send_With_Or_Without_From(from, to, buffer);
}

int Send_Copies(const End_Point_Type& from, std::span<const Copy_Item> copies) {
  The_Module();
  const lower_layer::Address* from_address = from ? &*from : nullptr;
  for (const Copy_Item& copy : copies) {
    if (copy.to == nullptr || !*copy.to) VOSTREL_RAISE(lower_layer::NULL_ADDRESS);
    if (copy.buffer->Current_Length() > Max_Buffer_Size) VOSTREL_RAISE(support::RANGE_ERROR);
    const lower_layer::Address& to_address = **copy.to;
    if (from_address != nullptr && typeid(*from_address) != typeid(to_address))
      VOSTREL_RAISE(support::RANGE_ERROR);
  }
  return network::Send_Copies(from, copies);
}

bool Wait_Sent(std::chrono::nanoseconds limit) {
  The_Module();
  return network::Wait_Sent(limit);
}

bool Receive(const End_Point_Type& end_point, Stream& buffer, std::chrono::nanoseconds timeout) {
  return Receive_Until(end_point, buffer, timeout, nullptr);
}

bool Receive_From(const End_Point_Type& end_point, Stream& buffer, std::chrono::nanoseconds timeout,
                  End_Point_Type& sender) {
  return Receive_Until(end_point, buffer, timeout, &sender);
}

void Receive(const End_Point_Type& end_point, Stream& buffer) {
  Queues().Get(end_point, buffer, nullptr, nullptr);
}

void Reset(Stream& buffer) {
  buffer.Reset(0);
}

void Copy(Stream& target, const Stream& source) {
  target.Copy(source);
}

std::string Image(const Stream& buffer) {
  return buffer.Image();
}

std::string Image(const End_Point_Type& end_point) {
  return lower_layer::Image(end_point);
}

bool Is_Null(const End_Point_Type& end_point) {
  return lower_layer::Is_Null(end_point);
}

void Set_Faults_Percent(int percent) {
  The_Module();
  network::Set_Faults_Percent(percent);
}

int Get_Faults_Percent() {
  The_Module();
  return network::Get_Faults_Percent();
}

void Set_Faults_Vector(const Faults_Vector_Type& vector) {
  The_Module();
  network::Set_Faults_Vector(vector);
}

Faults_Vector_Type Get_Faults_Vector() {
  The_Module();
  return network::Get_Faults_Vector();
}

void Set_Fixed_Propagation_Delay(int milliseconds) {
  The_Module();
  network::Set_Fixed_Propagation_Delay(milliseconds);
}

void Set_Random_Propagation_Delay(int minimum_ms, int maximum_ms) {
  The_Module();
  network::Set_Random_Propagation_Delay(minimum_ms, maximum_ms);
}

namespace {

lower_layer::Inet_Values Values_Of(const End_Point_Type& end_point) {
  std::optional<lower_layer::Inet_Values> values = Inet_Of(end_point);
  if (!values) VOSTREL_RAISE(support::RANGE_ERROR);
  return *values;
}

}  // namespace

std::optional<lower_layer::Inet_Values> Inet_Of(const End_Point_Type& end_point) {
  if (!end_point) return std::nullopt;
  return end_point->Inet();
}

uint32_t IP_Of(const End_Point_Type& end_point) {
  return Values_Of(end_point).IP;
}

uint16_t Port_Of(const End_Point_Type& end_point) {
  return Values_Of(end_point).Port;
}

void Set_Run_End_Procedure(void (*procedure)()) {
  lower_layer::inet::Set_Run_End_Procedure(procedure);
}

bool In_Read_Run() {
  return lower_layer::inet::In_Read_Run();
}

bool Receiver_Caught_Up_Since(std::chrono::steady_clock::time_point instant) {
  return lower_layer::inet::Caught_Up_Since(instant);
}

void Set_Receiver_Failure_Procedure(std::function<void(const std::string& error_name)> procedure) {
  lower_layer::inet::Set_Failure_Procedure(std::move(procedure));
}

void Start() {
  The_Module();
  lower_layer::inet::Start_Receiver();
}

void Finalize() {
  The_Module();
  network::Set_Time_To_Die();
  misc_util_terminators::Execute_Terminators();
  // The receiver's one stop; it also joins a receiver that stopped by itself.
  lower_layer::inet::Stop_Receiver();
}

namespace test_hooks {

int Queued(const End_Point_Type& end_point) {
  return Queues().Queued(end_point);
}

uint64_t Dropped_Full() {
  return Queues().Dropped_Full();
}

int Receivers(const End_Point_Type& end_point) {
  return Queues().Receivers(end_point);
}

}  // namespace test_hooks

}  // namespace lower_layer_udp
