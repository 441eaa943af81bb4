#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/misc_util_terminators.hpp"
#include "tests/fixtures/allocation_counter.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/counting_fault_model.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/inet_peer.hpp"
#include "transport/internal/lower_layer-inet-udp-multi.hpp"
#include "transport/internal/lower_layer-inet-udp-uni.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"
#include "transport/internal/lower_layer-inet.hpp"
#include "transport/lower_layer-faults.hpp"
#include "transport/lower_layer_udp.hpp"

// Allocation count of each thread, so a test can see what the receiver allocates per datagram.
namespace {
thread_local uint64_t allocations_on_this_thread = 0;

void Count_Allocation(std::size_t) {
  ++allocations_on_this_thread;
}

const bool counting = fixtures::allocations::Observe_From_Start(Count_Allocation);
}  // namespace

namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using lower_layer::Address_CA;
using lower_layer::Stream;
namespace inet = lower_layer::inet;
namespace udp = lower_layer::inet::udp;
namespace uni = lower_layer::inet::udp::uni;
namespace faults = lower_layer::faults;

// The socket of a bound address.
net_sockets::Socket Socket_Of(const Address_CA& address) {
  inet::Hold hold(inet::The_Mutex());
  inet::Recv_Info_CA info;
  if (!inet::Recv_Addresses().Get_Element(address, info)) return -1;
  return static_cast<const udp::Recv_Info&>(*info).Bound_Socket();
}

int Pending_Bytes(net_sockets::Socket socket) {
  int pending = 0;
  if (::ioctl(socket, FIONREAD, &pending) != 0) return -1;
  return pending;
}

bool Is_Open(net_sockets::Socket socket) {
  return ::fcntl(socket, F_GETFD) != -1;
}

