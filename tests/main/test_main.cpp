// The main operation of every test program above the support library: runs the tests, and
// stops the machinery they started once they have run, in the order the layers prescribe,
// because no thread of the transport, the timer or the registry is joined by anything else.
// One source, built once per layer (VOSTREL_TEST_LAYER: 1 transport, 2 reliable, 3 chat), so
// that a layer's tests link no layer above it. Started as a test's child with a helper named
// (tests/fixtures/helpers.hpp), it runs that helper instead of the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#if VOSTREL_TEST_LAYER >= 3
#include "hub/client_maps.hpp"
#endif
#if VOSTREL_TEST_LAYER >= 2
#include "reliable/runtime.hpp"
#endif
#include "tests/fixtures/helpers.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

void Stop_Machinery() {
#if VOSTREL_TEST_LAYER >= 3
  client_maps::Finalize();
#endif
#if VOSTREL_TEST_LAYER >= 2
  runtime::Stop();
#else
  lower_layer_udp::Finalize();
#endif
}

// A program starts the machinery before it binds; the transport's own tests start what each
// needs.
void Start_Machinery() {
#if VOSTREL_TEST_LAYER >= 2
  runtime::Start();
#endif
}

class Machinery : public ::testing::Environment {
 public:
  void SetUp() override { Start_Machinery(); }
  void TearDown() override { Stop_Machinery(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(fixtures::Helper_Variable) != nullptr) {
    Start_Machinery();
    const std::optional<int> status = fixtures::Run_Asked_Helper();
    Stop_Machinery();
    return *status;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Machinery);  // owned by the framework
  return RUN_ALL_TESTS();
}
