#include "transport/internal/lower_layer_udp-network.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "support/debugging.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"
#include "transport/lower_layer-faults.hpp"
#include "transport/lower_layer.hpp"

namespace lower_layer_udp::network {

namespace {

namespace udp = lower_layer::inet::udp;

constexpr debugging::Module_Trace Trace{"Lower_Layer_UDP", false};

using Clock = std::chrono::steady_clock;

constexpr int Max_Faults_Vector_Length = 100;

enum class Entry_Status {
  FREE,
  TO_SEND,
  // Taken by the send thread for the current pass; it owns the entry until it frees it.
  SENDING
};

// The UDP form of one send, worked out once when the datagram is handed to the network: both
// end points null when they are of another class, whose datagrams go one by one through the
// class's own Send and Send_From.
struct UDP_Route {
  const udp::Address* from = nullptr;  // null for a plain Send
  const udp::Address* to = nullptr;
};

// The route of a send whose handles lower_layer_udp has checked (`to` not null; `from` null or
// of the class of `to`).
UDP_Route UDP_Route_Of(const End_Point_Type& from, const End_Point_Type& to) {
  const udp::Address* udp_to = udp::As_UDP(*to);
  if (udp_to == nullptr) return {};
  if (!from) return {nullptr, udp_to};
  return {udp::As_UDP(*from), udp_to};
}

// An entry's buffer is a multiple of this many bytes: the least it is given, and its step.
constexpr int64_t Min_Entry_Bytes = 256;

struct Delay_Buff_Entry {
  Clock::time_point due;
  End_Point_Type from;  // null for a plain Send
  End_Point_Type to;
  UDP_Route route;  // into `from` and `to`, which keep the addresses alive
  std::unique_ptr<Stream> data;
  Entry_Status status = Entry_Status::FREE;
  uint64_t order = 0;  // the count of datagrams added, this one included, when it was added
};

// The settings of the simulated network, the loss decision and the delay draw, under one small
// lock (the innermost of the module).
class Settings_Access {
 public:
  Settings_Access() { Reset(); }

  // The initial settings. Caller holds mutex_ or is the only user.
  void Reset_Locked() REQUIRES(mutex_) {
    faults_mode_ = Faults_Mode_Type::NONE;
    faults_percent_ = 0;
    the_faults_vector_.fill(false);
    tfv_effective_length_ = 1;
    round_number_ = 0;
    propagation_delay_type_ = Delay_Type::NONE;
    constant_propagation_delay_ = 0;
    min_propagation_delay_ = 0;
    max_propagation_delay_ = 0;
    percent_draws_ = 0;
  }
  void Reset() {
    thread_safety::Lock_Guard lock(mutex_);
    Reset_Locked();
  }

  void Seed_From_Clock() {
    const auto steady = Clock::now().time_since_epoch().count();
    const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
    const auto low = [](auto v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); };
    const auto high = [](auto v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); };
    std::seed_seq percent_seed{low(steady), high(steady), low(wall), high(wall), 1u};
    std::seed_seq delay_seed{low(steady), high(steady), low(wall), high(wall), 2u};
    thread_safety::Lock_Guard lock(mutex_);
    percent_generator_.seed(percent_seed);
    delay_generator_.seed(delay_seed);
  }
  void Seed(uint32_t seed) {
    thread_safety::Lock_Guard lock(mutex_);
    percent_generator_.seed(seed);
    delay_generator_.seed(seed + 1);
  }

