// lower_layer_udp over real sockets on this host: end points built and bound with a handler or with
// a receive queue, datagrams exchanged between them, and once between two processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/free_port.hpp"
#include "tests/fixtures/process_driver.hpp"
#include "transport/internal/lower_layer-inet-udp.hpp"
#include "transport/internal/lower_layer-inet.hpp"
#include "transport/internal/lower_layer_udp-network.hpp"
#include "transport/internal/net_sockets.hpp"
#include "transport/lower_layer-faults.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lower_layer_udp::End_Point_Type;
using lower_layer_udp::Stream;
namespace udp = lower_layer_udp;

// Every wait of these tests ends by itself after this long.
constexpr auto Deadline = 10s;

constexpr const char* Unicast_Kind = "LOWER_LAYER.INET.UDP.UNI.ADDRESS";
constexpr const char* Multicast_Kind = "LOWER_LAYER.INET.UDP.MULTI.ADDRESS";

// Unbinds its end point when the test ends, whatever happened.
class Bound {
 public:
  explicit Bound(End_Point_Type end_point) : end_point_(std::move(end_point)) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  ~Bound() {
    try {
      if (end_point_) udp::Unbind(end_point_);
    } catch (const std::exception&) {  // already unbound by the test
    }
  }
  const End_Point_Type& operator*() const { return end_point_; }

 private:
  End_Point_Type end_point_;
};

void Send_Id(const End_Point_Type& to, uint32_t id) {
  Stream buffer(1024);
  lower_layer::Write_U32(buffer, id);
  udp::Send(to, buffer);
}

// Receives one datagram from a queue end point; the id, or -1 when the deadline passed.
int64_t Receive_Id(const End_Point_Type& end_point, std::chrono::nanoseconds timeout = Deadline) {
  Stream buffer(udp::Max_Buffer_Size);
  if (udp::Receive(end_point, buffer, timeout)) return -1;
  return lower_layer::Read_U32(buffer);
}

// Waits until the condition holds (10 s at the most, as long as Deadline); false when it did not.
using fixtures::Eventually;

// What a handler end point received.
class Inbox {
 public:
  struct Delivery {
    uint32_t id;
    End_Point_Type from;
    End_Point_Type to;
    int64_t current_length;
    int64_t first;
  };

  udp::Handler_Type Handler() {
    return [this](const End_Point_Type& from, const End_Point_Type& to, Stream& buffer) {
      const int64_t length = buffer.Current_Length();
      const int64_t first = buffer.First();
      const uint32_t id = lower_layer::Read_U32(buffer);
      std::lock_guard lock(mutex_);
      deliveries_.push_back({id, from, to, length, first});
      changed_.notify_all();
    };
  }
  bool Wait_For(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Deadline, [&] { return deliveries_.size() >= count; });
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// A port that was free a moment ago on this host's address, where the module binds.
int Free_Port() {
  return fixtures::Free_Udp_Port(udp::To_IP(udp::Get_Host_Name()));
}

class Lower_Layer_UDP_Net : public ::testing::Test {
 protected:
  // The receiver runs from the transport's start, as in a program.
  void SetUp() override {
    udp::Start();
    udp::network::test_hooks::Restart();
  }
  void TearDown() override { udp::network::test_hooks::Restart(); }
};

TEST_F(Lower_Layer_UDP_Net, BuildChoosesMulticastInsideTheGroupRangeAndUnicastOutside) {
  struct Case {
    const char* ip;
    const char* kind;  // null: refused with BAD_ADDRESS
  };
  const Case cases[] = {
      {"224.0.0.0", Multicast_Kind},
      {"239.255.255.255", Multicast_Kind},
      {"224.0.0.1", Multicast_Kind},
      {"223.255.255.255", Unicast_Kind},
      {"127.0.0.1", Unicast_Kind},
      {"0.0.0.0", Unicast_Kind},
      // Outside the group range, so a unicast address, which takes only hosts below 224.0.0.0.
      {"240.0.0.0", nullptr},
      {"254.255.255.255", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    if (c.kind == nullptr) {
      EXPECT_THROW(udp::Build(c.ip, 5000), lower_layer::BAD_ADDRESS);
      continue;
    }
    const End_Point_Type end_point = udp::Build(c.ip, 5000);
    ASSERT_FALSE(udp::Is_Null(end_point));
    EXPECT_EQ(end_point->Kind_Name(), c.kind);
    EXPECT_EQ(udp::Image(end_point), std::string(c.kind) + " IP: " + c.ip + ", Port:  5000");
  }
}

TEST_F(Lower_Layer_UDP_Net, BuildRefusesTextThatIsNoDottedAddressAndPortsOutOfRange) {
  EXPECT_THROW(udp::Build("not an address", 5000), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(udp::Build("255.255.255.255", 5000), net_sockets::BAD_HOST_NO);
  EXPECT_THROW(udp::Build("127.0.0.1", 65536), support::RANGE_ERROR);
  EXPECT_THROW(udp::Build("127.0.0.1", -1), support::RANGE_ERROR);
  EXPECT_EQ(udp::Image(End_Point_Type()), "null");
}

TEST_F(Lower_Layer_UDP_Net, EndPointsGiveTheirAddressInHostOrderAndTheirPort) {
  struct Case {
    const char* ip;
    int port;
    uint32_t value;
  };
  const Case cases[] = {
      {"127.0.0.1", 80, 0x7f000001u},
      {"10.1.2.3", 65535, 0x0a010203u},
      {"0.0.0.0", 0, 0u},
      {"223.255.255.255", 1, 0xdfffffffu},
      {"224.0.0.1", 6000, 0xe0000001u},
      {"239.255.255.255", 256, 0xefffffffu},
      {"192.168.200.7", 4660, 0xc0a8c807u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const End_Point_Type end_point = udp::Build(c.ip, c.port);
    EXPECT_EQ(udp::IP_Of(end_point), c.value);
    EXPECT_EQ(udp::Port_Of(end_point), c.port);
  }
  // A bound end point gives what the system chose, as its image shows it.
  const End_Point_Type bound = udp::Bind_Any();
  const uint32_t ip = udp::IP_Of(bound);
  const std::string dotted = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) +
                             "." + std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
  EXPECT_EQ(udp::Image(bound), std::string(Unicast_Kind) + " IP: " + dotted +
                                   ", Port:  " + std::to_string(udp::Port_Of(bound)));
  udp::Unbind(bound);
  EXPECT_THROW(udp::IP_Of(End_Point_Type()), support::RANGE_ERROR);
  EXPECT_THROW(udp::Port_Of(End_Point_Type()), support::RANGE_ERROR);
}

TEST_F(Lower_Layer_UDP_Net, HandlerEndPointGetsEachDatagramWithItsSenderAndItself) {
  Inbox inbox;
  const Bound a(udp::Bind_Any(inbox.Handler()));
  for (uint32_t id = 1; id <= 3; ++id) Send_Id(*a, id);
  ASSERT_TRUE(inbox.Wait_For(3));
  std::set<uint32_t> ids;
  for (const auto& delivery : inbox.Deliveries()) {
    ids.insert(delivery.id);
    EXPECT_TRUE(delivery.to == *a);
    EXPECT_FALSE(udp::Is_Null(delivery.from));
    EXPECT_EQ(delivery.current_length, 4);
    EXPECT_EQ(delivery.first, 1);
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 3}));
}

// A program judges a peer's silence only once the receiver has read what had arrived: while a
// handler holds the receiver with datagrams waiting behind, it is not caught up since then;
// once it has read them and found the socket empty, it is.
TEST_F(Lower_Layer_UDP_Net, TheReceiverIsCaughtUpOnlyOnceItHasReadWhatWaitedOnItsSocket) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int handled = 0;
  const Bound a(udp::Bind_Any([&](const End_Point_Type&, const End_Point_Type&, Stream&) {
    std::unique_lock lock(mutex);
    ++handled;
    changed.notify_all();
    changed.wait_for(lock, Deadline, [&] { return release; });
  }));
  EXPECT_TRUE(
      Eventually([] { return udp::Receiver_Caught_Up_Since(std::chrono::steady_clock::now()); }));

