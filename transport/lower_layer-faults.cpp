/*
 * Decides whether a datagram is lost, by asking replaceable models held in a table of atomic
 * pointers. Installing a model publishes it to the table; each decision loads the pointer afresh,
 * so a change takes effect from the next question. Drops joins two such answers and passes the
 * result to the optional report.
 */
#include "transport/lower_layer-faults.hpp"

#include <array>
#include <string>

#include "support/console.hpp"

namespace lower_layer::faults {

namespace {

// One model per fault type, indexed by the type's position; all null at start-up. Written
// before traffic starts and read by every sending and receiving thread without a lock.
constinit std::array<std::atomic<Fault_Model_CA>, 3> current_fault_model{};
constinit std::atomic<bool> should_print{false};

// The remainder keeps a value outside the enumeration within the array: 3 would give 3 % 3 = 0,
// the SEND entry.
std::atomic<Fault_Model_CA>& Slot(Fault_Type fault_type) {
  return current_fault_model[static_cast<size_t>(fault_type) % current_fault_model.size()];
}

}  // namespace

std::string Image(Fault_Type fault_type) {
  switch (fault_type) {
    case Fault_Type::SEND:
      return "SEND";
    case Fault_Type::RECEIVE:
      return "RECEIVE";
    case Fault_Type::ANY:
      return "ANY";
  }
  return "UNKNOWN";
}

void Set_Fault_Model(Fault_Model_CA model, Fault_Info_CA info, Fault_Type fault_type) {
  // Set before the release store, so a thread that loads this pointer also sees its Info. A model
  // installed for two types has one Info, the last given.
  if (model != nullptr) model->Set_Info(info);
  Slot(fault_type).store(model, std::memory_order_release);
}

void Print_Information(bool on) {
  should_print.store(on, std::memory_order_release);
}

bool Should_Fail(Fault_Type fault_type) {
  // Loaded once, so the null test and the call use the same model even if another is installed in
  // between.
  Fault_Model_CA model = Slot(fault_type).load(std::memory_order_acquire);
  const bool failed = model != nullptr && model->Should_Fail();
  if (Trace.On()) {
    Trace.Put_Line(std::string(failed ? "Should_Fail: True  (failure model: "
                                      : "Should_Fail: False (failure model: ") +
                   Image(fault_type) + ")");
  }
  return failed;
}

void Print_Failed(bool failed, Fault_Action action) {
  if (!should_print.load(std::memory_order_acquire)) return;
  std::string line = "  ** Failure injector ";
  line.append(action == Fault_Action::SENDING ? "  .   .   .   .   .   (sending): "
                                              : "(receiving): ");
  line.append(failed ? "FAILURE" : "CORRECT");
  console::Put_Line(line);
}

bool Drops(Fault_Action action) {
  const bool direction_failed =
      Should_Fail(action == Fault_Action::SENDING ? Fault_Type::SEND : Fault_Type::RECEIVE);
  // Asked in its own statement: inside the || below, a failed direction would skip this model, and
  // one that counts calls would miss a datagram.
  const bool any_failed = Should_Fail(Fault_Type::ANY);
  const bool failed = direction_failed || any_failed;
  Print_Failed(failed, action);
  return failed;
}

}  // namespace lower_layer::faults
