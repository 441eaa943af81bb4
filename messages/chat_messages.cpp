/*
 * Turns chat messages into datagram bytes and back. Each writer empties the buffer, puts the kind
 * byte first and then the fields; the matching reader takes those fields in the same order, after
 * Read_Mode has consumed the kind byte. The layout carries no field tags, so a change to a
 * writer's order needs the same change in its reader. Small shared helpers hold the parts that
 * several kinds have in common, and a separate check compares the hosts of two end points.
 */
#include "messages/chat_messages.hpp"

namespace chat_messages {

namespace ll = lower_layer;

namespace {

// Must run before any field is written, since the reset would drop fields already in the buffer.
void Write_Kind(Stream& buffer, Message_Type mode) {
  buffer.Reset();
  ll::Write_Enum(buffer, mode);
}

// Every numbered kind begins with its sender and its number after the kind byte (the whole of an
// ACK); LOGOUT adds the nick, WRITER and SERVER the nick and the text.
void Write_Numbered(Stream& buffer, Message_Type mode, const End_Point_Type& sender_ep,
                    Seq_N_Type seq_n) {
  Write_Kind(buffer, mode);
  ll::Write_End_Point(buffer, sender_ep);
  ll::Write_U32(buffer, seq_n);
}

// Works for any struct with Sender_EP and Seq_N; the other fields keep their defaults until the
// caller reads them from the rest of the stream.
template <typename Message>
Message Read_Numbered(Stream& buffer) {
  Message message;
  message.Sender_EP = ll::Read_End_Point(buffer);
  message.Seq_N = ll::Read_U32(buffer);
  return message;
}

// WRITER and SERVER share one layout after their kind byte.
void Write_Text_Message(Stream& buffer, Message_Type mode, const End_Point_Type& sender_ep,
                        Seq_N_Type seq_n, std::string_view nick, std::string_view text) {
  Write_Numbered(buffer, mode, sender_ep, seq_n);
  ll::Write_String(buffer, nick);
  ll::Write_String(buffer, text);
}

Writer_Message Read_Text_Message(Stream& buffer) {
  Writer_Message message = Read_Numbered<Writer_Message>(buffer);
  message.Nick = ll::Read_String(buffer);
  message.Text = ll::Read_String(buffer);
  return message;
}

}  // namespace

std::string Image(Message_Type mode) {
  switch (mode) {
    case Message_Type::INIT:
      return "INIT";
    case Message_Type::WELCOME:
      return "WELCOME";
    case Message_Type::WRITER:
      return "WRITER";
    case Message_Type::SERVER:
      return "SERVER";
    case Message_Type::LOGOUT:
      return "LOGOUT";
    case Message_Type::ACK:
      return "ACK";
  }
  // Reached when the value is none of the enumerators, for example 9 taken from a datagram, as
  // Read_Mode does not check the range.
  return "UNKNOWN";
}

// INIT carries no sequence number, so it bypasses Write_Numbered. Both end points have the same
// type, so the compiler won't notice if they are swapped.
void Write_Init(Stream& buffer, const End_Point_Type& reply_ep, const End_Point_Type& handler_ep,
                std::string_view nick) {
  Write_Kind(buffer, Message_Type::INIT);
  ll::Write_End_Point(buffer, reply_ep);
  ll::Write_End_Point(buffer, handler_ep);
  ll::Write_String(buffer, nick);
}

void Write_Welcome(Stream& buffer, bool accepted) {
  Write_Kind(buffer, Message_Type::WELCOME);
  ll::Write_Boolean(buffer, accepted);
}

void Write_Writer(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick, std::string_view text) {
  Write_Text_Message(buffer, Message_Type::WRITER, sender_ep, seq_n, nick, text);
}

void Write_Server(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick, std::string_view text) {
  Write_Text_Message(buffer, Message_Type::SERVER, sender_ep, seq_n, nick, text);
}

void Write_Logout(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n,
                  std::string_view nick) {
  Write_Numbered(buffer, Message_Type::LOGOUT, sender_ep, seq_n);
  ll::Write_String(buffer, nick);
}

void Write_Ack(Stream& buffer, const End_Point_Type& sender_ep, Seq_N_Type seq_n) {
  Write_Numbered(buffer, Message_Type::ACK, sender_ep, seq_n);
}

Message_Type Read_Mode(Stream& buffer) {
  return ll::Read_Enum<Message_Type>(buffer);
}

Init_Message Read_Init(Stream& buffer) {
  Init_Message message;
  // Separate statements fix the order of the reads: the reply end point comes first on the wire,
  // then the handler.
  message.Reply_EP = ll::Read_End_Point(buffer);
  message.Handler_EP = ll::Read_End_Point(buffer);
  message.Nick = ll::Read_String(buffer);
  return message;
}

Welcome_Message Read_Welcome(Stream& buffer) {
  Welcome_Message message;
  message.Accepted = ll::Read_Boolean(buffer);
  return message;
}

Writer_Message Read_Writer(Stream& buffer) {
  return Read_Text_Message(buffer);
}

Server_Message Read_Server(Stream& buffer) {
  return Read_Text_Message(buffer);
}

Logout_Message Read_Logout(Stream& buffer) {
  Logout_Message message = Read_Numbered<Logout_Message>(buffer);
  message.Nick = ll::Read_String(buffer);
  return message;
}

Ack_Message Read_Ack(Stream& buffer) {
  return Read_Numbered<Ack_Message>(buffer);
}

bool Same_Host(const End_Point_Type& left, const End_Point_Type& right) {
  const auto a = lower_layer_udp::Inet_Of(left);
  const auto b = lower_layer_udp::Inet_Of(right);
  // Two null end points therefore do not count as the same host.
  if (!a || !b) return false;
  const auto loopback = [](uint32_t ip) { return (ip >> 24) == 127; };
  return a->IP == b->IP || (loopback(a->IP) && loopback(b->IP));
}

}  // namespace chat_messages