  void Set_Faults_Percent(int percent) {
    thread_safety::Lock_Guard lock(mutex_);
    faults_mode_ = Faults_Mode_Type::PERCENT;
    faults_percent_ = percent;
  }
  int Get_Faults_Percent() {
    thread_safety::Lock_Guard lock(mutex_);
    return faults_percent_;
  }
  void Set_Faults_Vector(const Faults_Vector_Type& vector) {
    const auto length = static_cast<int>(vector.size());
    // An empty vector would leave the loss decision nothing to take the position modulo.
    if (length < 1 || length > Max_Faults_Vector_Length) VOSTREL_RAISE(support::RANGE_ERROR);
    thread_safety::Lock_Guard lock(mutex_);
    faults_mode_ = Faults_Mode_Type::VECTOR;
    std::copy(vector.begin(), vector.end(), the_faults_vector_.begin());
    tfv_effective_length_ = length;
    // round_number_ is deliberately kept: the pattern goes on from where the old one stopped.
  }
  Faults_Vector_Type Get_Faults_Vector() {
    thread_safety::Lock_Guard lock(mutex_);
    return In_Use_Locked();
  }
  void Set_Fixed_Propagation_Delay(int milliseconds) {
    thread_safety::Lock_Guard lock(mutex_);
    constant_propagation_delay_ = milliseconds;
    propagation_delay_type_ = Delay_Type::FIXED;
  }
  void Set_Random_Propagation_Delay(int minimum_ms, int maximum_ms) {
    if (minimum_ms > maximum_ms) VOSTREL_RAISE(RANDOM_PROPAGATION_DELAY_ERROR);
    thread_safety::Lock_Guard lock(mutex_);
    min_propagation_delay_ = minimum_ms;
    max_propagation_delay_ = maximum_ms;
    propagation_delay_type_ = Delay_Type::RANDOM;
  }
  Delay_Type Propagation_Delay_Type() {
    thread_safety::Lock_Guard lock(mutex_);
    return propagation_delay_type_;
  }

  // The delay of one datagram in whole milliseconds: fixed, or min + u * (max - min) with u
  // uniform in 0.0 .. 1.0, in single precision, rounded to nearest with halves away from zero.
  int Draw_Delay() {
    thread_safety::Lock_Guard lock(mutex_);
    switch (propagation_delay_type_) {
      case Delay_Type::FIXED:
        return constant_propagation_delay_;
      case Delay_Type::RANDOM: {
        const float u = delay_distribution_(delay_generator_);
        const auto span = static_cast<int64_t>(max_propagation_delay_) - min_propagation_delay_;
        const float d = static_cast<float>(min_propagation_delay_) + u * static_cast<float>(span);
        const auto rounded = std::lround(d);
        return static_cast<int>(
            std::clamp<long>(rounded, min_propagation_delay_, max_propagation_delay_));
      }
      case Delay_Type::NONE:
        break;
    }
    return 0;
  }

  // The loss decision, made when the datagram leaves: true when the simulated network loses it.
  bool Lost() {
    thread_safety::Lock_Guard lock(mutex_);
    return Lost_Locked();
  }

  // For a datagram about to be routed: with no delay configured, true and the loss decision
  // in `lost`, both under one taking of the lock; with a delay, false and no decision (the
  // send thread makes it when the datagram is due).
  bool Undelayed(bool& lost) {
    thread_safety::Lock_Guard lock(mutex_);
    if (propagation_delay_type_ != Delay_Type::NONE) return false;
    lost = Lost_Locked();
    return true;
  }

 private:
  bool Lost_Locked() REQUIRES(mutex_) {
    switch (faults_mode_) {
      case Faults_Mode_Type::VECTOR:
        round_number_ = (round_number_ % tfv_effective_length_) + 1;
        return the_faults_vector_[static_cast<size_t>(round_number_ - 1)];
      case Faults_Mode_Type::PERCENT: {
        if (faults_percent_ == 0) return false;
        const int r = percent_distribution_(percent_generator_);
        ++percent_draws_;
        return r <= faults_percent_;
      }
      case Faults_Mode_Type::NONE:
        break;
    }
    return false;
  }

 public:
  test_hooks::Settings Snapshot() {
    thread_safety::Lock_Guard lock(mutex_);
    return {faults_mode_,           faults_percent_,         In_Use_Locked(),
            round_number_,          propagation_delay_type_, constant_propagation_delay_,
            min_propagation_delay_, max_propagation_delay_};
  }
  uint64_t Percent_Draws() {
    thread_safety::Lock_Guard lock(mutex_);
    return percent_draws_;
  }

 private:
  Faults_Vector_Type In_Use_Locked() const REQUIRES(mutex_) {
    return Faults_Vector_Type(the_faults_vector_.begin(),
                              the_faults_vector_.begin() + tfv_effective_length_);
  }

