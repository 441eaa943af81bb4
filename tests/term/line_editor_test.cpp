/*
 * Feeds raw key bytes to a line editor and replays what it writes on a small simulated terminal,
 * so the tests check both the text held and the picture a user would see. Terminal joins the two:
 * Keys() passes bytes to the editor and then applies the collected output to the Screen, while
 * output of Draw() is applied by hand where a test wants a fresh row. Single-row editing is a
 * table of cases run by one parameterized test; Enter, history, scrolling and limits have tests of
 * their own. Editor and Screen measure characters with the same Test_Width, so expected columns do
 * not depend on the locale.
 */
#include "term/line_editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using line_editor::Editor;

constexpr std::string_view Left = "\x1b[D";
constexpr std::string_view Right = "\x1b[C";
constexpr std::string_view Up = "\x1b[A";
constexpr std::string_view Down = "\x1b[B";

// Widths fixed for the tests, whatever the locale: CJK ideographs 2, a combining accent 0.
int Test_Width(char32_t code_point) {
  if (code_point >= 0x4e00 && code_point <= 0x9fff) return 2;
  if (code_point == 0x0301) return 0;
  return 1;
}

// A terminal as far as the editor uses one: it shows what it is sent, in cells of the widths
// above, and understands CR, LF (as CR LF), erase to the end of the row, cursor right, cursor
// home and clear screen. Anything else it does not know fails the test.
class Screen {
 public:
  explicit Screen(int columns) : columns_(columns) {}

  // Consumes the output piece by piece: each branch moves the index past what it handled.
  // Sequences and characters must be whole within one call, since no partial state is carried over
  // to the next.
  void Apply(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const auto byte = static_cast<unsigned char>(bytes[at]);
      if (byte == '\r') {
        column_ = 0;
        ++at;
      } else if (byte == '\n') {
        ++row_, column_ = 0;
        ++at;
      } else if (byte == 0x1b) {
        at = Escape(bytes, at);
      } else {
        // Other control bytes land here too, and Character() reports those below 0x20 as a
        // failure.
        at = Character(bytes, at);
      }
    }
  }

  // The row's text up to the last cell written (an erased cell is blank, a written space is not).
  std::string Row(int row) const {
    // A row that was not written yet reads as empty, so tests may ask for rows below the cursor.
    if (row >= static_cast<int>(cells_.size())) return "";
    const auto& cells = cells_[row];
    size_t end = cells.size();
    while (end > 0 && cells[end - 1].empty()) --end;
    std::string text;
    for (size_t c = 0; c < end; ++c) {
      // The second half of a wide character is skipped so the character appears once. An erased
      // cell before the last written one becomes a space, which keeps later text in its place.
      if (cells[c] != Continued) text += cells[c].empty() ? " " : cells[c];
    }
    return text;
  }
  std::string Cursor_Row() const { return Row(row_); }
  int Row_Index() const { return row_; }
  // A character written in the last column leaves the cursor there, the wrap pending.
  int Column() const { return std::min(column_, columns_ - 1); }

 private:
  // The second column of a wide character.
  static constexpr std::string_view Continued = "\x01";

  // Grows the grid on demand up to the given row. The reference is only good until the next
  // growth, so callers use it at once.
  std::vector<std::string>& Cells(int row) {
    if (static_cast<int>(cells_.size()) <= row) cells_.resize(row + 1);
    cells_[row].resize(columns_);
    return cells_[row];
  }

  // Handles one sequence starting at the ESC and returns the index just after its final byte.
  // Without a '[' the rest of the output is skipped, so one mistake gives one failure instead of a
  // string of them.
  size_t Escape(std::string_view bytes, size_t at) {
    if (at + 1 >= bytes.size() || bytes[at + 1] != '[') {
      ADD_FAILURE() << "unknown escape";
      return bytes.size();
    }
    size_t end = at + 2;
    while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '?') ++end;
    const std::string parameter(bytes.substr(at + 2, end - at - 2));
    // Output that ends inside a sequence gives '\0' here, which falls to the default case and
    // fails the test. The index returned is then past the end, which stops the loop in Apply().
    const char final_byte = end < bytes.size() ? bytes[end] : '\0';
    switch (final_byte) {
      case 'K':
        EXPECT_EQ(parameter, "");
        // Erases from the cursor on and leaves the cursor where it is. With a wrap pending,
        // column_ equals columns_ and nothing is erased.
        for (int c = column_; c < columns_; ++c) Cells(row_)[c].clear();
        break;
      case 'C':
        // Starts from Column(), not column_, so a pending wrap is dropped: on 20 columns a column_
        // of 20 counts as 19. The count must be written out, because stoi throws on an empty
        // parameter.
        column_ = std::min(columns_ - 1, Column() + std::stoi(parameter));
        break;
      case 'H':
        EXPECT_EQ(parameter, "");
        row_ = column_ = 0;
        break;
      case 'J':
        EXPECT_EQ(parameter, "2");
        // Clearing does not move the cursor; the editor has to send cursor home as well to get
        // back to row 0.
        cells_.clear();
        break;
      default:
        ADD_FAILURE() << "unknown sequence ESC [" << parameter << final_byte;
    }
    return end + 1;
  }

  // Decodes one UTF-8 character, puts it in its cells and returns the index after it. The lead
  // byte gives the length and the mask for its own bits: e4 b8 ad has length 3 and mask 0x0f, so
  // 4, 0x38 and 0x2d combine to 0x4e2d.
  size_t Character(std::string_view bytes, size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    char32_t code_point = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
      code_point = code_point << 6 | (static_cast<unsigned char>(bytes[at + i]) & 0x3f);
    }
    EXPECT_GE(code_point, 0x20u) << "a control character reached the screen";
    const std::string text(bytes.substr(at, length));
    const int width = Test_Width(code_point);
    if (width == 0) {
      // A mark of no width joins the cell before the cursor and does not move it. At column 0
      // there is nothing to join and it is dropped.
      if (column_ > 0) Cells(row_)[column_ - 1] += text;
    } else {
      // The wrap happens when the next character comes, not when the last column is filled. A wide
      // character that has one column left moves to the next row whole.
      if (column_ + width > columns_) ++row_, column_ = 0;  // the terminal wraps
      Cells(row_)[column_] = text;
      for (int c = 1; c < width; ++c) Cells(row_)[column_ + c] = Continued;
      column_ += width;
    }
    return at + length;
  }

  int columns_;
  int row_ = 0;
  // Runs from 0 to columns_ inclusive; columns_ itself means the last column is filled and the
  // wrap is pending.
  int column_ = 0;
  // One string per cell: empty if erased or not written, otherwise a character with any marks
  // joined to it, or Continued.
  std::vector<std::vector<std::string>> cells_;
};