  for (uint32_t id = 1; id <= 3; ++id) Send_Id(*a, id);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Deadline, [&] { return handled >= 1; }));
  }
  const auto held = std::chrono::steady_clock::now();
  EXPECT_FALSE(udp::Receiver_Caught_Up_Since(held));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Deadline, [&] { return handled == 3; }));
  }
  EXPECT_TRUE(Eventually([&] { return udp::Receiver_Caught_Up_Since(held); }));
}

TEST_F(Lower_Layer_UDP_Net, QueueEndPointDeliversThroughReceiveInArrivalOrder) {
  const Bound b(udp::Bind_Any());
  for (uint32_t id = 1; id <= 5; ++id) Send_Id(*b, id);
  for (int64_t id = 1; id <= 5; ++id) EXPECT_EQ(Receive_Id(*b), id);
}

// A handler answers by writing into the buffer it was given and sending it from there.
TEST_F(Lower_Layer_UDP_Net, HandlerRepliesToAQueueEndPointFromItsOwnBuffer) {
  const Bound b(udp::Bind_Any());
  const End_Point_Type reply_to = *b;
  const Bound a(
      udp::Bind_Any([reply_to](const End_Point_Type&, const End_Point_Type&, Stream& buffer) {
        const uint32_t id = lower_layer::Read_U32(buffer);
        udp::Reset(buffer);
        lower_layer::Write_U32(buffer, id + 1000);
        udp::Send(reply_to, buffer);
      }));
  for (uint32_t id = 1; id <= 3; ++id) {
    Send_Id(*a, id);
    EXPECT_EQ(Receive_Id(*b), id + 1000);
  }
}

TEST_F(Lower_Layer_UDP_Net, ReceiveWithZeroTimeOutOnAnEmptyQueueExpiresAtOnceAndKeepsTheBuffer) {
  const Bound b(udp::Bind_Any());
  Stream buffer(64);
  lower_layer::Write_U32(buffer, 0xA1B2C3D4);
  lower_layer::Write_U32(buffer, 7);
  (void)lower_layer::Read_U32(buffer);  // First is now 5
  EXPECT_TRUE(udp::Receive(*b, buffer, 0ns));
  EXPECT_EQ(buffer.Current_Length(), 4);
  EXPECT_EQ(buffer.First(), 5);
  EXPECT_EQ(lower_layer::Read_U32(buffer), 7u);
}

TEST_F(Lower_Layer_UDP_Net, ReceiveWaitsAtLeastItsTimeOut) {
  const Bound b(udp::Bind_Any());
  const auto start = Clock::now();
  EXPECT_EQ(Receive_Id(*b, 50ms), -1);
  EXPECT_GE(Clock::now() - start, 50ms);
  // A datagram queued later is still there for the next Receive.
  Send_Id(*b, 9);
  EXPECT_EQ(Receive_Id(*b), 9);
}

TEST_F(Lower_Layer_UDP_Net, ReceiveTakesADatagramThatArrivesWhileItWaits) {
  const Bound b(udp::Bind_Any());
  auto receiving = std::async(std::launch::async, [&] { return Receive_Id(*b); });
  EXPECT_EQ(receiving.wait_for(20ms), std::future_status::timeout);
  Send_Id(*b, 42);
  EXPECT_EQ(receiving.get(), 42);
}

TEST_F(Lower_Layer_UDP_Net, ReceiversOfOneQueueAreServedOneDatagramEachInTheOrderTheyCame) {
  const Bound b(udp::Bind_Any());
  auto first = std::async(std::launch::async, [&] { return Receive_Id(*b); });
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Receivers(*b) == 1; }));
  auto second = std::async(std::launch::async, [&] { return Receive_Id(*b); });
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Receivers(*b) == 2; }));
  Send_Id(*b, 1);
  ASSERT_EQ(first.wait_for(Deadline), std::future_status::ready);
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);
  Send_Id(*b, 2);
  EXPECT_EQ(second.get(), 2);
}