  thread_safety::Mutex mutex_;
  std::mt19937 percent_generator_ GUARDED_BY(mutex_);
  std::uniform_int_distribution<int> percent_distribution_ GUARDED_BY(mutex_){1, 100};
  std::mt19937 delay_generator_ GUARDED_BY(mutex_);
  std::uniform_real_distribution<float> delay_distribution_ GUARDED_BY(mutex_){0.0F, 1.0F};
  Faults_Mode_Type faults_mode_ GUARDED_BY(mutex_);
  int faults_percent_ GUARDED_BY(mutex_);
  std::array<bool, Max_Faults_Vector_Length> the_faults_vector_ GUARDED_BY(mutex_);
  int tfv_effective_length_ GUARDED_BY(mutex_);
  int round_number_ GUARDED_BY(mutex_);
  Delay_Type propagation_delay_type_ GUARDED_BY(mutex_);
  int constant_propagation_delay_ GUARDED_BY(mutex_);
  int min_propagation_delay_ GUARDED_BY(mutex_);
  int max_propagation_delay_ GUARDED_BY(mutex_);
  uint64_t percent_draws_ GUARDED_BY(mutex_);
};

// The module: settings, the delay-buffer monitor and the send thread.
class Network {
 public:
  Network() {
    // The faults vector starts with 100 false entries (the settings' constructor); then the
    // delay buffer, every entry free, each with a buffer of Min_Entry_Bytes made now, so that
    // the memory a burst fills is taken at start-up and not first when a peak comes. An
    // entry's buffer grows only for a larger datagram (rounded up): the chat's are small.
    for (Delay_Buff_Entry& entry : entries_) entry.data = std::make_unique<Stream>(Min_Entry_Bytes);
    Free_All_Locked();
    Start_Send_Thread();
    settings_.Seed_From_Clock();
  }
  // Destroyed at process exit only after Set_Time_To_Die (Finalize) has joined the send thread.
  ~Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  Settings_Access& Settings() { return settings_; }

  void Route(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer) {
    if (time_to_die_.load()) return;
    bool lost = false;
    if (settings_.Undelayed(lost)) {
      if (!lost) Send_Now(from, to, buffer);
    } else {
      Add(from, to, buffer);
    }
  }

  // The fan-out: see Send_Copies in the header. The run lives on the caller's stack, so several
  // threads may send fan-outs at once.
  int Route_Copies(const End_Point_Type& from, std::span<const Copy_Item> copies) {
    if (time_to_die_.load()) return 0;
    std::array<udp::Send_Item, Copies_Run> run;
    size_t length = 0;
    int failed = 0;
    const auto flush = [&] {
      const std::span<udp::Send_Item> items(run.data(), length);
      udp::Send_Batch(items);
      for (auto& item : items) {
        if (item.error) {
          ++failed;
          Trace_Failure(item.error);
        }
        item = {};
      }
      length = 0;
    };
    for (const Copy_Item& copy : copies) {
      bool lost = false;
      if (!settings_.Undelayed(lost)) {
        Add(from, *copy.to, *copy.buffer);
        continue;
      }
      if (lost) continue;
      if (lower_layer::faults::Drops(lower_layer::faults::Fault_Action::SENDING)) continue;
      const UDP_Route route = UDP_Route_Of(from, *copy.to);
      if (route.to == nullptr) {
        if (length > 0) flush();  // the copies keep their order
        try {
          Send_Other(from, *copy.to, *copy.buffer);
        } catch (const std::exception&) {
          ++failed;
          Trace_Failure(std::current_exception());
        }
        continue;
      }
      run[length++] = {route.from, route.to, copy.buffer, nullptr};
      if (length == run.size()) flush();
    }
    if (length > 0) flush();
    return failed;
  }

  // Guarded: waits while all entries are taken; then stores the datagram with its due time.
  void Add(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer) {
    thread_safety::Unique_Lock lock(monitor_);
    while (load_ >= Delay_Buffer_Size && !time_to_die_.load()) lock.Wait(not_full_);
    if (time_to_die_.load()) return;
    Store_Locked(from, to, buffer);
    // A send thread in the middle of a pass scans again before it sleeps and finds the entry
    // then; only a sleeping one needs the wake-up, given after the monitor is left so that it
    // does not wake only to wait for the monitor.
    const bool wake = sender_sleeping_;
    lock.Unlock();
    if (wake) work_.notify_one();
  }