// An editor and the screen it draws on.
struct Terminal {
  // The prompt takes three columns, which is why expected columns in the tests start from 3. It is
  // drawn at once, so each test begins with a prompt on row 0.
  explicit Terminal(int columns = 80) : editor(">> ", columns, Test_Width), screen(columns) {
    screen.Apply(editor.Draw());
  }
  // Feeds the keys; the events they gave, NONE left out.
  std::vector<Editor::Event> Keys(std::string_view keys) {
    std::vector<Editor::Event> events;
    for (char key : keys) {
      const Editor::Event event = editor.Feed(key);
      if (event != Editor::Event::NONE) events.push_back(event);
    }
    // Output is taken once, after the last key, so the screen shows the state at the end of the
    // call and not the steps between.
    screen.Apply(editor.Take_Output());
    return events;
  }
  Editor editor;
  Screen screen;
};

std::string Repeat(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// One row of the table. The column is 3 for the prompt plus the widths of the characters before
// the cursor, so it differs from cursor + 3 as soon as a wide character is passed.
struct Key_Case {
  const char* name;
  std::string keys;
  std::string text;  // what the line holds afterwards
  size_t cursor;     // in characters
  int column;        // where the screen's cursor is
};

class LineEditorKeys : public testing::TestWithParam<Key_Case> {};

TEST_P(LineEditorKeys, EditTheLineAndShowItWithTheCursorWhereItIs) {
  const Key_Case& c = GetParam();
  Terminal terminal;
  // No event is expected, so a case here cannot hold Enter, or Ctrl-D on an empty line.
  EXPECT_TRUE(terminal.Keys(c.keys).empty());
  EXPECT_EQ(terminal.editor.Text(), c.text);
  EXPECT_EQ(terminal.editor.Cursor(), c.cursor);
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + c.text);
  EXPECT_EQ(terminal.screen.Row_Index(), 0);
  EXPECT_EQ(terminal.screen.Column(), c.column);
  // A full redraw shows the same.
  Screen again(80);
  // Drawing on a blank screen shows whether the output made key by key left anything stale that a
  // complete redraw would not.
  again.Apply(terminal.editor.Draw());
  EXPECT_EQ(again.Cursor_Row(), ">> " + c.text);
  EXPECT_EQ(again.Column(), c.column);
}