TEST_F(Lower_Layer_UDP_Net, The201stQueuedDatagramIsDroppedAndTheNextAfterAReceiveIsQueued) {
  const Bound b(udp::Bind_Any());
  const uint64_t dropped_before = udp::test_hooks::Dropped_Full();
  for (uint32_t id = 0; id <= udp::Pool_Size; ++id) Send_Id(*b, id);  // 201 datagrams
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Dropped_Full() == dropped_before + 1; }));
  EXPECT_EQ(udp::test_hooks::Queued(*b), udp::Pool_Size);
  EXPECT_EQ(Receive_Id(*b), 0);
  Send_Id(*b, 1000);
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Queued(*b) == udp::Pool_Size; }));
  for (int64_t id = 1; id < udp::Pool_Size; ++id) ASSERT_EQ(Receive_Id(*b), id);
  EXPECT_EQ(Receive_Id(*b), 1000);
  EXPECT_EQ(Receive_Id(*b, 0ns), -1);
  EXPECT_EQ(udp::test_hooks::Dropped_Full(), dropped_before + 1);
}

TEST_F(Lower_Layer_UDP_Net, The21stEndPointWithoutHandlerGetsNoResourcesAndStaysUnbound) {
  std::vector<std::unique_ptr<Bound>> bound;
  for (int i = 0; i < udp::Capacity; ++i) bound.push_back(std::make_unique<Bound>(udp::Bind_Any()));
  EXPECT_THROW(udp::Bind_Any(), udp::NO_RESOURCES);

  // A built end point refused for want of a slot is not left bound: it binds with a handler.
  Inbox inbox;
  const End_Point_Type built = udp::Build(udp::To_IP(udp::Get_Host_Name()), Free_Port());
  EXPECT_THROW(udp::Bind(built), udp::NO_RESOURCES);
  udp::Bind(built, inbox.Handler());
  const Bound with_handler(built);
  Send_Id(built, 8);
  ASSERT_TRUE(inbox.Wait_For(1));

  // Freeing one slot makes room for one more.
  bound.pop_back();
  const Bound again(udp::Bind_Any());
  Send_Id(*again, 5);
  EXPECT_EQ(Receive_Id(*again), 5);
  EXPECT_THROW(udp::Bind_Any(), udp::NO_RESOURCES);
}

TEST_F(Lower_Layer_UDP_Net, ReceiveWithoutAReceiveSlotFailsWithNoBindBeforeReceive) {
  Inbox inbox;
  const Bound with_handler(udp::Bind_Any(inbox.Handler()));
  const End_Point_Type unbound_queue = udp::Bind_Any();
  udp::Unbind(unbound_queue);
  struct Case {
    const char* name;
    End_Point_Type end_point;
  };
  const Case cases[] = {
      {"bound with a handler", *with_handler},
      {"never bound", udp::Build("127.0.0.1", 9)},
      {"unbound", unbound_queue},
      {"null", End_Point_Type()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream buffer(16);
    EXPECT_THROW(udp::Receive(c.end_point, buffer, 0ns), udp::NO_BIND_BEFORE_RECEIVE);
    End_Point_Type sender;
    EXPECT_THROW(udp::Receive_From(c.end_point, buffer, 10ms, sender), udp::NO_BIND_BEFORE_RECEIVE);
  }
}

TEST_F(Lower_Layer_UDP_Net, UnbindOfAHandlerEndPointSucceedsAndStopsDelivery) {
  Inbox inbox;
  const End_Point_Type a = udp::Bind_Any(inbox.Handler());
  Send_Id(a, 1);
  ASSERT_TRUE(inbox.Wait_For(1));
  EXPECT_NO_THROW(udp::Unbind(a));
  EXPECT_THROW(udp::Unbind(a), lower_layer::UNBINDING_ERROR);
}

TEST_F(Lower_Layer_UDP_Net, UnbindDropsQueuedDatagramsAndEndsAWaitingReceive) {
  const End_Point_Type b = udp::Bind_Any();
  for (uint32_t id = 0; id < 3; ++id) Send_Id(b, id);
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Queued(b) == 3; }));
  udp::Unbind(b);
  EXPECT_EQ(udp::test_hooks::Queued(b), -1);

  const End_Point_Type c = udp::Bind_Any();
  auto waiting = std::async(std::launch::async, [&] { return Receive_Id(c); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  udp::Unbind(c);
  ASSERT_EQ(waiting.wait_for(Deadline), std::future_status::ready);
  EXPECT_THROW(waiting.get(), udp::NO_BIND_BEFORE_RECEIVE);
}

TEST_F(Lower_Layer_UDP_Net, QueuedDatagramLongerThanTheBufferStaysFirst) {
  const Bound b(udp::Bind_Any());
  Stream big(1024);
  for (uint32_t i = 0; i < 10; ++i) lower_layer::Write_U32(big, i);
  udp::Send(*b, big);
  ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Queued(*b) == 1; }));
  Stream small(16);
  lower_layer::Write_U32(small, 77);
  EXPECT_THROW(udp::Receive(*b, small, Deadline), support::RANGE_ERROR);
  EXPECT_EQ(small.Current_Length(), 4);
  Stream large(64);
  EXPECT_FALSE(udp::Receive(*b, large, Deadline));
  EXPECT_EQ(large.Current_Length(), 40);
}

TEST_F(Lower_Layer_UDP_Net, BindOnABuiltAddressOfThisHostQueuesWhatArrives) {
  const int port = Free_Port();
  const std::string my_ip = udp::To_IP(udp::Get_Host_Name());
  const End_Point_Type built = udp::Build(my_ip, port);
  udp::Bind(built);
  const Bound bound(built);
  Send_Id(udp::Build(my_ip, port), 31);  // a second, equal end point
  EXPECT_EQ(Receive_Id(built), 31);
}

TEST_F(Lower_Layer_UDP_Net, SendFromABoundSourceIsReportedAsTheSender) {
  Inbox inbox;
  const Bound source(udp::Bind_Any(inbox.Handler()));
  const Bound b(udp::Bind_Any());
  Stream datagram(1024);
  lower_layer::Write_U32(datagram, 12);
  udp::Send_From(*source, *b, datagram);
  Stream buffer(64);
  End_Point_Type sender;
  ASSERT_FALSE(udp::Receive_From(*b, buffer, Deadline, sender));
  EXPECT_EQ(lower_layer::Read_U32(buffer), 12u);
  EXPECT_TRUE(sender == *source);
}