int Port_Of_Socket(net_sockets::Socket socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------
// Host addresses and the socket-level send

TEST(Inet_Host, MyIpIsTheFirstAddressOfThisHostsOwnName) {
  EXPECT_EQ(inet::My_IP(), net_sockets::Get_Addr_By_Name(net_sockets::Get_Host_Name()));
  EXPECT_EQ(net_sockets::To_String(inet::First_IP_Multi()), "224.0.0.0");
  EXPECT_EQ(net_sockets::To_String(inet::Last_IP_Multi()), "239.255.255.255");
}

TEST(Inet_Host, IsMulticastCoversExactly224To239) {
  const struct {
    const char* ip;
    bool multicast;
  } cases[] = {
      {"223.255.255.255", false}, {"224.0.0.0", true},  {"230.0.0.1", true},
      {"239.255.255.255", true},  {"240.0.0.0", false}, {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inet::Is_Multicast(net_sockets::To_Host(c.ip)), c.multicast) << c.ip;
  }
}

TEST(Inet_Misc, ToIpGivesTheDottedFirstAddressOfAName) {
  EXPECT_EQ(inet::misc::To_IP("localhost"), "127.0.0.1");
  EXPECT_EQ(inet::misc::To_IP("127.0.0.9"), "127.0.0.9");
  EXPECT_THROW(inet::misc::To_IP("999.999.999.999"), net_sockets::HOST_NAME_NOT_FOUND);
}

TEST(Inet_Send, ARefusalWithConnectionRefusedIsSentAgain) {
  // A connected socket reports an earlier datagram's port-unreachable answer on its next send.
  int closed_port;
  {
    fixtures::Peer gone;
    closed_port = gone.Port();
  }
  const Address_CA nobody = uni::Build("127.0.0.1", closed_port);
  const auto& destination = static_cast<const inet::Address&>(*nobody);
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(closed_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const uint8_t byte = 'r';

  // Provokes the refusal and waits until it is pending on the socket.
  auto provoke = [&] {
    ASSERT_EQ(::send(socket, &byte, 1, 0), 1);
    pollfd waiting{socket, 0, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    ASSERT_NE(waiting.revents & POLLERR, 0);
  };

  // The situation is real here: a plain sendto is refused with ECONNREFUSED.
  provoke();
  errno = 0;
  EXPECT_EQ(::sendto(socket, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  // The socket-level send sends the datagram again instead of failing.
  provoke();
  EXPECT_EQ(inet::Send(destination, socket, &byte, 1), inet::Send_Outcome::SENT);
  ::close(socket);
}

TEST(Inet_Send, OtherFailuresAreSendingErrorsWithTheirErrno) {
  const Address_CA peer = uni::Build("127.0.0.1", 9);
  const auto& destination = static_cast<const inet::Address&>(*peer);
  const uint8_t byte = 0;
  EXPECT_THROW(inet::Send(destination, -1, &byte, 1), lower_layer::SENDING_ERROR);
  EXPECT_EQ(inet::test_hooks::Last_Send_Errno(), EBADF);

  // Larger than any UDP datagram: refused, and not ignored by the UDP send either.
  const std::vector<uint8_t> huge(70000, 1);
  EXPECT_THROW(inet::Send(destination, udp::Send_Socket(), huge.data(), 70000),
               lower_layer::SENDING_ERROR);
  EXPECT_EQ(inet::test_hooks::Last_Send_Errno(), EMSGSIZE);
  Stream big(70000);
  big.Write(huge);
  EXPECT_THROW(lower_layer::Send_No_Faults(peer, big), lower_layer::SENDING_ERROR);
}

// ---------------------------------------------------------------------------------------
// Registries, the synchronous receive and the binding flow

class Inet_Test : public fixtures::Inet_Test {};
class Inet_Receiver_Test : public fixtures::Receiving_Inet_Test {};

TEST_F(Inet_Test, ReceiveOnAnAddressThatIsNotBoundIsUnboundAddress) {
  Stream buffer(64);
  EXPECT_THROW(lower_layer::Receive(uni::Build("127.0.0.1", 9), buffer),
               lower_layer::UNBOUND_ADDRESS);
}

TEST_F(Inet_Test, ReceiveReadsOneDatagramOfABoundAddressWithItsSender) {
  const Address_CA local = Bind_Any(nullptr);
  fixtures::Peer peer;
  peer.Send_To(local, {1, 2, 3});
  peer.Send_To(local, {4});
  Stream buffer(64);
  buffer.Write(Bytes{9, 9});
  const Address_CA sender = lower_layer::Receive(local, buffer);
  EXPECT_EQ(sender, peer.Address());
  EXPECT_EQ(buffer.Get_All(), (Bytes{1, 2, 3}));
  EXPECT_EQ(buffer.First(), 1);
  EXPECT_EQ(lower_layer::Receive(local, buffer), peer.Address());
  EXPECT_EQ(buffer.Get_All(), Bytes{4});
}

TEST_F(Inet_Test, RegistriesAreOrderedAndNamed) {
  const Address_CA a = Bind_Any(nullptr);
  const Address_CA b = Bind_Any(nullptr);
  const Address_CA c = Bind_Any(nullptr);
  inet::Hold hold(inet::The_Mutex());
  const std::vector<Address_CA> keys = inet::Recv_Addresses().Get_Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[1] >= keys[0]);
  EXPECT_TRUE(keys[2] >= keys[1]);
  EXPECT_FALSE(keys[0] == keys[1]);
  EXPECT_EQ(std::string(inet::Addr_Lists_Traits::Name), "LOWER_LAYER.INET.ADDR_LISTS");
  EXPECT_EQ(std::string(inet::Sock_Lists_Traits::Name), "LOWER_LAYER.INET.SOCK_LISTS");
  EXPECT_EQ(inet::Recv_Addresses().Capacity(), 30);
  EXPECT_EQ(inet::Recv_Sockets().Capacity(), inet::Lists_Capacity);
  EXPECT_EQ(inet::Lists_Capacity, 30);
}

TEST_F(Inet_Test, ThirtyBindingsWithoutAHandlerFillTheAddressRegistry) {
  for (int i = 0; i < 30; ++i) ASSERT_NO_THROW(Bind_Any(nullptr)) << i;
  const int before = fixtures::Count_Open_Descriptors();
  EXPECT_THROW(Bind_Any(nullptr), lower_layer::BINDING_ERROR);
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before) << "the 31st socket is closed again";
  // The underlying refusal is the registry's own, under its instance name.
  uni::Address extra;
  net_sockets::Owned_Socket spare = extra.Socket_Bind_Any();
  const net_sockets::Socket number = spare.get();
  try {
    extra.Bind_Address(nullptr, std::move(spare));
    ADD_FAILURE() << "a full registry accepted an entry";
  } catch (const support::Named_Error& error) {
    EXPECT_EQ(error.Full_Name(), "LOWER_LAYER.INET.ADDR_LISTS.STORAGE_EXHAUSTED");
  }
  EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "closed by the failed bind";

  // With the registry full the receiver cannot start either: nothing is left behind.
  fixtures::Inbox inbox;
  EXPECT_THROW(Bind_Any(inbox.Handler()), lower_layer::BINDING_ERROR);
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 0);
  EXPECT_EQ(inet::test_hooks::Dummy_Socket(), -1);
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before);
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 30);
}

TEST_F(Inet_Receiver_Test, TheThirtiethBindingWithAHandlerFailsAndTheTwentyNineBeforeItWork) {
  fixtures::Inbox inbox;
  std::vector<Address_CA> bound;
  for (int i = 0; i < 29; ++i) bound.push_back(Bind_Any(inbox.Handler()));
  const int before = fixtures::Count_Open_Descriptors();
  EXPECT_THROW(Bind_Any(inbox.Handler()), lower_layer::BINDING_ERROR)
      << "the dummy takes one of the 30 entries";
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), before);
  EXPECT_EQ(inet::test_hooks::Watched_Sockets().size(), 30u);

  fixtures::Peer peer;
  for (const Address_CA& address : bound) peer.Send_To(address, {'k'});
  ASSERT_TRUE(inbox.Wait_For(29));
  std::set<std::string> reached;
  for (const auto& delivery : inbox.Deliveries()) reached.insert(delivery.to);
  EXPECT_EQ(reached.size(), 29u);
}

// ---------------------------------------------------------------------------------------
// The receiver thread

