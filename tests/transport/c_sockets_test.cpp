/*
 * Checks the bit arithmetic of the descriptor mask, the choice of send errors that may be ignored,
 * and the byte layout of the socket records. The mask tests write through Set_In_Mask and read
 * back both the raw bytes and Is_In_Mask, so the two functions have to agree on where a
 * descriptor's bit lies.
 */
#include "transport/internal/c_sockets.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/errors.hpp"

namespace {

using c_sockets::Fd_Set;
namespace arch = c_sockets::arch;

// One descriptor and where its bit belongs: 13 lies in byte 13 / 8 = 1 at bit 13 % 8 = 5, which is
// 0x20.
struct Mask_Case {
  int32_t descriptor;
  size_t byte;
  uint8_t bit_value;
};

TEST(C_Sockets_Arch, SetInMaskSetsBitDescriptorModEightOfByteDescriptorDivEight) {
  const Mask_Case cases[] = {
      {0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {13, 1, 0x20}, {100, 12, 0x10}, {255, 31, 0x80},
  };
  for (const Mask_Case& c : cases) {
    Fd_Set mask{};
    arch::Set_In_Mask(mask, c.descriptor);
    // Every byte of the mask is compared, so a bit set in the wrong place fails as surely as a
    // missing one.
    for (size_t i = 0; i < mask.bits.size(); ++i) {
      EXPECT_EQ(mask.bits[i], i == c.byte ? c.bit_value : 0)
          << "descriptor " << c.descriptor << ", byte " << i;
    }
    EXPECT_TRUE(arch::Is_In_Mask(mask, c.descriptor)) << c.descriptor;
  }
}

TEST(C_Sockets_Arch, IsInMaskSeesOnlyTheBitsThatWereSet) {
  Fd_Set mask{};
  arch::Set_In_Mask(mask, 3);
  arch::Set_In_Mask(mask, 64);
  arch::Set_In_Mask(mask, 64);  // setting twice keeps one bit
  int set = 0;
  for (int32_t d = 0; d < c_sockets::Fd_Setsize; ++d) {
    if (arch::Is_In_Mask(mask, d)) ++set;
  }
  EXPECT_EQ(set, 2);
  EXPECT_TRUE(arch::Is_In_Mask(mask, 3));
  EXPECT_TRUE(arch::Is_In_Mask(mask, 64));
  EXPECT_FALSE(arch::Is_In_Mask(mask, 2));
  EXPECT_FALSE(arch::Is_In_Mask(mask, 65));
}

TEST(C_Sockets_Arch, DescriptorsOutsideTheMaskAreRangeErrors) {
  // 256 is the first descriptor past the mask, since 255 already takes the top bit of byte 31. The
  // mask must still be all zero after the throw, so the range check has to come before the write.
  for (int32_t descriptor : {-1, 256, 1000}) {
    Fd_Set mask{};
    EXPECT_THROW(arch::Set_In_Mask(mask, descriptor), support::RANGE_ERROR) << descriptor;
    EXPECT_THROW((void)arch::Is_In_Mask(mask, descriptor), support::RANGE_ERROR) << descriptor;
    for (uint8_t byte : mask.bits) EXPECT_EQ(byte, 0);
  }
}

TEST(C_Sockets_Arch, OnlyConnectionRefusedIsAnIgnoredSendError) {
  // On Linux 111 is ECONNREFUSED, and its neighbours 110 and 112 are ETIMEDOUT and EHOSTDOWN,
  // which must still count as errors.
  const struct {
    int error_number;
    bool ignored;
  } cases[] = {
      {111, true},          {ECONNREFUSED, true}, {0, false},   {EAGAIN, false}, {EBADF, false},
      {ENETUNREACH, false}, {EMSGSIZE, false},    {110, false}, {112, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(arch::Send_UDP_Error_Ignored(c.error_number), c.ignored) << c.error_number;
  }
}

TEST(C_Sockets, RecordsHaveTheSystemCallLayout) {
  // sockaddr_in: family, port, address, 8 zero bytes; the port and address are copied as held.
  c_sockets::sockaddr_in address;
  // The whole 16 bytes are compared below, so the padding at the end has to be cleared first.
  std::memset(&address, 0, sizeof address);
  address.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
  const uint8_t port_bytes[2] = {0x00, 0x50};  // 80, network order
  const uint8_t host_bytes[4] = {127, 0, 0, 1};
  std::memcpy(&address.sin_port, port_bytes, 2);
  std::memcpy(&address.sin_addr.s_addr, host_bytes, 4);
  uint8_t bytes[16];
  std::memcpy(bytes, &address, sizeof bytes);
  // The family is held in the machine's own order, so 2 appears as 02 00 on a little-endian
  // machine, while the port keeps its network order 00 50.
  const uint8_t expected[16] = {0x02, 0x00, 0x00, 0x50, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);

  c_sockets::ip_mreq request;
  const uint8_t group_bytes[4] = {224, 0, 0, 1};
  std::memcpy(&request.imr_multiaddr.s_addr, group_bytes, 4);
  request.imr_interface.s_addr = c_sockets::Inaddr_Any;
  uint8_t request_bytes[8];
  std::memcpy(request_bytes, &request, 8);
  const uint8_t expected_request[8] = {224, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(request_bytes, expected_request, 8), 0);
}

}  // namespace
