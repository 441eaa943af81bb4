// The keep-alive period. Compiled into each program, not into the chat library: only the test
// builds of the programs (VOSTREL_TEST_HOOKS) read the environment.
#include "chat/program_setup.hpp"

#ifdef VOSTREL_TEST_HOOKS
#include <cstdlib>
#endif

namespace program_setup {

std::chrono::milliseconds Keep_Alive_Period() {
  constexpr std::chrono::milliseconds Shipped{20000};
#ifdef VOSTREL_TEST_HOOKS
  // 1 ms or more; unset or invalid: the shipped period.
  const char* text = std::getenv("VOSTREL_TEST_KEEP_ALIVE_MS");
  if (text == nullptr) return Shipped;
  const std::optional<int32_t> value = Non_Negative(text);
  if (!value || *value == 0) return Shipped;
  return std::chrono::milliseconds(*value);
#else
  return Shipped;
#endif
}

}  // namespace program_setup
