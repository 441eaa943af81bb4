// The receiver fault of the programs' test builds. Compiled into each program, not into the chat
// library: only the test builds (VOSTREL_TEST_HOOKS) read the environment.
#include "chat/program_setup.hpp"

#ifdef VOSTREL_TEST_HOOKS
#include <cstdlib>
#include <string_view>

#include "support/errors.hpp"
#include "transport/lower_layer-faults.hpp"
#endif

namespace program_setup {

#ifdef VOSTREL_TEST_HOOKS
namespace {

VOSTREL_NAMED_ERROR(RECEIVER_FAULT, "TEST_HOOKS.RECEIVER_FAULT");

// Asked about every datagram the receiver takes: it fails the receiver itself, as an error
// escaping it would.
class Failing_Receive : public lower_layer::faults::Fault_Model {
 public:
  bool Should_Fail() override { VOSTREL_RAISE(RECEIVER_FAULT); }
};

}  // namespace
#endif

void Install_Test_Receiver_Fault() {
#ifdef VOSTREL_TEST_HOOKS
  const char* text = std::getenv("VOSTREL_TEST_RECEIVER_FAULT");
  if (text == nullptr || std::string_view(text) != "1") return;
  static Failing_Receive model;
  lower_layer::faults::Set_Fault_Model(&model, nullptr, lower_layer::faults::Fault_Type::RECEIVE);
#endif
}

}  // namespace program_setup
