// Public: the named-error machinery every module raises and catches.
//
// A named error is its own exception type, derived from Named_Error, and carries its full
// upper-case name ("LOWER_LAYER.STREAM_OVERFLOW") and the place in the source where it was
// raised. Callers tell errors apart by catching their type. For the user's report it may also
// carry a context in words: what failed, with the host, address or port concerned, and the
// system's reason. The raiser gives the reason it knows, each caller on the way up may put what
// it was doing in front (Add_Context), and Report_Error prints it.
//
//   VOSTREL_NAMED_ERROR(STREAM_OVERFLOW, "LOWER_LAYER.STREAM_OVERFLOW");   // in a header
//   VOSTREL_RAISE(STREAM_OVERFLOW);                                         // raise it
//   VOSTREL_RAISE_WITH(HOST_NAME_NOT_FOUND, "name not found");              // with a reason
//   support::With_Context("cannot resolve host \"x\"", [&] { return To_IP("x"); });
//
// Generic containers give each instance its own error types by nesting them in the class
// template (see keyed_lists_generic.hpp): the name is built from the instance's name.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace support {

class Named_Error : public std::exception {
 public:
  Named_Error(std::string full_name, const char* file, int line)
      : full_name_(std::move(full_name)), file_(file), line_(line) {}

  // The full upper-case name, for example "LOWER_LAYER.STREAM_OVERFLOW".
  const char* what() const noexcept override { return full_name_.c_str(); }
  const std::string& Full_Name() const noexcept { return full_name_; }
  const char* File() const noexcept { return file_; }
  int Line() const noexcept { return line_; }
  // "file:line", the place the error was raised.
  std::string Where() const;

  // What failed and why, in words; empty when nobody said.
  const std::string& Context() const noexcept { return context_; }
  // Puts `what` in front of the context: "what: context", or `what` alone when it was empty.
  void Add_Context(std::string_view what);

 private:
  std::string full_name_;
  std::string context_;
  const char* file_;
  int line_;
};

}  // namespace support

// Declares a named error type `type` with the full name `full_name`.
#define VOSTREL_NAMED_ERROR(type, full_name)                                       \
  struct type : ::support::Named_Error {                                           \
    static constexpr const char* Name = full_name;                                 \
    type(const char* file, int line) : ::support::Named_Error(Name, file, line) {} \
  }

// Raises a named error declared with VOSTREL_NAMED_ERROR (or any type built from a file and
// a line), recording where it was raised.
#define VOSTREL_RAISE(type) throw type(__FILE__, __LINE__)

// Raises it with a context in words (see Named_Error::Add_Context).
#define VOSTREL_RAISE_WITH(type, context) \
  throw ::support::Adding_Context(type(__FILE__, __LINE__), context)

namespace support {

// The three general error kinds every layer may raise.
// A value or index out of range, a null handle where an object is required, a class mismatch.
VOSTREL_NAMED_ERROR(RANGE_ERROR, "RANGE_ERROR");
// A value reader found fewer unread bytes than the value needs.
VOSTREL_NAMED_ERROR(END_OF_DATA, "END_OF_DATA");
// An end point on the wire names no registered address kind.
VOSTREL_NAMED_ERROR(UNREGISTERED_KIND, "UNREGISTERED_KIND");

// The error with `what` put in front of its context.
template <class Error>
Error Adding_Context(Error error, std::string_view what) {
  error.Add_Context(what);
  return error;
}

// Runs the operation; a named error that escapes it gets `what` in front of its context (see
// Named_Error::Add_Context) and goes on its way.
template <class Operation>
auto With_Context(std::string_view what, Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (Named_Error& error) {
    error.Add_Context(what);
    throw;
  }
}

// The system's reason behind a failure. The layer that makes a system call notes its errno here
// just before it raises its named error (the error itself carries only its name and place);
// the program reads it when it reports the failure. 0: none noted. Per thread.
void Note_System_Error(int error);
int Last_System_Error();

// One line a user can act on, without the source place: "<program>: <what>: <the system's
// reason> [<FULL.NAME>]" (the reason left out when system_error is 0), with its line end:
//   vostrel_hub: cannot bind 127.0.0.1:6000: Address already in use [LOWER_LAYER.BINDING_ERROR]
std::string Failure_Line(std::string_view program, std::string_view what, const Named_Error& error,
                         int system_error);

// Writes one line on stderr in one write, for the user: "<program>: <context> [<FULL.NAME>]",
// or "<program>: unexpected error [<FULL.NAME>]" without a context. The place it was raised
// is left to the library's trace.
void Report_Error(const char* program, const Named_Error& error);

// Runs a program's main operation. A named error (or any other exception) that escapes it is
// reported on stderr (Report_Error), and the process exits with status 1; otherwise the main
// operation's status is returned.
int Run_Main(const char* program, const std::function<int()>& main_operation);

}  // namespace support
