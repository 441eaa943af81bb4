// Public: a single-row line editor, as a state machine fed the bytes a terminal's keyboard sends.
//
// It knows nothing of descriptors or terminal modes: its owner reads the keys, hands every byte
// to Feed, and writes what Take_Output gives to the terminal (which does not echo). The row it
// draws is the prompt and the text, with the cursor where the user types; a text wider than the
// row scrolls horizontally so that the cursor stays in view. The escapes it writes are "\r", the
// erase to the end of the row ("\x1b[K"), the cursor moved right ("\x1b[<n>C"), and with Ctrl-L
// the clearing of the screen ("\x1b[H\x1b[2J").
//
// Keys: printable text, UTF-8 included (the cursor moves by character; a character takes the
// columns its width function gives, and one of no width joins the character before it);
// Backspace (0x7f or Ctrl-H) and Delete; Left and Right; Home and End, also Ctrl-A and Ctrl-E;
// Ctrl-U (erase to the start), Ctrl-K (erase to the end), Ctrl-W (erase the word before the
// cursor); Up and Down through the lines entered before (at most History_Size kept; the line
// being typed is kept too, and comes back below the newest); Ctrl-L (clear the screen and draw
// the row again); Enter (CR or LF) ends the line; Ctrl-D ends the input on an empty line and
// erases the character under the cursor otherwise. Every other control key, an escape sequence
// it does not know, Alt with a key, invalid UTF-8 and the C1 controls change nothing.
//
// Not thread-safe: one owner calls it, under its own lock when several threads draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace line_editor {

// The columns a character takes on a terminal, from wcwidth in the current locale: 0 for one
// that combines with the character before, 2 for a wide one. A character that wcwidth does not
// know (every non-ASCII one in a locale without UTF-8) takes 1.
int Char_Width(char32_t code_point);

using Width_Function = std::function<int(char32_t)>;

class Editor {
 public:
  // The lines kept for Up and Down.
  static constexpr size_t History_Size = 100;
  // The longest text, in bytes; keys that would make it longer are ignored.
  static constexpr size_t Max_Bytes = 4096;

  enum class Event {
    NONE,  // the key changed the row, or nothing
    LINE,  // Enter: Line() is the text, the row is empty again
    END,   // Ctrl-D on an empty line
  };

  // A row of `columns` columns (at least 1) that starts with `prompt`, which should be ASCII.
  Editor(std::string prompt, int columns, Width_Function width = Char_Width);

  // Takes one byte from the keyboard.
  Event Feed(char byte);

  // What to write to the terminal for the keys fed since the last call; then empty. After
  // LINE it draws the row with the whole text (wrapping if it must) and ends it with "\n",
  // without a new prompt: Draw() starts the next row.
  std::string Take_Output();

  // The row drawn whole: the prompt, the part of the text in view, the cursor where it is.
  std::string Draw() const;
  // The bytes that blank the row and leave the cursor at its start.
  static std::string Clear_Row();

  // The terminal's width changed; takes effect at the next drawing.
  void Set_Columns(int columns);

  // True while the rest of an escape sequence is awaited: the Escape key alone begins one, so
  // when no byte follows soon the owner calls Cancel_Sequence and the next byte is a key again.
  bool In_Sequence() const;
  void Cancel_Sequence();

  // The text being typed, and the cursor's place in it in characters.
  std::string Text() const;
  size_t Cursor() const { return cursor_; }
  // The line that the last LINE ended.
  const std::string& Line() const { return line_; }
  // The lines kept for Up and Down, oldest first.
  const std::deque<std::string>& History() const { return history_; }

 private:
  // One character on the screen: a code point and the ones of no width that follow it.
  struct Glyph {
    std::string bytes;
    int width = 1;
  };

  Event Control(unsigned char byte);
  void Sequence_End(unsigned char final_byte);
  void Take_Character(char32_t code_point, std::string_view bytes);
  Event Enter();
  void Insert(Glyph glyph);
  void Erase(size_t from, size_t to);  // glyphs [from, to)
  void Move_To(size_t cursor);
  void Load(const std::string& text);
  void Browse(int step);
  int Width(size_t from, size_t to) const;
  int Text_Columns() const;
  void Scroll();
  void Redraw();
  size_t Bytes() const;

  std::string prompt_;
  int prompt_width_ = 0;
  int columns_ = 80;
  Width_Function width_;

  std::vector<Glyph> glyphs_;
  size_t cursor_ = 0;  // glyphs before the cursor
  size_t first_ = 0;   // the first glyph in view
  std::string line_;
  std::string output_;

  std::deque<std::string> history_;
  size_t browsed_ = 0;  // index in history_; history_.size() is the line being typed
  std::string draft_;   // the line being typed, while older ones are browsed

  enum class State { GROUND, ESCAPE, CSI, SS3, UTF8 };
  State state_ = State::GROUND;
  std::string sequence_;  // the bytes of the escape sequence or UTF-8 character so far
};

}  // namespace line_editor
