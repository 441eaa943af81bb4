// Public: the two options every program answers before it reads its own arguments,
// "--version" and "--help", both on standard output.
//
//   constexpr info_options::Argument Arguments[] = {{"server_port", "UDP port ..."}, ...};
//   if (info_options::Answer(argc, argv, {"vostrel_hub", Usage_Line, Arguments})) return 0;
//
// Only the first argument is looked at, so a program's positional arguments keep their
// meaning everywhere else. Safe to call from any thread; takes no lock.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace info_options {

// One positional argument, as --help describes it.
struct Argument {
  std::string_view Name;     // as it appears in the usage line, e.g. "server_port"
  std::string_view Meaning;  // what it is, its range and its unit
};

struct Program {
  std::string_view Name;        // e.g. "vostrel_hub"
  std::string_view Usage_Line;  // the program's usage line, unchanged
  std::span<const Argument> Arguments;
  // The program's own options, e.g. {"--listen ADDRESS", "..."}; described before the arguments.
  std::span<const Argument> Options = {};
};

// The project's version, e.g. "3.0.0".
std::string_view Version();

// "<program> <version>", the one line of --version.
std::string Version_Line(std::string_view program);

// The text of --help: the usage line, then one line per option of the program's own and per
// argument (name and meaning, the meanings in one column), then one line for each of the two
// options. Ends with a line end.
std::string Help_Text(const Program& program);

// When argv[1] is "--version" or "--help", writes the answer on standard output and returns
// true; the program then ends with status 0. Otherwise writes nothing and returns false.
bool Answer(int argc, char** argv, const Program& program);

}  // namespace info_options