// Two datagrams from two senders wait in one queue together: each is reported with its own
// sender, whichever came first (a queue that kept one sender per slot named the later one's
// sender for both).
TEST_F(Lower_Layer_UDP_Net, EachQueuedDatagramIsReportedWithItsOwnSender) {
  Inbox inbox;
  const Bound first_source(udp::Bind_Any(inbox.Handler()));
  const Bound second_source(udp::Bind_Any(inbox.Handler()));
  struct Case {
    const char* name;
    const End_Point_Type* earlier;
    const End_Point_Type* later;
  };
  const Case cases[] = {
      {"first source, then second", &*first_source, &*second_source},
      {"second source, then first", &*second_source, &*first_source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound b(udp::Bind_Any());
    Stream datagram(1024);
    lower_layer::Write_U32(datagram, 1);
    udp::Send_From(*c.earlier, *b, datagram);
    ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Queued(*b) == 1; }));
    udp::Reset(datagram);
    lower_layer::Write_U32(datagram, 2);
    udp::Send_From(*c.later, *b, datagram);
    ASSERT_TRUE(Eventually([&] { return udp::test_hooks::Queued(*b) == 2; }));
    for (const auto& [id, source] : {std::pair{1u, c.earlier}, std::pair{2u, c.later}}) {
      Stream buffer(64);
      End_Point_Type sender;
      ASSERT_FALSE(udp::Receive_From(*b, buffer, Deadline, sender));
      EXPECT_EQ(lower_layer::Read_U32(buffer), id);
      EXPECT_TRUE(sender == *source)
          << "datagram " << id << " reported from " << udp::Image(sender);
    }
  }
}

TEST_F(Lower_Layer_UDP_Net, DelayedAndLossyDatagramsReachTheirQueue) {
  udp::Set_Random_Propagation_Delay(0, 5);
  udp::Set_Faults_Vector({false, true});
  const Bound b(udp::Bind_Any());
  constexpr uint32_t Count = 100;
  for (uint32_t id = 0; id < Count; ++id) Send_Id(*b, id);
  std::set<int64_t> ids;
  const auto end = Clock::now() + Deadline;
  for (uint32_t i = 0; i < Count / 2 && Clock::now() < end; ++i) {
    ids.insert(Receive_Id(*b, end - Clock::now()));
  }
  EXPECT_EQ(ids.size(), Count / 2);
  EXPECT_EQ(ids.count(-1), 0u);
  EXPECT_EQ(Receive_Id(*b, 50ms), -1);  // the other half is lost
}

// Wait_Sent: whatever delays are drawn, every datagram handed over before it reaches its peer
// before one handed over after it returns true; a limit that runs out first returns false and
// loses nothing.
TEST_F(Lower_Layer_UDP_Net, WaitSentReturnsOnceWhatWasHandedOverHasLeft) {
  const Bound b(udp::Bind_Any());
  EXPECT_TRUE(udp::Wait_Sent(0ns));  // no delay: nothing ever waits
  Send_Id(*b, 1);
  EXPECT_TRUE(udp::Wait_Sent(0ns));
  EXPECT_EQ(Receive_Id(*b), 1);

  udp::Set_Random_Propagation_Delay(0, 200);
  EXPECT_TRUE(udp::Wait_Sent(0ns));  // an empty delay buffer
  constexpr uint32_t Before = 40;
  for (uint32_t id = 0; id < Before; ++id) Send_Id(*b, id);
  ASSERT_TRUE(udp::Wait_Sent(Deadline));
  // Its own delay may be far shorter than theirs.
  Send_Id(*b, 1000);
  std::set<int64_t> first;
  for (uint32_t k = 0; k < Before; ++k) first.insert(Receive_Id(*b));
  EXPECT_EQ(first.size(), Before);
  EXPECT_EQ(first.count(-1), 0u);
  EXPECT_EQ(first.count(1000), 0u) << "a datagram sent after Wait_Sent overtook one before";
  EXPECT_EQ(Receive_Id(*b), 1000);

  udp::Set_Fixed_Propagation_Delay(300);
  Send_Id(*b, 7);
  EXPECT_FALSE(udp::Wait_Sent(10ms));
  EXPECT_EQ(Receive_Id(*b), 7);
}

// --- batches of the send thread ---------------------------------------------------------------

namespace faults = lower_layer::faults;
namespace inet = lower_layer::inet;

// The port of an internet end point, in host order.
int Port_Of(const End_Point_Type& end_point) {
  return ntohs(static_cast<uint16_t>(static_cast<const inet::Address&>(*end_point).Port()));
}

// The local port of the unbound send socket that plain sends leave through.
int Send_Socket_Port() {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(inet::udp::Send_Socket(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return -1;
  }
  return ntohs(local.sin_port);
}

// Makes room for a whole burst in the receive buffer of a bound end point's socket, so that
// none of it is dropped while the receiver thread catches up.
void Widen_Receive_Buffer(const End_Point_Type& end_point) {
  inet::Recv_Info_CA info;
  {
    inet::Hold hold(inet::The_Mutex());
    ASSERT_TRUE(inet::Recv_Addresses().Get_Element(end_point, info));
  }
  const int socket = static_cast<const inet::udp::Recv_Info&>(*info).Bound_Socket();
  const int size = 1 << 20;
  ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
}

// Binds an end point that delivers to the inbox, its socket widened for a whole burst.
End_Point_Type Bind_Widened(Inbox& inbox) {
  End_Point_Type end_point = udp::Bind_Any(inbox.Handler());
  Widen_Receive_Buffer(end_point);
  return end_point;
}

// A SEND fault model that holds the first thread to ask (the send thread, busy with the first
// delayed datagram) until Open, so that every datagram sent meanwhile is due in the send thread's
// next pass; it answers false to that first question and true to the questions listed (counted
// from 1, the held one included).
class Holding_Model : public faults::Fault_Model {
 public:
  explicit Holding_Model(std::set<int> failing = {}) : failing_(std::move(failing)) {}
  bool Should_Fail() override {
    std::unique_lock lock(mutex_);
    const int asked = ++asked_;
    if (asked == 1) {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, Deadline, [&] { return open_; });
      return false;
    }
    return failing_.count(asked) > 0;
  }
  bool Wait_Held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, Deadline, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  const std::set<int> failing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;  // guarded by mutex_
  bool held_ = false;
  bool open_ = false;
};

