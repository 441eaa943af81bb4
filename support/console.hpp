// Public: whole-line console output shared by every thread.
//
// Each call hands its text to the operating system in one write, unbuffered, so lines
// composed by different threads never mix and a pipe sees each line at once.
// Safe to call from any thread; takes no lock.
#pragma once

#include <string_view>

namespace console {

// Writes the text to standard output in one write call (retrying only a short write).
void Put(std::string_view text);
// Writes the text followed by a line end, in one write call.
void Put_Line(std::string_view text);
// Writes the text to standard error in one write call.
void Put_Error(std::string_view text);

}  // namespace console