const std::string Accented = "caf\xc3\xa9";           // café
const std::string Wide = "\xe4\xb8\xad\xe6\x96\x87";  // two ideographs
const std::string Combined = "e\xcc\x81";             // e and a combining accent
// Leaves out the control bytes to which other cases give a meaning, and also 0x00 and 0x03, which
// no test here sends.
const std::string Ignored_Controls =
    "\x02\x06\x07\x09\x0e\x0f\x10\x11\x12\x13\x14\x16\x18\x19\x1a"
    "\x1c\x1d\x1e\x1f";

// Cases type a visible letter after moving, so a wrong cursor shows up in the text: "hello", two
// Lefts and X give "helXlo", cursor 4, column 3 + 4 = 7. One Left over two ideographs gives cursor
// 1 but column 3 + 2 = 5. The invalid UTF-8 case mixes stray bytes, overlong forms, a surrogate, a
// value above 0x10ffff and an encoded control character; the "(" that cuts off a two-byte
// character must survive. A literal is split where a following hex digit would be read into the
// escape, as in \x81 before a.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditorKeys,
    testing::Values(
        Key_Case{"Typing", "hello", "hello", 5, 8}, Key_Case{"Nothing", "", "", 0, 3},
        Key_Case{"InsertAfterLeft", "hello" + Repeat(Left, 2) + "X", "helXlo", 4, 7},
        Key_Case{"RightStopsAtTheEnd", "ab" + Repeat(Left, 2) + Repeat(Right, 5) + "c", "abc", 3,
                 6},
        Key_Case{"LeftStopsAtTheStart", "ab" + Repeat(Left, 5) + "c", "cab", 1, 4},
        Key_Case{"BackspaceInTheMiddle", "hello" + std::string(Left) + "\x7f", "helo", 3, 6},
        Key_Case{"CtrlHIsBackspace", "hello\x08", "hell", 4, 7},
        Key_Case{"BackspaceAtTheStart", "ab\x01\x7f", "ab", 0, 3},
        Key_Case{"Delete", "hello\x01\x1b[3~", "ello", 0, 3},
        Key_Case{"DeleteAtTheEnd", "hello\x1b[3~", "hello", 5, 8},
        Key_Case{"CtrlDDeletesUnderTheCursor", "abc\x01\x04", "bc", 0, 3},
        Key_Case{"CtrlAIsHome", "abc\x01X", "Xabc", 1, 4},
        Key_Case{"CtrlEIsEnd", "abc\x01\x05Y", "abcY", 4, 7},
        Key_Case{"HomeAndEndKeys", "abc\x1b[HX\x1b[FY", "XabcY", 5, 8},
        Key_Case{"HomeAndEndOfTheKeypad", "abc\x1bOHX\x1bOFY", "XabcY", 5, 8},
        Key_Case{"HomeAndEndWithTilde", "abc\x1b[1~X\x1b[4~Y\x1b[7~Z\x1b[8~W", "ZXabcYW", 7, 10},
        Key_Case{"ArrowsOfTheKeypad", "ab\x1bODX\x1bOCY", "aXbY", 4, 7},
        Key_Case{"ArrowsWithAModifier", "ab\x1b[1;5DX", "aXb", 2, 5},
        Key_Case{"CtrlUErasesToTheStart", "hello world" + Repeat(Left, 2) + "\x15", "ld", 0, 3},
        Key_Case{"CtrlKErasesToTheEnd", "hello world\x01" + std::string(Right) + "\x0b", "h", 1, 4},
        Key_Case{"CtrlWErasesAWord", "one two  three\x17", "one two  ", 9, 12},
        Key_Case{"CtrlWErasesBlanksAndAWord", "one two  three\x17\x17", "one ", 4, 7},
        Key_Case{"CtrlWInTheMiddle", "one two" + Repeat(Left, 1) + "\x17", "one o", 4, 7},
        Key_Case{"Utf8MovesByCharacter", Accented + std::string(Left) + "X", "cafX\xc3\xa9", 4, 7},
        Key_Case{"Utf8Backspace", Accented + "\x7f", "caf", 3, 6},
        Key_Case{"WideCharactersTakeTwoColumns", Wide + std::string(Left), Wide, 1, 5},
        Key_Case{"ACombiningMarkJoinsItsCharacter", Combined + "x" + Repeat(Left, 2) + "a",
                 "a" + Combined + "x", 1, 4},
        Key_Case{"ACombiningMarkAloneIsNothing",
                 "\xcc\x81"
                 "a",
                 "a", 1, 4},
        Key_Case{"OtherControlKeysDoNothing", "a" + Ignored_Controls + "b", "ab", 2, 5},
        Key_Case{"UnknownSequencesDoNothing",
                 "a\x1b[5~\x1b[15~\x1bOP\x1b[200~\x1b[?1;2c\x1b[I"
                 "b",
                 "ab", 2, 5},
        Key_Case{"AltWithAKeyDoesNothing", "a\x1bxb", "ab", 2, 5},
        Key_Case{"EscapeThenAControlKeyIsThatKey", "ab\x1b\x7f", "a", 1, 4},
        Key_Case{"InvalidUtf8IsDropped",
                 "a\xff\x80\xc0\xaf\xed\xa0\x80\xe0\x80\xaf\xf4\x90\x80\x80\xc2\x85\xc3("
                 "b",
                 "a(b", 3, 6}),
    [](const testing::TestParamInfo<Key_Case>& param_info) { return param_info.param.name; });