  // Every entry on the free list. Caller holds monitor_ (or is the constructor), with every
  // entry FREE.
  void Free_All_Locked() NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < Delay_Buffer_Size; ++i) free_[static_cast<size_t>(i)] = i;
    free_count_ = Delay_Buffer_Size;
  }

  // Stores the datagram in a free entry with its due time. Caller holds monitor_ and has
  // checked that an entry is free.
  void Store_Locked(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer)
      REQUIRES(monitor_) {
    const int delay_ms = settings_.Draw_Delay();
    // One is free, because load_ < Delay_Buffer_Size.
    const int index = free_[static_cast<size_t>(free_count_ - 1)];
    Delay_Buff_Entry* free_entry = &entries_[static_cast<size_t>(index)];
    const int64_t needed = buffer.First() + buffer.Current_Length() - 1;
    if (!free_entry->data || free_entry->data->Length() < needed) {
      // Rounded up to a step; beyond the largest datagram the copy below raises RANGE_ERROR.
      const int64_t size = std::min<int64_t>(
          Max_Buffer_Size, (needed + Min_Entry_Bytes - 1) / Min_Entry_Bytes * Min_Entry_Bytes);
      free_entry->data = std::make_unique<Stream>(size);
    }
    free_entry->data->Copy(buffer);  // RANGE_ERROR here leaves the entry free
    --free_count_;
    free_entry->due = Clock::now() + std::chrono::milliseconds(delay_ms);
    free_entry->from = from;
    free_entry->to = to;
    free_entry->route = UDP_Route_Of(from, to);
    free_entry->status = Entry_Status::TO_SEND;
    ++load_;
    free_entry->order = ++adds_;
  }

  // Guarded: waits until every datagram added before the call has left the buffer (sent, or
  // lost by the loss decision), or until the deadline; true when they have. False at once when
  // the module is told to die: what still waits then never leaves.
  bool Wait_Sent(Clock::time_point deadline) {
    thread_safety::Unique_Lock lock(monitor_);
    const uint64_t mark = adds_;
    for (;;) {
      if (time_to_die_.load()) return false;
      const bool waiting = std::any_of(entries_.begin(), entries_.end(), [mark](const auto& entry) {
        return entry.status != Entry_Status::FREE && entry.order <= mark;
      });
      if (!waiting) return true;
      // Every pass frees what it sent and tells not_full_.
      if (!lock.Wait_Until(not_full_, deadline) && Clock::now() >= deadline) return false;
    }
  }

  void Set_Time_To_Die() {
    thread_safety::Lock_Guard life(lifecycle_);
    {
      thread_safety::Lock_Guard lock(monitor_);
      time_to_die_.store(true);
    }
    work_.notify_all();
    not_full_.notify_all();
    if (send_thread_.joinable() && send_thread_.get_id() != std::this_thread::get_id()) {
      send_thread_.join();
    }
  }

  void Restart() {
    Set_Time_To_Die();
    thread_safety::Lock_Guard life(lifecycle_);
    {
      thread_safety::Lock_Guard lock(monitor_);
      for (auto& entry : entries_) {
        entry.status = Entry_Status::FREE;
        entry.from = nullptr;
        entry.to = nullptr;
      }
      Free_All_Locked();
      load_ = 0;
      time_to_die_.store(false);
    }
    settings_.Reset();
    send_thread_ = std::thread([this] { Send_Task(); });
    settings_.Seed_From_Clock();
  }

  int Waiting() {
    thread_safety::Lock_Guard lock(monitor_);
    return load_;
  }

 private:
  void Start_Send_Thread() {
    thread_safety::Lock_Guard life(lifecycle_);
    send_thread_ = std::thread([this] { Send_Task(); });
  }

  // Sends a datagram the loss decision let through, once the fault injector lets it through
  // too, on the caller's thread. No lock of this module is held during the send itself.
  static void Send_Now(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer) {
    if (lower_layer::faults::Drops(lower_layer::faults::Fault_Action::SENDING)) return;
    const UDP_Route route = UDP_Route_Of(from, to);
    if (route.to != nullptr) {
      udp::Send_One({route.from, route.to, &buffer, nullptr});
    } else {
      Send_Other(from, to, buffer);
    }
  }

  // The send of an end point of another class than UDP, through the class's own operation.
  static void Send_Other(const End_Point_Type& from, const End_Point_Type& to,
                         const Stream& buffer) {
    if (from) {
      from->Send_From(to, buffer);
    } else {
      to->Send(buffer);
    }
  }

  // A failed send of a delayed datagram loses that datagram only: traced, and the thread
  // goes on. Other exceptions are not expected and are left to end the thread.
  static void Trace_Failure(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const support::Named_Error& error) {
      Trace.Put_Line(std::string("Send of a delayed datagram failed: ") + error.what(),
                     " (Send_Task)");
    } catch (const std::exception& error) {
      Trace.Put_Line(std::string("Send of a delayed datagram failed: ") + error.what(),
                     " (Send_Task)");
    }
  }

  // An entry this thread took for a pass (SENDING): it is this thread's alone until the pass
  // frees it under the monitor, so it is read without the monitor, which the analysis cannot
  // tell from the entry's state.
  const Delay_Buff_Entry& Taken(int index) NO_THREAD_SAFETY_ANALYSIS {
    return entries_[static_cast<size_t>(index)];
  }

  // Sends the entries taken for one pass, in the order they were stored: for each, the loss
  // decision, then the fault injector, exactly as for a datagram sent at once; the UDP datagrams
  // that pass leave through udp::Send_Batch, which hands the consecutive ones that share a socket
  // to the system in one go, and the others one by one through their class's own send. Runs on the
  // send thread, holding no lock of this module.
  void Send_Pass(std::span<const int> leaving) {
    size_t ready = 0;
    for (const int index : leaving) {
      if (time_to_die_.load()) break;
      const auto& entry = Taken(index);
      if (settings_.Lost()) continue;
      if (lower_layer::faults::Drops(lower_layer::faults::Fault_Action::SENDING)) continue;
      batch_[ready] = {entry.route.from, entry.route.to, entry.data.get(), nullptr};
      others_[ready] = entry.route.to == nullptr ? &entry : nullptr;
      ++ready;
    }
    size_t first = 0;
    while (first < ready) {
      if (others_[first] != nullptr) {
        try {
          Send_Other(others_[first]->from, others_[first]->to, *others_[first]->data);
        } catch (const std::exception&) {
          Trace_Failure(std::current_exception());
        }
        ++first;
        continue;
      }
      size_t end = first + 1;
      while (end < ready && others_[end] == nullptr) ++end;
      const std::span<udp::Send_Item> items(batch_.data() + first, end - first);
      udp::Send_Batch(items);
      for (auto& item : items) {
        if (item.error) Trace_Failure(item.error);
        item = {};
      }
      first = end;
    }
  }

  // The send thread: passes over the buffer while it holds datagrams; sends every entry that is
  // due, in the order they were stored; otherwise sleeps until the earliest due time or until Add
  // or Set_Time_To_Die wakes it.
  void Send_Task() {
    std::array<int, Delay_Buffer_Size> leaving{};
    thread_safety::Unique_Lock lock(monitor_);
    for (;;) {
      sender_sleeping_ = true;
      while (load_ == 0 && !time_to_die_.load()) lock.Wait(work_);
      sender_sleeping_ = false;
      if (time_to_die_.load()) return;

      const auto now = Clock::now();
      auto earliest = Clock::time_point::max();
      int count = 0;
      for (int i = 0; i < Delay_Buffer_Size; ++i) {
        auto& entry = entries_[static_cast<size_t>(i)];
        if (entry.status != Entry_Status::TO_SEND) continue;
        if (entry.due <= now) {
          entry.status = Entry_Status::SENDING;
          leaving[static_cast<size_t>(count++)] = i;
        } else {
          earliest = std::min(earliest, entry.due);
        }
      }

      if (count == 0) {
        const uint64_t adds_seen = adds_;
        sender_sleeping_ = true;
        if (earliest == Clock::time_point::max()) {
          while (!time_to_die_.load() && adds_ == adds_seen) lock.Wait(work_);
        } else {
          while (!time_to_die_.load() && adds_ == adds_seen) {
            if (!lock.Wait_Until(work_, earliest)) break;
          }
        }
        sender_sleeping_ = false;
        continue;
      }

      // In the order they were stored, whichever entries they took.
      std::sort(leaving.begin(), leaving.begin() + count,
                [this](int a, int b) { return Taken(a).order < Taken(b).order; });
      // The entries taken belong to this thread until it frees them below; Add only touches
      // free entries. Sending outside the monitor lets senders go on adding, and keeps this
      // thread from holding the monitor while the internet layer takes its mutex.
      lock.Unlock();
      Send_Pass(std::span<const int>(leaving.data(), static_cast<size_t>(count)));
      lock.Lock();
      for (int k = 0; k < count; ++k) {
        auto& entry = entries_[static_cast<size_t>(leaving[static_cast<size_t>(k)])];
        entry.status = Entry_Status::FREE;
        entry.from = nullptr;
        entry.to = nullptr;
        free_[static_cast<size_t>(free_count_++)] = leaving[static_cast<size_t>(k)];
        --load_;
      }
      not_full_.notify_all();
    }
  }

  Settings_Access settings_;
  thread_safety::Mutex lifecycle_;    // serialises starting and joining the send thread
  thread_safety::Mutex monitor_;      // the delay-buffer monitor
  std::condition_variable not_full_;  // Add's guard: load_ < Delay_Buffer_Size, or dying
  std::condition_variable work_;      // the send thread: load_ > 0, a new entry, or dying
  std::array<Delay_Buff_Entry, Delay_Buffer_Size> entries_ GUARDED_BY(monitor_);  // FREE, TO_SEND
  // The indices of the FREE entries, the first free_count_ of free_: a store takes the last.
  std::array<int, Delay_Buffer_Size> free_ GUARDED_BY(monitor_){};
  int free_count_ GUARDED_BY(monitor_) = 0;
  int load_ GUARDED_BY(monitor_) = 0;                  // entries that are not FREE
  uint64_t adds_ GUARDED_BY(monitor_) = 0;             // datagrams ever added
  bool sender_sleeping_ GUARDED_BY(monitor_) = false;  // the send thread waits on work_
  std::atomic<bool> time_to_die_{false};               // written under monitor_, read anywhere
  // The datagrams of the current pass that are to leave, and for each the entry of one that is
  // not UDP (else null); the send thread's own.
  std::array<udp::Send_Item, Delay_Buffer_Size> batch_;
  std::array<const Delay_Buff_Entry*, Delay_Buffer_Size> others_{};
  std::thread send_thread_ GUARDED_BY(lifecycle_);
};

