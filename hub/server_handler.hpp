// Public: the hub's one receive handler.
//
// The hub binds Handler to its end point; the transport runs it on the receiver thread for
// every datagram that arrives there. It reads the message kind and acts on INIT (admission,
// WELCOME), WRITER (sequence check, relay to the others, ACK), LOGOUT (departure, ACK) and ACK
// (the acknowledged SERVER message stops being retransmitted), writes the console trace, and
// answers into the received buffer. Every other kind is ignored.
//
// An INIT whose nick breaks the nick rules (text::Nick_Refusal: empty, "server" in any case,
// control, invisible or private-use characters, other spaces, invalid UTF-8, a space at either
// end, more than 32 characters, ...) is refused as a nick in use is, with a WELCOME of accepted
// false, and the console line gives the reason: "INIT received from <nick>: IGNORED, <reason>"
// (the nick in its printable form). The length rule also keeps every notice about a nick within one
// message.
//
// A message counts only when it comes from the host it names as the client's own: the
// datagram's source IPv4 address must equal the address of the INIT's Reply_EP and Handler_EP,
// or of the Sender_EP of the other kinds (any two loopback addresses, 127.0.0.0/8, counting as
// equal; ports are not compared, since clients send from an unbound socket). Anything else is
// dropped without effect. Nicks and texts are printed in their printable form (text::Printable).
//
// A WRITER or LOGOUT whose nick is not active at its end point keeps its console line, and its
// sender is told that it is out of the room: a SERVER "server" / "<nick> leaves the chat",
// numbered by client_maps::Stranger_Notice_Seq_N, not kept for retransmission, at most once a
// second per end point (and to at most 64 end points a second). A repeated LOGOUT that is
// acknowledged again gets the ACK alone. Every datagram from a member, and its keep-alives
// (an ACK that deleted nothing, client_maps::Is_Keep_Alive), are its signs of life for the
// registry.
//
// A line that cannot be sent to every client at once waits in the registry's backlog and is
// taken all the same (console line, ACK, next number); the clients' queues are pumped at the end
// of every datagram. A line beyond its writer's fair share of the backlog is refused: no ACK,
// the number stays expected. A WRITER up to client_maps::Ahead_Capacity numbers ahead of the
// expected one is kept (within the share) and acknowledged, again when it comes again, and
// relayed in order once the gap before it is filled. Sequence numbers are placed against the
// expected one across the wrap (seq_order).
//
// Only an ACK for one of the copies waiting for a client is a sign of that client's life: any
// other datagram from it keeps nothing alive, so a client that acknowledges none of its copies
// for a whole window is dropped whatever else it sends.
//
// Admissions are limited per host (join_limit): an INIT that would admit a new client beyond
// what the host it comes from may have now is refused with a WELCOME of accepted false and the
// line "INIT received from <nick>: IGNORED, too many joins from this host". A repeated INIT of a
// member (welcomed again) is no new admission, and an INIT of a nick active elsewhere is refused
// as a nick in use before the limit is looked at.
//
// The console lines of refused datagrams (every "IGNORED" line above, "WRITER received from
// unknown client. IGNORED", "LOGOUT received from <nick>: IGNORED, banned client") are summed up
// per host once a second (client_maps::Put_Refused_Line); the stats line counts every datagram.
//
// An error while handling one datagram (a short or malformed datagram, a full backlog) ends
// the handling of that datagram; what was done before it stays done. No error leaves Handler.
//
// Threads: the receiver thread only, one datagram at a time, holding the registry's monitor
// (client_maps::Hold) for the whole datagram. It must not be called while
// holding the global lock of protected_ops: the registry takes it.
#pragma once

#include <cstdint>

#include "transport/lower_layer_udp.hpp"

namespace server_handler {

using End_Point_Type = lower_layer_udp::End_Point_Type;

// `from`: where the datagram came from; `to`: the hub's end point it arrived at; `buffer`: the
// datagram, reused for the reply.
void Handler(const End_Point_Type& from, const End_Point_Type& to, lower_layer_udp::Stream& buffer);

// At most `limit` admissions from one host in any 10 s (join_limit::Default_Limit unless set;
// support::RANGE_ERROR outside join_limit::Min_Limit .. Max_Limit). Main thread, before binding.
void Set_Join_Limit(int limit);

// The datagrams refused since the program started, for the operator's stats line: malformed
// (cut short, unreadable, or of a kind the hub does not take: WELCOME, SERVER, unknown), from an
// unknown sender (a WRITER or LOGOUT whose nick is not active at its end point), and failing the
// sender check (the source's address is not the host the message names). Any thread.
struct Refusals {
  uint64_t Malformed = 0;
  uint64_t Unknown_Sender = 0;
  uint64_t Failed_Sender_Check = 0;
};
Refusals Get_Refusals();

}  // namespace server_handler
