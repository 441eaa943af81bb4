#include "chat/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/shown_text.hpp"

namespace {

// "a", the bytes, "b": a character inside a nick (written apart, since a hex escape would run
// on into a following "b").
std::string Between_A_B(const char* bytes) {
  return std::string("a") + bytes + "b";
}

TEST(TextNickRules, EachRuleRefusesWithItsReasonAndGoodNicksPass) {
  struct Case {
    std::string nick;
    std::optional<std::string> refusal;
  };
  const std::string long_ascii(33, 'a');
  std::string long_utf8;  // 33 two-byte characters
  for (int i = 0; i < 33; ++i) long_utf8 += "\xc3\xa9";
  const std::string invisible = "nick holds an invisible character";
  const std::string other_space = "nick holds a space other than the plain one";
  const std::vector<Case> cases{
      {"ana", std::nullopt},
      {"Ana Maria", std::nullopt},  // a space inside is fine
      {"ana maria", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},               // UTF-8
      {"zo\xc3\xab", std::nullopt},                // zoë
      {"\xe6\x97\xa5\xe6\x9c\xac", std::nullopt},  // 日本
      {"O'Brien", std::nullopt},
      {"a-b_c.d", std::nullopt},
      {"\xf0\x9f\x98\x80", std::nullopt},       // a four-byte character
      {"\xc2\xa1", std::nullopt},               // U+00A1, just past the C1 controls and NBSP
      {"\xef\xbf\xbd", std::nullopt},           // U+FFFD, the replacement character itself
      {"\xef\xb7\x8f", std::nullopt},           // U+FDCF, just before the non-characters
      {"\xef\xa4\x80", std::nullopt},           // U+F900, just past the private-use area
      {"\xe2\x80\xa7", std::nullopt},           // U+2027, just before the separators
      {std::string(32, 'a'), std::nullopt},     // exactly the limit
      {long_utf8.substr(0, 64), std::nullopt},  // 32 characters of 64 bytes
      {"servers", std::nullopt},
      {"", "nick is empty"},
      {"server", "nick \"server\" is reserved"},
      {"SeRvEr", "nick \"server\" is reserved"},
      {"ana\tb", "nick has control characters"},
      {"\x1b[31mred", "nick has control characters"},
      {std::string("nul\0", 4), "nick has control characters"},
      {"del\x7f", "nick has control characters"},
      {"a\xc2\x80", "nick has control characters"},     // U+0080, the first C1 control
      {"a\xc2\x85", "nick has control characters"},     // U+0085, next line
      {"a\xc2\x9b[2J", "nick has control characters"},  // U+009B, the C1 escape sequence start
      {"a\xc2\x9f", "nick has control characters"},     // U+009F, the last one
      {"\xff", "nick is not valid UTF-8"},
      {"\xc3", "nick is not valid UTF-8"},              // cut short
      {"\xc0\xaf", "nick is not valid UTF-8"},          // overlong
      {"\xe0\x80\xaf", "nick is not valid UTF-8"},      // overlong, three bytes
      {"\xed\xa0\x80", "nick is not valid UTF-8"},      // a surrogate
      {"\xed\xbf\xbf", "nick is not valid UTF-8"},      // the last surrogate
      {"\xf4\x90\x80\x80", "nick is not valid UTF-8"},  // above U+10FFFF
      {"server\xe2\x80\x8b", invisible},                // "server" and a zero-width space
      {"ana\xe2\x80\x8b", invisible},
      {"an\xc2\xad"
       "a",
       invisible},                   // soft hyphen
      {"a\xd8\x9c", invisible},      // U+061C
      {"a\xe1\xa0\x8e", invisible},  // U+180E
      {"a\xe2\x80\x8f", invisible},  // U+200F, right-to-left mark
      {"a\xe2\x80\xaa", invisible},  // U+202A
      {"\xe2\x80\xae"
       "ana",
       invisible},                   // U+202E, right-to-left override
      {"a\xe2\x81\xa0", invisible},  // U+2060, word joiner
      {"a\xe2\x81\xa4", invisible},  // U+2064
      {"a\xe2\x81\xa6", invisible},  // U+2066
      {"a\xe2\x81\xaf", invisible},  // U+206F
      {"\xef\xbb\xbf"
       "ana",
       invisible},                   // U+FEFF, byte order mark
      {"a\xef\xbf\xb9", invisible},  // U+FFF9
      {"a\xef\xbf\xbb", invisible},  // U+FFFB
      {Between_A_B("\xe2\x80\xa8"), "nick holds a line or paragraph separator"},  // U+2028
      {Between_A_B("\xe2\x80\xa9"), "nick holds a line or paragraph separator"},  // U+2029
      {"ana\xc2\xa0maria", other_space},                                          // no-break space
      {Between_A_B("\xe1\x9a\x80"), other_space},                                 // U+1680
      {Between_A_B("\xe2\x80\x80"), other_space},                                 // U+2000
      {Between_A_B("\xe2\x80\x8a"), other_space},                   // U+200A, hair space
      {Between_A_B("\xe2\x80\xaf"), other_space},                   // U+202F
      {Between_A_B("\xe2\x81\x9f"), other_space},                   // U+205F
      {Between_A_B("\xe3\x80\x80"), other_space},                   // U+3000, ideographic space
      {"a\xef\xb7\x90", "nick holds a non-character"},              // U+FDD0
      {"a\xef\xb7\xaf", "nick holds a non-character"},              // U+FDEF
      {"a\xef\xbf\xbe", "nick holds a non-character"},              // U+FFFE
      {"a\xef\xbf\xbf", "nick holds a non-character"},              // U+FFFF
      {"a\xf0\x9f\xbf\xbe", "nick holds a non-character"},          // U+1FFFE
      {"a\xf4\x8f\xbf\xbf", "nick holds a non-character"},          // U+10FFFF
      {"a\xee\x80\x80", "nick holds a private-use character"},      // U+E000
      {"a\xef\xa3\xbf", "nick holds a private-use character"},      // U+F8FF
      {"a\xf3\xb0\x80\x80", "nick holds a private-use character"},  // U+F0000
      {"a\xf4\x8f\xbf\xbd", "nick holds a private-use character"},  // U+10FFFD
      {" ana", "nick begins or ends with a space"},
      {"ana ", "nick begins or ends with a space"},
      {" ", "nick begins or ends with a space"},
      {long_ascii, "nick has more than 32 characters"},
      {long_utf8, "nick has more than 32 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Nick_Refusal(c.nick), c.refusal) << "nick \"" << c.nick << "\"";
  }
}

TEST(TextPrintable, WhatCouldActOnATerminalOrHideIsAQuestionMarkAndTabOneSpace) {
  for (const auto& c : fixtures::Shown_Text_Cases()) {
    EXPECT_EQ(text::Printable(c.text), c.shown) << c.shown;
  }
}

TEST(TextDecode, CharactersTheirLengthsAndTheBytesThatAreNone) {
  struct Case {
    std::string text;
    char32_t code_point;
    size_t length;
    bool valid;
  };
  const std::vector<Case> cases{
      {"a", U'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe6\x97\xa5", 0x65E5, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xee\x80\x80", 0xE000, 3, true},  // just past the surrogates
      {"\xed\x9f\xbf", 0xD7FF, 3, true},  // just before them
      {"\xc2\x80", 0x80, 2, true},        // a C1 control is UTF-8 all the same
      {"\xc3\xa9tail", 0xE9, 2, true},    // only the first character is read
      {"\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe6\x97", 0xFFFD, 1, false},  // cut short
      {"\xe6"
       "a\xa5",
       0xFFFD, 1, false},  // interrupted
  };
  for (const auto& c : cases) {
    const text::Decoded decoded = text::Decode(c.text, 0);
    EXPECT_EQ(decoded.Code_Point, c.code_point) << c.text;
    EXPECT_EQ(decoded.Length, c.length) << c.text;
    EXPECT_EQ(decoded.Valid, c.valid) << c.text;
  }
}

}  // namespace
