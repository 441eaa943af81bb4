// Public: where a received sequence number stands against the one expected, across the wrap.
//
// Numbers run 0 .. Seq_N_Modulus - 1 and the successor of the last is 0, so "below" cannot be
// the plain unsigned comparison: just after the wrap the expected number is small and a late
// duplicate of a number from before it is large. Classify measures the distance both ways in
// the modulus instead:
// - Expected: the number expected;
// - Ahead: 1 .. ahead_span - 1 numbers after it (a message still to come, sent before the ones
//   that are missing);
// - Taken: 1 .. half the modulus numbers before it (already taken; its acknowledgement was
//   lost, so it is acknowledged again);
// - Far: anything else, and every value outside the range of the numbers.
// Both message handlers use it, so the hub and the term agree on what a repeat is.
#pragma once

#include <cstdint>

#include "messages/chat_messages.hpp"

namespace seq_order {

using chat_messages::Seq_N_Type;

enum class Place { Expected, Ahead, Taken, Far };

// How many numbers `seq_n` is after `expected`, in the modulus (0 when equal).
constexpr Seq_N_Type Distance_Ahead(Seq_N_Type seq_n, Seq_N_Type expected) {
  return static_cast<Seq_N_Type>((uint64_t{seq_n} + chat_messages::Seq_N_Modulus - expected) %
                                 chat_messages::Seq_N_Modulus);
}

constexpr Place Classify(Seq_N_Type seq_n, Seq_N_Type expected, Seq_N_Type ahead_span) {
  if (seq_n >= chat_messages::Seq_N_Modulus || expected >= chat_messages::Seq_N_Modulus) {
    return Place::Far;
  }
  const Seq_N_Type ahead = Distance_Ahead(seq_n, expected);
  if (ahead == 0) return Place::Expected;
  if (ahead < ahead_span) return Place::Ahead;
  if (Distance_Ahead(expected, seq_n) <= chat_messages::Seq_N_Modulus / 2) return Place::Taken;
  return Place::Far;
}

}  // namespace seq_order
