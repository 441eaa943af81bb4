#include "term/term_charset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using term_charset::Charset;

TEST(TermCharset, UTF8ConvertsNothing) {
  for (const char* name : {"UTF-8", "utf8", "UTF8", "utf-8"}) {
    Charset utf8(name);
    EXPECT_TRUE(utf8.Is_UTF8()) << name;
    EXPECT_EQ(utf8.To_Terminal("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xff") << name;
    std::string key;
    EXPECT_TRUE(utf8.Feed_Key('\xc3', key));
    EXPECT_EQ(key, "\xc3");  // the line editor puts UTF-8 together itself
  }
  // A set iconv does not know converts nothing either: the term still runs.
  EXPECT_TRUE(Charset("NO-SUCH-CHARSET-HERE").Is_UTF8());
}

TEST(TermCharset, ShownTextTakesTheTerminalsSetAndWhatItLacksIsAQuestionMark) {
  struct Case {
    const char* charset;
    std::string utf8, shown;
  };
  const std::vector<Case> cases{
      {"ISO-8859-1", "plain \x1b[K\r", "plain \x1b[K\r"},          // ASCII as it is
      {"ISO-8859-1", "caf\xc3\xa9 zo\xc3\xab", "caf\xe9 zo\xeb"},  // é, ë
      {"ISO-8859-1", "\xe6\x97\xa5\xe6\x9c\xac!",
       "?"
       "?!"},                                          // 日本: one "?" each
      {"ISO-8859-1", "\xf0\x9f\x98\x80", "?"},         // four bytes, one "?"
      {"ISO-8859-1", "\xc2\xa0\xc3\xbf", "\xa0\xff"},  // U+00A0, U+00FF
      {"ISO-8859-1",
       "a\xff"
       "b",
       "a?b"},  // not UTF-8
      {"ANSI_X3.4-1968", "caf\xc3\xa9 ok", "caf? ok"},
      {"ANSI_X3.4-1968", "", ""},
  };
  for (const Case& c : cases) {
    Charset charset(c.charset);
    ASSERT_FALSE(charset.Is_UTF8()) << c.charset;
    EXPECT_EQ(charset.To_Terminal(c.utf8), c.shown) << c.charset << ": " << c.utf8;
  }
}

TEST(TermCharset, KeysAreTakenIntoUTF8OrRefused) {
  struct Step {
    char byte;
    bool taken;
    std::string utf8;
  };
  struct Case {
    const char* charset;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases{
      {"ISO-8859-1", {{'a', true, "a"}, {'\xe9', true, "\xc3\xa9"}, {'\xff', true, "\xc3\xbf"}}},
      {"ISO-8859-1", {{'\x1b', true, "\x1b"}, {'[', true, "["}, {'D', true, "D"}}},  // Left
      // Under LC_ALL=C a Latin-1 é is no character: refused, and the next key is one again.
      {"ANSI_X3.4-1968", {{'\xe9', false, ""}, {'x', true, "x"}, {'\x80', false, ""}}},
  };
  for (const Case& c : cases) {
    Charset charset(c.charset);
    ASSERT_FALSE(charset.Is_UTF8()) << c.charset;
    for (const Step& step : c.steps) {
      std::string utf8 = "stale";
      EXPECT_EQ(charset.Feed_Key(step.byte, utf8), step.taken)
          << c.charset << ": " << static_cast<int>(static_cast<unsigned char>(step.byte));
      EXPECT_EQ(utf8, step.utf8);
    }
  }
}

TEST(TermCharset, AKeyOfSeveralBytesIsTakenWhenWhole) {
  Charset euc("EUC-JP");
  if (euc.Is_UTF8()) GTEST_SKIP() << "iconv has no EUC-JP here";
  std::string utf8;
  EXPECT_TRUE(euc.Feed_Key('\xc6', utf8));  // 日 is C6 FC in EUC-JP
  EXPECT_EQ(utf8, "");
  EXPECT_TRUE(euc.Feed_Key('\xfc', utf8));
  EXPECT_EQ(utf8, "\xe6\x97\xa5");
  EXPECT_EQ(euc.To_Terminal("\xe6\x97\xa5 \xf0\x9f\x98\x80"), "\xc6\xfc ?");
  // A lead byte followed by one that cannot follow it: refused, and forgotten.
  EXPECT_TRUE(euc.Feed_Key('\xc6', utf8));
  EXPECT_FALSE(euc.Feed_Key('\x21', utf8));
  EXPECT_TRUE(euc.Feed_Key('a', utf8));
  EXPECT_EQ(utf8, "a");
}

}  // namespace
