#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/internal/net_sockets.hpp"

namespace {

using namespace std::chrono_literals;
using net_sockets::Host_No;
using net_sockets::Port;
using net_sockets::Socket;
using net_sockets::Socket_Array;

using net_sockets::Owned_Socket;

// Parsed during static initialisation, before a test runs. The value is already in network order,
// so it goes into s_addr without htonl.
const Host_No Loopback = net_sockets::To_Host("127.0.0.1");

std::array<uint8_t, 4> Bytes_Of(Host_No host) {
  std::array<uint8_t, 4> bytes;
  const uint32_t held = static_cast<uint32_t>(host);
  std::memcpy(bytes.data(), &held, 4);
  return bytes;
}

Host_No Host_From_Bytes(std::array<uint8_t, 4> bytes) {
  uint32_t held;
  std::memcpy(&held, bytes.data(), 4);
  return Host_No{held};
}

// The same memory view for a port: number 258, which is 0x0102, must give {0x01, 0x02}.
std::array<uint8_t, 2> Bytes_Of(Port port) {
  std::array<uint8_t, 2> bytes;
  const uint16_t held = static_cast<uint16_t>(port);
  std::memcpy(bytes.data(), &held, 2);
  return bytes;
}

// A UDP socket bound to 127.0.0.1 and a free port, with that port.
struct Bound_Udp {
  // Must stay declared before the port: members are initialised in declaration order, and the
  // port's initialiser binds this socket.
  Owned_Socket socket{net_sockets::Create_Socket(net_sockets::Kind::UDP)};
  Port port = net_sockets::Bind_Socket_Any(socket.get(), Loopback);
};

// Sends one byte from a fresh socket to 127.0.0.1 at the port.
void Send_Byte_To(Port port) {
  Owned_Socket sender(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // No htons here: a Port already holds its number in network order, and a second swap would
  // address another port.
  to.sin_port = static_cast<uint16_t>(port);
  to.sin_addr.s_addr = static_cast<uint32_t>(Loopback);
  const char byte = 'x';
  // A fatal assertion in a helper returns from the helper only; the calling test goes on.
  ASSERT_EQ(::sendto(sender.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
}

// Waits (bounded) until the socket alone is readable.
void Await_Readable(Socket socket) {
  // Should the datagram never come, the wait ends in TIMEOUT_EXPIRED after ten seconds, so the
  // test fails instead of hanging.
  const Socket_Array ready = net_sockets::Ready_Socket(Socket_Array({socket}), 10s);
  ASSERT_EQ(ready.Elements(), std::vector<Socket>{socket});
}

// ---------------------------------------------------------------------------------------
// Conversions

TEST(Net_Sockets_To_Host, ParsesDottedTextIntoMemoryOrderOctets) {
  const struct {
    const char* text;
    std::array<uint8_t, 4> bytes;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}}, {"10.0.0.7", {10, 0, 0, 7}},
      {"224.0.0.0", {224, 0, 0, 0}}, {"239.255.255.255", {239, 255, 255, 255}},
      {"0.0.0.0", {0, 0, 0, 0}},     {"192.168.1.254", {192, 168, 1, 254}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bytes_Of(net_sockets::To_Host(c.text)), c.bytes) << c.text;
  }
}

TEST(Net_Sockets_To_Host, RefusesTextThatIsNoAddressAndTheAllOnesAddress) {
  for (const char* text : {"255.255.255.255", "not an address", "1.2.3.4.5", "256.0.0.1", ""}) {
    EXPECT_THROW(net_sockets::To_Host(text), net_sockets::BAD_HOST_NO) << '"' << text << '"';
  }
}

TEST(Net_Sockets_To_String, PrintsDottedDecimalWithoutLeadingZeros) {
  // The table starts from octets, not text, so that printing is tested without the parser and the
  // all-ones address can be included.
  const struct {
    std::array<uint8_t, 4> bytes;
    const char* text;
  } cases[] = {
      {{127, 0, 0, 1}, "127.0.0.1"}, {{10, 0, 0, 7}, "10.0.0.7"},
      {{0, 0, 0, 0}, "0.0.0.0"},     {{255, 255, 255, 255}, "255.255.255.255"},
      {{1, 20, 3, 40}, "1.20.3.40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net_sockets::To_String(Host_From_Bytes(c.bytes)), c.text);
  }
  // 010 is one eight and no units, hence 8, while 007 is 7 in either base; only the first octet
  // shows the octal reading.
  EXPECT_EQ(net_sockets::To_String(net_sockets::To_Host("010.000.000.007")), "8.0.0.7")
      << "inet_addr reads a leading zero as octal";
}

TEST(Net_Sockets_To_Port, ConvertsZeroTo65535IntoNetworkOrder) {
  // The expected bytes are the high one, then the low one: 6000 is 23 * 256 + 112, so 0x17 comes
  // before 0x70.
  const struct {
    int32_t number;
    std::array<uint8_t, 2> bytes;
  } cases[] = {
      {0, {0x00, 0x00}},    {80, {0x00, 0x50}},    {258, {0x01, 0x02}},
      {6000, {0x17, 0x70}}, {65535, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const Port port = net_sockets::To_Port(c.number);
    EXPECT_EQ(Bytes_Of(port), c.bytes) << c.number;
    // The way back must undo the swap: a port printed or logged through To_Integer shows the
    // number it was made from.
    EXPECT_EQ(net_sockets::To_Integer(port), c.number);
  }
}

TEST(Net_Sockets_To_Port, NumbersOutsideThePortRangeAreRangeErrors) {
  // Cut to 16 bits, each of these would pass for a valid port: -1 as 65535, 65536 as 0, 70000 as
  // 4464 and -65535 as 1. The range must therefore be checked before the number is narrowed.
  for (int32_t number : {-1, 65536, 70000, -65535}) {
    EXPECT_THROW(net_sockets::To_Port(number), support::RANGE_ERROR) << number;
  }
}

TEST(Net_Sockets_Order, HostNumbersCompareAsUnsignedNumbersInHostOrder) {
  const struct {
    const char* left;
    const char* right;
    bool greater_equal;
  } cases[] = {
      {"239.255.255.255", "224.0.0.0", true},
      {"10.0.0.1", "224.0.0.0", false},
      {"224.0.0.0", "127.0.0.1", true},
      {"10.0.0.1", "10.0.0.1", true},
      // Differ in the last octet only: compared in network order these would come out the
      // other way round.
      {"1.0.0.0", "0.0.0.255", true},
      {"0.0.0.255", "1.0.0.0", false},
      {"10.0.0.1", "9.255.255.255", true},
  };
  for (const auto& c : cases) {
    const Host_No left = net_sockets::To_Host(c.left);
    const Host_No right = net_sockets::To_Host(c.right);
    EXPECT_EQ(left >= right, c.greater_equal) << c.left << " >= " << c.right;
    // Less-than must be the exact opposite of greater-or-equal, so it has to be false for the
    // equal pair 10.0.0.1.
    EXPECT_EQ(left < right, !c.greater_equal) << c.left << " < " << c.right;
  }
}

TEST(Net_Sockets_Order, PortsCompareInHostOrder) {
  // 256 is stored as the bytes 01 00 and 1 as 00 01. A little-endian machine comparing the stored
  // numbers would see 1 against 256 and answer the wrong way round.
  const struct {
    int32_t left;
    int32_t right;
    bool greater_equal;
  } cases[] = {
      {256, 1, true}, {1, 256, false}, {80, 80, true}, {80, 443, false}, {65535, 0, true},
  };
  for (const auto& c : cases) {
    const Port left = net_sockets::To_Port(c.left);
    const Port right = net_sockets::To_Port(c.right);
    EXPECT_EQ(left >= right, c.greater_equal) << c.left << " >= " << c.right;
    // The strict comparison differs from the one above for equal ports only, here 80 and 80.
    EXPECT_EQ(left > right, c.greater_equal && c.left != c.right);
  }
}

TEST(Net_Sockets_Image, SocketsAndSocketArrays) {
  // A number that is not negative carries a blank where the minus sign would stand; the same blank
  // precedes the elements inside the brackets below.
  EXPECT_EQ(net_sockets::Image(Socket{5}), " 5");
  EXPECT_EQ(net_sockets::Image(Socket{0}), " 0");
  EXPECT_EQ(net_sockets::Image(Socket{-1}), "-1");
  EXPECT_EQ(net_sockets::Image(Socket_Array({3, 5})), "Length: ( 1.. 2), Contents: [ 3, 5]");
  EXPECT_EQ(net_sockets::Image(Socket_Array({12})), "Length: ( 1.. 1), Contents: [ 12]");
  // An empty array has its last index one below its first, so with first index 1 the bounds read
  // 1.. 0.
  EXPECT_EQ(net_sockets::Image(Socket_Array()), "Length: ( 1.. 0), Contents: []");
  EXPECT_EQ(net_sockets::Image(Socket_Array({7, 8}, 0)), "Length: ( 0.. 1), Contents: [ 7, 8]");
  // The cast gives the null its pointer type, which selects the overload taking a pointer to an
  // array.
  EXPECT_EQ(net_sockets::Image(static_cast<const Socket_Array*>(nullptr)), "null");
}

TEST(Net_Sockets_Socket_Array, IndexesFromItsFirstIndex) {
  // The second argument is the index of the first element, so 4, 9 and 6 sit at 1, 2 and 3, and
  // the indices 0 and 4 tried below lie just outside.
  const Socket_Array sockets({4, 9, 6}, 1);
  EXPECT_EQ(sockets.First(), 1);
  EXPECT_EQ(sockets.Last(), 3);
  EXPECT_EQ(sockets(1), 4);
  EXPECT_EQ(sockets(3), 6);
  EXPECT_THROW(sockets(0), support::RANGE_ERROR);
  EXPECT_THROW(sockets(4), support::RANGE_ERROR);
  // The largest number stands in the middle, so returning the first or the last element would not
  // pass.
  EXPECT_EQ(net_sockets::Max_Socket(sockets), 9);
  EXPECT_EQ(net_sockets::Max_Socket(Socket_Array({2})), 2);
  EXPECT_THROW(net_sockets::Max_Socket(Socket_Array()), net_sockets::SOCKET_ARRAY_EMPTY);
}

TEST(Net_Sockets_Names, ResolvesLocalNamesToTheirFirstAddress) {
  EXPECT_EQ(net_sockets::To_String(net_sockets::Get_Addr_By_Name("localhost")), "127.0.0.1");
  EXPECT_EQ(net_sockets::To_String(net_sockets::Get_Addr_By_Name("127.0.0.5")), "127.0.0.5");

  std::array<char, 256> expected{};
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even when the name
  // fills the rest.
  ASSERT_EQ(::gethostname(expected.data(), expected.size() - 1), 0);
  const std::string host = net_sockets::Get_Host_Name();
  EXPECT_EQ(host, std::string(expected.data()));
  EXPECT_FALSE(host.empty());
  // The host's own name resolves (the transport cannot start otherwise).
  EXPECT_NO_THROW(net_sockets::Get_Addr_By_Name(host));
}

TEST(Net_Sockets_Names, ANameWithoutAddressIsHostNameNotFound) {
  // A digits-and-dots name that is no address is answered by the resolver itself, so the
  // lookup never leaves this machine.
  EXPECT_THROW(net_sockets::Get_Addr_By_Name("999.999.999.999"), net_sockets::HOST_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------
// Socket life

TEST(Net_Sockets_Sockets, CreateSocketGivesDatagramOrStreamSocketsClosedOnExec) {
  const struct {
    net_sockets::Kind kind;
    int type;
  } cases[] = {{net_sockets::Kind::UDP, SOCK_DGRAM}, {net_sockets::Kind::TCP, SOCK_STREAM}};
  for (const auto& c : cases) {
    Owned_Socket socket(net_sockets::Create_Socket(c.kind));
    ASSERT_GE(socket.get(), 0);
    int type = 0;
    int domain = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
    // getsockopt reads the length as the buffer's size and writes back the size used, so it is set
    // again before the second call.
    length = sizeof domain;
    ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(domain, AF_INET);
    // With this flag the descriptor is closed when the process executes another program, which
    // therefore does not inherit the socket.
    EXPECT_NE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(Net_Sockets_Sockets, DestroySocketClosesAndIgnoresNegativeSockets) {
  const Socket socket = net_sockets::Create_Socket(net_sockets::Kind::UDP);
  // F_GETFD serves as a probe for an open descriptor: it changes nothing and fails with EBADF once
  // the number is closed. That holds only while nothing else opens a descriptor in between, since
  // the number could be given out again.
  ASSERT_NE(::fcntl(socket, F_GETFD), -1);
  net_sockets::Destroy_Socket(socket);
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NO_THROW(net_sockets::Destroy_Socket(-1));
}

// The owner closes its socket when it goes and when it is given another; a moved-from owner
// and a released socket are left alone.
TEST(Net_Sockets_Sockets, AnOwnedSocketIsClosedExactlyOnceByItsLastOwner) {
  // The bare numbers are kept outside the block so that they can still be probed after the owners
  // are gone.
  Socket first = -1;
  Socket second = -1;
  Socket released = -1;
  {
    Owned_Socket owner(net_sockets::Kind::UDP);
    first = owner.get();
    ASSERT_TRUE(owner);
    Owned_Socket moved(std::move(owner));
    EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): the state after a move is defined
    EXPECT_EQ(moved.get(), first);
    EXPECT_NE(::fcntl(first, F_GETFD), -1) << "a move closes nothing";
    // Opened while the first socket is still open, so the two numbers differ and the probes below
    // cannot confuse them.
    Owned_Socket other(net_sockets::Kind::UDP);
    second = other.get();
    // Assigning over an owner that holds a socket has two effects: the held one is closed, and the
    // other's is taken over without being closed.
    moved = std::move(other);
    EXPECT_EQ(::fcntl(first, F_GETFD), -1) << "the replaced socket is closed";
    EXPECT_EQ(moved.get(), second);
    // Must come after the probe of the first socket: the system hands out the lowest free
    // descriptor, so this socket may get the number just closed.
    Owned_Socket kept(net_sockets::Kind::UDP);
    released = kept.Release();
    EXPECT_FALSE(kept);
  }
  EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "closed by its last owner";
  EXPECT_NE(::fcntl(released, F_GETFD), -1) << "a released socket stays open";
  // Release ended the ownership, so nothing else would close this descriptor.
  net_sockets::Destroy_Socket(released);
}

TEST(Net_Sockets_Sockets, BindSocketAnyReturnsTheChosenPortInNetworkOrder) {
  Bound_Udp bound;
  // Zero is what a bind passes to ask for a free port; the result must be the port the system then
  // chose.
  EXPECT_NE(net_sockets::To_Integer(bound.port), 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(bound.socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Compared as stored, without a swap, to pin that the returned port is in network order; the
  // next check compares the same port as a plain number.
  EXPECT_EQ(address.sin_port, static_cast<uint16_t>(bound.port));
  EXPECT_EQ(ntohs(address.sin_port), net_sockets::To_Integer(bound.port));
  EXPECT_EQ(address.sin_addr.s_addr, static_cast<uint32_t>(Loopback));

  Bound_Udp other;
  // Both sockets are open and bound to one address at this moment, so the system cannot have given
  // them the same port.
  EXPECT_NE(net_sockets::To_Integer(other.port), net_sockets::To_Integer(bound.port));
}

TEST(Net_Sockets_Sockets, BindSocketBindsTheGivenPortAndRefusesATakenOne) {
  Bound_Udp first;
  Owned_Socket second(net_sockets::Create_Socket(net_sockets::Kind::UDP));
  // The second socket stays unbound after this refusal, which is why the same descriptor can be
  // bound further down.
  EXPECT_THROW(net_sockets::Bind_Socket(second.get(), Loopback, first.port),
               net_sockets::BIND_FAILED);

  // The port is free again once its socket is closed, and a plain bind takes it.
  const Port port = first.port;
  ::close(first.socket.Release());
  // Release comes before the close above, so the first owner's destructor does not close that
  // number a second time, when it might belong to another socket.
  EXPECT_NO_THROW(net_sockets::Bind_Socket(second.get(), Loopback, port));
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(second.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_port, static_cast<uint16_t>(port));
}

TEST(Net_Sockets_Sockets, BindFailuresAreBindFailed) {
  // An address of no interface of this machine (nothing is sent).
  Owned_Socket socket(net_sockets::Create_Socket(net_sockets::Kind::UDP));
  // Port 0 accepts whatever port is free, so the address alone can be the reason for the failure.
  EXPECT_THROW(net_sockets::Bind_Socket(socket.get(), net_sockets::To_Host("203.0.113.9"),
                                        net_sockets::To_Port(0)),
               net_sockets::BIND_FAILED);
  EXPECT_THROW(net_sockets::Bind_Socket_Any(socket.get(), net_sockets::To_Host("203.0.113.9")),
               net_sockets::BIND_FAILED);
  // Not a socket at all.
  EXPECT_THROW(net_sockets::Bind_Socket_Any(-1, Loopback), net_sockets::BIND_FAILED);
  // Already bound.
  Bound_Udp bound;
  // A free port would be available here; the refusal comes from the socket, which already has an
  // address.
  EXPECT_THROW(net_sockets::Bind_Socket_Any(bound.socket.get(), Loopback),
               net_sockets::BIND_FAILED);
}

TEST(Net_Sockets_Sockets, TcpListenConnectAndAcceptOnLoopback) {
  Owned_Socket listener(net_sockets::Create_Socket(net_sockets::Kind::TCP));
  const Port port = net_sockets::Bind_Socket_Any(listener.get(), Loopback);
  net_sockets::Listen_Socket(listener.get());
  Owned_Socket client(net_sockets::Create_Socket(net_sockets::Kind::TCP));
  // One thread is enough: the system completes the connection on behalf of the listening socket
  // and queues it, so the connect returns before anyone accepts. The listen has to come first, or
  // the connect would be refused.
  net_sockets::Connect_Socket(client.get(), Loopback, port);
  Owned_Socket accepted(net_sockets::Accept_Socket(listener.get()));
  EXPECT_GE(accepted.get(), 0);
  const char byte = 'k';
  // The byte's arrival proves that the accepted socket is the other end of this client and not
  // just some valid descriptor.
  ASSERT_EQ(::send(client.get(), &byte, 1, 0), 1);
  char received = 0;
  ASSERT_EQ(::recv(accepted.get(), &received, 1, 0), 1);
  EXPECT_EQ(received, 'k');
}

TEST(Net_Sockets_Sockets, TcpFailuresAreNamedErrors) {
  Owned_Socket udp(net_sockets::Create_Socket(net_sockets::Kind::UDP));
  // Datagram sockets have no connections to queue, so the system refuses to listen on one.
  EXPECT_THROW(net_sockets::Listen_Socket(udp.get()), net_sockets::LISTEN_FAILED);
  Owned_Socket unbound(net_sockets::Create_Socket(net_sockets::Kind::TCP));
  EXPECT_THROW(net_sockets::Accept_Socket(-1), net_sockets::ACCEPT_FAILED);

  // Connecting to a loopback port where nothing listens is refused.
  Port closed_port;
  {
    Owned_Socket probe(net_sockets::Create_Socket(net_sockets::Kind::TCP));
    // Binding without listening obtains a port number that was free a moment ago; the block's end
    // closes the probe, so nothing answers there.
    closed_port = net_sockets::Bind_Socket_Any(probe.get(), Loopback);
  }
  EXPECT_THROW(net_sockets::Connect_Socket(unbound.get(), Loopback, closed_port),
               net_sockets::CONNECT_FAILED);
}

// ---------------------------------------------------------------------------------------
// Waiting

TEST(Net_Sockets_Ready_Socket, AnEmptyArrayIsSocketArrayEmpty) {
  // With a timeout of zero the missing input must still be reported as such, not as
  // TIMEOUT_EXPIRED.
  EXPECT_THROW(net_sockets::Ready_Socket(Socket_Array(), 0s), net_sockets::SOCKET_ARRAY_EMPTY);
}

TEST(Net_Sockets_Ready_Socket, ANegativeSocketFailsBeforeAnyWait) {
  // The readable socket comes first: a wait would report it ready instead of failing.
  Bound_Udp bound;
  Send_Byte_To(bound.port);
  Await_Readable(bound.socket.get());
  EXPECT_THROW(net_sockets::Ready_Socket(Socket_Array({bound.socket.get(), -1}), 0s),
               net_sockets::SELECT_FAILED);
}

// A program that inherits hundreds of open descriptors gets sockets numbered above them: the
// wait takes them all, whatever their number, beside a low one.
TEST(Net_Sockets_Ready_Socket, SocketsNumberedFrom256UpAreWaitedOnLikeAnyOther) {
  Bound_Udp low;
  Bound_Udp quiet;
  std::vector<Owned_Socket> high;
  std::vector<Port> high_ports;
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above the number. 256 is the first
  // one that a 256-bit select mask cannot hold. The original is closed at the end of each pass,
  // but the duplicate keeps the same socket open and bound, so the recorded port stays valid.
  for (int number : {256, 300, 1000}) {
    Bound_Udp bound;
    const int moved = ::fcntl(bound.socket.get(), F_DUPFD_CLOEXEC, number);
    // Fails when the process may not open descriptors as high as 1000, so the limit on open files
    // has to be above that.
    ASSERT_GE(moved, number) << std::strerror(errno);
    high.emplace_back(moved);
    high_ports.push_back(bound.port);
  }
  Send_Byte_To(low.port);
  Send_Byte_To(high_ports[1]);
  Send_Byte_To(high_ports[2]);
  const Socket_Array input(
      {high[0].get(), low.socket.get(), high[1].get(), quiet.socket.get(), high[2].get()});
  // The first high socket and the quiet one were sent nothing. The rest follow the order of the
  // input array, in which low and high numbers alternate.
  const std::vector<Socket> expected = {low.socket.get(), high[1].get(), high[2].get()};
  // Each datagram may reach its socket a moment after the first: wait until all three are seen.
  std::vector<Socket> seen;
  // Repeating the wait loses nothing, as it leaves the datagrams unread: a socket seen ready once
  // is reported again next time. The bound of 100 rounds turns a missing datagram into a failed
  // comparison.
  for (int round = 0; round < 100 && seen != expected; ++round) {
    seen = net_sockets::Ready_Socket(input, 10s).Elements();
    // While one socket is ready the wait returns at once, so without this pause the rounds could
    // be used up before the other datagrams arrive.
    if (seen != expected) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, expected);
}

TEST(Net_Sockets_Ready_Socket, AClosedDescriptorIsSelectFailed) {
  // Unlike -1, this number looks valid, and nothing but asking the system shows that it is closed.
  const Socket socket = net_sockets::Create_Socket(net_sockets::Kind::UDP);
  net_sockets::Destroy_Socket(socket);
  EXPECT_THROW(net_sockets::Ready_Socket(Socket_Array({socket}), 0s), net_sockets::SELECT_FAILED);
}

TEST(Net_Sockets_Ready_Socket, NothingToReadIsTimeoutExpiredAfterTheTimeout) {
  Bound_Udp bound;
  // Taken before the call on a clock that never goes back. Only the lower limit is checked,
  // because a busy machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(net_sockets::Ready_Socket(Socket_Array({bound.socket.get()}), 60ms),
               net_sockets::TIMEOUT_EXPIRED);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(Net_Sockets_Ready_Socket, ATimeoutWhoseSecondsDoNotFit32BitsIsARangeError) {
  Bound_Udp bound;
  // 2^31 is 2147483648, one more than the largest signed 32-bit number. The shift is done in 64
  // bits because the result would not fit a 32-bit int.
  EXPECT_THROW(net_sockets::Ready_Socket(Socket_Array({bound.socket.get()}),
                                         std::chrono::seconds(int64_t{1} << 31)),
               support::RANGE_ERROR);
}

TEST(Net_Sockets_Ready_Socket, ReturnsEveryReadySocketOnceInInputOrderIndexedFromOne) {
  Bound_Udp a;
  Bound_Udp b;
  Bound_Udp c;
  Send_Byte_To(a.port);
  Send_Byte_To(c.port);
  // Each socket is awaited by itself, so both datagrams are in place before the table is tried;
  // otherwise a case could see just one of them.
  Await_Readable(a.socket.get());
  Await_Readable(c.socket.get());

  // The socket b is sent nothing and must not appear. The second row reverses the input to show
  // that the result follows it rather than the descriptor numbers, and the last names one ready
  // socket twice but expects it once.
  const struct {
    std::vector<Socket> input;
    std::vector<Socket> ready;
  } cases[] = {
      {{a.socket.get(), b.socket.get(), c.socket.get()}, {a.socket.get(), c.socket.get()}},
      {{c.socket.get(), b.socket.get(), a.socket.get()}, {c.socket.get(), a.socket.get()}},
      {{b.socket.get(), c.socket.get()}, {c.socket.get()}},
      {{a.socket.get(), a.socket.get(), b.socket.get()}, {a.socket.get()}},
  };
  for (const auto& each : cases) {
    // The input starts at index 5, so a first index of 1 in the result cannot have been copied
    // from it.
    const Socket_Array ready = net_sockets::Ready_Socket(Socket_Array(each.input, 5), 10s);
    EXPECT_EQ(ready.First(), 1);
    EXPECT_EQ(ready.Elements(), each.ready) << net_sockets::Image(ready);
  }
}

// ---------------------------------------------------------------------------------------
// Options

TEST(Net_Sockets_Options, BooleanOptionSetsLevelOneOptionTwoToTheTogglesValue) {
  // Despite its name the option carries number 2, which on Linux is SO_REUSEADDR at level
  // SOL_SOCKET (1); the getsockopt calls below read it back by these numbers.
  const auto on = net_sockets::Build_Option(net_sockets::Togle::SET,
                                            net_sockets::Option_S_Bool_Name::REUSE_PORT);
  const auto off = net_sockets::Build_Option(net_sockets::Togle::UNSET,
                                             net_sockets::Option_S_Bool_Name::REUSE_PORT);
  EXPECT_EQ(on.Value(), 1);
  EXPECT_EQ(on.Option_Number(), 2);
  EXPECT_EQ(off.Value(), 0);
  EXPECT_EQ(off.Option_Number(), 2);
  EXPECT_EQ(net_sockets::Option_S_Bool().Value(), 1);

  Owned_Socket socket(net_sockets::Create_Socket(net_sockets::Kind::UDP));
  // Starts at a value that neither toggle produces, so a read that wrote nothing would be noticed.
  int value = -1;
  socklen_t length = sizeof value;
  net_sockets::Set_Option(socket.get(), on);
  ASSERT_EQ(::getsockopt(socket.get(), 1, 2, &value, &length), 0);
  EXPECT_EQ(value, 1);
  // Clearing after setting shows that UNSET really writes a zero; on a fresh socket the option is
  // off anyway.
  net_sockets::Set_Option(socket.get(), off);
  ASSERT_EQ(::getsockopt(socket.get(), 1, 2, &value, &length), 0);
  EXPECT_EQ(value, 0);

  // A failure is reported for this kind of option, whereas the linger and membership options
  // swallow theirs.
  EXPECT_THROW(net_sockets::Set_Option(-1, on), net_sockets::SETSOCK_FAILED);
}

TEST(Net_Sockets_Options, LingerOptionSetsTheLingerRecordAndIgnoresFailures) {
  const auto option = net_sockets::Build_Option(net_sockets::Togle::SET, 7);
  EXPECT_EQ(option.Linger().l_onoff, 1);
  EXPECT_EQ(option.Linger().l_linger, 7);
  EXPECT_EQ(net_sockets::Build_Option(net_sockets::Togle::UNSET, 3).Linger().l_onoff, 0);
  // The default is on with zero seconds, which for TCP makes a close drop unsent data and reset
  // the connection instead of lingering.
  EXPECT_EQ(net_sockets::Option_S_Linger().Linger().l_onoff, 1);
  EXPECT_EQ(net_sockets::Option_S_Linger().Linger().l_linger, 0);

  Owned_Socket socket(net_sockets::Create_Socket(net_sockets::Kind::TCP));
  net_sockets::Set_Option(socket.get(), option);
  ::linger value{};
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &value, &length), 0);
  EXPECT_EQ(value.l_onoff, 1);
  EXPECT_EQ(value.l_linger, 7);
  EXPECT_NO_THROW(net_sockets::Set_Option(-1, option));
}

TEST(Net_Sockets_Options, MembershipOptionsCarryTheGroupThenTheDefaultInterface) {
  const Host_No group = net_sockets::To_Host("224.0.0.1");
  const struct {
    net_sockets::Option_IP_Multi_Name name;
    int32_t number;
  } cases[] = {{net_sockets::Option_IP_Multi_Name::ADD_MEMBERSHIP, 35},
               {net_sockets::Option_IP_Multi_Name::DROP_MEMBERSHIP, 36}};
  for (const auto& c : cases) {
    const auto option = net_sockets::Build_Option(c.name, group);
    EXPECT_EQ(option.Option_Number(), c.number);
    std::array<uint8_t, 8> bytes;
    std::memcpy(bytes.data(), &option.Request(), 8);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{224, 0, 0, 1, 0, 0, 0, 0}));
  }
  // Joining and leaving the all-hosts group; failures (a second leave, a bad socket) are
  // ignored.
  Owned_Socket socket(net_sockets::Create_Socket(net_sockets::Kind::UDP));
  const auto join =
      net_sockets::Build_Option(net_sockets::Option_IP_Multi_Name::ADD_MEMBERSHIP, group);
  const auto leave =
      net_sockets::Build_Option(net_sockets::Option_IP_Multi_Name::DROP_MEMBERSHIP, group);
  ::ip_mreq raw{};
  // The interface stays zero, so this record names the same membership as the options built above.
  raw.imr_multiaddr.s_addr = static_cast<uint32_t>(group);
  // Set_Option hides failures here, so the absence of an exception proves nothing by itself; the
  // plain setsockopt calls show whether the membership really changed.
  EXPECT_NO_THROW(net_sockets::Set_Option(socket.get(), join));
  // The join happened: the system refuses a second join of the same socket.
  EXPECT_EQ(::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &raw, sizeof raw), -1);
  // errno has to be read before another system call can overwrite it.
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_NO_THROW(net_sockets::Set_Option(socket.get(), leave));
  // The leave happened: the system refuses a second leave.
  EXPECT_EQ(::setsockopt(socket.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &raw, sizeof raw), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  EXPECT_NO_THROW(net_sockets::Set_Option(socket.get(), leave));
  EXPECT_NO_THROW(net_sockets::Set_Option(-1, join));
}

}  // namespace
