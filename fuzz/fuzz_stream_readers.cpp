// Fuzz target: every value reader of the stream buffer and every chat message reader, over
// arbitrary bytes.
//
// Input: byte 0 gives the number of operations, (byte 0 & 7) + 1; the next bytes name the
// operations (each byte modulo Op_Count); the rest is the datagram. The datagram goes into a
// buffer of exactly its size, and the operations run in turn, cycling, until the buffer is
// empty or a step limit is reached. After every read the target checks:
//  - the buffer's invariant (First >= 1, Current_Length >= 0, First + Current_Length is
//    unchanged: reading never moves the write position);
//  - a fixed-size value consumed exactly its size and re-encodes to the bytes it came from,
//    and a short read consumed what was left and failed with END_OF_DATA;
//  - a string consumed its 8 header bytes and (upper - lower + 1) characters, which are the
//    text; a declared length beyond the unread bytes fails with END_OF_DATA;
//  - an end point re-encodes to bytes of the same size that read back to an equal end point;
//  - a chat message written back with its writer has exactly the size that was read and
//    reads back to equal fields;
//  - no reader raises anything but END_OF_DATA, UNREGISTERED_KIND, RANGE_ERROR or BAD_ADDRESS.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "messages/chat_messages.hpp"
#include "support/errors.hpp"
#include "transport/lower_layer.hpp"

