/*
 * Feeds a Who_List the author and text of shown lines and checks the sentence it builds from them.
 * Reset sets the own nick and clears the rest, Take folds in one shown line at a time, and Line,
 * Nicks, Unnamed and Told read the result. The order of lines matters: a presence line directly
 * after another one adds to the names, while one that comes after a join starts the list afresh.
 */
#include "term/who_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Shown = std::pair<std::string, std::string>;  // author, text

TEST(WhoList, FollowsThePresenceLinesAndTheNoticesAsShown) {
  struct Case {
    const char* name;
    std::vector<Shown> shown;
    std::string line;  // what .who prints after them, for the nick "zoe"
  };
  // The number after "and" is a count of members not yet named, and each presence line in a row
  // replaces it: 3, then 1, then none once dan is named. A leave by someone not listed lowers it
  // instead, so "ana and 2 more" followed by xyz and ana leaving ends with zoe and 1 more. Nicks
  // come out in byte order, which puts zoe before zoë, since 0x65 is below 0xc3.
  const Case cases[] = {
      {"nothing told yet", {}, "In the chat: zoe (you); the hub has not named the others"},
      {"joins before any presence line",
       {{"server", "ana joins the chat"}},
       "In the chat: ana, zoe (you); the hub has not named the others"},
      {"first in the chat",
       {{"server", "you are the first in the chat"}},
       "In the chat: zoe (you)"},
      {"one presence line",
       {{"server", "in the chat: carl, ana, bob"}},
       "In the chat: ana, bob, carl, zoe (you)"},
      {"presence then joins and leaves",
       {{"server", "in the chat: ana, bob"},
        {"server", "carl joins the chat"},
        {"bob", "hello"},
        {"server", "ana leaves the chat"},
        {"server", "bob banned for being idle too long"},
        {"server", "dan joins the chat"}},
       "In the chat: carl, dan, zoe (you)"},
      {"several presence lines in a row, the last with more",
       {{"server", "in the chat: ana, bob"}, {"server", "in the chat: carl and 12 more"}},
       "In the chat: ana, bob, carl, zoe (you) and 12 more"},
      {"a line ending in more, then the rest named in the next",
       {{"server", "in the chat: ana and 3 more"},
        {"server", "in the chat: bob, carl and 1 more"},
        {"server", "in the chat: dan"}},
       "In the chat: ana, bob, carl, dan, zoe (you)"},
      {"an unnamed member leaves",
       {{"server", "in the chat: ana and 2 more"},
        {"server", "xyz leaves the chat"},
        {"server", "ana leaves the chat"}},
       "In the chat: zoe (you) and 1 more"},
      {"no count below zero",
       {{"server", "in the chat: ana and 1 more"},
        {"server", "x leaves the chat"},
        {"server", "y leaves the chat"}},
       "In the chat: ana, zoe (you)"},
      {"a new account after another line starts again",
       {{"server", "in the chat: ana, bob"},
        {"server", "carl joins the chat"},
        {"server", "in the chat: dan"}},
       "In the chat: dan, zoe (you)"},
      {"the own nick is listed once",
       {{"server", "in the chat: zoe, ana"}, {"server", "zoe joins the chat"}},
       "In the chat: ana, zoe (you)"},
      {"a join seen twice is one member",
       {{"server", "you are the first in the chat"},
        {"server", "ana joins the chat"},
        {"server", "ana joins the chat"}},
       "In the chat: ana, zoe (you)"},
      {"members' lines change nothing, even one that looks like a notice",
       {{"server", "you are the first in the chat"},
        {"ana", "bob joins the chat"},
        {"server\xe2\x80\x8b", "carl joins the chat"},
        {"Server", "in the chat: mallory"}},
       "In the chat: zoe (you)"},
      {"nicks with spaces and more than one byte",
       {{"server", "in the chat: ana maria, zo\xc3\xab, \xe6\x97\xa5\xe6\x9c\xac"}},
       "In the chat: ana maria, zoe (you), zo\xc3\xab, \xe6\x97\xa5\xe6\x9c\xac"},
      {"a count that is no number stays part of the names",
       {{"server", "in the chat: ana and x more"}},
       "In the chat: ana and x more, zoe (you)"},
      {"other notices change nothing",
       {{"server", "you are the first in the chat"}, {"server", "the hub restarts"}},
       "In the chat: zoe (you)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    who_list::Who_List who;
    // Reset must come before the first Take, because Line marks the nick given here with "(you)"
    // and lists it even when no notice names it.
    who.Reset("zoe");
    for (const auto& [author, text] : c.shown) who.Take(author, text);
    EXPECT_EQ(who.Line(), c.line);
  }
}

TEST(WhoList, ResetForgetsEverything) {
  who_list::Who_List who;
  who.Reset("zoe");
  who.Take("server", "in the chat: ana and 3 more");
  EXPECT_TRUE(who.Told());
  EXPECT_EQ(who.Unnamed(), 3);
  who.Reset("ana");
  // Told speaks of the hub's presence news only, so it is false here although Nicks already holds
  // the own nick.
  EXPECT_FALSE(who.Told());
  EXPECT_EQ(who.Unnamed(), 0);
  EXPECT_EQ(who.Nicks(), std::vector<std::string>{"ana"});
  // And a presence line right after a reset is a new account, not a continuation.
  who.Take("server", "in the chat: bob");
  // This ana is the new own nick from Reset, not the one named before it; only bob comes from the
  // presence line.
  EXPECT_EQ(who.Nicks(), (std::vector<std::string>{"ana", "bob"}));
}

TEST(WhoList, NicksAreShownInTheirPrintableForm) {
  who_list::Who_List who;
  who.Reset("zoe");
  who.Take("server", "in the chat: a\x1b[2Jb");
  // Only the escape byte 0x1b turns into "?"; the "[2J" after it is plain text, and without its
  // escape byte it no longer clears a terminal's screen.
  EXPECT_EQ(who.Line(), "In the chat: a?[2Jb, zoe (you)");
}

}  // namespace
