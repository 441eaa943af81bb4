// Public: the trace facility of the library modules.
//
// Every tracing module owns a Module_Trace with its module name and a switch fixed at build
// time. Trace lines print only when the switch is on; error lines always print, through the
// global Error_Debug switch. Every switch in the delivered programs is off, so the only
// lines this facility ever prints are error lines. Output goes to standard output, each
// line composed first and written with one call. No state, no lock: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace debugging {

// The global switch of the error lines: on.
inline constexpr bool Error_Debug = true;

// A growable text for assembling multi-part images; empty at creation. A local value only.
class Debug_String {
 public:
  Debug_String() = default;
  Debug_String(const Debug_String&) = delete;
  Debug_String& operator=(const Debug_String&) = delete;

  void Add_To(std::string_view text) { text_.append(text); }
  std::string To_String() const { return text_; }

 private:
  std::string text_;
};

inline void Add_To(Debug_String& builder, std::string_view text) {
  builder.Add_To(text);
}
inline std::string To_String(const Debug_String& builder) {
  return builder.To_String();
}

// "=> <name>: <message>" and a line end, when `on`.
void Put_Line(std::string_view name, bool on, std::string_view message);
void Put_Line(std::string_view name, bool on, const Debug_String& message);
// The prefix immediately followed by the message, no line end, when `on`.
void Put(std::string_view prefix, bool on, std::string_view message);
// A line end, when `on`.
void New_Line(bool on);

// A module's trace binding. `where` is a short tag appended to the module name, such as
// " (Send)", with its leading blank and parentheses.
class Module_Trace {
 public:
  constexpr Module_Trace(const char* name, bool on) : name_(name), on_(on) {}

  const char* Name() const { return name_; }
  bool On() const { return on_; }

  // "=> " name where ": " message, when the module switch is on.
  void Put_Line(std::string_view message, std::string_view where = "") const;
  // where then message, no line end, when the module switch is on.
  void Put(std::string_view message, std::string_view where = "") const;
  void New_Line() const;
  // Always printed: the same line as Put_Line.
  void Put_Line_Error(std::string_view message, std::string_view where = "") const;
  // Always printed: the same line, with the message followed by a blank and the error's name.
  void Put_Exception_Error(const support::Named_Error& error, std::string_view message,
                           std::string_view where = "") const;
  void Put_Exception_Error(std::string_view error_name, std::string_view message,
                           std::string_view where = "") const;

 private:
  const char* name_;
  bool on_;
};

}  // namespace debugging
