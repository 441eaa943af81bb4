/*
 * Tests what the UDP layer does for unicast and multicast addresses alike: choosing the address
 * class, reading through a receive record, sending, and registering bound sockets. A send without
 * a source goes out through one shared send socket; a send with a source uses that source's socket
 * while it is bound, and a temporary one otherwise. The source port that a fixtures::Peer sees
 * tells which socket was taken. A bind stores one Recv_Info, with address, handler and socket, in
 * Recv_Addresses and, if there is a handler, in Recv_Sockets as well. Tests that look into these
 * registries directly do so while holding The_Mutex.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/inet_peer.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"

namespace {

using fixtures::Bytes;
using lower_layer::Address_CA;
using lower_layer::Stream;
namespace inet = lower_layer::inet;
namespace udp = lower_layer::inet::udp;
namespace uni = lower_layer::inet::udp::uni;
namespace multi = lower_layer::inet::udp::multi;
using namespace std::chrono_literals;

// A 1024-byte buffer holding the bytes (a Stream is neither copied nor moved).
std::unique_ptr<Stream> Buffer(const Bytes& bytes) {
  auto buffer = std::make_unique<Stream>(1024);
  buffer->Write(bytes);
  return buffer;
}

// The port is 0 until the send socket has sent its first datagram, so a caller that compares with
// it must send something first. sin_port is in network order, hence ntohs.
int Send_Socket_Port() {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(udp::Send_Socket(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(Udp_Build_End_Point, ChoosesTheClassFromTheHostNumber) {
  const struct {
    const char* ip;
    const char* kind;
  } cases[] = {
      {"127.0.0.1", "LOWER_LAYER.INET.UDP.UNI.ADDRESS"},
      {"223.255.255.255", "LOWER_LAYER.INET.UDP.UNI.ADDRESS"},
      {"224.0.0.0", "LOWER_LAYER.INET.UDP.MULTI.ADDRESS"},
      {"239.255.255.255", "LOWER_LAYER.INET.UDP.MULTI.ADDRESS"},
  };
  for (const auto& c : cases) {
    const Address_CA address = udp::Build_End_Point(c.ip, 80);
    EXPECT_EQ(address->Kind_Name(), c.kind) << c.ip;
    EXPECT_EQ(net_sockets::To_String(static_cast<const inet::Address&>(*address).IP()), c.ip);
  }
  EXPECT_THROW(udp::Build_End_Point("240.0.0.1", 80), lower_layer::BAD_ADDRESS)
      << "neither a valid multicast nor a valid unicast address";
  EXPECT_THROW(udp::Build_End_Point("255.255.255.255", 80), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(udp::Build_End_Point("127.0.0.1", 65536), support::RANGE_ERROR);
}

TEST(Udp_Recv_Info, ImageTellsWhetherAHandlerIsPresent) {
  const Address_CA address = uni::Build("127.0.0.1", 80);
  // The record gets an empty Owned_Socket, which is enough here because the image shows only the
  // handler's presence and the address.
  const inet::Recv_Info_CA with = std::make_shared<udp::Recv_Info>(
      address, [](auto&, auto&, auto&) {}, net_sockets::Owned_Socket());
  const inet::Recv_Info_CA without =
      std::make_shared<udp::Recv_Info>(address, nullptr, net_sockets::Owned_Socket());
  EXPECT_EQ(inet::Image(with),
            "Handler present, Address: LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  80");
  EXPECT_EQ(inet::Image(without),
            "Handler ausent, Address: LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  80");
  // A second handle, because Free resets the handle it is given and the original is const.
  inet::Recv_Info_CA freed = with;
  EXPECT_FALSE(inet::Is_Null(freed));
  inet::Free(freed);
  EXPECT_TRUE(inet::Is_Null(freed));
  EXPECT_EQ(inet::Image(freed), "null");
}

TEST(Udp_Recv_Info, AFailedReadIsReceivingError) {
  // An empty Owned_Socket holds no open descriptor, so the read itself fails, and Receive has to
  // turn that into RECEIVING_ERROR.
  udp::Recv_Info info(uni::Build("127.0.0.1", 80), nullptr, net_sockets::Owned_Socket());
  Stream buffer(16);
  EXPECT_THROW(info.Receive(buffer), lower_layer::RECEIVING_ERROR);
}

// The datagrams waiting on a socket come out of Try_Receive_Many in the order they came, each
// in its own buffer with its own length and its sender, no more than the buffers given, and
// nothing once none waits.
TEST(Udp_Recv_Info, TryReceiveManyReadsTheWaitingDatagramsInOrderIntoItsBuffers) {
  const Address_CA address = uni::New_Address();
  // Besides giving the socket, this fills in the address, so the sends below reach a real port.
  // The record is built by hand and not registered, so no receiver competes for the datagrams.
  net_sockets::Owned_Socket socket = static_cast<inet::Address&>(*address).Socket_Bind_Any();
  udp::Recv_Info info(address, nullptr, std::move(socket));
  const std::vector<Bytes> sent = {{'a'}, {'b', 'b'}, {'c', 'c', 'c'}, {'d'}, {'e', 'e'}};
  for (const Bytes& bytes : sent) lower_layer::Send_No_Faults(address, *Buffer(bytes));
  std::vector<std::unique_ptr<Stream>> slots;
  std::vector<Stream*> buffers;
  for (int k = 0; k < 3; ++k) {
    slots.push_back(std::make_unique<Stream>(64));
    buffers.push_back(slots.back().get());
  }
  // Runs parallel to buffers: from[k] describes the sender of the datagram in buffers[k].
  std::vector<inet::Recv_Info::Sender_Fields> from(3);
  std::vector<Bytes> read;
  // Five datagrams meet three buffers: the first call fills all three, the second returns the
  // remaining two, and the third returns 0. The last call must not block, since no further
  // datagram is coming.
  for (const size_t expected : {size_t{3}, size_t{2}, size_t{0}}) {
    const size_t count = info.Try_Receive_Many(buffers, from);
    ASSERT_EQ(count, expected);
    for (size_t k = 0; k < count; ++k) {
      const Stream& buffer = *buffers[k];
      // Copied out after each call, because the next call reuses the same buffers and overwrites
      // them.
      read.emplace_back(buffer.Data(), buffer.Data() + buffer.Current_Length());
      EXPECT_EQ(net_sockets::To_Integer(from[k].Port), Send_Socket_Port());
    }
  }
  EXPECT_EQ(read, sent);
}

class Udp_Test : public fixtures::Inet_Test {};
// Here the receiver already runs when a test begins, so handlers are called and the dummy socket
// is registered. Under Udp_Test a bind with a handler is only registered until something starts a
// receiver.
class Udp_Receiver_Test : public fixtures::Receiving_Inet_Test {};

TEST_F(Udp_Test, SendGoesOutThroughTheOneSendSocket) {
  fixtures::Peer peer;
  // The temporary buffer lives until the end of the full expression, so it outlasts the send.
  lower_layer::Send_No_Faults(peer.Address(), *Buffer({'o', 'n', 'e'}));
  lower_layer::Send_No_Faults(peer.Address(), *Buffer({'t', 'w', 'o'}));
  const auto first = peer.Receive();
  const auto second = peer.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes, (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(second->bytes, (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ(first->source_ip, "127.0.0.1");
  EXPECT_EQ(first->source_port, Send_Socket_Port());
  EXPECT_EQ(second->source_port, first->source_port);
}

TEST_F(Udp_Test, ASendToAClosedPortDoesNotFail) {
  int closed_port;
  {
    // Takes a port and gives it up at the end of the block, which leaves a number that nobody
    // listens on.
    fixtures::Peer gone;
    closed_port = gone.Port();
  }
  const Address_CA nobody = uni::Build("127.0.0.1", closed_port);
  // Repeated because the answer to a datagram for a closed port arrives after its send has
  // returned, so a refusal could only show on a later one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(lower_layer::Send_No_Faults(nobody, *Buffer({'x'})));
  }
  fixtures::Peer peer;
  // A live peer still gets its datagram, so the refused ones have not spoiled the shared send
  // socket.
  lower_layer::Send_No_Faults(peer.Address(), *Buffer({'y'}));
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, Bytes{'y'});
}

TEST_F(Udp_Test, SendFromABoundSourceShowsThatSourcesPort) {
  const Address_CA source = Bind_Any(nullptr);
  fixtures::Peer peer;
  lower_layer::Send_No_Faults(source, peer.Address(), *Buffer({'s'}));
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, Bytes{'s'});
  EXPECT_EQ(received->source_port, fixtures::Port_Of(source));
}

TEST_F(Udp_Test, SendFromAnUnboundSourceGoesThroughATemporarySocket) {
  const Address_CA source = uni::Build("127.0.0.1", 9);  // not bound
  fixtures::Peer peer;
  // The send socket gets its port from its first datagram.
  lower_layer::Send_No_Faults(peer.Address(), *Buffer({'0'}));
  ASSERT_TRUE(peer.Receive());
  const int send_port = Send_Socket_Port();
  ASSERT_NE(send_port, 0);
  // Counted after the first send, so that the send socket is already included and only the
  // temporary socket could change the number.
  const int before = fixtures::Count_Open_Descriptors();
  lower_layer::Send_No_Faults(source, peer.Address(), *Buffer({'t'}));
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before) << "the temporary socket is closed";
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, Bytes{'t'});
  // Neither the unbound source's port nor the send socket's port, so the datagram must have left
  // through a third socket.
  EXPECT_NE(received->source_port, 9);
  EXPECT_NE(received->source_port, send_port);

  // The send socket is as it was: a later Send still goes out through it.
  lower_layer::Send_No_Faults(peer.Address(), *Buffer({'u'}));
  const auto later = peer.Receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes, Bytes{'u'});
  EXPECT_EQ(later->source_port, send_port);
}

TEST_F(Udp_Test, SendFromTakesTheSourcesSocketOnlyWhileItIsBound) {
  const Address_CA source = Bind_Any(nullptr);
  const int port = fixtures::Port_Of(source);
  lower_layer::Unbind(source);
  fixtures::Peer peer;
  // The address still holds its old port after the unbind. The choice of socket must therefore
  // follow the registry and not the address value.
  lower_layer::Send_No_Faults(source, peer.Address(), *Buffer({'z'}));
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_NE(received->source_port, port);
}

TEST_F(Udp_Receiver_Test, SendFromDoesNotWaitForAReceiveHandlerThatHoldsTheMutex) {
  // The simulated network's send thread sends with Send_From while a handler, holding
  // The_Mutex, may wait for that very thread (for room in the delay buffer).
  const Address_CA source = Bind_Any(nullptr);
  fixtures::Peer peer;
  fixtures::Gate sent;
  std::thread sender;
  bool sent_in_time = false;
  fixtures::Inbox inbox;
  const Address_CA local =
      Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
        // The handler runs on the receiver thread with The_Mutex held. If the send needed that
        // mutex, it could finish only after the handler had returned, and the gate would stay shut
        // for the whole wait.
        sender = std::thread([&] {
          lower_layer::Send_No_Faults(source, peer.Address(), *Buffer({'f'}));
          sent.Open();
        });
        // The wait is bounded, so a send that does block gives false here instead of a deadlock.
        sent_in_time = sent.Wait();
        inbox.Record(from, to, buffer);
      });
  peer.Send_To(local, {'w'});
  // Longer than the handler's own bounded wait, so a handler that waited in vain still ends.
  ASSERT_TRUE(inbox.Wait_For(1, 30s));
  // The handler records its delivery last, so by now the thread has been started and sent_in_time
  // has its final value.
  sender.join();
  EXPECT_TRUE(sent_in_time) << "Send_From waited for the handler";
  const auto received = peer.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->source_port, fixtures::Port_Of(source));
}

// An Unbind of the source while its datagram is on its way out (the source's socket looked up,
// not yet used): the datagram still leaves from the source's own port. A send that kept only
// the descriptor's number would send through whatever socket took that number next.
TEST_F(Udp_Test, AnUnbindDuringASendFromABoundSourceDoesNotRedirectTheDatagram) {
  // The hook is a lambda without captures, so it reaches the source and reports its socket through
  // static variables, which are set afresh for each case.
  static Address_CA* unbinding;
  static int intruder;
  static bool intruder_bound;
  const struct {
    const char* name;
    bool batch;
  } cases[] = {{"single send", false}, {"batch send", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Address_CA source = uni::New_Address();
    lower_layer::Bind_Any(source, nullptr);
    const int source_port = fixtures::Port_Of(source);
    fixtures::Peer peer;
    unbinding = &source;
    intruder = -1;
    intruder_bound = false;
    // Unbinds the source, then opens a socket of its own, bound to another port: it takes the
    // lowest free descriptor number.
    udp::test_hooks::Set_Before_Bound_Send([] {
      // Runs on the sending thread between the lookup of the source's socket and its use. The
      // source's descriptor number would be free from here on if the send did not keep the socket
      // itself open.
      lower_layer::Unbind(*unbinding);
      intruder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      intruder_bound = ::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    });
    const auto buffer = Buffer({'u'});
    const Address_CA to = peer.Address();
    if (c.batch) {
      // The destination and the buffer are passed as plain pointers, so both must outlive
      // Send_Batch. The outcome of the send is then read from item.error.
      udp::Send_Item item{udp::As_UDP(*source), &static_cast<const inet::Address&>(*to),
                          buffer.get(), nullptr};
      udp::Send_Batch(std::span<udp::Send_Item>(&item, 1));
      EXPECT_FALSE(item.error);
    } else {
      lower_layer::Send_No_Faults(source, to, *buffer);
    }
    // Taken out before the checks, because a failed ASSERT_TRUE leaves the test at once and the
    // hook would stay set for later tests. The intruder is closed before them for the same reason.
    udp::test_hooks::Set_Before_Bound_Send(nullptr);
    const auto received = peer.Receive();
    ::close(intruder);
    EXPECT_TRUE(intruder_bound);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->source_port, source_port) << "sent through another socket";
  }
}

TEST_F(Udp_Test, BindAddressRegistersACopyAndWithAHandlerTheSocket) {
  fixtures::Inbox inbox;
  const Address_CA quiet = Bind_Any(nullptr);
  const Address_CA watched = Bind_Any(inbox.Handler());

  // Held until the test body ends, so no other thread can change the registries between the
  // lookups and the comparisons.
  inet::Hold hold(inet::The_Mutex());
  inet::Recv_Info_CA quiet_info;
  inet::Recv_Info_CA watched_info;
  ASSERT_TRUE(inet::Recv_Addresses().Get_Element(quiet, quiet_info));
  ASSERT_TRUE(inet::Recv_Addresses().Get_Element(watched, watched_info));
  // The registry keeps its own copy of the address.
  EXPECT_NE(quiet_info->The_Address().get(), quiet.get());
  EXPECT_EQ(quiet_info->The_Address(), quiet);
  // rfind with position 0 can match only at the start, so a result of 0 means that the image
  // begins with this text.
  EXPECT_EQ(inet::Image(quiet_info).rfind("Handler ausent, Address: ", 0), 0u);
  EXPECT_EQ(inet::Image(watched_info).rfind("Handler present, Address: ", 0), 0u);

  const auto quiet_socket = static_cast<const udp::Recv_Info&>(*quiet_info).Bound_Socket();
  const auto watched_socket = static_cast<const udp::Recv_Info&>(*watched_info).Bound_Socket();
  inet::Recv_Info_CA by_socket;
  // Recv_Sockets is what the receiver watches. A socket bound without a handler stays out of it
  // and is left to the synchronous Receive.
  EXPECT_FALSE(inet::Recv_Sockets().Get_Element(quiet_socket, by_socket));
  ASSERT_TRUE(inet::Recv_Sockets().Get_Element(watched_socket, by_socket));
  EXPECT_EQ(by_socket, watched_info) << "one record in both registries";
}

TEST_F(Udp_Test, BindAddressOfAnAddressAlreadyBoundChangesNothingAndClosesTheSocket) {
  const Address_CA bound = Bind_Any(nullptr);
  const int registered = inet::test_hooks::Bound_Addresses();
  // A separate object with the same host and port, so the clash has to be found by value.
  uni::Address copy = static_cast<const uni::Address&>(*bound);
  fixtures::Inbox inbox;
  for (const bool with_handler : {false, true}) {
    SCOPED_TRACE(with_handler ? "with a handler" : "without a handler");
    net_sockets::Owned_Socket spare(net_sockets::Kind::UDP);
    // Noted now, because the move below leaves spare empty while the number is still needed to see
    // whether the descriptor was closed.
    const net_sockets::Socket number = spare.get();
    EXPECT_THROW(copy.Bind_Address(with_handler ? inbox.Handler() : nullptr, std::move(spare)),
                 lower_layer::BINDING_ERROR);
    EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "closed by the failed bind";
    EXPECT_EQ(inet::test_hooks::Bound_Addresses(), registered);
    // With a handler there are two registries to enter; a bind refused by the first must leave
    // nothing in the second.
    EXPECT_TRUE(inet::test_hooks::Watched_Sockets().empty());
  }
}

TEST_F(Udp_Receiver_Test, UnbindAddressRemovesBothRegistrationsAndClosesTheSocket) {
  fixtures::Inbox inbox;
  const Address_CA watched = Bind_Any(inbox.Handler());
  std::vector<net_sockets::Socket> sockets = inet::test_hooks::Watched_Sockets();
  // One is the receiver's dummy and the other is the address just bound.
  ASSERT_EQ(sockets.size(), 2u);
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();
  // Makes no assumption about the order of the list: whichever entry is not the dummy belongs to
  // the bound address.
  const net_sockets::Socket socket = sockets[0] == dummy ? sockets[1] : sockets[0];
  {
    // Unbind_Address is called here with The_Mutex already held. That also keeps the running
    // receiver out until both registries have been checked.
    inet::Hold hold(inet::The_Mutex());
    static_cast<inet::Address&>(*watched).Unbind_Address();
    EXPECT_FALSE(inet::Recv_Addresses().Search(watched));
    EXPECT_FALSE(inet::Recv_Sockets().Search(socket));
    // The entry is gone, so a second call must fail rather than close a descriptor number that may
    // by then belong to another socket.
    EXPECT_THROW(static_cast<inet::Address&>(*watched).Unbind_Address(),
                 lower_layer::UNBINDING_ERROR);
  }
  EXPECT_EQ(::fcntl(socket, F_GETFD), -1) << "closed";
}

}  // namespace