// A bind never starts the receiver: what is bound with a handler before the start is watched,
// with the dummy, by the one receiver the start runs.
TEST_F(Inet_Test, BindsBeforeTheStartStartNoReceiverAndAreWatchedOnceItRuns) {
  const uint64_t started = inet::test_hooks::Receivers_Started();
  Bind_Any(nullptr);
  fixtures::Inbox inbox;
  const Address_CA first = Bind_Any(inbox.Handler());
  const Address_CA second = Bind_Any(inbox.Handler());
  EXPECT_EQ(inet::test_hooks::Receivers_Started(), started);
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 0);
  EXPECT_EQ(inet::test_hooks::Dummy_Socket(), -1);
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 3);

  inet::Start_Receiver();
  EXPECT_EQ(inet::test_hooks::Receivers_Started(), started + 1);
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();
  EXPECT_NE(dummy, -1);
  const std::vector<net_sockets::Socket> watched = inet::test_hooks::Watched_Sockets();
  EXPECT_EQ(watched.size(), 3u) << "the dummy and the two bound with a handler";
  EXPECT_NE(std::find(watched.begin(), watched.end(), dummy), watched.end());
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 4);
  // The dummy listens on this host's address.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(dummy, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_addr.s_addr, static_cast<uint32_t>(inet::My_IP()));

  fixtures::Peer peer;
  peer.Send_To(first, {'1'});
  peer.Send_To(second, {'2'});
  ASSERT_TRUE(inbox.Wait_For(2));
}

TEST_F(Inet_Receiver_Test, BindsWithAHandlerFromSeveralThreadsAtOnceAreWatchedByTheOneReceiver) {
  const uint64_t started = inet::test_hooks::Receivers_Started();
  fixtures::Inbox inbox;
  std::array<Address_CA, 6> addresses;
  for (Address_CA& address : addresses) address = Keep(uni::New_Address());
  std::vector<std::thread> binders;
  for (const Address_CA& address : addresses) {
    binders.emplace_back([&inbox, address] { lower_layer::Bind_Any(address, inbox.Handler()); });
  }
  for (std::thread& binder : binders) binder.join();
  EXPECT_EQ(inet::test_hooks::Receivers_Started(), started);
  EXPECT_EQ(inet::test_hooks::Watched_Sockets().size(), addresses.size() + 1);
  fixtures::Peer peer;
  for (const Address_CA& address : addresses) peer.Send_To(address, {'m'});
  ASSERT_TRUE(inbox.Wait_For(addresses.size()));
}

TEST_F(Inet_Receiver_Test, AHandlerGetsItsSenderAndAddressAndRepliesFromItsOwnBuffer) {
  struct Seen {
    int64_t length = 0;
    int64_t current_length = 0;
    int64_t first = 0;
  };
  Seen seen;
  fixtures::Inbox inbox;
  const Address_CA local =
      Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
        seen = {buffer.Length(), buffer.Current_Length(), buffer.First()};
        inbox.Record(from, to, buffer);
        const Bytes request = buffer.Get_All();
        buffer.Reset();
        buffer.Write(Bytes{'r', 'e'});
        buffer.Write(request);
        lower_layer::Send_No_Faults(from, buffer);      // through the send socket
        lower_layer::Send_No_Faults(to, from, buffer);  // from the bound socket
      });
  fixtures::Peer peer;
  peer.Send_To(local, {'p', 'i', 'n', 'g'});
  ASSERT_TRUE(inbox.Wait_For(1));
  const auto delivery = inbox.Deliveries()[0];
  EXPECT_EQ(delivery.from_handle, peer.Address());
  EXPECT_EQ(delivery.from, "LOWER_LAYER.INET.UDP.UNI.ADDRESS IP: 127.0.0.1, Port:  " +
                               std::to_string(peer.Port()));
  EXPECT_EQ(delivery.to_handle, local);
  EXPECT_EQ(delivery.bytes, (Bytes{'p', 'i', 'n', 'g'}));
  EXPECT_EQ(seen.length, 65507);
  EXPECT_EQ(seen.current_length, 4);
  EXPECT_EQ(seen.first, 1);

  std::set<int> reply_ports;
  for (int i = 0; i < 2; ++i) {
    const auto reply = peer.Receive();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->bytes, (Bytes{'r', 'e', 'p', 'i', 'n', 'g'}));
    reply_ports.insert(reply->source_port);
  }
  EXPECT_TRUE(reply_ports.count(fixtures::Port_Of(local))) << "the reply from the bound socket";
  EXPECT_EQ(reply_ports.size(), 2u);
}

TEST_F(Inet_Receiver_Test, AZeroByteDatagramReachesNoHandler) {
  fixtures::Inbox inbox;
  const Address_CA local = Bind_Any(inbox.Handler());
  fixtures::Peer peer;
  peer.Send_To(local, {});
  peer.Send_To(local, {'a'});
  peer.Send_To(local, {});
  peer.Send_To(local, {'b'});
  ASSERT_TRUE(inbox.Wait_For(2));
  const auto deliveries = inbox.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].bytes, Bytes{'a'});
  EXPECT_EQ(deliveries[1].bytes, Bytes{'b'});
}

// Fault models that count how often they are asked.
using fixtures::Counting_Model;

