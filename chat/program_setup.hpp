// Public: what the two programs' main operations share in setting themselves up.
//
// Reading the numbers of a command line, the retransmission settings both derive from their
// network arguments, and the number before the first one of a conversation. Main thread, at
// start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "messages/chat_messages.hpp"

namespace program_setup {

// A whole argument as a decimal 32-bit integer of 0 or more; empty for anything else (a sign,
// a blank, trailing text, too many digits).
std::optional<int32_t> Non_Negative(std::string_view argument);

// The rule both programs follow: a message is resent every 2 × max_delay ms (every second
// when max_delay is 0), and 10 + (fault_pct / 10)² transmissions make a retransmission window.
void Set_Retransmission_Settings(int32_t max_delay, int32_t fault_pct);

// The number before the first one of every conversation, in both directions: 0. The test
// builds of the programs (compiled with VOSTREL_TEST_HOOKS) take it from the environment
// variable VOSTREL_TEST_FIRST_SEQ_N instead, so a test can run a chat across the wrap of the
// numbers; the shipped programs read no environment.
chat_messages::Seq_N_Type First_Seq_N();

// Watches the transport's receiver thread, which every datagram the program takes comes
// through. Once an error has stopped it for good, the program can receive nothing more: `wake`
// then runs (on the receiver thread, holding no lock; it must only wake the main thread), and
// Receiver_Failure gives the one line the program ends with. Main thread, before the first
// bind with a handler.
void Watch_Receiver(std::string_view program, std::function<void()> wake);
// Empty while the receiver works; afterwards the line in words, without a line end:
// "<program>: stopped: datagrams can no longer be received [<FULL.NAME>]". Any thread.
std::optional<std::string> Receiver_Failure();

// The test builds of the programs (VOSTREL_TEST_HOOKS) make their receiver fail on the first
// datagram it takes when the environment variable VOSTREL_TEST_RECEIVER_FAULT is "1"; the
// shipped programs do nothing here. Main thread, at start-up.
void Install_Test_Receiver_Fault();

// How often a term with nothing to send gives the hub a sign of life: 20 s. A member that has
// given one and is then silent for three of these periods (60 s) is dropped by the hub. The test
// builds take the period from the environment variable VOSTREL_TEST_KEEP_ALIVE_MS instead, so a
// test need not wait minutes.
std::chrono::milliseconds Keep_Alive_Period();
inline std::chrono::milliseconds Silence_Limit() {
  return 3 * Keep_Alive_Period();
}

}  // namespace program_setup
