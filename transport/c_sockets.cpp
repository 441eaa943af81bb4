/*
 * Holds the library's own socket constants and records against the platform's at compile time, so
 * a mismatch stops the build instead of corrupting a system call. It also implements the bit
 * operations on descriptor masks and the test for the one ignorable send error. Both mask
 * operations check the descriptor before they touch a byte.
 */
#include "transport/internal/c_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>

#include "support/errors.hpp"

namespace c_sockets {

// The constants are the platform's own numbers (the reuse option deliberately names the
// address-reuse option, see the header).
static_assert(Af_Inet == AF_INET);
static_assert(Sock_Stream == SOCK_STREAM);
static_assert(Sock_Dgram == SOCK_DGRAM);
static_assert(Sol_Socket == SOL_SOCKET);
static_assert(So_Reuseport == SO_REUSEADDR);
static_assert(So_Linger == SO_LINGER);
static_assert(Inaddr_Any == INADDR_ANY);
static_assert(Ipproto_Ip == IPPROTO_IP);
static_assert(Ip_Multicast_If == IP_MULTICAST_IF);
static_assert(Ip_Multicast_Ttl == IP_MULTICAST_TTL);
static_assert(Ip_Multicast_Loop == IP_MULTICAST_LOOP);
static_assert(Ip_Add_Membership == IP_ADD_MEMBERSHIP);
static_assert(Ip_Drop_Membership == IP_DROP_MEMBERSHIP);
static_assert(Inaddr_None == INADDR_NONE);
static_assert(arch::Econnrefused == ECONNREFUSED);
// The transport's masks are a prefix of the platform's fd_set.
static_assert(Fd_Setsize <= FD_SETSIZE);

// The records have the platform's layouts, so they can be handed to the system calls.
static_assert(sizeof(in_addr) == sizeof(::in_addr));
// Inside this namespace the plain names mean the library's records and those with a leading :: the
// platform's. Equal sizes alone would miss swapped fields, hence the offsets.
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_family) == offsetof(::sockaddr_in, sin_family));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port));
static_assert(offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(sizeof(ip_mreq) == 8 && sizeof(ip_mreq) == sizeof(::ip_mreq));
static_assert(offsetof(ip_mreq, imr_interface) == offsetof(::ip_mreq, imr_interface));
static_assert(sizeof(linger) == 8 && sizeof(linger) == sizeof(::linger));
static_assert(sizeof(timeval) == sizeof(::timeval));
static_assert(offsetof(timeval, tv_usec) == offsetof(::timeval, tv_usec));
// 256 descriptors at eight to a byte.
static_assert(sizeof(Fd_Set) == 32);

namespace arch {

namespace {

// Guards the array index: descriptor 256 would select byte 32, one past the last, and a negative
// one would turn into a huge index.
void Check_Descriptor(int32_t descriptor) {
  if (descriptor < 0 || descriptor >= Fd_Setsize) VOSTREL_RAISE(support::RANGE_ERROR);
}

}  // namespace

void Set_In_Mask(Fd_Set& mask, int32_t descriptor) {
  Check_Descriptor(descriptor);
  // Descriptor 10 is bit 2 of byte 1, so 0x04 is added there; the other bits stay, and setting a
  // bit twice changes nothing.
  mask.bits[static_cast<size_t>(descriptor / 8)] |= static_cast<uint8_t>(1u << (descriptor % 8));
}

bool Is_In_Mask(const Fd_Set& mask, int32_t descriptor) {
  Check_Descriptor(descriptor);
  return (mask.bits[static_cast<size_t>(descriptor / 8)] & (1u << (descriptor % 8))) != 0;
}

bool Send_UDP_Error_Ignored(int error_number) {
  return error_number == Econnrefused;
}

}  // namespace arch

}  // namespace c_sockets