TEST_F(Inet_Receiver_Test, DatagramsTheInjectorFailsAreDroppedAndReportedAsFailed) {
  fixtures::Inbox inbox;
  const Address_CA local = Bind_Any(inbox.Handler());
  Counting_Model receive(true);
  Counting_Model any(false);
  fixtures::Capture_Stdout output;
  faults::Print_Information(true);
  faults::Set_Fault_Model(&receive, nullptr, faults::Fault_Type::RECEIVE);
  faults::Set_Fault_Model(&any, nullptr, faults::Fault_Type::ANY);
  fixtures::Peer peer;
  for (int i = 0; i < 3; ++i) peer.Send_To(local, {static_cast<uint8_t>('0' + i)});
  const bool all_asked = fixtures::Eventually([&] { return any.Asked() == 3; });
  faults::Set_Fault_Model(nullptr, nullptr, faults::Fault_Type::RECEIVE);
  faults::Set_Fault_Model(nullptr, nullptr, faults::Fault_Type::ANY);
  ASSERT_TRUE(all_asked);
  EXPECT_EQ(receive.Asked(), 3) << "both questions are asked for every datagram";

  peer.Send_To(local, {'o', 'k'});
  ASSERT_TRUE(inbox.Wait_For(1));
  faults::Print_Information(false);
  const auto deliveries = inbox.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].bytes, (Bytes{'o', 'k'}));
  const std::string text = output.Text();
  size_t failures = 0;
  for (size_t at = text.find("(receiving): FAILURE"); at != std::string::npos;
       at = text.find("(receiving): FAILURE", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3u) << text;
  EXPECT_NE(text.find("(receiving): CORRECT"), std::string::npos) << text;
}

TEST_F(Inet_Receiver_Test, AHandlerMayUnbindItsOwnAddressAndBindAnother) {
  fixtures::Inbox first_inbox;
  fixtures::Inbox second_inbox;
  Address_CA second;
  std::mutex second_lock;
  const Address_CA first =
      Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
        lower_layer::Unbind(to);
        Address_CA created = uni::New_Address();
        lower_layer::Bind_Any(created, second_inbox.Handler());
        {
          std::lock_guard lock(second_lock);
          second = created;
        }
        first_inbox.Record(from, to, buffer);
      });
  const int first_port = fixtures::Port_Of(first);
  fixtures::Peer peer;
  peer.Send_To(first, {'u'});
  ASSERT_TRUE(first_inbox.Wait_For(1)) << "the handler finished: no deadlock";
  Address_CA created;
  {
    std::lock_guard lock(second_lock);
    created = second;
  }
  ASSERT_NE(created.get(), nullptr);
  Keep(created);
  EXPECT_EQ(Socket_Of(first), -1) << "unbound";

  peer.Send_To(first_port, {'x'});  // nobody listens there any more
  peer.Send_To(created, {'n'});
  ASSERT_TRUE(second_inbox.Wait_For(1));
  EXPECT_EQ(first_inbox.Size(), 1u);
}

TEST_F(Inet_Receiver_Test, DatagramsQueuedOnAnAddressThatIsUnboundAreNeverDelivered) {
  fixtures::Gate release;
  fixtures::Gate entered;
  fixtures::Inbox a_inbox;
  fixtures::Inbox b_inbox;
  Address_CA a;
  // B is bound first, so its socket number is the lower one and the receiver serves it first
  // when both are ready.
  const Address_CA b = Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
    const Bytes bytes = buffer.Get_All();
    if (bytes == Bytes{'b', 'l', 'o', 'c', 'k'}) {
      entered.Open();
      EXPECT_TRUE(release.Wait());
    } else if (bytes == Bytes{'u', 'n', 'b', 'i', 'n', 'd'}) {
      lower_layer::Unbind(a);
    }
    b_inbox.Record(from, to, buffer);
  });
  a = Bind_Any(a_inbox.Handler());
  const net_sockets::Socket a_socket = Socket_Of(a);
  const net_sockets::Socket b_socket = Socket_Of(b);
  ASSERT_LT(b_socket, a_socket);

  fixtures::Peer peer;
  peer.Send_To(b, {'b', 'l', 'o', 'c', 'k'});
  ASSERT_TRUE(entered.Wait());
  // While the receiver is held in B's handler, A gets a datagram and B the order to unbind A.
  peer.Send_To(a, {'l', 'a', 't', 'e'});
  peer.Send_To(b, {'u', 'n', 'b', 'i', 'n', 'd'});
  ASSERT_TRUE(fixtures::Eventually(
      [&] { return Pending_Bytes(a_socket) > 0 && Pending_Bytes(b_socket) > 0; }));
  release.Open();

  peer.Send_To(b, {'p', 'r', 'o', 'b', 'e'});
  ASSERT_TRUE(b_inbox.Wait_For(3));
  EXPECT_EQ(a_inbox.Size(), 0u) << "the datagram queued on A's socket was delivered";
}

