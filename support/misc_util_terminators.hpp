// Public: the process-wide registry of shutdown operations (terminators).
//
// A library module that starts something which must be stopped before the program ends
// registers a named terminator; whoever shuts the library down runs them all, once, with
// Execute_Terminators. Nothing runs them automatically: at the very end of the process
// the remaining registrations are released without being run.
//
// Thread contract: every operation may be called from any thread. The registry has its own
// lock, held only while the list itself is read or changed, never while a terminator runs;
// it is innermost, so a caller may hold any other lock (the transport registers while it
// holds The_Mutex). The terminators run once: while one thread executes them, an
// Execute_Terminators on another thread (or from a terminator) returns at once and leaves
// them to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/debugging.hpp"
#include "support/lists_generic.hpp"

namespace misc_util_terminators {

// The module's trace binding: switch off.
inline constexpr debugging::Module_Trace Trace{"Misc_Util_Terminators", false};

struct Terminator_Record {
  std::function<void()> Terminator;  // a parameterless operation
  std::string Name;                  // an owned copy of the name given at registration
};

struct Terminator_Lists_Traits {
  static constexpr const char* Name = "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS";
  static std::string Element_Image(const Terminator_Record& record) { return record.Name; }
};
// The registry's list instance; its errors are "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS.*".
using Terminator_Lists = lists_generic::List<Terminator_Record, Terminator_Lists_Traits>;

// Puts the terminator, with a copy of its name, at the front of the registry (the same
// operation may be registered more than once; each registration runs once).
// support::RANGE_ERROR for an empty operation.
void Register_Terminator(std::function<void()> terminator, std::string_view name);

// Runs and removes every registered terminator, the most recently registered first; a
// terminator registered while this runs is run next, before the older ones. An error
// raised by a terminator leaves at once and reaches the caller; that terminator stays at
// the front (a later call runs it again first) and the older ones have not run. Returns at
// once, running nothing, while another thread (or a caller further up this thread) is
// running them.
void Execute_Terminators();

// "(" the names from front to back separated by ", " ")"; "()" when nothing is registered.
std::string Image();

}  // namespace misc_util_terminators
