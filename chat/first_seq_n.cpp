// The number before the first one of a conversation. Compiled into each program, not into the
// chat library: only the test builds of the programs (VOSTREL_TEST_HOOKS) read the environment.
#include "chat/program_setup.hpp"

#ifdef VOSTREL_TEST_HOOKS
#include <cstdlib>
#endif

namespace program_setup {

chat_messages::Seq_N_Type First_Seq_N() {
#ifdef VOSTREL_TEST_HOOKS
  // 0 .. 2,147,483,646; unset or invalid: 0.
  const char* text = std::getenv("VOSTREL_TEST_FIRST_SEQ_N");
  if (text == nullptr) return 0;
  const std::optional<int32_t> value = Non_Negative(text);
  if (!value || static_cast<chat_messages::Seq_N_Type>(*value) >= chat_messages::Seq_N_Modulus) {
    return 0;
  }
  return static_cast<chat_messages::Seq_N_Type>(*value);
#else
  return 0;
#endif
}

}  // namespace program_setup
