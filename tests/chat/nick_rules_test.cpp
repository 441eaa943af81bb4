/*
 * Runs a table of nicks through nick_rules::Refusal and compares each answer with the exact reason
 * text, or with nullopt for a nick that passes. The cases sit on both sides of the rules' edges,
 * so a shifted limit or a reworded reason fails here.
 */
#include "chat/nick_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(NickRules, EachRuleRefusesWithItsReasonAndGoodNicksPass) {
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL as its fourth byte
    // and a pointer would end the nick there.
    std::string nick;
    std::optional<std::string> refusal;
  };
  const std::string long_ascii(33, 'a');
  std::string long_utf8;  // 33 two-byte characters
  // Two bytes a pass give 66 in all. The table's cut at 64 falls between characters and leaves 32
  // whole ones; an odd cut would end in a lone lead byte.
  for (int i = 0; i < 33; ++i) long_utf8 += "\xc3\xa9";
  const std::vector<Case> cases{
      {"ana", std::nullopt},
      {"Ana Maria", std::nullopt},              // a space inside is fine
      {"caf\xc3\xa9", std::nullopt},            // UTF-8
      {"\xf0\x9f\x98\x80", std::nullopt},       // a four-byte character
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
      {"\xff", "nick is not valid UTF-8"},
      {"\xc3", "nick is not valid UTF-8"},              // cut short
      {"\xc0\xaf", "nick is not valid UTF-8"},          // overlong
      {"\xe0\x80\xaf", "nick is not valid UTF-8"},      // overlong, three bytes
      {"\xed\xa0\x80", "nick is not valid UTF-8"},      // a surrogate
      {"\xf4\x90\x80\x80", "nick is not valid UTF-8"},  // above U+10FFFF
      {" ana", "nick begins or ends with a space"},
      {"ana ", "nick begins or ends with a space"},
      {" ", "nick begins or ends with a space"},
      {long_ascii, "nick has more than 32 characters"},
      {long_utf8, "nick has more than 32 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nick_rules::Refusal(c.nick), c.refusal) << "nick \"" << c.nick << "\"";
  }
}

}  // namespace