Network& Instance() {
  static Network network;
  return network;
}

}  // namespace

void Start() {
  Instance();
}

void Set_Faults_Percent(int percent) {
  Instance().Settings().Set_Faults_Percent(percent);
}
int Get_Faults_Percent() {
  return Instance().Settings().Get_Faults_Percent();
}
void Set_Faults_Vector(const Faults_Vector_Type& vector) {
  Instance().Settings().Set_Faults_Vector(vector);
}
Faults_Vector_Type Get_Faults_Vector() {
  return Instance().Settings().Get_Faults_Vector();
}
void Set_Fixed_Propagation_Delay(int milliseconds) {
  Instance().Settings().Set_Fixed_Propagation_Delay(milliseconds);
}
void Set_Random_Propagation_Delay(int minimum_ms, int maximum_ms) {
  Instance().Settings().Set_Random_Propagation_Delay(minimum_ms, maximum_ms);
}

void Send_With_Or_Without_From(const End_Point_Type& from, const End_Point_Type& to,
                               const Stream& buffer) {
  Instance().Route(from, to, buffer);
}

int Send_Copies(const End_Point_Type& from, std::span<const Copy_Item> copies) {
  return Instance().Route_Copies(from, copies);
}

bool Wait_Sent(std::chrono::nanoseconds limit) {
  return Instance().Wait_Sent(Clock::now() + limit);
}

void Set_Time_To_Die() {
  Instance().Set_Time_To_Die();
}

namespace test_hooks {

Settings Get_Settings() {
  return Instance().Settings().Snapshot();
}
void Restart() {
  Instance().Restart();
}
void Seed(uint32_t seed) {
  Instance().Settings().Seed(seed);
}
uint64_t Percent_Draws() {
  return Instance().Settings().Percent_Draws();
}
int Draw_Delay() {
  return Instance().Settings().Draw_Delay();
}
int Waiting() {
  return Instance().Waiting();
}

}  // namespace test_hooks

}  // namespace lower_layer_udp::network