// A burst waiting on one socket is read without a wait per datagram; every datagram of it,
// from the peer that sent it, reaches the handler once and in order, the datagrams of another
// socket still get through, and a handler that unbinds its own address in the middle of the
// burst sees nothing of the rest.
TEST_F(Inet_Receiver_Test, ABurstWaitingOnOneAddressIsDeliveredWholeInOrderAndStopsAtAnUnbind) {
  constexpr int Burst = 150;  // more than the receiver reads from one socket between waits
  fixtures::Gate release;
  fixtures::Gate entered;
  fixtures::Inbox burst_inbox;
  fixtures::Inbox other_inbox;
  fixtures::Inbox stopping_inbox;
  const Address_CA burst =
      Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
        if (buffer.Get_All() == Bytes{'h', 'o', 'l', 'd'}) {
          entered.Open();
          EXPECT_TRUE(release.Wait());
        }
        burst_inbox.Record(from, to, buffer);
      });
  const Address_CA other = Bind_Any(other_inbox.Handler());
  const Address_CA stopping =
      Bind_Any([&](const Address_CA& from, const Address_CA& to, Stream& buffer) {
        stopping_inbox.Record(from, to, buffer);
        if (buffer.Get_All() == Bytes{'s', 't', 'o', 'p'}) lower_layer::Unbind(to);
      });
  const net_sockets::Socket burst_socket = Socket_Of(burst);
  const net_sockets::Socket stopping_socket = Socket_Of(stopping);

  fixtures::Peer peer;
  fixtures::Peer second_peer;
  peer.Send_To(burst, {'h', 'o', 'l', 'd'});
  ASSERT_TRUE(entered.Wait());
  // While the receiver is held, the bursts pile up on their sockets.
  for (int i = 0; i < Burst; ++i) {
    const fixtures::Peer& sender = i % 3 == 0 ? second_peer : peer;
    sender.Send_To(burst, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  }
  for (uint8_t i = 0; i < 3; ++i) peer.Send_To(other, {'o', i});
  for (uint8_t i = 0; i < 3; ++i) peer.Send_To(stopping, {'s', i});
  peer.Send_To(stopping, {'s', 't', 'o', 'p'});
  for (uint8_t i = 0; i < 5; ++i) peer.Send_To(stopping, {'l', 'a', 't', 'e', i});
  // A datagram sent on the loopback is in the socket's queue when the send returns.
  const bool queued = fixtures::Eventually(
      [&] { return Pending_Bytes(burst_socket) > 0 && Pending_Bytes(stopping_socket) > 0; });
  release.Open();
  ASSERT_TRUE(queued);

  ASSERT_TRUE(burst_inbox.Wait_For(1 + Burst));
  ASSERT_TRUE(other_inbox.Wait_For(3));
  ASSERT_TRUE(stopping_inbox.Wait_For(4));
  const auto deliveries = burst_inbox.Deliveries();
  ASSERT_EQ(deliveries.size(), static_cast<size_t>(1 + Burst));
  for (int i = 0; i < Burst; ++i) {
    const auto& delivery = deliveries[1 + static_cast<size_t>(i)];
    EXPECT_EQ(delivery.bytes, (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}))
        << "datagram " << i;
    const int sender_port = (i % 3 == 0 ? second_peer : peer).Port();
    EXPECT_EQ(fixtures::Port_Of(delivery.from_handle), sender_port) << "datagram " << i;
  }
  // A probe through the socket still watched shows the receiver has passed the stop.
  peer.Send_To(other, {'p'});
  ASSERT_TRUE(other_inbox.Wait_For(4));
  const auto stopped = stopping_inbox.Deliveries();
  ASSERT_EQ(stopped.size(), 4u) << "datagrams after the unbind were delivered";
  EXPECT_EQ(stopped.back().bytes, (Bytes{'s', 't', 'o', 'p'}));
  EXPECT_EQ(Socket_Of(stopping), -1);
  EXPECT_FALSE(Is_Open(stopping_socket));
}

TEST_F(Inet_Receiver_Test, AnUnbindBetweenTheSnapshotAndTheWaitDoesNotEndTheReceiver) {
  static fixtures::Gate* in_hook;
  static fixtures::Gate* unbound;
  static std::atomic<bool> armed;
  fixtures::Gate in_hook_gate;
  fixtures::Gate unbound_gate;
  in_hook = &in_hook_gate;
  unbound = &unbound_gate;
  armed = false;

  fixtures::Inbox inbox;
  const Address_CA stays = Bind_Any(inbox.Handler());
  const Address_CA goes = Bind_Any(inbox.Handler());
  fixtures::Capture_Stdout output;
  inet::test_hooks::Set_Before_Wait([] {
    if (!armed.exchange(false)) return;
    in_hook->Open();
    unbound->Wait();
  });
  armed = true;

  // One pass of the receiver brings it to the hook with a snapshot that still holds `goes`.
  fixtures::Peer peer;
  peer.Send_To(stays, {'1'});
  ASSERT_TRUE(in_hook_gate.Wait());
  const net_sockets::Socket closed = Socket_Of(goes);
  lower_layer::Unbind(goes);
  EXPECT_FALSE(Is_Open(closed));
  unbound_gate.Open();

  peer.Send_To(stays, {'2'});
  ASSERT_TRUE(inbox.Wait_For(2)) << output.Text();
  inet::test_hooks::Set_Before_Wait(nullptr);
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  EXPECT_EQ(output.Text().find("Unexpected exception raised"), std::string::npos) << output.Text();
}