namespace {

namespace ll = lower_layer;
namespace cm = chat_messages;

using fuzz_support::Op;
using fuzz_support::Require;

// One read attempt: the buffer before it, and the bytes it could see.
struct Snapshot {
  int64_t first;
  int64_t current_length;
  std::span<const uint8_t> unread;
};

Snapshot Take(const ll::Stream& stream) {
  return {stream.First(),
          stream.Current_Length(),
          {stream.Data() + (stream.First() - 1), static_cast<size_t>(stream.Current_Length())}};
}

int64_t Consumed(const Snapshot& before, const ll::Stream& stream) {
  return stream.First() - before.first;
}

// The errors a reader may raise on bad input.
bool Is_Input_Error(const support::Named_Error& error) {
  return dynamic_cast<const support::END_OF_DATA*>(&error) != nullptr ||
         dynamic_cast<const support::UNREGISTERED_KIND*>(&error) != nullptr ||
         dynamic_cast<const support::RANGE_ERROR*>(&error) != nullptr ||
         dynamic_cast<const ll::BAD_ADDRESS*>(&error) != nullptr;
}

void Check_Input_Error(const support::Named_Error& error) {
  if (!Is_Input_Error(error)) {
    std::fprintf(stderr, "reader raised %s at %s\n", error.what(), error.Where().c_str());
    std::abort();
  }
}

uint32_t Le32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The number of characters a string header declares: none when upper < lower.
int64_t Declared_Length(std::span<const uint8_t> header) {
  const auto lower = static_cast<int32_t>(Le32(header, 0));
  const auto upper = static_cast<int32_t>(Le32(header, 4));
  return upper < lower ? 0 : static_cast<int64_t>(upper) - lower + 1;
}

// A fixed-size value: read it, re-encode it with its writer, compare with the source bytes.
template <class Read, class Write>
void Fixed_Size(ll::Stream& stream, int64_t size, Read read, Write write) {
  const Snapshot before = Take(stream);
  try {
    const auto value = read(stream);
    Require(before.current_length >= size, "fixed-size read succeeded on too few bytes");
    Require(Consumed(before, stream) == size, "fixed-size read consumed a wrong count");
    ll::Stream again(size);
    write(again, value);
    Require(again.Current_Length() == size, "fixed-size value re-encoded to another size");
    Require(std::memcmp(again.Data(), before.unread.data(), static_cast<size_t>(size)) == 0,
            "fixed-size value re-encoded to other bytes");
  } catch (const support::END_OF_DATA&) {
    Require(before.current_length < size, "END_OF_DATA with enough bytes");
    Require(stream.Current_Length() == 0, "a short read left bytes unread");
    Require(Consumed(before, stream) == before.current_length,
            "a short read did not consume what was left");
    throw;
  }
}

void Read_Boolean_Checked(ll::Stream& stream) {
  const Snapshot before = Take(stream);
  try {
    const bool value = ll::Read_Boolean(stream);
    Require(before.current_length >= 1 && Consumed(before, stream) == 1,
            "boolean read consumed a wrong count");
    Require(value == (before.unread[0] != 0), "boolean read a wrong value");
  } catch (const support::END_OF_DATA&) {
    Require(before.current_length == 0, "boolean END_OF_DATA with a byte left");
    throw;
  }
}

void Read_String_Checked(ll::Stream& stream) {
  const Snapshot before = Take(stream);
  try {
    const std::string text = ll::Read_String(stream);
    Require(before.current_length >= 8, "string read succeeded without its header");
    const int64_t length = Declared_Length(before.unread);
    Require(static_cast<int64_t>(text.size()) == length, "string of a wrong length");
    Require(Consumed(before, stream) == 8 + length, "string consumed a wrong count");
    Require(std::memcmp(text.data(), before.unread.data() + 8, text.size()) == 0,
            "string characters differ from the source bytes");
  } catch (const support::END_OF_DATA&) {
    Require(before.current_length < 8 || before.current_length < 8 + Declared_Length(before.unread),
            "string END_OF_DATA with enough bytes");
    throw;
  }
}

void Read_End_Point_Checked(ll::Stream& stream) {
  const Snapshot before = Take(stream);
  const ll::Address_CA end_point = ll::Read_End_Point(stream);
  const int64_t consumed = Consumed(before, stream);
  Require(consumed >= 1, "end point consumed nothing");
  if (before.unread[0] == 0) {
    Require(ll::Is_Null(end_point) && consumed == 1, "null marker did not give a lone null");
    return;
  }
  Require(!ll::Is_Null(end_point), "non-null marker gave a null end point");
  Require(consumed >= 9, "end point without its kind name");
  const int64_t name_length = Declared_Length(before.unread.subspan(1));
  const std::string name(reinterpret_cast<const char*>(before.unread.data()) + 9,
                         static_cast<size_t>(name_length));
  Require(name == end_point->Kind_Name(), "end point of another kind than its name");
  // The canonical encoding has the same size and the same field bytes, and reads back equal.
  ll::Stream again(consumed);
  ll::Write_End_Point(again, end_point);
  Require(again.Current_Length() == consumed, "end point re-encoded to another size");
  const int64_t fields_at = 9 + name_length;
  Require(std::memcmp(again.Data() + fields_at, before.unread.data() + fields_at,
                      static_cast<size_t>(consumed - fields_at)) == 0,
          "end point fields re-encoded to other bytes");
  const ll::Address_CA back = ll::Read_End_Point(again);
  Require(back == end_point && again.Current_Length() == 0, "end point did not round-trip");
}

bool Same(const cm::Writer_Message& a, const cm::Writer_Message& b) {
  return a.Sender_EP == b.Sender_EP && a.Seq_N == b.Seq_N && a.Nick == b.Nick && a.Text == b.Text;
}

// Reads the fields of one kind (the kind byte already taken), writes the message back with its
// writer and checks size and round trip: the written message is its kind byte and exactly as
// many bytes as the fields took.
void Read_Message_Fields(ll::Stream& stream, cm::Message_Type mode) {
  const int64_t first = stream.First();
  ll::Stream again(stream.Length() + 64);
  auto check_size = [&] {
    Require(again.Current_Length() == 1 + (stream.First() - first),
            "message written back has another size than was read");
    Require(cm::Read_Mode(again) == mode, "message written back has another kind");
  };
  switch (mode) {
    case cm::Message_Type::INIT: {
      const cm::Init_Message m = cm::Read_Init(stream);
      cm::Write_Init(again, m.Reply_EP, m.Handler_EP, m.Nick);
      check_size();
      const cm::Init_Message back = cm::Read_Init(again);
      Require(back.Reply_EP == m.Reply_EP && back.Handler_EP == m.Handler_EP && back.Nick == m.Nick,
              "INIT did not round-trip");
      break;
    }
    case cm::Message_Type::WELCOME: {
      const cm::Welcome_Message m = cm::Read_Welcome(stream);
      cm::Write_Welcome(again, m.Accepted);
      check_size();
      Require(cm::Read_Welcome(again).Accepted == m.Accepted, "WELCOME did not round-trip");
      break;
    }
    case cm::Message_Type::WRITER: {
      const cm::Writer_Message m = cm::Read_Writer(stream);
      cm::Write_Writer(again, m.Sender_EP, m.Seq_N, m.Nick, m.Text);
      check_size();
      Require(Same(cm::Read_Writer(again), m), "WRITER did not round-trip");
      break;
    }
    case cm::Message_Type::SERVER: {
      const cm::Server_Message m = cm::Read_Server(stream);
      cm::Write_Server(again, m.Sender_EP, m.Seq_N, m.Nick, m.Text);
      check_size();
      Require(Same(cm::Read_Server(again), m), "SERVER did not round-trip");
      break;
    }
    case cm::Message_Type::LOGOUT: {
      const cm::Logout_Message m = cm::Read_Logout(stream);
      cm::Write_Logout(again, m.Sender_EP, m.Seq_N, m.Nick);
      check_size();
      const cm::Logout_Message back = cm::Read_Logout(again);
      Require(back.Sender_EP == m.Sender_EP && back.Seq_N == m.Seq_N && back.Nick == m.Nick,
              "LOGOUT did not round-trip");
      break;
    }
    case cm::Message_Type::ACK: {
      const cm::Ack_Message m = cm::Read_Ack(stream);
      cm::Write_Ack(again, m.Sender_EP, m.Seq_N);
      check_size();
      const cm::Ack_Message back = cm::Read_Ack(again);
      Require(back.Sender_EP == m.Sender_EP && back.Seq_N == m.Seq_N, "ACK did not round-trip");
      break;
    }
    default:
      return;  // no reader for other kinds
  }
  Require(again.Current_Length() == 0, "message written back has bytes after its fields");
}

void Run_Op(Op op, ll::Stream& stream) {
  switch (op) {
    case Op::U8:
      Fixed_Size(stream, 1, ll::Read_U8, ll::Write_U8);
      break;
    case Op::BOOLEAN:
      Read_Boolean_Checked(stream);
      break;
    case Op::U16:
      Fixed_Size(stream, 2, ll::Read_U16, ll::Write_U16);
      break;
    case Op::U32:
      Fixed_Size(stream, 4, ll::Read_U32, ll::Write_U32);
      break;
    case Op::I32:
      Fixed_Size(stream, 4, ll::Read_I32, ll::Write_I32);
      break;
    case Op::RAW:
      Fixed_Size(
          stream, 6,
          [](ll::Root_Stream& s) {
            std::array<uint8_t, 6> bytes{};
            ll::Read_Raw(s, bytes);
            return bytes;
          },
          [](ll::Root_Stream& s, const std::array<uint8_t, 6>& bytes) { ll::Write_Raw(s, bytes); });
      break;
    case Op::STRING:
      Read_String_Checked(stream);
      break;
    case Op::END_POINT:
      Read_End_Point_Checked(stream);
      break;
    case Op::ENUM:
      Fixed_Size(stream, 1, ll::Read_Enum<cm::Message_Type>, ll::Write_Enum<cm::Message_Type>);
      break;
    case Op::MESSAGE: {
      const Snapshot before = Take(stream);
      const cm::Message_Type mode = cm::Read_Mode(stream);
      Require(static_cast<uint8_t>(mode) == before.unread[0], "Read_Mode changed the kind byte");
      Read_Message_Fields(stream, mode);
      break;
    }
    default: {
      // The per-kind readers on their own, without the kind byte.
      const auto mode =
          static_cast<cm::Message_Type>(static_cast<int>(op) - static_cast<int>(Op::INIT_FIELDS));
      Read_Message_Fields(stream, mode);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t op_count = (data[0] & 7u) + 1;
  if (size < 1 + op_count) return 0;
  std::vector<Op> ops;
  for (size_t i = 0; i < op_count; ++i) {
    ops.push_back(static_cast<Op>(data[1 + i] % static_cast<uint8_t>(Op::COUNT)));
  }
  const size_t length = size - 1 - op_count;
  // A buffer of exactly the datagram's size, so a read past its end is a heap overflow.
  ll::Stream stream(static_cast<int64_t>(length));
  if (length > 0) std::memcpy(stream.Data(), data + 1 + op_count, length);
  stream.Reset(static_cast<int64_t>(length));
  const int64_t write_position = stream.First() + stream.Current_Length();

  for (size_t step = 0; step < 64 && stream.Current_Length() > 0; ++step) {
    try {
      Run_Op(ops[step % op_count], stream);
    } catch (const support::Named_Error& error) {
      Check_Input_Error(error);
    }
    Require(stream.First() >= 1 && stream.Current_Length() >= 0, "buffer fields out of range");
    Require(stream.First() + stream.Current_Length() == write_position,
            "a read moved the write position");
    Require(stream.First() + stream.Current_Length() - 1 <= stream.Length(),
            "unread bytes beyond the capacity");
  }
  return 0;
}
