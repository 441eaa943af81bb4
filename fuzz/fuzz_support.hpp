// Internal: helpers shared by the fuzz targets and the seed-corpus writer.
//
//  - Start: makes every datagram send a silent drop before it reaches a socket (a fault model
//    for SEND that always answers true), checks that it works, and registers the address
//    kinds. The fuzz binaries also replace the socket send calls with ones that abort, so a
//    datagram can never leave even if the drop were bypassed.
//  - The input layout of the handler targets: a sequence of records, each one datagram.
//  - The handler targets' world: the end points and the receiver's buffer, loaded record by
//    record.
//  - Require: an oracle check that aborts with a message.
//
// Single-threaded use from the fuzzing thread; Sends_Dropped may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace fuzz_support {

// The operations of the stream-reader target, one byte each in its input.
enum class Op : uint8_t {
  U8,
  BOOLEAN,
  U16,
  U32,
  I32,
  RAW,
  STRING,
  END_POINT,
  ENUM,
  MESSAGE,      // Read_Mode, then the reader of that kind
  INIT_FIELDS,  // the per-kind readers without the kind byte, in Message_Type order
  WELCOME_FIELDS,
  WRITER_FIELDS,
  SERVER_FIELDS,
  LOGOUT_FIELDS,
  ACK_FIELDS,
  COUNT
};

// Installs the dropping fault model, checks that a send through the transport is dropped,
// and makes sure the address kinds are registered. Call once, before the first input.
void Start();

// How many sends the fault model has dropped since Start.
uint64_t Sends_Dropped();

// Aborts with the message when the condition is false.
void Require(bool condition, std::string_view what);

// Standard output of the handlers goes to an in-memory file, so the targets can inspect what
// was printed for each input. Taken and cleared by Take_Output, which also copies it to
// standard error when VOSTREL_FUZZ_SHOW_OUTPUT is set (for reading a reproducer's run).
void Capture_Output();
std::vector<uint8_t> Take_Output();

// One datagram of a handler target's input: [flags: 1 byte][length: 2 bytes, little-endian]
// [length bytes]. The last record takes what is left when its length runs past the end.
struct Record {
  uint8_t Flags = 0;
  std::span<const uint8_t> Datagram;
};
inline constexpr size_t Max_Records = 64;
std::vector<Record> Split_Records(std::span<const uint8_t> input);
// Appends one record made from the unread bytes of the buffer.
void Append_Record(std::vector<uint8_t>& input, uint8_t flags, const lower_layer::Stream& datagram);

// Copies the bytes into the stream, which must hold them, as its unread part.
void Load(lower_layer::Stream& stream, std::span<const uint8_t> bytes);

// Reads a copy of the datagram with `read`, which answers whether the handler would read it.
// False as well when a reader ran out of bytes or met a malformed field (a support::Named_Error);
// what `read` stored before that stays.
bool Read_Copy(std::span<const uint8_t> datagram,
               const std::function<bool(lower_layer::Stream&)>& read);

// What a handler target hands its handler: the hub's end point, the two sources a record's flags
// bit 0 picks between (0 this machine, 1 the address 0.0.0.0), and the receiver thread's buffer
// (the largest datagram, reused for every one).
struct Handler_World {
  lower_layer_udp::End_Point_Type hub = lower_layer_udp::Build("127.0.0.1", 6000);
  lower_layer_udp::End_Point_Type from_here = lower_layer_udp::Build("127.0.0.1", 41000);
  lower_layer_udp::End_Point_Type from_elsewhere = lower_layer_udp::Build("0.0.0.0", 41000);
  lower_layer::Stream buffer{lower_layer_udp::Max_Buffer_Size};

  // Puts the record's datagram in the buffer and returns the source its flags pick.
  const lower_layer_udp::End_Point_Type& Load(const Record& record);
};

}  // namespace fuzz_support
