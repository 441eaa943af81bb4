// Public: text from other people, as both programs take and show it, in one place: the UTF-8
// decoder (also the line editor's), the printable form of a nick or line, and the nick rules.
//
// The printable form is what a terminal may be given of text that came from the network: a
// nick or line cannot move the cursor, clear the screen, switch the terminal's character set,
// or pass for another line or another nick. Every C0 control but TAB, DEL, every C1 control
// (U+0080 to U+009F, U+009B among them, which some terminals take as ESC [), every byte that is
// not part of valid UTF-8, and the format and separator characters (which change how text
// looks but show nothing) each become "?"; TAB becomes one space; everything else stays.
//
// A nick is refused when it is empty, is "server" in any letter case (the hub's own name in its
// announcements), holds a control character (C0, DEL or C1), bytes that are not valid UTF-8, an
// invisible (format) character, a line or paragraph separator, a space other than U+0020, a
// non-character or a private-use character, begins or ends with a space, or has more than
// Max_Nick_Characters characters (code points). The hub applies them at admission and the
// term to its own nick before it joins, with the same words.
//
// Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// One character read off UTF-8 text.
struct Decoded {
  char32_t Code_Point = 0;  // U+FFFD when not Valid
  size_t Length = 1;        // bytes taken: the character's, or the one byte that is not one
  bool Valid = false;
};

// The character that starts at text[at] (at < text.size()). Valid for the shortest form of a
// code point up to U+10FFFF that is no surrogate; otherwise the byte at `at` alone is invalid.
Decoded Decode(std::string_view text, size_t at);

// The bytes of a character that starts with `lead`: 1 to 4, or 0 for a byte no character
// starts with (a continuation byte, C0, C1, F5 to FF).
size_t Sequence_Length(unsigned char lead);

// U+0000 to U+001F, U+007F and U+0080 to U+009F.
bool Is_Control(char32_t code_point);
// The format characters that show nothing (soft hyphen, the bidirectional marks and
// isolates, the zero-width ones, the byte order mark, the interlinear annotation marks, ...).
bool Is_Invisible(char32_t code_point);
// U+2028 and U+2029.
bool Is_Separator(char32_t code_point);

// The printable form described above.
std::string Printable(std::string_view text);

inline constexpr int Max_Nick_Characters = 32;

// Empty when the nick may be used; otherwise the rule it breaks, in words ("nick is empty",
// "nick holds an invisible character", ...), as both programs print it.
std::optional<std::string> Nick_Refusal(std::string_view nick);

}  // namespace text