// Installs the model for SEND while it lives. On the way out it opens the model, stops the send
// thread (so that no thread is inside the model any more) and removes it, printing off again.
class Installed {
 public:
  explicit Installed(Holding_Model& model) : model_(model) {
    faults::Set_Fault_Model(&model_, nullptr, faults::Fault_Type::SEND);
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  ~Installed() {
    model_.Open();
    udp::network::test_hooks::Restart();
    faults::Set_Fault_Model(nullptr, nullptr, faults::Fault_Type::SEND);
    faults::Print_Information(false);
  }

 private:
  Holding_Model& model_;
};

// The system calls that sent batches, and the datagrams they took.
struct Batch_Counts {
  uint64_t calls = inet::test_hooks::Send_Many_Calls();
  uint64_t datagrams = inet::test_hooks::Send_Many_Datagrams();
  uint64_t Calls_Since() const { return inet::test_hooks::Send_Many_Calls() - calls; }
  uint64_t Datagrams_Since() const { return inet::test_hooks::Send_Many_Datagrams() - datagrams; }
};

// The send thread held on a first datagram (id 0, to `to`) with the holding model installed and
// no delay, so that what the test sends next is due in one pass once the model is opened; the
// batch counts are those from before the first datagram.
class Held_Pass {
 public:
  explicit Held_Pass(const End_Point_Type& to) : installed_(model_) {
    udp::Set_Fixed_Propagation_Delay(0);
    Send_Id(to, 0);
    held_ = model_.Wait_Held();
  }
  bool Held() const { return held_; }
  Holding_Model& Model() { return model_; }
  const Batch_Counts& Before() const { return before_; }

 private:
  Holding_Model model_;
  const Installed installed_;
  const Batch_Counts before_;
  bool held_ = false;
};

// The id of a datagram sent after a burst has left, on the same way in: a datagram of the burst
// that left twice would arrive before it.
constexpr uint32_t Marker = 0xFFFF0000;

// Sends the marker to the end point as the last id expected, and waits until as many datagrams
// as expected have arrived; false when they did not by the deadline.
bool Marker_Arrives(Inbox& inbox, const End_Point_Type& to, std::vector<uint32_t>& expected) {
  Send_Id(to, Marker);
  expected.push_back(Marker);
  return inbox.Wait_For(expected.size());
}

// How a datagram of a burst leaves.
enum class Way { PLAIN, FROM_BOUND, FROM_UNBOUND };

// 250 datagrams due in one pass, sent plainly, from a bound source and from an unbound one in
// runs: each arrives once, in the order they were sent, from the socket its way leaves through.
// The runs that share a socket reach the system in one call each; only the unbound source's
// datagrams leave alone, through their temporary sockets.
TEST_F(Lower_Layer_UDP_Net, ABurstDueInOnePassArrivesOnceInOrderFromTheRightSockets) {
  Inbox inbox;
  Inbox source_inbox;
  const Bound to(Bind_Widened(inbox));
  const Bound source(udp::Bind_Any(source_inbox.Handler()));
  const End_Point_Type unbound_source = udp::Build("127.0.0.1", Free_Port());
  struct Run {
    Way way;
    uint32_t count;
  };
  const Run runs[] = {{Way::PLAIN, 100},
                      {Way::FROM_BOUND, 100},
                      {Way::FROM_UNBOUND, 10},
                      {Way::PLAIN, 30},
                      {Way::FROM_BOUND, 9}};
  std::vector<Way> ways{Way::PLAIN};  // id 0 is the datagram the model holds
  for (const auto& run : runs) ways.insert(ways.end(), run.count, run.way);

  Held_Pass pass(*to);
  ASSERT_TRUE(pass.Held());
  Holding_Model& model = pass.Model();
  const Batch_Counts& before = pass.Before();
  for (uint32_t id = 1; id < ways.size(); ++id) {
    Stream buffer(64);
    lower_layer::Write_U32(buffer, id);
    switch (ways[id]) {
      case Way::PLAIN:
        udp::Send(*to, buffer);
        break;
      case Way::FROM_BOUND:
        udp::Send_From(*source, *to, buffer);
        break;
      case Way::FROM_UNBOUND:
        udp::Send_From(unbound_source, *to, buffer);
        break;
    }
  }
  ASSERT_EQ(udp::network::test_hooks::Waiting(), static_cast<int>(ways.size()));
  model.Open();
  ASSERT_TRUE(inbox.Wait_For(ways.size()));
  ASSERT_TRUE(Eventually([] { return udp::network::test_hooks::Waiting() == 0; }));
  // A last datagram on the same way in: a datagram sent twice would arrive before it.
  Send_Id(*to, Marker);
  ASSERT_TRUE(inbox.Wait_For(ways.size() + 1));
  // The send thread counts a batch after the system took it, so the marker may arrive before
  // its count; it frees the marker's entry only after its pass is over, counts included.
  ASSERT_TRUE(Eventually([] { return udp::network::test_hooks::Waiting() == 0; }));

  auto deliveries = inbox.Deliveries();
  ASSERT_EQ(deliveries.size(), ways.size() + 1);
  EXPECT_EQ(deliveries.back().id, Marker);
  deliveries.pop_back();
  const int send_port = Send_Socket_Port();
  ASSERT_GT(send_port, 0);
  for (uint32_t id = 0; id < deliveries.size(); ++id) {
    SCOPED_TRACE("datagram " + std::to_string(id));
    ASSERT_EQ(deliveries[id].id, id);
    const int port = Port_Of(deliveries[id].from);
    switch (ways[id]) {
      case Way::PLAIN:
        EXPECT_EQ(port, send_port);
        break;
      case Way::FROM_BOUND:
        EXPECT_TRUE(deliveries[id].from == *source);
        break;
      case Way::FROM_UNBOUND:
        EXPECT_NE(port, send_port);
        EXPECT_NE(port, Port_Of(*source));
        EXPECT_NE(port, Port_Of(unbound_source));
        break;
    }
  }
  EXPECT_EQ(model.Asked(), static_cast<int>(ways.size()) + 1);
  // The held datagram, then the four shared-socket runs of the burst in one call each.
  EXPECT_EQ(before.Datagrams_Since(), ways.size() - 10 + 1);
  EXPECT_EQ(before.Calls_Since(), 5u + 1);
}

// The loss pattern and the fault injector over one pass: the pattern counts the datagrams in
// the order they leave, the injector is asked only about those the pattern lets through, in the
// same order, and prints one line for each; exactly the datagrams either names are missing.
TEST_F(Lower_Layer_UDP_Net, LossPatternAndInjectorFailuresInsideABatchDropExactlyTheirDatagrams) {
  struct Case {
    const char* name;
    udp::Faults_Vector_Type vector;  // empty: no loss pattern
    std::set<int> failing;           // injector questions answered true, counted from 1
  };
  const Case cases[] = {
      {"pattern", {false, false, true, false, true}, {}},
      {"injector", {}, {2, 3, 7, 60, 120}},
      {"both", {false, true, false}, {2, 5, 6, 40}},
  };
  constexpr uint32_t Count = 120;  // the held datagram (id 0) and 119 more in one pass
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp::network::test_hooks::Restart();
    Inbox inbox;
    const Bound to(Bind_Widened(inbox));
    std::vector<uint32_t> expected;
    std::string expected_lines;
    int question = 0;
    for (uint32_t id = 0; id < Count; ++id) {
      if (!c.vector.empty() && c.vector[id % c.vector.size()]) continue;
      const bool failed = c.failing.count(++question) > 0;
      expected_lines += failed ? "  ** Failure injector   .   .   .   .   .   (sending): FAILURE\n"
                               : "  ** Failure injector   .   .   .   .   .   (sending): CORRECT\n";
      if (!failed) expected.push_back(id);
    }

    Holding_Model model(c.failing);
    bool held = false;
    bool left = false;
    std::string printed;
    {
      // Failures are reported on standard output too: no assertion while it is captured.
      fixtures::Capture_Stdout capture;
      {
        const Installed installed(model);
        if (!c.vector.empty()) udp::Set_Faults_Vector(c.vector);
        udp::Set_Fixed_Propagation_Delay(0);
        faults::Print_Information(true);
        Send_Id(*to, 0);
        held = model.Wait_Held();
        for (uint32_t id = 1; held && id < Count; ++id) Send_Id(*to, id);
        model.Open();
        left = Eventually([] { return udp::network::test_hooks::Waiting() == 0; });
      }
      // The receiver reports its own questions: only the sending lines belong to the burst.
      std::istringstream lines(capture.Text());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("(sending)") != std::string::npos) printed += line + "\n";
      }
    }
    ASSERT_TRUE(held);
    ASSERT_TRUE(left);
    // The module is back to no loss and no delay: a datagram sent twice would arrive before this.
    ASSERT_TRUE(Marker_Arrives(inbox, *to, expected));
    std::vector<uint32_t> arrived;
    for (const auto& delivery : inbox.Deliveries()) arrived.push_back(delivery.id);
    EXPECT_EQ(arrived, expected);
    EXPECT_EQ(model.Asked(), question);
    EXPECT_EQ(printed, expected_lines);
  }
}