TEST_F(Inet_Receiver_Test, AFailedWaitOnAnUnchangedSnapshotTakesTheFatalPath) {
  fixtures::Inbox inbox;
  fixtures::Peer peer;
  fixtures::Capture_Stdout output;
  const Address_CA victim = Bind_Any(inbox.Handler());
  const Address_CA other = Bind_Any(inbox.Handler());
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();
  const net_sockets::Socket other_socket = Socket_Of(other);
  // Closed behind the registries' back: the next wait on the same snapshot fails.
  ::close(Socket_Of(victim));
  peer.Send_To(Port_Of_Socket(dummy), {1});

  const bool stopped = inet::test_hooks::Wait_No_Receiver(10s);
  // Each waits for its state: the last line is written just before the receiver ends, and a
  // closed descriptor's number may be taken for a moment by another thread of this process.
  const bool ended = fixtures::Eventually(
      [&] { return output.Text().find("Everything should terminate...\n") != std::string::npos; });
  const bool closed =
      fixtures::Eventually([&] { return !Is_Open(dummy) && !Is_Open(other_socket); });
  const std::string text = output.End();  // GoogleTest's reasons are seen from here on
  ASSERT_TRUE(stopped) << text;
  EXPECT_TRUE(ended) << text;
  EXPECT_NE(text.find("=> Lower_Layer.Inet (Receiver_Task): Unexpected exception raised "
                      "NET_SOCKETS.SELECT_FAILED\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("=> Lower_Layer.Inet (Receiver_Task): Everything should terminate...\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(closed) << "dummy open: " << Is_Open(dummy)
                      << ", other open: " << Is_Open(other_socket);
  EXPECT_TRUE(inet::test_hooks::Watched_Sockets().empty());
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 0);
}

// A program that inherits hundreds of open descriptors: every socket it binds, the dummy's
// included, is numbered above them, and the receiver still serves them all.
TEST_F(Inet_Test, TheReceiverServesSocketsNumberedAboveThreeHundred) {
  std::vector<net_sockets::Owned_Socket> inherited;
  while (inherited.empty() || inherited.back().get() < 300) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    inherited.emplace_back(fd);
  }
  inet::Start_Receiver();
  fixtures::Inbox inbox;
  const Address_CA first = Bind_Any(inbox.Handler());
  const Address_CA second = Bind_Any(inbox.Handler());
  EXPECT_GT(inet::test_hooks::Dummy_Socket(), 300);
  EXPECT_GT(Socket_Of(first), 300);
  fixtures::Peer peer;
  peer.Send_To(first, {'1'});
  peer.Send_To(second, {'2'});
  peer.Send_To(first, {'3'});
  ASSERT_TRUE(inbox.Wait_For(3));
  std::multiset<Bytes> got;
  for (const auto& delivery : inbox.Deliveries()) got.insert(delivery.bytes);
  EXPECT_EQ(got, (std::multiset<Bytes>{{'1'}, {'2'}, {'3'}}));
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
}

// A program that set a failure procedure is told, once, with the error's name, after the
// receiver has closed its sockets; the receiver prints nothing itself.
TEST_F(Inet_Receiver_Test, AFailureProcedureIsToldOfTheErrorInsteadOfTheFatalPathsLines) {
  struct Told {
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex
    bool dummy_open_then = true;     // guarded by mutex
  };
  static Told* told;
  Told record;
  told = &record;
  static net_sockets::Socket dummy;
  fixtures::Capture_Stdout output;
  const Address_CA failing = Bind_Any(
      [](const Address_CA&, const Address_CA&, Stream&) { VOSTREL_RAISE(support::RANGE_ERROR); });
  dummy = inet::test_hooks::Dummy_Socket();
  inet::Set_Failure_Procedure([](const std::string& name) {
    std::lock_guard lock(told->mutex);
    told->names.push_back(name);
    told->dummy_open_then = Is_Open(dummy);
  });
  struct Unset {
    ~Unset() { inet::Set_Failure_Procedure(nullptr); }
  } unset;

  fixtures::Peer peer;
  peer.Send_To(failing, {'!'});
  const bool stopped = inet::test_hooks::Wait_No_Receiver(10s);
  const std::string text = output.End();  // GoogleTest's reasons are seen from here on
  ASSERT_TRUE(stopped);
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.names, std::vector<std::string>{"RANGE_ERROR"});
  EXPECT_FALSE(record.dummy_open_then);
  EXPECT_EQ(text, "");
}

TEST_F(Inet_Receiver_Test,
       AnErrorEscapingAHandlerStopsTheReceiverAndLeavesTheTerminatorsToTheStopper) {
  fixtures::Capture_Stdout output;
  const Address_CA failing = Bind_Any(
      [](const Address_CA&, const Address_CA&, Stream&) { VOSTREL_RAISE(support::RANGE_ERROR); });
  const net_sockets::Socket failing_socket = Socket_Of(failing);
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();
  const Address_CA quiet = Bind_Any(nullptr);
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  misc_util_terminators::Register_Terminator(
      [&] {
        ran_on = std::this_thread::get_id();
        ++runs;
      },
      "Test_Terminator");

  fixtures::Peer peer;
  peer.Send_To(failing, {'!'});
  const bool stopped = inet::test_hooks::Wait_No_Receiver(10s);
  const bool ended = fixtures::Eventually(
      [&] { return output.Text().find("Everything should terminate...\n") != std::string::npos; });
  const bool closed =
      fixtures::Eventually([&] { return !Is_Open(failing_socket) && !Is_Open(dummy); });
  const std::string text = output.End();  // GoogleTest's reasons are seen from here on
  ASSERT_TRUE(stopped) << text;
  EXPECT_TRUE(ended) << text;
  EXPECT_EQ(runs, 0) << "the receiver ran the terminators";
  const size_t raised =
      text.find("=> Lower_Layer.Inet (Receiver_Task): Unexpected exception raised RANGE_ERROR\n");
  const size_t ending =
      text.find("=> Lower_Layer.Inet (Receiver_Task): Everything should terminate...\n");
  ASSERT_NE(raised, std::string::npos) << text;
  ASSERT_NE(ending, std::string::npos) << text;
  EXPECT_LT(raised, ending);
  EXPECT_EQ(misc_util_terminators::Image(), "(Test_Terminator)");
  EXPECT_TRUE(closed) << "failing open: " << Is_Open(failing_socket)
                      << ", dummy open: " << Is_Open(dummy);
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 1) << "the bind without a handler stays";

  // The thread that stops the machinery runs them, and joins the receiver.
  misc_util_terminators::Execute_Terminators();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_NO_THROW(inet::Stop_Receiver());

  // A new start gives a receiver that works.
  inet::Start_Receiver();
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  fixtures::Inbox inbox;
  const Address_CA fresh = Bind_Any(inbox.Handler());
  peer.Send_To(fresh, {'n', 'e', 'w'});
  ASSERT_TRUE(inbox.Wait_For(1));
}