TEST(LineEditor, EnterEndsTheLineLeavesItOnScreenAndTheNextRowStartsEmpty) {
  Terminal terminal;
  // The Left puts the cursor before the "o", so this also shows that Enter takes the whole line
  // and not just the part before the cursor.
  EXPECT_EQ(terminal.Keys("hello" + std::string(Left) + "\r"),
            std::vector<Editor::Event>{Editor::Event::LINE});
  EXPECT_EQ(terminal.editor.Line(), "hello");
  // The finished line moves to Line(), and Text() is already the next, empty one.
  EXPECT_EQ(terminal.editor.Text(), "");
  EXPECT_EQ(terminal.screen.Row(0), ">> hello");
  EXPECT_EQ(terminal.screen.Row_Index(), 1);
  EXPECT_EQ(terminal.screen.Column(), 0);
  // No prompt until the owner draws the next row.
  EXPECT_EQ(terminal.screen.Row(1), "");
  terminal.screen.Apply(terminal.editor.Draw());
  EXPECT_EQ(terminal.screen.Row(1), ">> ");
  // LF is Enter too, and an empty line is a line.
  EXPECT_EQ(terminal.Keys("\n"), std::vector<Editor::Event>{Editor::Event::LINE});
  EXPECT_EQ(terminal.editor.Line(), "");
}

TEST(LineEditor, CtrlDOnAnEmptyLineEndsTheInput) {
  Terminal terminal;
  EXPECT_TRUE(terminal.Keys("a\x04").empty());  // not empty: nothing under the cursor
  EXPECT_EQ(terminal.editor.Text(), "a");
  // The backspace empties the line first; the same Ctrl-D that did nothing above now gives END.
  EXPECT_EQ(terminal.Keys("\x7f\x04"), std::vector<Editor::Event>{Editor::Event::END});
}

TEST(LineEditor, UpAndDownBrowseTheLinesEnteredAndComeBackToTheOneBeingTyped) {
  Terminal terminal;
  // The second "two" is dropped because it equals the newest line kept; the line of blanks between
  // them was not stored and does not separate them.
  terminal.Keys("one\rtwo\r  \rtwo\r\r");  // blank and repeated lines are not kept again
  EXPECT_EQ(terminal.editor.History(), (std::deque<std::string>{"one", "two"}));
  terminal.Keys("dr");
  const struct {
    std::string_view key;
    std::string text;
  } steps[] = {{Up, "two"}, {Up, "one"}, {Up, "one"}, {Down, "two"}, {Down, "dr"}, {Down, "dr"}};
  // Up stops at the oldest line and Down stops at the unfinished "dr", which must survive the
  // browsing. Draw() is not called after the Enters above, so the prompt expected on the row comes
  // from the output of the keys themselves.
  for (const auto& step : steps) {
    terminal.Keys(step.key);
    EXPECT_EQ(terminal.editor.Text(), step.text);
    EXPECT_EQ(terminal.editor.Cursor(), step.text.size());
    EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + step.text);
    EXPECT_EQ(terminal.screen.Column(), 3 + static_cast<int>(step.text.size()));
  }
  // A line taken from the history and changed is entered as a new one.
  terminal.Keys(std::string(Up) + std::string(Up) + "!\r");
  EXPECT_EQ(terminal.editor.Line(), "one!");
  EXPECT_EQ(terminal.editor.History(), (std::deque<std::string>{"one", "two", "one!"}));
  // Enter also ends the browsing: the next Up starts from the newest line again, not from where
  // "one" was found.
  terminal.Keys(Up);
  EXPECT_EQ(terminal.editor.Text(), "one!");
}