// A fan-out through Send_Copies: each copy is asked the loss pattern in turn, and a copy the
// system refuses (port 0) is lost alone and counted; every other copy arrives once, in order,
// from the source it was given (the send socket when none), and the copies that pass go to the
// system in one call per run of Copies_Run.
TEST_F(Lower_Layer_UDP_Net, CopiesOfAFanOutLeaveInOneCallPerRunAndLoseOnlyTheirOwn) {
  struct Case {
    const char* name;
    udp::Faults_Vector_Type vector;  // empty: no loss pattern
    std::set<uint32_t> refused;      // copies sent to port 0
    bool from_bound;                 // sent from a bound end point, not the send socket
  };
  const Case cases[] = {
      {"whole", {}, {}, false},
      {"pattern", {false, false, true, false, true}, {}, false},
      {"refused", {}, {0, 5, 70, 119}, false},
      {"both", {false, true}, {4, 6}, false},
      {"whole from a bound end point", {}, {}, true},
      {"both from a bound end point", {false, true}, {4, 6}, true},
  };
  constexpr uint32_t Count = 120;
  const End_Point_Type refused = udp::Build("127.0.0.1", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp::network::test_hooks::Restart();
    Inbox inbox;
    const Bound to(Bind_Widened(inbox));
    Inbox unused;
    const Bound source(udp::Bind_Any(unused.Handler()));
    const End_Point_Type from = c.from_bound ? *source : End_Point_Type();
    std::vector<std::unique_ptr<Stream>> buffers;
    std::vector<udp::Copy_Item> copies;
    std::vector<uint32_t> expected;
    int failing = 0;
    uint64_t leaving = 0;  // copies the loss pattern lets through, refused ones included
    for (uint32_t id = 0; id < Count; ++id) {
      buffers.push_back(std::make_unique<Stream>(64));
      lower_layer::Write_U32(*buffers.back(), id);
      const bool is_refused = c.refused.count(id) > 0;
      copies.push_back({is_refused ? &refused : &*to, buffers.back().get()});
      if (!c.vector.empty() && c.vector[id % c.vector.size()]) continue;
      ++leaving;
      if (is_refused) {
        ++failing;
      } else {
        expected.push_back(id);
      }
    }
    if (!c.vector.empty()) udp::Set_Faults_Vector(c.vector);
    const Batch_Counts before;
    EXPECT_EQ(udp::Send_Copies(from, copies), failing);
    if (c.refused.empty()) {
      EXPECT_EQ(before.Calls_Since(),
                (leaving + udp::network::Copies_Run - 1) / udp::network::Copies_Run);
      EXPECT_EQ(before.Datagrams_Since(), leaving);
    }
    udp::network::test_hooks::Restart();
    // A datagram sent twice would arrive before this one.
    ASSERT_TRUE(Marker_Arrives(inbox, *to, expected));
    std::vector<uint32_t> arrived;
    for (const auto& delivery : inbox.Deliveries()) {
      arrived.push_back(delivery.id);
      if (delivery.id != Marker && c.from_bound) {
        EXPECT_EQ(udp::Port_Of(delivery.from), udp::Port_Of(*source)) << delivery.id;
      }
    }
    EXPECT_EQ(arrived, expected);
  }
}

