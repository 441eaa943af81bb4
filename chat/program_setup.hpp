// Public: what the two programs' main operations share in setting themselves up.
//
// Reading the numbers of a command line, the retransmission settings both derive from their
// network arguments, and the number before the first one of a conversation. Main thread, at
// start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "chat/chat_messages.hpp"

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

}  // namespace program_setup