TEST(LineEditor, TheHistoryKeepsTheLastHundredLines) {
  Terminal terminal;
  for (int i = 1; i <= 105; ++i) terminal.Keys("line " + std::to_string(i) + "\r");
  // Of 105 lines the first five fall out, leaving 6 to 105. This is an ASSERT because front() and
  // back() below need a history that is not empty.
  ASSERT_EQ(terminal.editor.History().size(), Editor::History_Size);
  EXPECT_EQ(terminal.editor.History().front(), "line 6");
  EXPECT_EQ(terminal.editor.History().back(), "line 105");
  // More Ups than there are lines, so browsing has to stop at the oldest.
  terminal.Keys(Repeat(Up, 150));
  EXPECT_EQ(terminal.editor.Text(), "line 6");
}

TEST(LineEditor, ALineWiderThanTheRowScrollsSoTheCursorStaysInView) {
  // 20 columns: the prompt, 16 columns of text, and the last column for the cursor.
  Terminal terminal(20);
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  terminal.Keys(text);
  // With the cursor after character 30 and room for 16, the view starts at 30 - 16 = 14, and the
  // cursor is at 3 + 16 = 19.
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + text.substr(14));
  EXPECT_EQ(terminal.screen.Column(), 19);
  terminal.Keys("\x01");
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + text.substr(0, 16));
  EXPECT_EQ(terminal.screen.Column(), 3);
  // From the start, 20 Rights pass the 16 visible characters by four, so the view starts at 4 with
  // the cursor again in the last column.
  terminal.Keys(Repeat(Right, 20));
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + text.substr(4, 16));
  EXPECT_EQ(terminal.screen.Column(), 19);
  // Erasing to the start brings what is left fully into view.
  terminal.Keys("\x15");
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + text.substr(20));
  EXPECT_EQ(terminal.screen.Column(), 3);
  // Enter writes the whole line, wrapping over the rows it needs.
  terminal.Keys(std::string("\x01") + text.substr(0, 20) + "\r");
  EXPECT_EQ(terminal.editor.Line(), text);
  // Here the last column is used for text as well: 20 - 3 = 17 characters fit on the first row and
  // the other 13 go to the second.
  EXPECT_EQ(terminal.screen.Row(0), ">> " + text.substr(0, 17));
  EXPECT_EQ(terminal.screen.Row(1), text.substr(17));
}

TEST(LineEditor, WideCharactersScrollWhole) {
  Terminal terminal(10);  // 6 columns of text: three ideographs
  const std::string ideograph = "\xe4\xb8\xad";
  // Five ideographs take 10 columns where 6 fit, so the first two scroll out. All five are alike,
  // so the row reads the same before and after Home; the cursor's column tells the two views
  // apart.
  terminal.Keys(Repeat(ideograph, 5));
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + Repeat(ideograph, 3));
  EXPECT_EQ(terminal.screen.Column(), 9);
  terminal.Keys("\x01");
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> " + Repeat(ideograph, 3));
  EXPECT_EQ(terminal.screen.Column(), 3);
}

TEST(LineEditor, ANarrowerRowScrollsTheLineAgain) {
  Terminal terminal(80);
  terminal.Keys("abcdefghij");
  terminal.editor.Set_Columns(8);  // 4 columns of text
  // A Screen keeps the width it was made with, so the narrower one is a new, blank Screen. The
  // Draw() that follows must come after Set_Columns() to use the new width: 8 - 3 - 1 = 4
  // characters, "ghij".
  terminal.screen = Screen(8);
  terminal.screen.Apply(terminal.editor.Draw());
  EXPECT_EQ(terminal.screen.Cursor_Row(), ">> ghij");
  EXPECT_EQ(terminal.screen.Column(), 7);
}

