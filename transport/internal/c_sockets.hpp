// Internal: the operating system's socket records and numeric constants, as the transport's
// socket layer (net_sockets, lower_layer-inet) sees them, and the Linux-specific helpers
// (namespace c_sockets::arch): the bit operations of select's descriptor masks (of 256
// descriptors; the receiver's wait is poll's, which has no such limit, and uses none of them)
// and the filter of the one harmless sendto failure.
//
// The POSIX headers define the C names of these constants (AF_INET, FD_SETSIZE, ...) as
// macros, so the constants here are spelled as capitalised words joined by underscores
// (Af_Inet, Fd_Setsize, ...) to live beside those headers. c_sockets.cpp checks every value
// and every record layout against the system's own at compile time.
//
// No state and no lock: every operation may be called from any thread.
#pragma once

// The build defines this for the transport library and its tests only.
#ifndef VOSTREL_TRANSPORT_INTERNAL
#error "internal header of the transport library (the other layers use lower_layer_udp.hpp)"
#endif

#include <array>
#include <cstdint>

namespace c_sockets {

// Address family of every socket and address record.
inline constexpr int32_t Af_Inet = 2;
// Socket types: a stream socket for TCP, a datagram socket for UDP.
inline constexpr int32_t Sock_Stream = 1;
inline constexpr int32_t Sock_Dgram = 2;
// Level of the boolean and linger options.
inline constexpr int32_t Sol_Socket = 1;
// The option number passed for "reuse port". On Linux 2 is the number of the address-reuse
// option, which lets several sockets bind one multicast group and port; it is the value used.
inline constexpr int32_t So_Reuseport = 2;
inline constexpr int32_t So_Linger = 13;
// The wildcard address.
inline constexpr uint32_t Inaddr_Any = 0;
// Level of the multicast options.
inline constexpr int32_t Ipproto_Ip = 0;
inline constexpr int32_t Ip_Multicast_If = 32;    // declared, not used
inline constexpr int32_t Ip_Multicast_Ttl = 33;   // declared, not used
inline constexpr int32_t Ip_Multicast_Loop = 34;  // declared, not used
inline constexpr int32_t Ip_Add_Membership = 35;
inline constexpr int32_t Ip_Drop_Membership = 36;
// Size of the descriptor masks of the transport: descriptors 0 to 255 only.
inline constexpr int32_t Fd_Setsize = 256;
// The error result of the dotted-address parser (all ones).
inline constexpr uint32_t Inaddr_None = 0xFFFFFFFFu;
// Buffer size for the local host name.
inline constexpr int32_t Max_Host_Name_Len = 256;

// An IPv4 address, network byte order.
struct in_addr {
  uint32_t s_addr;
};

// The 16-byte IPv4 socket address. Always cleared to zero before it is filled.
struct sockaddr_in {
  uint16_t sin_family;  // Af_Inet
  uint16_t sin_port;    // network byte order
  in_addr sin_addr;     // network byte order
  std::array<uint8_t, 8> sin_zero;
};

// A multicast group membership: the group, then the interface (Inaddr_Any: the default one).
struct ip_mreq {
  in_addr imr_multiaddr;
  in_addr imr_interface;
};

struct linger {
  int32_t l_onoff;
  int32_t l_linger;  // seconds
};

// The time limit of select, as the platform takes it.
struct timeval {
  long tv_sec;
  long tv_usec;
};

// A descriptor mask of Fd_Setsize bits: descriptor d is bit (d mod 8) of byte (d div 8), the
// platform's fd_set layout on a little-endian machine.
struct Fd_Set {
  std::array<uint8_t, Fd_Setsize / 8> bits;
};

namespace arch {

// The one sendto failure that is harmless.
inline constexpr int Econnrefused = 111;

// Sets the descriptor's bit. support::RANGE_ERROR for a descriptor outside 0 .. 255.
void Set_In_Mask(Fd_Set& mask, int32_t descriptor);
// Whether the descriptor's bit is set. support::RANGE_ERROR outside 0 .. 255.
bool Is_In_Mask(const Fd_Set& mask, int32_t descriptor);
// True exactly for ECONNREFUSED: on Linux a UDP sendto can fail with it when an earlier
// datagram to the same peer met a closed port; the senders treat that failure as success.
bool Send_UDP_Error_Ignored(int error_number);

}  // namespace arch

}  // namespace c_sockets
