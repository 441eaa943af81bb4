// Public: the chat client's receive handler and the state it shares with the client program.
//
// Handler is bound to the client's handler end point. It shows the hub's SERVER messages
// once each and in order (nick, ": ", text on a line of its own, then the ">> " prompt
// again; see Set_Show_Procedure), acknowledges every SERVER it has shown or shown before, keeps the
// few that arrive shortly ahead of the expected number (without acknowledging them) to show them as
// soon as the numbers before them have been shown, ignores numbers further ahead, and hands the
// hub's acknowledgements of the client's WRITER and LOGOUT messages to the retransmission handler;
// the ACK of a LOGOUT sets Client_Logged_Out.
//
// Only the hub counts: a SERVER or ACK whose source IPv4 address is not the hub's, or whose
// named sender is not the hub's end point (its port, on its host; every loopback address
// counting as the same host), is dropped unseen. Every one that counts
// is a sign of life of the hub for the retransmission handler. Nicks and texts are
// shown in their printable form (text::Printable), so a line cannot move the cursor, clear the
// screen or fake a line of its own.
//
// Threads: Handler runs on the transport's receiver thread, which holds The_Mutex; it takes
// the global lock only inside Get_Ack_Mode and Delete_Msg, and the server-end-point lock
// (innermost, never held across a call) to read the hub's end point. Set_Server_EP and
// Set_Expected_Seq_N are called by the main thread, any time; the getters from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "messages/chat_messages.hpp"
#include "transport/lower_layer_udp.hpp"

namespace client_handler {

using End_Point_Type = lower_layer_udp::End_Point_Type;
using Seq_N_Type = chat_messages::Seq_N_Type;
using Stream = lower_layer::Stream;

// The number of the next SERVER message to show; 0 at start, set to 1 by the client program
// when the hub has admitted it. Only Handler changes it after that. Setting it starts a new
// count: with KEEP the lines held for the numbers it has just ahead stay (the hub's first line
// may come before its welcome has been counted) and the others are forgotten; with FORGET
// (a conversation with a hub that never sent them) every held line is. The count and the held
// lines change as one, against a SERVER message being handled at the same time.
enum class Held { KEEP, FORGET };
void Set_Expected_Seq_N(Seq_N_Type seq_n, Held held = Held::KEEP);
// Shows the lines held ahead that follow on from the count Set_Expected_Seq_N started (the
// hub's first line may come before its welcome has been counted), rather than waiting for the
// next SERVER message to show them. Main thread.
void Show_Held();
Seq_N_Type Get_Expected_Seq_N();

// The hub's end point. Until it is set, no SERVER or ACK is taken from anyone.
void Set_Server_EP(const End_Point_Type& server_ep);

// The receive handler: (from, to, buffer) as the transport calls it; `to` is the client's own
// handler end point, and ACKs are written into `buffer`. Never raises: a datagram that is cut
// short or cannot be handled is dropped at the failing step.
void Handler(const End_Point_Type& from, const End_Point_Type& to, Stream& buffer);

// The nick this client joined under: the hub's notice that removes it names it. Setting it
// starts a new conversation: Removed answers NONE again.
void Set_Own_Nick(std::string_view nick);

// How the hub removed this client, told by its last SERVER message from "server":
// "<own nick> leaves the chat" when the hub dropped it (for not acknowledging, or for silence),
// "<own nick> banned for being idle too long" when it was expelled to make room. The notice is
// shown and acknowledged whatever its number (the lines before it may have been given up by the
// hub), unless it is one shown before; then Removed answers the reason and the removal
// operation runs, on the receiver thread, holding The_Mutex.
//
// The hub also answers a WRITER or LOGOUT of a client it does not have in its room with
// "<own nick> leaves the chat", kept for no retransmission. Numbered as the last SERVER it sent
// to this end point before it removed it, it is the notice of a drop (DROPPED; shown before
// when this term saw the drop itself). Numbered with the number before the first one
// (Set_First_Seq_N), it says the hub does not know this end point at all (UNKNOWN: the hub
// was started again): it is shown but neither acknowledged nor counted, and it is not taken
// while such notices are ignored (Ignore_Unknown_Until), since one sent before the term joined
// that hub again may arrive after it.
enum class Removal { NONE, DROPPED, UNKNOWN, EXPELLED };
Removal Removed();
// Replaces the removal operation; call it before binding the handler end point.
void Set_Removal_Procedure(std::function<void(Removal)> proc);
// The term joins again: Removed answers NONE until the next notice. Main thread.
void Clear_Removal();
// The number before the first one of a conversation (0 unless a test build says otherwise): the
// number of the hub's notice to an end point it does not know. Main thread, before binding.
void Set_First_Seq_N(Seq_N_Type first);
// Until that instant, notices of a hub that does not know this term are dropped unseen. Any
// thread.
void Ignore_Unknown_Until(std::chrono::steady_clock::time_point until);

// Replaces how a line is shown: `line` is the nick, ": " and the text, made printable; `last`
// is true for the hub's notice that removes this client, after which no prompt is drawn. The
// default (also for an empty procedure) writes "\n" + line + "\n>> ", or "\n" + line + "\n"
// when last, on standard output in one write. Runs on the receiver thread, holding The_Mutex.
// Call it before binding the handler end point.
void Set_Show_Procedure(std::function<void(std::string_view line, bool last)> proc);

// Replaces what is told of every line as it is shown, just before the show procedure: its nick
// and text as they came (not made printable), in the order shown (for the term's list of who
// is in the chat). Empty by default. Runs on the receiver thread, holding The_Mutex; call it
// before binding the handler end point.
void Set_Message_Procedure(std::function<void(std::string_view nick, std::string_view text)> proc);

// True once the hub has acknowledged this client's LOGOUT (Client_Logged_Out is also set when
// the LOGOUT's transmissions have run out); false again after Set_Own_Nick.
bool Logout_Acknowledged();

// The check both programs share (chat_messages).
using chat_messages::Same_Host;

}  // namespace client_handler