TEST(LineEditor, CtrlLClearsTheScreenAndDrawsTheRowAgain) {
  Terminal terminal;
  // Two entered lines move the cursor to row 2, so being on row 0 with row 1 empty afterwards
  // proves both the clear and the cursor home.
  terminal.Keys("one\rtwo\r");
  terminal.screen.Apply(terminal.editor.Draw());
  terminal.Keys("abc" + std::string(Left) + "\x0c");
  EXPECT_EQ(terminal.screen.Row_Index(), 0);
  EXPECT_EQ(terminal.screen.Row(0), ">> abc");
  EXPECT_EQ(terminal.screen.Row(1), "");
  EXPECT_EQ(terminal.screen.Column(), 5);
}

TEST(LineEditor, AnEscapeAloneIsCancelledAndTheNextBytesAreKeysAgain) {
  Terminal terminal;
  // A lone ESC may be the start of a longer key, so the editor waits for more bytes until its
  // owner cancels the sequence.
  terminal.Keys("a\x1b");
  EXPECT_TRUE(terminal.editor.In_Sequence());
  terminal.editor.Cancel_Sequence();
  EXPECT_FALSE(terminal.editor.In_Sequence());
  terminal.Keys("[D");
  EXPECT_EQ(terminal.editor.Text(), "a[D");
  // Without the cancel the same bytes are the Left key.
  terminal.Keys("\x1b[D");
  EXPECT_FALSE(terminal.editor.In_Sequence());
  // The text is the three characters "a[D" with the cursor at the end, so one Left gives 2.
  EXPECT_EQ(terminal.editor.Cursor(), 2u);
}

TEST(LineEditor, TheTextIsBoundedAndKeysBeyondTheBoundAreIgnored) {
  Terminal terminal;
  terminal.Keys(std::string(Editor::Max_Bytes + 10, 'x'));
  EXPECT_EQ(terminal.editor.Text().size(), Editor::Max_Bytes);
  // The backspace frees one byte and the character needs two. It must be refused whole, because
  // storing its first byte alone would leave broken UTF-8 in the line.
  terminal.Keys("\x7f" + Accented.substr(3));  // a two-byte character no longer fits
  EXPECT_EQ(terminal.editor.Text().size(), Editor::Max_Bytes - 1);
  terminal.Keys("\r");
  EXPECT_EQ(terminal.editor.Line(), std::string(Editor::Max_Bytes - 1, 'x'));
}

TEST(LineEditor, ClearRowBlanksTheRowAndADrawRestoresIt) {
  Terminal terminal;
  terminal.Keys("hello" + std::string(Left));
  // The way to print a message while a line is being typed: clear the row, write the message with
  // its newline, then draw the row again below. "bob: hi" is one character shorter than ">>
  // hello", so a row that was not erased would still show the final "o".
  terminal.screen.Apply(Editor::Clear_Row() + "bob: hi\n" + terminal.editor.Draw());
  EXPECT_EQ(terminal.screen.Row(0), "bob: hi");
  EXPECT_EQ(terminal.screen.Row(1), ">> hello");
  EXPECT_EQ(terminal.screen.Row_Index(), 1);
  EXPECT_EQ(terminal.screen.Column(), 7);
}

TEST(LineEditor, CharWidthFollowsTheLocaleAndIsNeverNegative) {
  // Copied into a string because the buffer setlocale returns may be overwritten by the next call.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C");
  // wcwidth knows no character beyond ASCII here.
  EXPECT_EQ(line_editor::Char_Width(U'a'), 1);
  // wcwidth gives -1 for a character it does not know, and Char_Width must turn that into 1.
  EXPECT_EQ(line_editor::Char_Width(0x4e2d), 1);
  // The locale may not be installed; setlocale then returns null, changes nothing, and these
  // checks are skipped.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    EXPECT_EQ(line_editor::Char_Width(U'a'), 1);
    EXPECT_EQ(line_editor::Char_Width(0xe9), 1);
    EXPECT_EQ(line_editor::Char_Width(0x4e2d), 2);
    EXPECT_EQ(line_editor::Char_Width(0x0301), 0);
  }
  // The locale belongs to the whole process, so it is put back for the tests that run later. The
  // EXPECT checks above do not end the test, so a failed one still reaches this line.
  std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
