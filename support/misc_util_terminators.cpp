#include "support/misc_util_terminators.hpp"

#include <utility>

#include "support/errors.hpp"

namespace misc_util_terminators {

namespace {

// The one registry of the process, created on first use so that modules may register
// from their own initialisation, whatever the order of static initialisation.
Terminator_Lists& Terminator_List() {
  static Terminator_Lists registry;
  return registry;
}

}  // namespace

void Register_Terminator(std::function<void()> terminator, std::string_view name) {
  if (!terminator) VOSTREL_RAISE(support::RANGE_ERROR);
  Terminator_List().Insert_Head(Terminator_Record{std::move(terminator), std::string(name)});
}

void Execute_Terminators() {
  Terminator_Lists& registry = Terminator_List();
  while (!registry.Is_Empty()) {
    const Terminator_Lists::Cursor position = registry.First();
    // A copy, so the operation runs from storage that registrations cannot touch.
    const Terminator_Record record = registry.Get_Element(position);
    if (Trace.On()) Trace.Put_Line("Executing terminator " + record.Name);
    record.Terminator();
    // The node stays where it was even when the operation registered more in front of it.
    registry.Remove(position);
  }
}

std::string Image() {
  return Terminator_List().Image();
}

}  // namespace misc_util_terminators
