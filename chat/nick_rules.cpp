/*
 * Tests a nick against its rules in a fixed order and returns the words for the first one broken,
 * or an empty optional. Refusal looks for emptiness, the reserved name and control bytes, then has
 * Code_Points validate the UTF-8 and count the characters in one pass, so the length limit applies
 * to code points, not bytes.
 */
#include "chat/nick_rules.hpp"

#include <cstdint>

namespace nick_rules {

namespace {

// The number of code points when the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF); empty otherwise.
std::optional<int> Code_Points(std::string_view text) {
  int count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07u;
    } else {
      return std::nullopt;  // a continuation byte first, or a lead byte never used
    }
    // Must come before the loop below, which would otherwise read past the end of a sequence cut
    // short.
    if (text.size() - i < static_cast<size_t>(length)) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0u) != 0x80u) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      value = (value << 6) | (next & 0x3Fu);
    }
    // Two-byte overlong forms need no test here, because the leads C0 and C1 were already refused.
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF) return std::nullopt;
    i += static_cast<size_t>(length);
  }
  return count;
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

std::optional<std::string> Refusal(std::string_view nick) {
  if (nick.empty()) return "nick is empty";
  if (Is_Reserved(nick)) return "nick \"server\" is reserved";
  for (char c : nick) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) return "nick has control characters";
  }
  const std::optional<int> characters = Code_Points(nick);
  if (!characters) return "nick is not valid UTF-8";
  // front and back need a non-empty nick, which the first check guarantees.
  if (nick.front() == ' ' || nick.back() == ' ') return "nick begins or ends with a space";
  if (*characters > Max_Characters) {
    return "nick has more than " + std::to_string(Max_Characters) + " characters";
  }
  return std::nullopt;
}

}  // namespace nick_rules