TEST_F(Inet_Test, StopReceiverStopsTheReceiverAndClosesEveryWatchedSocketOnly) {
  const Address_CA quiet = Bind_Any(nullptr);
  const int with_quiet = fixtures::Count_Open_Descriptors();
  inet::Start_Receiver();
  fixtures::Inbox inbox;
  const Address_CA first = Bind_Any(inbox.Handler());
  const Address_CA second = Bind_Any(inbox.Handler());
  const std::vector<net_sockets::Socket> watched = inet::test_hooks::Watched_Sockets();
  ASSERT_EQ(watched.size(), 3u);
  // The receiver's stop is its own, not a terminator's.
  EXPECT_EQ(misc_util_terminators::Image(), "()");

  inet::Stop_Receiver();
  // Returned only after the receiver has finished.
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 0);
  for (net_sockets::Socket socket : watched) EXPECT_FALSE(Is_Open(socket)) << socket;
  EXPECT_TRUE(inet::test_hooks::Watched_Sockets().empty());
  EXPECT_EQ(inet::test_hooks::Dummy_Socket(), -1);
  EXPECT_EQ(fixtures::Count_Open_Descriptors(), with_quiet);

  // The bind without a handler is untouched.
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 1);
  fixtures::Peer peer;
  peer.Send_To(quiet, {'q'});
  Stream buffer(16);
  EXPECT_EQ(lower_layer::Receive(quiet, buffer), peer.Address());
  EXPECT_EQ(buffer.Get_All(), Bytes{'q'});

  // Stopping again does nothing; a bind with a handler starts no receiver, the next start does.
  EXPECT_NO_THROW(inet::Stop_Receiver());
  const Address_CA again = Bind_Any(inbox.Handler());
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 0);
  inet::Start_Receiver();
  peer.Send_To(again, {'g'});
  ASSERT_TRUE(inbox.Wait_For(1));
  EXPECT_EQ(inbox.Deliveries()[0].to_handle, again);
}

// The explicit start (the transport's Start, as a program's start-up calls it): a receiver,
// watching only its dummy, runs before any bind; a second start changes nothing, and the binds
// that follow use that receiver. A start from a handler, which
// holds The_Mutex on the receiver thread, is refused and leaves the receiver running.
TEST_F(Inet_Test, StartReceiverStartsOneReceiverBeforeAnyBindAndIsRefusedFromAHandler) {
  const uint64_t started = inet::test_hooks::Receivers_Started();
  lower_layer_udp::Start();
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();
  ASSERT_NE(dummy, -1);
  EXPECT_EQ(inet::test_hooks::Watched_Sockets(), std::vector<net_sockets::Socket>{dummy});
  EXPECT_EQ(inet::test_hooks::Bound_Addresses(), 1);

  inet::Start_Receiver();
  std::atomic<bool> refused{false};
  fixtures::Inbox inbox;
  const Address_CA starting = Bind_Any([&](const Address_CA&, const Address_CA&, Stream&) {
    try {
      inet::Start_Receiver();
    } catch (const lower_layer::BINDING_ERROR&) {
      refused = true;
    }
  });
  const Address_CA plain = Bind_Any(inbox.Handler());
  EXPECT_EQ(inet::test_hooks::Receivers_Started(), started + 1);
  EXPECT_EQ(inet::test_hooks::Dummy_Socket(), dummy);

  fixtures::Peer peer;
  peer.Send_To(starting, {'s'});
  peer.Send_To(plain, {'p'});
  ASSERT_TRUE(inbox.Wait_For(1));
  EXPECT_TRUE(refused);
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  EXPECT_EQ(inet::test_hooks::Receivers_Started(), started + 1);
}

