// --version and --help of both programs, run as black boxes: what they print, on which
// stream, and that only the first argument is taken as one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/process_driver.hpp"

namespace {

using namespace std::chrono_literals;
using fixtures::Process;

constexpr auto Long = 20s;

struct Program {
  const char* name;
  const char* path;
  std::string usage_line;
  size_t arguments;  // how many positional arguments the usage line names
  size_t options;    // how many options of its own it names, before them
  int usage_status;  // the exit status after the usage line
};

const Program Programs[] = {
    {"vostrel_hub", VOSTREL_HUB_PATH,
     "usage: vostrel_hub [--listen ADDRESS] [--join-limit N] <server_port> <max_clients (2..50)> "
     "<min_delay [ms]> <max_delay [ms]> <fault_pct (0..100)>",
     5, 2, 2},
    {"vostrel_term", VOSTREL_TERM_PATH,
     "usage: vostrel_term <server_name> <server_port> <user_nickname> <min_delay [ms]> "
     "<max_delay [ms]> <fault_pct (0..100)>",
     6, 0, 2},
};

struct Ended {
  int code = -1;
  std::string out;
  std::string err;
};

Ended Run_To_End(const Program& program, const std::vector<std::string>& arguments) {
  Process process(program.path, arguments);
  auto status = process.Wait_Exit(Long);
  EXPECT_TRUE(status.has_value()) << program.name << " did not end";
  Ended run;
  if (status && status->exited) run.code = status->code;
  run.out = process.Output();
  run.err = process.Errors();
  return run;
}

std::vector<std::string> Split_Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The option and argument names in the order of the usage line: "[--listen ADDRESS]" gives
// "--listen ADDRESS", "<max_clients (2..50)>" gives "max_clients".
std::vector<std::string> Usage_Names(const std::string& usage_line) {
  std::vector<std::string> names;
  const std::regex field("\\[(--[a-z-]+ [A-Z]+)\\]|<([a-z_]+)[^>]*>");
  for (auto it = std::sregex_iterator(usage_line.begin(), usage_line.end(), field);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].matched ? (*it)[1] : (*it)[2]);
  }
  return names;
}

TEST(InfoOptions, VersionIsOneLineWithTheNameAndTheProjectVersion) {
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    const Ended run = Run_To_End(program, {"--version"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, std::string(program.name) + " " + VOSTREL_PROJECT_VERSION + "\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(InfoOptions, HelpIsTheUsageLineThenOneLinePerArgumentInItsOrder) {
  for (const Program& program : Programs) {
    SCOPED_TRACE(program.name);
    const Ended run = Run_To_End(program, {"--help"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Split_Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], program.usage_line);

    std::vector<std::string> expected = Usage_Names(program.usage_line);
    ASSERT_EQ(expected.size(), program.arguments + program.options);
    expected.push_back("--help");
    expected.push_back("--version");
    ASSERT_EQ(lines.size(), expected.size() + 1) << run.out;
    // "  <name>  <what it is>", the descriptions starting in one column; an option's name may
    // carry its value's name.
    const std::regex row("  (\\S+(?: [A-Z]+)?)( +)(\\S.*)");
    size_t column = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(lines[i + 1], parts, row)) << lines[i + 1];
      EXPECT_EQ(parts[1], expected[i]);
      EXPECT_GE(parts[2].length(), 2) << lines[i + 1];
      const size_t start = static_cast<size_t>(parts.position(3));
      if (i == 0) column = start;
      EXPECT_EQ(start, column) << lines[i + 1];
    }
  }
}

TEST(InfoOptions, ElsewhereOnTheCommandLineTheyAreOrdinaryArguments) {
  struct Case {
    const Program& program;
    std::vector<std::string> arguments;
  };
  // Each option in a numeric position: not a number, so the usage line.
  const Case cases[] = {
      {Programs[0], {"6000", "--help", "0", "0", "0"}},
      {Programs[0], {"6000", "10", "0", "0", "--version"}},
      {Programs[1], {"127.0.0.1", "--version", "ana", "0", "0", "0"}},
      {Programs[1], {"127.0.0.1", "6000", "ana", "0", "--help", "0"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.program.name);
    const Ended run = Run_To_End(test.program, test.arguments);
    // Both programs end a usage error with status 2 and the argument at fault on standard error.
    EXPECT_EQ(run.code, test.program.usage_status);
    EXPECT_EQ(run.out, test.program.usage_line + "\n");
  }
}

}  // namespace
