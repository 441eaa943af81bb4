// Public: the UDP end-point interface, the only transport module the programs call.
//
// Build end points from dotted IPv4 text and a port, bind them with a receive handler (run on
// the receiver thread) or with a receive queue (read by Receive with a time-out), send
// buffers through the simulated network (loss by percentage or by pattern, fixed or random
// propagation delay, applied by a background send thread), and Finalize at the end.
//
// Start reserves the receive slots and the delay buffer (address space only; pages are touched
// as traffic uses them), starts the send thread, seeds both random generators from the clock
// and starts the receiver thread; any other operation starts the module the same way, all but
// the receiver, if Start has not been called. Start is the receiver's only start: an end point
// bound with a handler before it is watched from the moment the receiver runs. Finalize stops
// the send thread and the receiver and joins them: nothing else does, so a program that used
// the module calls it before it ends.
//
// Threads: every operation may be called from any thread. The network settings are written
// by the main thread during start-up, before traffic starts. Send may be called from receive
// handlers and from the retransmission timer while they hold the global lock: it takes only
// the innermost delay-buffer lock (or the loss-decision lock when no delay is configured).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "transport/lower_layer.hpp"

namespace lower_layer_udp {

using End_Point_Type = lower_layer::Address_CA;
using Handler_Type = lower_layer::Handler_Type;
using Stream = lower_layer::Stream;

// 1 to 100 entries; a true entry loses the datagram that uses it.
using Faults_Vector_Type = std::vector<bool>;
enum class Faults_Mode_Type { VECTOR, PERCENT, NONE };
enum class Delay_Type { FIXED, RANDOM, NONE };

// End points bound without a handler at one time.
inline constexpr int Capacity = 20;
// Datagrams that can wait in one receive queue.
inline constexpr int Pool_Size = 200;
// The largest UDP payload over IPv4: the capacity of every transport buffer.
inline constexpr int Max_Buffer_Size = 65507;
// Entries of the delay buffer: at a delay of 50 ms on average it passes about 20,000
// datagrams a second, what a full room's burst of lines and their resends takes in about a
// second.
inline constexpr int Delay_Buffer_Size = 1024;

VOSTREL_NAMED_ERROR(NO_BIND_BEFORE_RECEIVE, "LOWER_LAYER_UDP.NO_BIND_BEFORE_RECEIVE");
VOSTREL_NAMED_ERROR(NO_RESOURCES, "LOWER_LAYER_UDP.NO_RESOURCES");
VOSTREL_NAMED_ERROR(RANDOM_PROPAGATION_DELAY_ERROR,
                    "LOWER_LAYER_UDP.RANDOM_PROPAGATION_DELAY_ERROR");

// A new multicast end point for 224.0.0.0 .. 239.255.255.255, else a new unicast one.
// net_sockets::BAD_HOST_NO for text that is no dotted address, lower_layer::BAD_ADDRESS for an
// invalid address, support::RANGE_ERROR for a port outside 0 .. 65535.
End_Point_Type Build(std::string_view ip, int port);
// The dotted text of the name's first IPv4 address (net_sockets::HOST_NAME_NOT_FOUND).
std::string To_IP(std::string_view host_name);
// This host's name.
std::string Get_Host_Name();

// With a handler: datagrams arriving at the end point go to the handler on the receiver
// thread. Without: they are queued in a receive slot for Receive (NO_RESOURCES when all 20
// slots are taken; the end point is then left unbound). The slot is reserved before the
// socket is bound, so no datagram that arrives after Bind returns misses it.
// A unicast end point of port 0 is bound to a port the system chooses, and takes that port (the
// handle's address is filled in, as Bind_Any does), so it names where it can be reached.
void Bind(const End_Point_Type& end_point, const Handler_Type& handler = nullptr);
// Binds a new unicast end point on this host's address and a free port, as Bind.
End_Point_Type Bind_Any(const Handler_Type& handler = nullptr);
// The receive buffer to ask the system for on every unicast socket bound from now on, in bytes
// (SO_RCVBUF; 0, the default, leaves the system's own), best effort: the system caps it at
// net.core.rmem_max. Receive_Buffer_Granted is what the last socket bound has, as the system
// reports it (about twice what it granted, its bookkeeping included); 0 before any bind with a
// request. Any thread; set it before the binds it is for.
void Set_Receive_Buffer(int bytes);
int Receive_Buffer_Granted();
// Unbinds; frees the end point's receive slot and drops what is still queued there.
void Unbind(const End_Point_Type& end_point);

// Sends the buffer's unread bytes through the simulated network. Returns at once without
// sending after Finalize. lower_layer::NULL_ADDRESS for a null destination and
// support::RANGE_ERROR for a buffer larger than Max_Buffer_Size are raised at once, even when
// the datagram would be delayed. With a delay configured the datagram is copied, and the delay
// entry keeps its own references to the end points until it has left.
void Send(const End_Point_Type& to, const Stream& buffer);
// As Send, but from the source end point's own socket when it is bound. support::RANGE_ERROR
// at once for a null source or end points of different classes.
void Send_From(const End_Point_Type& from, const End_Point_Type& to, const Stream& buffer);

// One copy of a fan-out: the destination and the buffer whose unread bytes go to it. Both
// belong to the caller and must outlive the Send_Copies call.
struct Copy_Item {
  const End_Point_Type* to = nullptr;
  const Stream* buffer = nullptr;
};
// Sends every copy, in order, as Send_From would from `from` (as Send would when `from` is
// null), with the loss decision and the fault injector asked for each copy in turn; the copies
// that leave at once through a UDP socket go to the system together, one sendmmsg per run.
// lower_layer::NULL_ADDRESS for a null destination, and support::RANGE_ERROR for a buffer
// larger than Max_Buffer_Size or a source of another class than a destination, are raised
// before any copy is sent. A copy whose send fails is lost alone, as the network may lose it:
// the others still go, and it is counted in the result (the copies whose send failed). With a
// delay configured each copy goes into the delay buffer as Send_From puts it there. Returns at
// once after Finalize. Any thread, as Send.
int Send_Copies(const End_Point_Type& from, std::span<const Copy_Item> copies);

// Waits at most `limit` until every datagram handed to Send, Send_From or Send_Copies before
// the call, from any thread, has left the simulated network's delay (sent to the system, or
// lost); true when they have (at once when no delay is configured: those sends leave on the
// caller's thread). A datagram handed over after it returns therefore reaches a peer after
// them, whatever delay each is drawn. False when the time ran out, or after Finalize. Any
// thread; not from a receive handler, which would hold up the receiver.
bool Wait_Sent(std::chrono::nanoseconds limit);

// Waits at most `timeout` for a datagram queued at the end point and moves the oldest into the
// buffer. Returns true (expired) when the time ran out; the buffer is then untouched.
// NO_BIND_BEFORE_RECEIVE when the end point has no receive slot, and also when it is unbound
// while the caller waits. Callers waiting on one end point are served one datagram each, in
// the order they came. support::RANGE_ERROR when the oldest datagram does not fit the buffer;
// it then stays first in the queue.
bool Receive(const End_Point_Type& end_point, Stream& buffer, std::chrono::nanoseconds timeout);
// As Receive; also gives the sender of the datagram taken (each queued datagram keeps its own).
bool Receive_From(const End_Point_Type& end_point, Stream& buffer, std::chrono::nanoseconds timeout,
                  End_Point_Type& sender);
// As Receive without a time limit.
void Receive(const End_Point_Type& end_point, Stream& buffer);

void Reset(Stream& buffer);
void Copy(Stream& target, const Stream& source);
std::string Image(const Stream& buffer);
std::string Image(const End_Point_Type& end_point);
bool Is_Null(const End_Point_Type& end_point);
// The values of an internet end point: its IPv4 address as a number in host order
// (127.0.0.1 is 0x7f000001), and its port. Inet_Of is empty for a null end point or one of a
// kind without them; IP_Of and Port_Of raise support::RANGE_ERROR then. Any thread.
std::optional<lower_layer::Inet_Values> Inet_Of(const End_Point_Type& end_point);
uint32_t IP_Of(const End_Point_Type& end_point);
uint16_t Port_Of(const End_Point_Type& end_point);
// "a.b.c.d:port" of the values (see lower_layer::Dotted_Image).
using lower_layer::Dotted_Image;

// Loss by percentage (the caller checks 0 .. 100).
void Set_Faults_Percent(int percent);
int Get_Faults_Percent();
// Loss by pattern: 1 to 100 entries, used in turn by the datagrams as they leave.
// support::RANGE_ERROR (and no change) for an empty vector or more than 100 entries.
void Set_Faults_Vector(const Faults_Vector_Type& vector);
Faults_Vector_Type Get_Faults_Vector();
void Set_Fixed_Propagation_Delay(int milliseconds);
// RANDOM_PROPAGATION_DELAY_ERROR (and no change) when minimum > maximum.
void Set_Random_Propagation_Delay(int minimum_ms, int maximum_ms);

// Once an error has stopped the receiver thread for good (no datagram is received any more by
// any end point, and its sockets are closed), the procedure runs on that thread with the
// error's full name ("NET_SOCKETS.SELECT_FAILED"), holding no lock; the receiver then prints
// nothing itself, so the program reports and ends as it sees fit. Without a procedure (the
// default) the receiver prints its two lines and the program carries on deaf. The procedure
// must not call Finalize (the receiver cannot join itself). Any thread; set it before the first
// bind with a handler.
void Set_Receiver_Failure_Procedure(std::function<void(const std::string& error_name)> procedure);

// What the receiver runs after the last datagram of each run it reads from one socket (the
// datagram its wait found and those that already waited behind it, a few dozen at most), on
// the receiver thread holding the transport's lock as a handler does. In_Read_Run is true while
// a handler runs inside such a run and a procedure is set, so the handler may leave to the
// procedure what is best done once for many datagrams. Null (the default): none, and
// In_Read_Run is false. Main thread, before the first bind with a handler.
void Set_Run_End_Procedure(void (*procedure)());
bool In_Read_Run();

// True when the receiver has read, at or after the instant, every datagram that had arrived
// on the socket it was reading (a read found nothing more there), or waits now with nothing
// left to read, or does not run. A busy program reads behind what arrives: one that judges a
// peer's silence asks this first, so that a datagram still waiting unread is not taken for
// silence. Exact for a program with one socket. Any thread, no lock.
bool Receiver_Caught_Up_Since(std::chrono::steady_clock::time_point instant);

// Starts the module and the receiver (see above). Idempotent. Any thread but the receiver's, and
// not from a receive handler (BINDING_ERROR).
void Start();

// Stops the send thread (datagrams still waiting are never sent), runs the terminators, then
// stops the receiver thread (after it has unbound every address bound with a handler) and
// joins it, or joins a receiver that has stopped by itself (after an error escaped a handler).
// Called just before the program ends; a second call does nothing more. It waits for both threads
// to end, so it must not be called from a receive handler.
void Finalize();

}  // namespace lower_layer_udp
