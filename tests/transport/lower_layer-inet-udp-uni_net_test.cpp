/*
 * Tests the unicast UDP address kind: its wire form, its text image, the host and port values
 * Build accepts, its order and equality, and its binding to real sockets. The Uni_Kind and
 * Uni_Address tests work on address values alone, with Encode and Decode passing an end point
 * through a Stream. The Uni_Binding tests use real sockets instead: a fixtures::Peer exchanges
 * datagrams with a bound address over the loopback, and test_hooks and descriptor counts show what
 * a bind or a failure left behind. Those counts are compared with exact numbers, so each such test
 * relies on starting with nothing bound.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/free_port.hpp"
#include "tests/fixtures/inet_peer.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"

namespace {

using fixtures::Bytes;
using lower_layer::Address_CA;
using lower_layer::Stream;
namespace uni = lower_layer::inet::udp::uni;
namespace multi = lower_layer::inet::udp::multi;

// The end point 127.0.0.1, port 80 on the wire: marker, the kind name as a string, 4 host
// bytes in dotted order, 2 port bytes big-endian.
const Bytes Loopback_Port_80 = {
    0x01,                                            // NON_NULL_ACCESS
    0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,  // bounds 1 .. 32
    'L',  'O',  'W',  'E',  'R',  '_',  'L',  'A',  'Y',  'E',  'R',  '.',
    'I',  'N',  'E',  'T',  '.',  'U',  'D',  'P',  '.',  'U',  'N',  'I',
    '.',  'A',  'D',  'D',  'R',  'E',  'S',  'S',  0x7F, 0x00, 0x00, 0x01,  // 127.0.0.1
    0x00, 0x50,                                                              // 80
};

Bytes Encode(const Address_CA& handle) {
  Stream stream(128);
  lower_layer::Write_End_Point(stream, handle);
  return stream.Get_All();
}

// The stream gets one byte more than the input, so even empty input asks for a capacity of 1. The
// spare byte is never written, and a truncated end point still has to run out of data while it is
// read.
Address_CA Decode(const Bytes& bytes) {
  Stream stream(static_cast<int64_t>(bytes.size()) + 1);
  stream.Write(bytes);
  return lower_layer::Read_End_Point(stream);
}

// The handle must not be null. An address of another kind makes the reference cast throw
// std::bad_cast, so the test fails instead of reading the wrong class.
const uni::Address& As_Uni(const Address_CA& handle) {
  return dynamic_cast<const uni::Address&>(*handle);
}

// A port on 127.0.0.1 that was free a moment ago.
using fixtures::Free_Udp_Port;

// Run first in its own process under CTest: the kind must be known to the end-point reader
// before the transport is used at all.
TEST(Uni_Kind, AnEndPointDecodesBeforeAnyTransportCall) {
  const Address_CA decoded = Decode(Loopback_Port_80);
  ASSERT_NE(decoded.get(), nullptr);
  EXPECT_EQ(decoded->Kind_Name(), "LOWER_LAYER.INET.UDP.UNI.ADDRESS");
  // Build is itself a transport call, so it may come only after the decode has been checked.
  EXPECT_EQ(decoded, uni::Build("127.0.0.1", 80));
}

TEST(Uni_Kind, TheWorkedEndPointIsThe47BytesOnTheWire) {
  const Address_CA address = uni::Build("127.0.0.1", 80);
  // 47 is 1 marker byte, 8 bytes of bounds, 32 characters of kind name, 4 host bytes and 2 port
  // bytes.
  ASSERT_EQ(Loopback_Port_80.size(), 47u);
  EXPECT_EQ(Encode(address), Loopback_Port_80);

  const Address_CA decoded = Decode(Loopback_Port_80);
  EXPECT_NE(dynamic_cast<const uni::Address*>(decoded.get()), nullptr);
  EXPECT_EQ(decoded, address);
  EXPECT_EQ(lower_layer::Image(decoded),
            "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  80");
}

TEST(Uni_Kind, EndPointsRoundTripWithTheirFieldsAsHeld) {
  const struct {
    const char* ip;
    int port;
    Bytes fields;
  } cases[] = {
      {"10.0.0.7", 6000, {10, 0, 0, 7, 0x17, 0x70}},
      {"192.168.1.254", 65535, {192, 168, 1, 254, 0xFF, 0xFF}},
      {"0.0.0.0", 0, {0, 0, 0, 0, 0, 0}},
      {"1.2.3.4", 258, {1, 2, 3, 4, 0x01, 0x02}},
  };
  for (const auto& c : cases) {
    const Address_CA address = uni::Build(c.ip, c.port);
    const Bytes encoded = Encode(address);
    // Asserted rather than expected, because the slice below steps back six bytes from the end.
    ASSERT_EQ(encoded.size(), 47u) << c.ip;
    // The last six bytes are host and port. Port 6000 is 0x1770, so the first case ends in 10, 0,
    // 0, 7, 0x17, 0x70; port 258 must give 1, 2, where little-endian order would give 2, 1.
    EXPECT_EQ(Bytes(encoded.end() - 6, encoded.end()), c.fields) << c.ip;
    EXPECT_EQ(Decode(encoded), address) << c.ip;
  }
}

TEST(Uni_Kind, ATruncatedEndPointIsEndOfData) {
  // 46 bytes are left, with one of the two port bytes, so the data ends inside the very last
  // field.
  Bytes short_by_one(Loopback_Port_80.begin(), Loopback_Port_80.end() - 1);
  EXPECT_THROW(Decode(short_by_one), support::END_OF_DATA);
}

TEST(Uni_Address, ImageShowsKindNameHostAndPortWithOneLeadingBlank) {
  const struct {
    const char* ip;
    int port;
    const char* image;
  } cases[] = {
      {"127.0.0.1", 80, "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  80"},
      {"10.0.0.7", 80, "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 10.0.0.7, Port:  80"},
      {"0.0.0.0", 0, "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 0.0.0.0, Port:  0"},
      {"223.255.255.255", 65535,
       "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 223.255.255.255, Port:  65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_layer::Image(uni::Build(c.ip, c.port)), c.image);
  }
}

TEST(Uni_Address, BuildAcceptsHostNumbersBelowTheMulticastRangeOnly) {
  const struct {
    const char* ip;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},    {"223.255.255.255", true},
      {"224.0.0.0", false}, {"224.0.0.1", false}, {"239.255.255.255", false},
      {"240.0.0.1", false}, {"254.1.2.3", false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(uni::Build(c.ip, 80)) << c.ip;
    } else {
      EXPECT_THROW(uni::Build(c.ip, 80), lower_layer::BAD_ADDRESS) << c.ip;
    }
  }
}

TEST(Uni_Address, BuildPassesConversionErrorsOn) {
  EXPECT_THROW(uni::Build("255.255.255.255", 80), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(uni::Build("300.1.1.1", 80), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(uni::Build("not an address", 80), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(uni::Build("127.0.0.1", 65536), support::RANGE_ERROR);
  EXPECT_THROW(uni::Build("127.0.0.1", -1), support::RANGE_ERROR);
  // The free form does the same on any internet address.
  Address_CA address = uni::New_Address();
  // Fills the existing object in place, so the handle from New_Address then compares equal to a
  // freshly built address.
  lower_layer::inet::Build(*address, "10.0.0.7", 80);
  EXPECT_EQ(address, uni::Build("10.0.0.7", 80));
  EXPECT_THROW(lower_layer::inet::Build(*address, "224.0.0.1", 80), lower_layer::BAD_ADDRESS);
}

TEST(Uni_Address, OrderIsHostNumberThenPortBothUnsignedInHostOrder) {
  const struct {
    const char* left_ip;
    int left_port;
    const char* right_ip;
    int right_port;
    bool greater_equal;
  } cases[] = {
      {"10.0.0.1", 80, "10.0.0.1", 80, true},
      {"10.0.0.1", 80, "9.255.255.255", 443, true},
      {"10.0.0.1", 80, "10.0.0.1", 443, false},
      {"1.0.0.0", 1, "0.0.0.255", 2, true},  // host order, not memory order
      {"0.0.0.255", 2, "1.0.0.0", 1, false},
      {"10.0.0.1", 256, "10.0.0.1", 1, true},  // port in host order
      {"10.0.0.1", 1, "10.0.0.1", 256, false},
      {"223.0.0.1", 0, "127.0.0.1", 65535, true},
  };
  for (const auto& c : cases) {
    const Address_CA left = uni::Build(c.left_ip, c.left_port);
    const Address_CA right = uni::Build(c.right_ip, c.right_port);
    EXPECT_EQ(left >= right, c.greater_equal)
        << lower_layer::Image(left) << " >= " << lower_layer::Image(right);
  }
}

TEST(Uni_Address, EveryMulticastAddressSortsBelowEveryUnicastAddress) {
  const Address_CA lowest_unicast = uni::Build("0.0.0.0", 0);
  const Address_CA highest_multicast = multi::Build("239.255.255.255", 65535);
  EXPECT_TRUE(lowest_unicast >= highest_multicast);
  EXPECT_FALSE(highest_multicast >= lowest_unicast);
}

TEST(Uni_Address, EqualityIsByHostNumberAndPort) {
  const Address_CA address = uni::Build("127.0.0.1", 80);
  EXPECT_EQ(address, uni::Build("127.0.0.1", 80));
  EXPECT_FALSE(address == uni::Build("127.0.0.1", 81));
  EXPECT_FALSE(address == uni::Build("127.0.0.2", 80));
  const Address_CA copy = lower_layer::Get_New(address);
  // A different object that still compares equal on the next line: == on handles compares the
  // addresses, not the pointers.
  EXPECT_NE(copy.get(), address.get());
  EXPECT_EQ(copy, address);
  EXPECT_NE(dynamic_cast<const uni::Address*>(copy.get()), nullptr);
}

class Uni_Binding : public fixtures::Inet_Test {};

TEST_F(Uni_Binding, BindAnyFillsInThisHostAndAFreshPortEachTime) {
  const Address_CA first = Bind_Any(nullptr);
  const Address_CA second = Bind_Any(nullptr);
  EXPECT_EQ(As_Uni(first).IP(), lower_layer::inet::My_IP());
  EXPECT_EQ(As_Uni(second).IP(), lower_layer::inet::My_IP());
  EXPECT_NE(fixtures::Port_Of(first), 0);
  EXPECT_NE(fixtures::Port_Of(second), 0);
  // Both sockets are still open on the same host address, so the system cannot have given them the
  // same port.
  EXPECT_NE(fixtures::Port_Of(first), fixtures::Port_Of(second));
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 2);
  EXPECT_EQ(lower_layer::inet::test_hooks::Receiver_Threads(), 0)
      << "binds without a handler start no receiver";

  // Bound for real: a datagram to the port is read by the synchronous receive.
  fixtures::Peer peer;
  peer.Send_To(first, {'h', 'i'});
  Stream buffer(64);
  const Address_CA sender = lower_layer::Receive(first, buffer);
  EXPECT_EQ(buffer.Get_All(), (Bytes{'h', 'i'}));
  EXPECT_EQ(sender, peer.Address());
}

TEST_F(Uni_Binding, BindTakesTheGivenPortAndUnbindFreesIt) {
  // Started before the bind so that the handler is served at once. The receiver's dummy socket
  // takes a registry entry too, which is why one binding remains after the unbind below.
  lower_layer::inet::Start_Receiver();
  const int port = Free_Udp_Port();
  const Address_CA address = uni::Build("127.0.0.1", port);
  fixtures::Inbox inbox;
  lower_layer::Bind(address, inbox.Handler());
  Keep(address);

  fixtures::Peer peer;
  peer.Send_To(port, {'1'});
  ASSERT_TRUE(inbox.Wait_For(1));
  EXPECT_EQ(inbox.Deliveries()[0].to_handle, address);

  lower_layer::Unbind(address);
  EXPECT_EQ(fixtures::Port_Of(address), port) << "unbinding leaves the address as it was";
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 1) << "only the dummy is left";
  // The port is free again once the receiver, woken by the unbind, has left the wait that
  // still referred to the closed socket.
  EXPECT_TRUE(fixtures::Eventually([&] {
    try {
      lower_layer::Bind(address, nullptr);
      // Only BINDING_ERROR means that the port is still held and the bind is worth trying again;
      // another exception leaves the lambda and fails the test.
      return true;
    } catch (const lower_layer::BINDING_ERROR&) {
      return false;
    }
  }));
}

TEST_F(Uni_Binding, BindingATakenPortOrAForeignAddressFailsAndLeavesNothingOpen) {
  fixtures::Peer holder;  // takes the port
  // Counted once the peer has its socket, so only a descriptor left by the failed binds can change
  // the number.
  const int before = fixtures::Count_Open_Descriptors();
  EXPECT_THROW(lower_layer::Bind(uni::Build("127.0.0.1", holder.Port()), nullptr),
               lower_layer::BINDING_ERROR);
  EXPECT_THROW(lower_layer::Bind(uni::Build("203.0.113.9", 4000), nullptr),
               lower_layer::BINDING_ERROR);
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before);
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 0);
}

TEST_F(Uni_Binding, UnbindingAnAddressThatIsNotBoundIsUnbindingError) {
  EXPECT_THROW(lower_layer::Unbind(uni::Build("127.0.0.1", 9)), lower_layer::UNBINDING_ERROR);
  const Address_CA address = Bind_Any(nullptr);
  lower_layer::Unbind(address);
  // The first unbind removed the entry while the address kept its port, so the error comes from
  // the registry lookup and not from the address value.
  EXPECT_THROW(lower_layer::Unbind(address), lower_layer::UNBINDING_ERROR);
  Stream buffer(16);
  EXPECT_THROW(lower_layer::Receive(address, buffer), lower_layer::UNBOUND_ADDRESS);
}

TEST_F(Uni_Binding, SocketLevelUnbindOfAUnicastAddressDoesNothing) {
  uni::Address address;
  // The caller owns this socket, and socket below is only its number, so owner has to live until
  // the last check.
  const net_sockets::Owned_Socket owner = address.Socket_Bind_Any();
  const net_sockets::Socket socket = owner.get();
  address.Socket_Unbind(socket);
  // Still open and bound: a datagram reaches it.
  fixtures::Peer peer;
  peer.Send_To(net_sockets::To_Integer(address.Port()), {'x'});
  const net_sockets::Socket_Array ready =
      net_sockets::Ready_Socket(net_sockets::Socket_Array({socket}), std::chrono::seconds(10));
  EXPECT_EQ(ready.Elements(), std::vector<net_sockets::Socket>{socket});
}

}  // namespace
