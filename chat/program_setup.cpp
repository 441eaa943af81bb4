/*
 * Parses numeric arguments, derives the retransmission settings from the network arguments, and
 * keeps the text of a receiver failure. The procedure that Watch_Receiver registers stores that
 * text under failure_lock before it calls wake, so a thread woken by it finds the text through
 * Receiver_Failure.
 */
#include "chat/program_setup.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "reliable/retransmission_handler.hpp"
#include "support/thread_safety.hpp"
#include "transport/lower_layer_udp.hpp"

namespace program_setup {

std::optional<int32_t> Non_Negative(std::string_view argument) {
  int32_t value = 0;
  const char* end = argument.data() + argument.size();
  auto [stop, error] = std::from_chars(argument.data(), end, value);
  if (argument.empty() || error != std::errc() || stop != end || value < 0) return std::nullopt;
  return value;
}

void Set_Retransmission_Settings(int32_t max_delay, int32_t fault_pct) {
  // Widened to 64 bits before doubling, since twice a large int32_t would overflow.
  std::chrono::nanoseconds period = std::chrono::milliseconds(2 * int64_t{max_delay});
  if (period == std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
  retransmission_handler::Set_Retransmission_Time(period);
  // Integer division drops the units: 25 percent gives q = 2 and a limit of 14, 100 percent gives
  // 110.
  const int32_t q = fault_pct / 10;
  retransmission_handler::Set_Max_Retransmissions(10 + q * q);
}

namespace {

thread_safety::Mutex failure_lock;  // innermost
std::optional<std::string> failure GUARDED_BY(failure_lock);

}  // namespace

void Watch_Receiver(std::string_view program, std::function<void()> wake) {
  lower_layer_udp::Set_Receiver_Failure_Procedure(
      [name = std::string(program), wake = std::move(wake)](const std::string& error_name) {
        {
          thread_safety::Lock_Guard lock(failure_lock);
          failure = name + ": stopped: datagrams can no longer be received [" + error_name + "]";
        }
        // Called after the lock is released, so wake may itself lead to Receiver_Failure without a
        // deadlock.
        if (wake) wake();
      });
}

std::optional<std::string> Receiver_Failure() {
  thread_safety::Lock_Guard lock(failure_lock);
  return failure;
}

}  // namespace program_setup