TEST_F(Inet_Receiver_Test, AStopFromAHandlerEndsTheReceiverOnceTheHandlerHasReturned) {
  std::atomic<bool> handler_returned{false};
  const Address_CA stopping = Bind_Any([&](const Address_CA&, const Address_CA&, Stream&) {
    inet::Stop_Receiver();  // only asks: the receiver cannot wait for itself
    EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
    handler_returned = true;
  });
  const net_sockets::Socket stopping_socket = Socket_Of(stopping);
  const net_sockets::Socket dummy = inet::test_hooks::Dummy_Socket();

  fixtures::Peer peer;
  peer.Send_To(stopping, {'s'});
  ASSERT_TRUE(inet::test_hooks::Wait_No_Receiver(10s));
  EXPECT_TRUE(handler_returned);
  // Closed before the receiver ends; a closed descriptor's number may be taken for a moment by
  // another thread of this process, so the test waits until both numbers are free.
  EXPECT_TRUE(fixtures::Eventually([&] { return !Is_Open(stopping_socket) && !Is_Open(dummy); }))
      << "stopping open: " << Is_Open(stopping_socket) << ", dummy open: " << Is_Open(dummy);
  EXPECT_TRUE(inet::test_hooks::Watched_Sockets().empty());

  // Joined by a stop from this thread; the next start gives a new receiver.
  EXPECT_NO_THROW(inet::Stop_Receiver());
  inet::Start_Receiver();
  fixtures::Inbox inbox;
  const Address_CA fresh = Bind_Any(inbox.Handler());
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
  peer.Send_To(fresh, {'n'});
  ASSERT_TRUE(inbox.Wait_For(1));
}

TEST_F(Inet_Receiver_Test, StopsOnSeveralThreadsAtOnceAllReturnAfterTheReceiverHasFinished) {
  fixtures::Inbox inbox;
  const Address_CA watched = Bind_Any(inbox.Handler());
  const net_sockets::Socket watched_socket = Socket_Of(watched);
  constexpr int Stoppers = 4;
  std::array<std::atomic<int>, Stoppers> seen_alive{};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < Stoppers; ++i) {
    stoppers.emplace_back([&, i] {
      inet::Stop_Receiver();
      seen_alive[static_cast<size_t>(i)] = inet::test_hooks::Receiver_Threads();
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  for (int i = 0; i < Stoppers; ++i) EXPECT_EQ(seen_alive[static_cast<size_t>(i)], 0) << i;
  EXPECT_FALSE(Is_Open(watched_socket));
}

// Two peers take turns: the first datagram of each may cost its address, the later ones
// reuse it and allocate nothing, and every datagram still names its own sender.
TEST_F(Inet_Receiver_Test, TheReceiverAllocatesNothingPerDatagramOfASenderItHasSeen) {
  ASSERT_TRUE(fixtures::allocations::Replaced()) << "the allocation counter is not in force";
  constexpr int Count = 20;
  static std::array<uint64_t, Count> allocations;
  static std::array<const Stream*, Count> buffers;
  static std::array<int, Count> sender_ports;
  static std::atomic<int> handled;
  handled = 0;
  // This handler itself allocates nothing.
  const Address_CA local = Bind_Any([](const Address_CA& from, const Address_CA&, Stream& buffer) {
    const int index = handled.load();
    if (index >= Count) return;
    allocations[static_cast<size_t>(index)] = allocations_on_this_thread;
    buffers[static_cast<size_t>(index)] = &buffer;
    sender_ports[static_cast<size_t>(index)] =
        static_cast<int>(net_sockets::To_Integer(dynamic_cast<const inet::Address&>(*from).Port()));
    handled.store(index + 1);
  });
  fixtures::Peer peers[2];
  for (int i = 0; i < Count; ++i) {
    peers[i % 2].Send_To(local, {static_cast<uint8_t>(i)});
    // One at a time, so that the turns arrive in the order sent.
    ASSERT_TRUE(fixtures::Eventually([i] { return handled.load() == i + 1; }));
  }
  // Beyond the two addresses only the re-entrant mutex's waiting queue may take a storage
  // block now and then (it grows by a block every 64 entries), never one per datagram.
  uint64_t extra = 0;
  for (int i = 2; i < Count; ++i) {
    extra += allocations[static_cast<size_t>(i)] - allocations[static_cast<size_t>(i - 1)];
  }
  EXPECT_LE(extra, 2u) << "allocations for 18 datagrams of senders already seen";
  for (int i = 0; i < Count; ++i) {
    EXPECT_EQ(sender_ports[static_cast<size_t>(i)], peers[i % 2].Port()) << "datagram " << i;
  }
  // The datagrams land in the receiver's buffers made at its start (its one buffer and its 16
  // read-ahead slots), reused: 20 datagrams never see more than 17 of them.
  const std::set<const Stream*> distinct(buffers.begin(), buffers.end());
  EXPECT_LE(distinct.size(), 17u) << "receive buffers made per datagram";
}

TEST_F(Inet_Receiver_Test, BindsAndUnbindsOnOtherThreadsDoNotDisturbTheTraffic) {
  fixtures::Inbox steady;
  const Address_CA stable = Bind_Any(steady.Handler());
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    fixtures::Inbox ignored;
    for (int i = 0; i < 200 && !stop; ++i) {
      Address_CA address = uni::New_Address();
      lower_layer::Bind_Any(address, i % 2 == 0 ? ignored.Handler() : nullptr);
      lower_layer::Unbind(address);
    }
  });
  fixtures::Peer peer;
  constexpr size_t Count = 100;
  for (size_t i = 0; i < Count; ++i) peer.Send_To(stable, {static_cast<uint8_t>(i)});
  const bool all = steady.Wait_For(Count);
  stop = true;
  churn.join();
  ASSERT_TRUE(all) << steady.Size();
  const auto deliveries = steady.Deliveries();
  for (size_t i = 0; i < Count; ++i) EXPECT_EQ(deliveries[i].bytes[0], i) << "in order";
  EXPECT_EQ(inet::test_hooks::Receiver_Threads(), 1);
}

}  // namespace
