// The main operation of every test program above the support library: runs the tests, and
// stops the machinery they started once they have run, in the order the layers prescribe,
// because no thread of the transport, the timer or the registry is joined by anything else.
// One source, built once per layer (VOSTREL_TEST_LAYER: 1 transport, 2 reliable, 3 chat), so
// that a layer's tests link no layer above it.
#include <gtest/gtest.h>

#if VOSTREL_TEST_LAYER >= 3
#include "chat/client_maps.hpp"
#endif
#if VOSTREL_TEST_LAYER >= 2
#include "reliable/runtime.hpp"
#endif
#include "transport/lower_layer_udp.hpp"

namespace {

class Machinery : public ::testing::Environment {
 public:
  void TearDown() override {
#if VOSTREL_TEST_LAYER >= 3
    client_maps::Finalize();
#endif
#if VOSTREL_TEST_LAYER >= 2
    runtime::Stop();
#else
    lower_layer_udp::Finalize();
#endif
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Machinery);  // owned by the framework
  return RUN_ALL_TESTS();
}
