// Public: the six chat datagrams and one writer and one reader for each.
//
// Every chat datagram is one Stream that starts with a one-byte kind and then the fields of
// that kind. Writers first empty the buffer. Readers come in two steps: Read_Mode takes the
// kind byte (returned unchanged, even when it names no kind), then the caller picks the
// reader of that kind, which consumes the remaining fields. A short datagram makes a reader
// raise support::END_OF_DATA; an unknown end-point kind support::UNREGISTERED_KIND; a writer
// that does not fit lower_layer::STREAM_OVERFLOW.
//
// No state; safe from any thread on buffers that thread owns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace chat_messages {

using End_Point_Type = lower_layer_udp::End_Point_Type;
using Stream = lower_layer::Stream;

enum class Message_Type : uint8_t {
  INIT = 0,
  WELCOME = 1,
  WRITER = 2,
  SERVER = 3,
  LOGOUT = 4,
  ACK = 5
};

// The upper-case name of a kind ("INIT" ... "ACK"); "UNKNOWN" for any other byte.
std::string Image(Message_Type mode);

// A sequence number: 0 .. 2,147,483,646; the successor of 2,147,483,646 is 0. Comparisons are
// plain unsigned comparisons.
using Seq_N_Type = uint32_t;
inline constexpr Seq_N_Type Seq_N_Modulus = 2147483647u;
constexpr Seq_N_Type Next(Seq_N_Type n) {
  return static_cast<Seq_N_Type>((static_cast<uint64_t>(n) + 1) % Seq_N_Modulus);
}

struct Init_Message {
  End_Point_Type Reply_EP;
  End_Point_Type Handler_EP;
  std::string Nick;
};
struct Welcome_Message {
  bool Accepted = false;
};
// WRITER and SERVER share one layout.
struct Writer_Message {
  End_Point_Type Sender_EP;
  Seq_N_Type Seq_N = 0;
  std::string Nick;
  std::string Text;
};
using Server_Message = Writer_Message;
struct Logout_Message {
  End_Point_Type Sender_EP;
  Seq_N_Type Seq_N = 0;
  std::string Nick;
};
struct Ack_Message {
  End_Point_Type Sender_EP;
  Seq_N_Type Seq_N = 0;
};

void Write_Init(Stream& buffer, const End_Point_Type& reply_ep, const End_Point_Type& handler_ep,
                std::string_view nick);
void Write_Welcome(Stream& buffer, bool accepted);
void Write_Writer(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick, std::string_view text);
void Write_Server(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick, std::string_view text);
void Write_Logout(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick);
void Write_Ack(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n);

Message_Type Read_Mode(Stream& buffer);
Init_Message Read_Init(Stream& buffer);
Welcome_Message Read_Welcome(Stream& buffer);
Writer_Message Read_Writer(Stream& buffer);
Server_Message Read_Server(Stream& buffer);
Logout_Message Read_Logout(Stream& buffer);
Ack_Message Read_Ack(Stream& buffer);

// What both sides check of the messages they take, and show of them.

// True when both end points are on the same IPv4 host, every address of 127.0.0.0/8 being
// the same host. False when either is null or has no IPv4 address.
bool Same_Host(const End_Point_Type& left, const End_Point_Type& right);

}  // namespace chat_messages
