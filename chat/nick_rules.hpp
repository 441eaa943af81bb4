// Public: the rules a nick must follow, the same for the hub (which refuses an INIT that breaks
// them) and the term (which checks its nick before it joins).
//
// A nick is refused when it is empty, is "server" in any letter case (the hub's own name in its
// announcements), contains a control character (codes 0 to 31, or 127) or bytes that are not
// valid UTF-8, begins or ends with a space, or has more than Max_Characters characters (UTF-8
// code points). Any thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nick_rules {

inline constexpr int Max_Characters = 32;

// Empty when the nick may be used; otherwise the rule it breaks, in words ("nick is empty",
// "nick \"server\" is reserved", ...), as both programs print it.
std::optional<std::string> Refusal(std::string_view nick);

}  // namespace nick_rules
