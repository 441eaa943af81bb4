/*
 * Tests multicast addresses from their wire form up to bindings shared by two processes. The
 * address tests work on values and raw sockets; the Multi_Binding tests go through lower_layer's
 * Bind and Unbind, which also keep a registry of bound addresses for the process. The last test
 * starts this same program again as a child, which runs the registered helper instead of the tests
 * and reports through its exit status.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fixtures/free_port.hpp"
#include "tests/fixtures/helpers.hpp"
#include "tests/fixtures/inet_peer.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"

namespace {

using fixtures::Bytes;
using lower_layer::Address_CA;
using lower_layer::Stream;
namespace multi = lower_layer::inet::udp::multi;
namespace uni = lower_layer::inet::udp::uni;

// Multicast bindings in these tests use the all-hosts group 224.0.0.1, which every interface
// is a member of and for which no membership report is ever sent: binding and leaving it
// puts nothing on any network. No test sends to a group, since tests send only to this
// machine's own addresses.
constexpr const char* Group = "224.0.0.1";
// The parent writes the port into this variable and the child's helper reads it, so both sides
// have to use the same name.
constexpr const char* Child_Port_Variable = "VOSTREL_MULTI_CHILD_PORT";

// The end point 224.0.0.1, port 6000 on the wire.
const Bytes Group_Port_6000 = {
    0x01,                                            // NON_NULL_ACCESS
    0x01, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00,  // bounds 1 .. 34
    'L',  'O',  'W',  'E',  'R',  '_',  'L',  'A',  'Y',  'E',  'R',  '.',  'I',
    'N',  'E',  'T',  '.',  'U',  'D',  'P',  '.',  'M',  'U',  'L',  'T',  'I',
    '.',  'A',  'D',  'D',  'R',  'E',  'S',  'S',  0xE0, 0x00, 0x00, 0x01,  // 224.0.0.1
    0x17, 0x70,                                                              // 6000
};

// A port on 127.0.0.1 that was free a moment ago.
using fixtures::Free_Udp_Port;

// The 49 bytes are 1 for the access kind, 8 for the bounds, 34 for the kind name, 4 for the IP
// address and 2 for the port, where 6000 is 0x1770 with the high byte first.
TEST(Multi_Kind, TheGroupEndPointIsThe49BytesOnTheWire) {
  const Address_CA address = multi::Build(Group, 6000);
  ASSERT_EQ(Group_Port_6000.size(), 49u);
  Stream stream(128);
  lower_layer::Write_End_Point(stream, address);
  EXPECT_EQ(stream.Get_All(), Group_Port_6000);

  Stream incoming(64);
  incoming.Write(Group_Port_6000);
  const Address_CA decoded = lower_layer::Read_End_Point(incoming);
  // The reader is told nothing about the kind, so getting a multi::Address back shows that the
  // name in the bytes selected it.
  EXPECT_NE(dynamic_cast<const multi::Address*>(decoded.get()), nullptr);
  EXPECT_EQ(decoded, address);
  // Nothing may be left over, or whatever follows an end point in a stream would be read from the
  // wrong place.
  EXPECT_EQ(incoming.Current_Length(), 0);
}

TEST(Multi_Address, ImageShowsTheMulticastKindName) {
  EXPECT_EQ(lower_layer::Image(multi::Build(Group, 6000)),
            "LOWER_LAYER.INET.UDP.MULTI.ADDRESS IP: 224.0.0.1, Port:  6000");
}

TEST(Multi_Address, BuildAcceptsTheMulticastRangeOnly) {
  const struct {
    const char* ip;
    bool valid;
  } cases[] = {
      {"224.0.0.0", true},  {"224.0.0.1", true},        {"239.255.255.255", true},
      {"230.1.2.3", true},  {"223.255.255.255", false}, {"240.0.0.1", false},
      {"127.0.0.1", false}, {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(multi::Build(c.ip, 6000)) << c.ip;
    } else {
      EXPECT_THROW(multi::Build(c.ip, 6000), lower_layer::BAD_ADDRESS) << c.ip;
    }
  }
  // Each kind of bad input has its own exception: a port above 65535 is a range error, text that
  // is no IP address is BAD_HOST_NO, and a well-formed address outside the range is BAD_ADDRESS.
  EXPECT_THROW(multi::Build("224.0.0.1", 70000), support::RANGE_ERROR);
  EXPECT_THROW(multi::Build("224.0.0.x", 6000), net_sockets::BAD_HOST_NO);
}

TEST(Multi_Address, SocketLevelBindSharesThePortJoinsTheGroupAndUnbindLeavesIt) {
  multi::Address address;
  address.Build(Group, Free_Udp_Port());
  // The owners keep both sockets open to the end of the test; the plain handles taken from them
  // below must not outlive them.
  const net_sockets::Owned_Socket first_owner = address.Socket_Bind();
  const net_sockets::Owned_Socket second_owner = address.Socket_Bind();  // the reuse option
  const net_sockets::Socket first = first_owner.get();
  const net_sockets::Socket second = second_owner.get();
  for (net_sockets::Socket socket : {first, second}) {
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 1);
    sockaddr_in bound{};
    length = sizeof bound;
    ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // The socket is bound to the group address itself, not to the wildcard address. Address and
    // port are compared as held, without any change of byte order.
    EXPECT_EQ(bound.sin_addr.s_addr, static_cast<uint32_t>(address.IP()));
    EXPECT_EQ(bound.sin_port, static_cast<uint16_t>(address.Port()));
  }

  ip_mreq request{};
  // The interface stays zero, which leaves the choice to the system. The probes below learn about
  // the membership only from the errors the system returns.
  request.imr_multiaddr.s_addr = static_cast<uint32_t>(address.IP());
  // Joined: the system refuses a second join of the same socket.
  EXPECT_EQ(::setsockopt(first, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // Left: the system refuses a second leave.
  address.Socket_Unbind(first);
  EXPECT_EQ(::setsockopt(first, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  // A second Socket_Unbind fails in the system and is ignored.
  EXPECT_NO_THROW(address.Socket_Unbind(first));
}

TEST(Multi_Address, SocketLevelBindAnyIsForbidden) {
  multi::Address address;
  address.Build(Group, 6000);
  const int before = fixtures::Count_Open_Descriptors();
  EXPECT_THROW(address.Socket_Bind_Any(), lower_layer::FORBIDDEN_CALL);
  // An equal count of open descriptors shows that the forbidden call leaves no socket behind.
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before);
}

class Multi_Binding : public fixtures::Inet_Test {};

TEST_F(Multi_Binding, BindAnyIsRefusedAsABindingError) {
  lower_layer::inet::Start_Receiver();
  const Address_CA address = multi::Build(Group, 6000);
  EXPECT_THROW(lower_layer::Bind_Any(address, nullptr), lower_layer::BINDING_ERROR);
  fixtures::Inbox inbox;
  EXPECT_THROW(lower_layer::Bind_Any(address, inbox.Handler()), lower_layer::BINDING_ERROR);
  // Start_Receiver has bound one address of its own, so a count of 1 means that neither refused
  // call entered the group in the registry.
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 1) << "only the dummy";
  EXPECT_EQ(lower_layer::Image(address),
            "LOWER_LAYER.INET.UDP.MULTI.ADDRESS IP: 224.0.0.1, Port:  6000")
      << "a refused Bind_Any leaves the address as it was";
}

TEST_F(Multi_Binding, AGroupBindsWithAndWithoutAHandlerAndUnbinds) {
  lower_layer::inet::Start_Receiver();
  const int port = Free_Udp_Port();
  const Address_CA quiet = Keep(multi::Build(Group, port));
  lower_layer::Bind(quiet, nullptr);
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 2) << "the dummy and the group";

  fixtures::Inbox inbox;
  const Address_CA watched = Keep(multi::Build(Group, Free_Udp_Port()));
  lower_layer::Bind(watched, inbox.Handler());
  // Three addresses are bound by now but only two sockets are watched, because the group bound
  // without a handler has nobody to deliver to.
  EXPECT_EQ(lower_layer::inet::test_hooks::Watched_Sockets().size(), 2u) << "dummy and group";

  lower_layer::Unbind(watched);
  lower_layer::Unbind(quiet);
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 1) << "only the dummy";
}

TEST_F(Multi_Binding, ASecondBindingOfTheSameGroupAndPortInOneProcessIsRefused) {
  const int port = Free_Udp_Port();
  const Address_CA first = Keep(multi::Build(Group, port));
  lower_layer::Bind(first, nullptr);
  const int before = fixtures::Count_Open_Descriptors();
  // The system itself would allow this second bind, as the socket-level test above shows with the
  // reuse option. The refusal therefore comes from the process's own registry, which takes an
  // equal address only once.
  EXPECT_THROW(lower_layer::Bind(multi::Build(Group, port), nullptr), lower_layer::BINDING_ERROR);
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before) << "the refused socket is closed";
  // No receiver was started and no handler given in this test, so there is no dummy in the count:
  // the one address is the first binding.
  EXPECT_EQ(lower_layer::inet::test_hooks::Bound_Addresses(), 1);
}

TEST_F(Multi_Binding, MulticastAddressesSortBelowUnicastOnesInTheRegistry) {
  const Address_CA unicast = Bind_Any(nullptr);
  const Address_CA group = Keep(multi::Build(Group, Free_Udp_Port()));
  lower_layer::Bind(group, nullptr);
  // The registry is shared with the receiver, so its mutex is held while the keys are read. It is
  // taken only after Bind has returned.
  lower_layer::inet::Hold hold(lower_layer::inet::The_Mutex());
  const std::vector<Address_CA> keys = lower_layer::inet::Recv_Addresses().Get_Keys();
  ASSERT_EQ(keys.size(), 2u);
  // The group comes first although it was bound second, so the order follows the addresses and not
  // the time of binding.
  EXPECT_EQ(keys[0], group);
  EXPECT_EQ(keys[1], unicast);
}

// The child's half of the two-process test below: binds the group on the port it was given,
// and leaves it again. Status 0 when both succeeded.
const bool child_registered = fixtures::Register_Helper("multi_bind_group", [] {
  const char* port = std::getenv(Child_Port_Variable);
  // A status of its own tells a port that was never passed on from a bind that succeeded.
  if (port == nullptr) return 2;
  const Address_CA address = multi::Build(Group, std::atoi(port));
  lower_layer::Bind(address, nullptr);
  lower_layer::Unbind(address);
  return 0;
});

TEST_F(Multi_Binding, TwoProcessesOnOneHostBothBindTheSameGroupAndPort) {
  const int port = Free_Udp_Port();
  const Address_CA address = Keep(multi::Build(Group, port));
  // The parent binds before the child starts and stays bound while it runs. Without that overlap
  // the child's bind would succeed without any sharing of the port.
  lower_layer::Bind(address, nullptr);

  // The same test program, running only the child's half, with the port in its environment.
  ASSERT_TRUE(child_registered);
  fixtures::Process child(
      "/proc/self/exe", {},
      fixtures::Process::Options{
          .Environment = {fixtures::Helper_Is("multi_bind_group"),
                          std::string(Child_Port_Variable) + "=" + std::to_string(port)}});
  // The wait is bounded, so a child that hangs fails the test instead of blocking the whole run.
  const auto status = child.Wait_Exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  // The exit code has a meaning only when the child ended by exiting, so this is checked first.
  ASSERT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << "the child could not bind 224.0.0.1 port " << port << "\n"
                             << child.Output() << child.Errors();
}

}  // namespace