// A null destination anywhere in a fan-out is refused before any copy leaves.
TEST_F(Lower_Layer_UDP_Net, ANullDestinationInAFanOutSendsNoCopy) {
  Inbox inbox;
  const Bound to(udp::Bind_Any(inbox.Handler()));
  Stream first(64);
  lower_layer::Write_U32(first, 1);
  const End_Point_Type null_end_point;
  const udp::Copy_Item copies[] = {{&*to, &first}, {&null_end_point, &first}};
  EXPECT_THROW(udp::Send_Copies(End_Point_Type(), copies), lower_layer::NULL_ADDRESS);
  Send_Id(*to, Marker);
  ASSERT_TRUE(inbox.Wait_For(1));
  EXPECT_EQ(inbox.Deliveries().front().id, Marker);
}

// Datagrams the system refuses in the middle of a pass (port 0 is refused at once, on the send
// socket and on a bound one alike) lose only themselves: those before and after them still
// arrive, in order, and the send thread goes on with later passes.
TEST_F(Lower_Layer_UDP_Net, ADatagramRefusedInTheMiddleOfABatchLosesOnlyItself) {
  const End_Point_Type refused = udp::Build("127.0.0.1", 0);
  {
    // The single send meets the refusal the batch is to meet.
    Stream buffer(64);
    lower_layer::Write_U32(buffer, 1);
    ASSERT_THROW(lower_layer::Send_No_Faults(refused, buffer), lower_layer::SENDING_ERROR);
    ASSERT_EQ(inet::test_hooks::Last_Send_Errno(), EINVAL);
  }
  Inbox inbox;
  Inbox source_inbox;
  const Bound to(Bind_Widened(inbox));
  const Bound source(udp::Bind_Any(source_inbox.Handler()));
  constexpr uint32_t Count = 100;
  const std::set<uint32_t> refused_plain{1, 2, 40, 99};
  const std::set<uint32_t> refused_from{60, 61, 75};
  const auto from_source = [](uint32_t id) { return id >= 50 && id < 80; };

  Held_Pass pass(*to);
  ASSERT_TRUE(pass.Held());
  Holding_Model& model = pass.Model();
  std::vector<uint32_t> expected{0};
  for (uint32_t id = 1; id < Count; ++id) {
    const bool refuse = refused_plain.count(id) > 0 || refused_from.count(id) > 0;
    Stream buffer(64);
    lower_layer::Write_U32(buffer, id);
    const End_Point_Type& destination = refuse ? refused : *to;
    if (from_source(id)) {
      udp::Send_From(*source, destination, buffer);
    } else {
      udp::Send(destination, buffer);
    }
    if (!refuse) expected.push_back(id);
  }
  model.Open();
  ASSERT_TRUE(inbox.Wait_For(expected.size()));
  ASSERT_TRUE(Eventually([] { return udp::network::test_hooks::Waiting() == 0; }));
  ASSERT_TRUE(Marker_Arrives(inbox, *to, expected));

  std::vector<uint32_t> arrived;
  for (const auto& delivery : inbox.Deliveries()) {
    arrived.push_back(delivery.id);
    if (from_source(delivery.id)) {
      EXPECT_TRUE(delivery.from == *source) << delivery.id;
    }
  }
  EXPECT_EQ(arrived, expected);
}

// An end point of another class than UDP: it records the ids sent to it, and fails the sends
// of the ids it is told to refuse.
class Recording_Address final : public lower_layer::Address {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<uint32_t> ids;  // guarded by mutex
  };
  Recording_Address(std::shared_ptr<Log> log, uint32_t refused)
      : log_(std::move(log)), refused_(refused) {}
  void Bind(const lower_layer::Handler_Type&) override {}
  void Bind_Any(const lower_layer::Handler_Type&) override {}
  void Unbind() override {}
  void Send(const Stream& buffer) const override {
    Stream copy(buffer.Length());
    copy.Copy(buffer);
    const uint32_t id = lower_layer::Read_U32(copy);
    if (id == refused_) VOSTREL_RAISE(lower_layer::SENDING_ERROR);
    std::lock_guard lock(log_->mutex);
    log_->ids.push_back(id);
  }
  void Send_From(const End_Point_Type&, const Stream&) const override {
    VOSTREL_RAISE(lower_layer::INTERNAL_ERROR);
  }
  End_Point_Type Receive(Stream&) override { VOSTREL_RAISE(lower_layer::UNBOUND_ADDRESS); }
  bool Greater_Equal(const lower_layer::Address& right) const override { return this >= &right; }
  const std::string& Kind_Name() const override {
    static const std::string name = "TESTS.RECORDING.ADDRESS";
    return name;
  }
  bool Equal(const lower_layer::Address& right) const override { return this == &right; }
  std::shared_ptr<lower_layer::Address> Clone() const override {
    return std::make_shared<Recording_Address>(*this);
  }
  void Write_Fields(lower_layer::Root_Stream&) const override {}

 private:
  std::shared_ptr<Log> log_;
  uint32_t refused_;
};

