/*
 * Answers the two informational options from the first argument alone. Answer picks the option,
 * has the whole text built as a string and hands it to the console. The help text takes two
 * passes: one finds the widest name, the next writes the rows.
 */
#include "support/info_options.hpp"

#include <algorithm>
#include <cstddef>

#include "support/console.hpp"
#include "support/version.hpp"

namespace info_options {

namespace {

constexpr std::string_view Version_Option = "--version";
constexpr std::string_view Help_Option = "--help";

void Append_Row(std::string& text, std::string_view name, size_t width, std::string_view meaning) {
  text += "  ";
  text += name;
  // Needs width >= name.size(), or the unsigned subtraction wraps to a huge count. With width 9,
  // "--help" gets 9 - 6 + 2 = 5 blanks and "--version" gets 2.
  text.append(width - name.size() + 2, ' ');
  text += meaning;
  text += '\n';
}

}  // namespace

std::string_view Version() {
  return VOSTREL_VERSION;
}

std::string Version_Line(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += Version();
  return line;
}

std::string Help_Text(const Program& program) {
  // Starting from the built-in options keeps their rows within the width even when the program
  // lists nothing.
  size_t width = std::max(Version_Option.size(), Help_Option.size());
  for (const Argument& argument : program.Arguments) width = std::max(width, argument.Name.size());
  for (const Argument& option : program.Options) width = std::max(width, option.Name.size());
  std::string text(program.Usage_Line);
  text += '\n';
  for (const Argument& option : program.Options)
    Append_Row(text, option.Name, width, option.Meaning);
  for (const Argument& argument : program.Arguments) {
    Append_Row(text, argument.Name, width, argument.Meaning);
  }
  Append_Row(text, Help_Option, width, "print this help and exit");
  Append_Row(text, Version_Option, width, "print the program's name and version and exit");
  return text;
}

bool Answer(int argc, char** argv, const Program& program) {
  // The null test must come before the string_view is built, which needs a valid C string.
  if (argc < 2 || argv[1] == nullptr) return false;
  const std::string_view first = argv[1];
  if (first == Version_Option) {
    console::Put_Line(Version_Line(program.Name));
    return true;
  }
  if (first == Help_Option) {
    console::Put(Help_Text(program));
    return true;
  }
  return false;
}

}  // namespace info_options
