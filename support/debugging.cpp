/*
 * Composes trace and error text in a local string and hands it to the console in a single call.
 * The switch is tested before a line is composed, so a disabled trace builds no line. Module_Trace
 * supplies its stored name and switch to the same formatting, while its error forms depend on
 * Error_Debug instead.
 */
#include "support/debugging.hpp"

#include <string>

#include "support/console.hpp"

namespace debugging {

namespace {

// Name "Concurrency", where " (Mutex.Enter)" and message "x" give "=> Concurrency (Mutex.Enter):
// x"; the line end belongs to the text because console::Put adds none.
std::string Line_Of(std::string_view name, std::string_view where, std::string_view message) {
  std::string line = "=> ";
  line.append(name);
  line.append(where);
  line.append(": ");
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace

void Put_Line(std::string_view name, bool on, std::string_view message) {
  if (on) console::Put(Line_Of(name, "", message));
}

void Put_Line(std::string_view name, bool on, const Debug_String& message) {
  if (on) console::Put(Line_Of(name, "", message.To_String()));
}

void Put(std::string_view prefix, bool on, std::string_view message) {
  if (!on) return;
  std::string text(prefix);
  text.append(message);
  console::Put(text);
}

void New_Line(bool on) {
  if (on) console::Put("\n");
}

void Module_Trace::Put_Line(std::string_view message, std::string_view where) const {
  if (on_) console::Put(Line_Of(name_, where, message));
}

void Module_Trace::Put(std::string_view message, std::string_view where) const {
  // The tag takes the prefix's place, so the module name is not printed.
  debugging::Put(where, on_, message);
}

void Module_Trace::New_Line() const {
  debugging::New_Line(on_);
}

void Module_Trace::Put_Line_Error(std::string_view message, std::string_view where) const {
  if (Error_Debug) console::Put(Line_Of(name_, where, message));
}

void Module_Trace::Put_Exception_Error(const support::Named_Error& error, std::string_view message,
                                       std::string_view where) const {
  Put_Exception_Error(error.Full_Name(), message, where);
}

void Module_Trace::Put_Exception_Error(std::string_view error_name, std::string_view message,
                                       std::string_view where) const {
  if (!Error_Debug) return;
  std::string text(message);
  text.push_back(' ');
  text.append(error_name);
  console::Put(Line_Of(name_, where, text));
}

}  // namespace debugging