// A pass that mixes UDP end points with one of another class: the other class's datagrams go
// through its own Send in their place, so they split the UDP datagrams around them into runs of
// one system call each; a failure there loses only its own datagram.
TEST_F(Lower_Layer_UDP_Net, DatagramsOfAnotherClassKeepTheirPlaceInAPassAndSplitItsRuns) {
  Inbox inbox;
  const Bound to(udp::Bind_Any(inbox.Handler()));
  const auto log = std::make_shared<Recording_Address::Log>();
  constexpr uint32_t Refused = 7;
  const End_Point_Type other(std::make_shared<Recording_Address>(log, Refused));
  const std::set<uint32_t> to_other{4, Refused, 9};

  Held_Pass pass(*to);
  ASSERT_TRUE(pass.Held());
  Holding_Model& model = pass.Model();
  const Batch_Counts& before = pass.Before();
  for (uint32_t id = 1; id <= 10; ++id) Send_Id(to_other.count(id) > 0 ? other : *to, id);
  model.Open();
  const std::vector<uint32_t> expected_udp{0, 1, 2, 3, 5, 6, 8, 10};
  ASSERT_TRUE(inbox.Wait_For(expected_udp.size()));
  ASSERT_TRUE(Eventually([] { return udp::network::test_hooks::Waiting() == 0; }));

  std::vector<uint32_t> arrived;
  for (const auto& delivery : inbox.Deliveries()) arrived.push_back(delivery.id);
  EXPECT_EQ(arrived, expected_udp);
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->ids, (std::vector<uint32_t>{4, 9}));
  }
  // The held datagram alone, then the runs 1-3, 5-6, 8 and 10: each datagram of the other class
  // splits them, the one that failed (7) too.
  EXPECT_EQ(before.Calls_Since(), 1u + 4u);
  EXPECT_EQ(before.Datagrams_Since(), expected_udp.size());
}

// --- two processes ------------------------------------------------------------------------------

// The peer process is this test program started again with the parent's queue end point, in its
// wire encoding as hex digits, in this environment variable.
constexpr const char* Peer_Variable = "LOWER_LAYER_UDP_NET_TEST_PEER";
constexpr uint32_t Hello = 0xFFFFFFF0;
constexpr uint32_t Quit = 0xFFFFFFF1;
constexpr uint32_t Answer_Offset = 1000000;

std::string To_Hex(const Stream& stream) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int64_t i = 0; i < stream.Current_Length(); ++i) {
    const uint8_t byte = stream.Data()[stream.First() - 1 + i];
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

void From_Hex(const std::string& text, Stream& stream) {
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    lower_layer::Write_U8(stream, static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
}

// The peer: answers every datagram id with id + Answer_Offset, with a random delay, until it is
// told to quit (or 20 s have passed); then finalizes. Exit status 0 when it was told to quit.
int Run_Peer(const std::string& parent_hex) {
  std::mutex mutex;
  std::condition_variable changed;
  bool quit = false;
  udp::Start();
  udp::Set_Random_Propagation_Delay(0, 3);
  // Decoded before the handler that reads it is bound.
  Stream encoded(256);
  From_Hex(parent_hex, encoded);
  const End_Point_Type parent = lower_layer::Read_End_Point(encoded);
  const End_Point_Type mine =
      udp::Bind_Any([&](const End_Point_Type&, const End_Point_Type&, Stream& buffer) {
        const uint32_t id = lower_layer::Read_U32(buffer);
        if (id == Quit) {
          std::lock_guard lock(mutex);
          quit = true;
          changed.notify_all();
          return;
        }
        udp::Reset(buffer);
        lower_layer::Write_U32(buffer, id + Answer_Offset);
        udp::Send(parent, buffer);
      });
  Stream hello(1024);
  lower_layer::Write_U32(hello, Hello);
  lower_layer::Write_End_Point(hello, mine);
  udp::Send(parent, hello);
  bool told;
  {
    std::unique_lock lock(mutex);
    told = changed.wait_for(lock, 20s, [&] { return quit; });
  }
  udp::Finalize();
  return told ? 0 : 3;
}

// Becomes the peer when this program was started as one; the tests do not run then.
class Peer_Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* parent = std::getenv(Peer_Variable);
    if (parent == nullptr) return;
    int status = 4;
    try {
      status = Run_Peer(parent);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "peer: %s\n", error.what());
    }
    std::fflush(nullptr);
    _exit(status);
  }
};
[[maybe_unused]] ::testing::Environment* const peer_environment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<Peer_Environment>().release());

// Starts this program again as the peer, given the parent's end point; the driver always reaps
// it.
std::unique_ptr<fixtures::Process> Start_Peer(const std::string& parent_hex) {
  return std::make_unique<fixtures::Process>(
      "/proc/self/exe", std::vector<std::string>{"--gtest_filter=Lower_Layer_UDP_Net.*"},
      fixtures::Process::Options{.Environment = {std::string(Peer_Variable) + "=" + parent_hex}});
}

TEST_F(Lower_Layer_UDP_Net, TwoProcessesExchangeDatagramsThroughTheInterface) {
  const Bound mine(udp::Bind_Any());
  Stream encoded(256);
  lower_layer::Write_End_Point(encoded, *mine);
  const std::unique_ptr<fixtures::Process> peer = Start_Peer(To_Hex(encoded));

  Stream hello(udp::Max_Buffer_Size);
  ASSERT_FALSE(udp::Receive(*mine, hello, Deadline));
  ASSERT_EQ(lower_layer::Read_U32(hello), Hello);
  const End_Point_Type theirs = lower_layer::Read_End_Point(hello);

  udp::Set_Random_Propagation_Delay(0, 3);
  constexpr uint32_t Count = 100;
  for (uint32_t id = 0; id < Count; ++id) Send_Id(theirs, id);
  std::set<int64_t> answers;
  const auto end = Clock::now() + Deadline;
  for (uint32_t i = 0; i < Count && Clock::now() < end; ++i) {
    answers.insert(Receive_Id(*mine, end - Clock::now()));
  }
  std::set<int64_t> expected;
  for (uint32_t id = 0; id < Count; ++id) expected.insert(id + Answer_Offset);
  EXPECT_EQ(answers, expected);

  Send_Id(theirs, Quit);
  const auto status = peer->Wait_Exit(Deadline);
  ASSERT_TRUE(status.has_value()) << "the peer did not end";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << peer->Errors();
}

}  // namespace
