/*
 * Gathers the wording of a failure and turns it into one line of text. Contexts travel inside the
 * error, while the system's error number waits in a per-thread variable, so it must be read on the
 * thread that noted it.
 */
#include "support/errors.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/descriptors.hpp"

namespace support {

std::string Named_Error::Where() const {
  return std::string(file_) + ":" + std::to_string(line_);
}

namespace {

void Write_Stderr(const std::string& line) {
  (void)descriptors::Write_All(STDERR_FILENO, line);
}

}  // namespace

void Named_Error::Add_Context(std::string_view what) {
  if (what.empty()) return;
  // The newest text goes in front: "name not found", then "cannot resolve host", gives "cannot
  // resolve host: name not found".
  context_ = context_.empty() ? std::string(what) : std::string(what) + ": " + context_;
}

namespace {
thread_local int last_system_error = 0;
}  // namespace

void Note_System_Error(int error) {
  last_system_error = error;
}

int Last_System_Error() {
  return last_system_error;
}

std::string Failure_Line(std::string_view program, std::string_view what, const Named_Error& error,
                         int system_error) {
  std::string line(program);
  line += ": ";
  line += what;
  if (system_error != 0) {
    char buffer[256];
    line += ": ";
    // The returned text need not lie in buffer, so the result is appended, not buffer.
    line += ::strerror_r(system_error, buffer, sizeof buffer);  // the GNU form: returns the text
  }
  line += " [" + error.Full_Name() + "]\n";
  return line;
}

void Report_Error(const char* program, const Named_Error& error) {
  const std::string& context = error.Context();
  Write_Stderr(std::string(program) + ": " + (context.empty() ? "unexpected error" : context) +
               " [" + error.Full_Name() + "]\n");
}

int Run_Main(const char* program, const std::function<int()>& main_operation) {
  try {
    return main_operation();
  } catch (const Named_Error& error) {
    // This handler must precede the one for std::exception, the base class, which would otherwise
    // catch named errors and lose their context.
    Report_Error(program, error);
  } catch (const std::exception& error) {
    Write_Stderr(std::string(program) + ": " + error.what() + "\n");
  }
  return 1;
}

}  // namespace support
