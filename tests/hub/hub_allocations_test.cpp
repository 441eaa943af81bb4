// What the hub allocates on the heap while it relays lines: a hub runs in this process (its
// handler bound as the program binds it), and fake terms on this test's thread drive it.
// Allocations are counted on the receiver thread, where the hub handles every WRITER and ACK
// and sends every copy. (The console thread's writes depend on how many lines it finds
// queued at once, which a loaded machine changes.)
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hub/client_maps.hpp"
#include "hub/join_limit.hpp"
#include "hub/server_handler.hpp"
#include "reliable/retransmission_handler.hpp"
#include "tests/fixtures/allocation_counter.hpp"
#include "tests/fixtures/eventually.hpp"
#include "tests/fixtures/fake_peer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {
std::atomic<uint64_t> hub_allocations{0};
thread_local bool on_test_thread = false;

// The transport names its receiver thread "the_receiver".
bool On_Receiver_Thread() {
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0) return false;
  return std::strncmp(name, "the_receiver", sizeof name) == 0;
}

void Count_Hub_Allocation(std::size_t) {
  if (!on_test_thread && On_Receiver_Thread()) {
    hub_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

// Counts for the whole program, from its start.
const bool counting = fixtures::allocations::Observe_From_Start(Count_Hub_Allocation);
}  // namespace

namespace {

using namespace std::chrono_literals;
using fixtures::Fake_Term;
using fixtures::Message_Type;

constexpr auto Long = 5s;

class HubAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    on_test_thread = true;
    retransmission_handler::Reset_For_Testing();
    client_maps::Reset_For_Testing(50);
    server_handler::Set_Join_Limit(join_limit::Max_Limit);  // its terms all join from here
    hub_ep_ = lower_layer_udp::Build("127.0.0.1", 0);
    {
      client_maps::Hold before_any_datagram;
      lower_layer_udp::Bind(hub_ep_, server_handler::Handler);
      client_maps::Set_Server_EP(hub_ep_);
    }
    port_ = lower_layer_udp::Port_Of(hub_ep_);
  }
  void TearDown() override {
    lower_layer_udp::Unbind(hub_ep_);
    client_maps::Reset_For_Testing(2);
    retransmission_handler::Reset_For_Testing();
  }

  // Joins `count` fake terms.
  void Join(int count) {
    const size_t first_new = terms_.size();
    for (int i = 0; i < count; ++i) {
      terms_.push_back(std::make_unique<Fake_Term>(port_, "t" + std::to_string(terms_.size())));
      ASSERT_EQ(terms_.back()->Join(Long), std::optional<bool>(true)) << i;
    }
    // Each newcomer is first told who is in the chat, and each join is announced to those
    // already in: read and acknowledge those notices.
    for (size_t i = 0; i < terms_.size(); ++i) {
      if (i >= first_new) {
        ASSERT_TRUE(terms_[i]->Expect_Server(Long).has_value()) << i;
      }
      for (size_t later = std::max(i + 1, first_new); later < terms_.size(); ++later) {
        ASSERT_TRUE(terms_[i]->Expect_Server(Long).has_value()) << i;
      }
    }
    ASSERT_TRUE(Settled());
  }

  // The first term writes a line; every other term reads (and acknowledges) its copy, the
  // writer its ACK; then the hub has taken every acknowledgement.
  void Relay_One(const std::string& text) {
    terms_[0]->Write(text);
    ASSERT_TRUE(terms_[0]->Expect_Ack(Long).has_value());
    for (size_t i = 1; i < terms_.size(); ++i) {
      auto copy = terms_[i]->Expect_Server(Long);
      ASSERT_TRUE(copy.has_value()) << i;
      ASSERT_EQ(copy->Text, text) << i;
    }
    ASSERT_TRUE(Settled());
  }

  static bool Settled() {
    return fixtures::Eventually(
        [] { return retransmission_handler::Pending_Count(Message_Type::SERVER) == 0; });
  }

  // The hub's allocations per relayed line, over `lines` lines to the terms joined.
  double Per_Line(int lines) {
    const uint64_t before = hub_allocations.load();
    for (int i = 0; i < lines; ++i) {
      Relay_One("line " + std::to_string(i) + " that is longer than a short string");
      if (HasFatalFailure()) return -1;
    }
    return static_cast<double>(hub_allocations.load() - before) / lines;
  }

  lower_layer_udp::End_Point_Type hub_ep_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<Fake_Term>> terms_;
};

// The WRITER, its ACK, the copies and their ACKs cost the same handful of allocations per line
// whether the line goes to 2 receivers or to 10: no allocation per copy or per ACK.
TEST_F(HubAllocations, ARelayedLineCostsAFixedNumberOfAllocationsWhateverTheReceivers) {
  ASSERT_TRUE(fixtures::allocations::Replaced()) << "the allocation counter is not in force";
  constexpr int Lines = 40;
  Join(3);
  ASSERT_FALSE(HasFatalFailure());
  Per_Line(10);  // the buffers kept from line to line reach their size
  const double to_two = Per_Line(Lines);
  ASSERT_FALSE(HasFatalFailure());
  Join(8);
  ASSERT_FALSE(HasFatalFailure());
  Per_Line(10);
  const double to_ten = Per_Line(Lines);
  ASSERT_FALSE(HasFatalFailure());
  std::cerr << "allocations per line: " << to_two << " to 2 receivers, " << to_ten << " to 10\n";
  // The line's own, whatever the receivers: the text read off the WRITER; the console line
  // (its pieces, the nick and the text made printable, its place in the console queue); the
  // author and text kept once for all the stored copies; the store's completion operation.
  // About 10 in all (9.9 to 10.4 measured with 10 receivers, 11.6 to 12.1 with 2).
  EXPECT_LE(to_ten, 12.0);
  // Each copy and each ACK: nothing (the buffers of the copies, the schedule's cells and the
  // addresses of steady peers are all kept and reused). A fraction of one per line allows the
  // rare block a queue grows by.
  EXPECT_LE(to_ten - to_two, 0.5);
}

}  // namespace
