/*
 * Decodes UTF-8 one character at a time and builds two services on that: a printable copy of any
 * text, and the check of a nick. Printable and Nick_Refusal both step through their input by the
 * length Decode reports and share the tests for control, invisible and separator characters. Where
 * Printable replaces such a character and carries on, Nick_Refusal stops and names the rule
 * broken.
 */
#include "chat/text.hpp"

namespace text {

namespace {

// Both ends are inclusive, so a single code point has First equal to Last.
struct Range {
  char32_t First, Last;
};

constexpr Range Invisible[] = {
    {0x00AD, 0x00AD},  // soft hyphen
    {0x061C, 0x061C},  // Arabic letter mark
    {0x180E, 0x180E},  // Mongolian vowel separator
    {0x200B, 0x200F},  // zero-width space, non-joiner, joiner; left-to-right, right-to-left mark
    {0x202A, 0x202E},  // bidirectional embeddings and overrides
    {0x2060, 0x2064},  // word joiner, invisible operators
    {0x2066, 0x206F},  // bidirectional isolates, deprecated format characters
    {0xFEFF, 0xFEFF},  // zero-width no-break space (byte order mark)
    {0xFFF9, 0xFFFB},  // interlinear annotation marks
};

// The spaces of Unicode but U+0020: they look like it, or like nothing, and are not it.
constexpr Range Other_Spaces[] = {
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// N is deduced from the table, so a range can be added without changing a count; the scan is
// linear and does not depend on the order of the ranges.
template <size_t N>
bool In(const Range (&ranges)[N], char32_t code_point) {
  for (const Range& range : ranges) {
    if (code_point >= range.First && code_point <= range.Last) return true;
  }
  return false;
}

bool Is_Other_Space(char32_t code_point) {
  return In(Other_Spaces, code_point);
}

// The mask ignores the plane and the lowest bit, so it matches the last two code points of every
// plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
bool Is_Non_Character(char32_t code_point) {
  return (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
}

bool Is_Private_Use(char32_t code_point) {
  return (code_point >= 0xE000 && code_point <= 0xF8FF) ||
         (code_point >= 0xF0000 && code_point <= 0xFFFFD) ||
         (code_point >= 0x100000 && code_point <= 0x10FFFD);
}

bool Is_Reserved(std::string_view nick) {
  constexpr std::string_view reserved = "server";
  if (nick.size() != reserved.size()) return false;
  for (size_t i = 0; i < nick.size(); ++i) {
    char c = nick[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != reserved[i]) return false;
  }
  return true;
}

}  // namespace

size_t Sequence_Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Decoded Decode(std::string_view text, size_t at) {
  // An invalid result takes exactly one byte, so callers move forward and try again at the next
  // one: E2 82 followed by "A" yields two invalid bytes, then a valid "A".
  const Decoded invalid{0xFFFD, 1, false};
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = Sequence_Length(lead);
  // The length test keeps the loop below from reading past the end when a sequence is cut short.
  if (length == 0 || text.size() - at < length) return invalid;
  if (length == 1) return {lead, 1, true};
  // The shift leaves just the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3,
  // 0x07 for 4.
  char32_t code_point = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0u) != 0x80u) return invalid;
    code_point = code_point << 6 | (next & 0x3Fu);
  }
  // Length 2 is missing because Sequence_Length gives 0 for C0 and C1, the only leads of two-byte
  // overlong forms.
  const bool overlong =
      (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return invalid;
  return {code_point, length, true};
}

bool Is_Control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

bool Is_Invisible(char32_t code_point) {
  return In(Invisible, code_point);
}

bool Is_Separator(char32_t code_point) {
  return code_point == 0x2028 || code_point == 0x2029;
}

// The result is never longer than the input, since a replaced character becomes a single byte and
// others are copied unchanged; the one reserve is therefore enough.
std::string Printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Decoded c = Decode(text, at);
    // TAB is tested first because Is_Control also covers it and would turn it into "?".
    if (c.Valid && c.Code_Point == '\t') {
      shown += ' ';
    } else if (!c.Valid || Is_Control(c.Code_Point) || Is_Invisible(c.Code_Point) ||
               Is_Separator(c.Code_Point)) {
      shown += '?';
    } else {
      shown.append(text, at, c.Length);
    }
    at += c.Length;
  }
  return shown;
}

std::optional<std::string> Nick_Refusal(std::string_view nick) {
  if (nick.empty()) return "nick is empty";
  if (Is_Reserved(nick)) return "nick \"server\" is reserved";
  // The checks of the bytes first: a control byte is named as such even where the UTF-8
  // around it is broken.
  for (char c : nick) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) return "nick has control characters";
  }
  int characters = 0;
  // This pass validates the whole nick before the next one classifies it, so broken UTF-8 at the
  // end is reported ahead of an invisible character at the start.
  for (size_t at = 0; at < nick.size(); ++characters) {
    const Decoded c = Decode(nick, at);
    if (!c.Valid) return "nick is not valid UTF-8";
    at += c.Length;
  }
  for (size_t at = 0; at < nick.size();) {
    const Decoded c = Decode(nick, at);
    at += c.Length;
    // Just U+0080 to U+009F can still match, as the byte loop has refused the other controls;
    // U+0085, for one, arrives as C2 85.
    if (Is_Control(c.Code_Point)) return "nick has control characters";
    if (Is_Invisible(c.Code_Point)) return "nick holds an invisible character";
    if (Is_Separator(c.Code_Point)) return "nick holds a line or paragraph separator";
    if (Is_Other_Space(c.Code_Point)) return "nick holds a space other than the plain one";
    if (Is_Non_Character(c.Code_Point)) return "nick holds a non-character";
    if (Is_Private_Use(c.Code_Point)) return "nick holds a private-use character";
  }
  // Comparing with the plain space is enough, since the other spaces were refused above.
  if (nick.front() == ' ' || nick.back() == ' ') return "nick begins or ends with a space";
  // Code points count, not bytes: 32 two-byte letters fill 64 bytes and pass.
  if (characters > Max_Nick_Characters) {
    return "nick has more than " + std::to_string(Max_Nick_Characters) + " characters";
  }
  return std::nullopt;
}

}  // namespace text
