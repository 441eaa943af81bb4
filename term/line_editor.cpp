#include "term/line_editor.hpp"

#include <algorithm>
#include <cwchar>
#include <utility>

#include "chat/text.hpp"

namespace line_editor {

namespace {

constexpr unsigned char Escape = 0x1b;
constexpr std::string_view Erase_To_End = "\x1b[K";
constexpr std::string_view Clear_Screen = "\x1b[H\x1b[2J";
// An escape sequence longer than this is none the editor knows; it is abandoned.
constexpr size_t Max_Sequence = 32;

}  // namespace

int Char_Width(char32_t code_point) {
  const int width = ::wcwidth(static_cast<wchar_t>(code_point));
  return width < 0 ? 1 : width;
}

Editor::Editor(std::string prompt, int columns, Width_Function width)
    : prompt_(std::move(prompt)), width_(std::move(width)) {
  for (size_t at = 0; at < prompt_.size();) {
    const text::Decoded c = text::Decode(prompt_, at);
    prompt_width_ += std::max(0, width_(c.Code_Point));
    at += c.Length;
  }
  Set_Columns(columns);
}

void Editor::Set_Columns(int columns) {
  columns_ = columns < 1 ? 1 : columns;
  Scroll();
}

std::string Editor::Take_Output() {
  return std::exchange(output_, std::string());
}

std::string Editor::Clear_Row() {
  return "\r" + std::string(Erase_To_End);
}

bool Editor::In_Sequence() const {
  return state_ == State::ESCAPE || state_ == State::CSI || state_ == State::SS3;
}

void Editor::Cancel_Sequence() {
  if (In_Sequence()) state_ = State::GROUND;
  sequence_.clear();
}

std::string Editor::Text() const {
  std::string text;
  for (const Glyph& glyph : glyphs_) text += glyph.bytes;
  return text;
}

size_t Editor::Bytes() const {
  size_t bytes = 0;
  for (const Glyph& glyph : glyphs_) bytes += glyph.bytes.size();
  return bytes;
}

int Editor::Width(size_t from, size_t to) const {
  int width = 0;
  for (size_t i = from; i < to && i < glyphs_.size(); ++i) width += glyphs_[i].width;
  return width;
}

int Editor::Text_Columns() const {
  // The last column stays free, so that the cursor after a full row is still on it.
  const int columns = columns_ - prompt_width_ - 1;
  return columns < 1 ? 1 : columns;
}

void Editor::Scroll() {
  const int room = Text_Columns();
  if (first_ > cursor_) first_ = cursor_;
  int width = Width(first_, cursor_);
  while (first_ < cursor_ && width > room) width -= glyphs_[first_++].width;
  // Text hidden on the left comes back into view when all from it to the end fits.
  width = Width(first_, glyphs_.size());
  while (first_ > 0 && width + glyphs_[first_ - 1].width <= room) width += glyphs_[--first_].width;
}

std::string Editor::Draw() const {
  std::string row = "\r" + prompt_;
  const int room = Text_Columns();
  int used = 0;
  for (size_t i = first_; i < glyphs_.size() && used + glyphs_[i].width <= room; ++i) {
    row += glyphs_[i].bytes;
    used += glyphs_[i].width;
  }
  row += Erase_To_End;
  row += '\r';
  if (const int column = prompt_width_ + Width(first_, cursor_); column > 0) {
    row += "\x1b[" + std::to_string(column) + "C";
  }
  return row;
}

void Editor::Redraw() {
  Scroll();
  output_ += Draw();
}

Editor::Event Editor::Feed(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  switch (state_) {
    case State::GROUND:
      break;
    case State::UTF8: {
      const bool continuation = (b & 0xc0) == 0x80;
      if (!continuation) {
        // A character cut short: dropped, and this byte is a key of its own.
        state_ = State::GROUND;
        return Feed(byte);
      }
      sequence_ += byte;
      if (sequence_.size() < text::Sequence_Length(static_cast<unsigned char>(sequence_[0]))) {
        return Event::NONE;
      }
      state_ = State::GROUND;
      // Overlong forms, surrogates and code points past U+10FFFF are dropped whole.
      if (const text::Decoded c = text::Decode(sequence_, 0); c.Valid) {
        Take_Character(c.Code_Point, sequence_);
      }
      return Event::NONE;
    }
    case State::ESCAPE:
      if (b == '[' || b == 'O') {
        state_ = b == '[' ? State::CSI : State::SS3;
        sequence_ += byte;
        return Event::NONE;
      }
      state_ = State::GROUND;
      // Escape then a control key: the key counts; Alt with any other key is nothing.
      if (b < 0x20 || b == 0x7f) return Feed(byte);
      return Event::NONE;
    case State::CSI:
    case State::SS3:
      if (b >= 0x40 && b <= 0x7e) {
        Sequence_End(b);
        state_ = State::GROUND;
        return Event::NONE;
      }
      if (state_ == State::CSI && b >= 0x20 && b <= 0x3f && sequence_.size() < Max_Sequence) {
        sequence_ += byte;
        return Event::NONE;
      }
      // Not a sequence after all: abandoned, and this byte starts over.
      state_ = State::GROUND;
      return b >= 0x20 && b < 0x7f ? Event::NONE : Feed(byte);
  }
  if (b == Escape) {
    state_ = State::ESCAPE;
    sequence_.assign(1, byte);
    return Event::NONE;
  }
  if (b < 0x20 || b == 0x7f) return Control(b);
  if (b < 0x80) {
    Take_Character(b, std::string_view(&byte, 1));
    return Event::NONE;
  }
  if (text::Sequence_Length(b) > 1) {
    state_ = State::UTF8;
    sequence_.assign(1, byte);
  }
  // A continuation byte without its lead, or a byte never valid in UTF-8: nothing.
  return Event::NONE;
}

Editor::Event Editor::Control(unsigned char byte) {
  switch (byte) {
    case 0x01:  // Ctrl-A
      Move_To(0);
      break;
    case 0x04:  // Ctrl-D
      if (glyphs_.empty()) return Event::END;
      if (cursor_ < glyphs_.size()) Erase(cursor_, cursor_ + 1);
      break;
    case 0x05:  // Ctrl-E
      Move_To(glyphs_.size());
      break;
    case 0x08:  // Ctrl-H
    case 0x7f:  // Backspace
      if (cursor_ > 0) Erase(cursor_ - 1, cursor_);
      break;
    case 0x0a:
    case 0x0d:
      return Enter();
    case 0x0b:  // Ctrl-K
      Erase(cursor_, glyphs_.size());
      break;
    case 0x0c:  // Ctrl-L
      output_ += Clear_Screen;
      Redraw();
      break;
    case 0x15:  // Ctrl-U
      Erase(0, cursor_);
      break;
    case 0x17: {  // Ctrl-W: the blanks before the cursor, then the word before them
      size_t from = cursor_;
      while (from > 0 && glyphs_[from - 1].bytes == " ") --from;
      while (from > 0 && glyphs_[from - 1].bytes != " ") --from;
      Erase(from, cursor_);
      break;
    }
    default:
      break;
  }
  return Event::NONE;
}

void Editor::Sequence_End(unsigned char final_byte) {
  // The parameters of a CSI sequence: "3" of "\x1b[3~"; a modifier after ';' is ignored.
  const std::string parameters = state_ == State::CSI ? sequence_.substr(2) : std::string();
  const std::string first = parameters.substr(0, parameters.find(';'));
  switch (final_byte) {
    case 'A':
      Browse(-1);
      break;
    case 'B':
      Browse(+1);
      break;
    case 'C':
      if (cursor_ < glyphs_.size()) Move_To(cursor_ + 1);
      break;
    case 'D':
      if (cursor_ > 0) Move_To(cursor_ - 1);
      break;
    case 'H':
      Move_To(0);
      break;
    case 'F':
      Move_To(glyphs_.size());
      break;
    case '~':
      if (state_ != State::CSI) break;
      if (first == "1" || first == "7") Move_To(0);
      if (first == "4" || first == "8") Move_To(glyphs_.size());
      if (first == "3" && cursor_ < glyphs_.size()) Erase(cursor_, cursor_ + 1);
      break;
    default:
      break;
  }
  sequence_.clear();
}

void Editor::Take_Character(char32_t code_point, std::string_view bytes) {
  if (text::Is_Control(code_point)) return;
  const int width = width_(code_point);
  if (width < 0) return;
  if (Bytes() + bytes.size() > Max_Bytes) return;
  if (width == 0) {
    // Combines with the character before the cursor; on its own it would show nothing.
    if (cursor_ == 0) return;
    glyphs_[cursor_ - 1].bytes += bytes;
    Redraw();
    return;
  }
  Insert(Glyph{std::string(bytes), width});
}

void Editor::Insert(Glyph glyph) {
  const bool at_end = cursor_ == glyphs_.size();
  const size_t first = first_;
  const std::string bytes = glyph.bytes;
  glyphs_.insert(glyphs_.begin() + static_cast<std::ptrdiff_t>(cursor_), std::move(glyph));
  ++cursor_;
  Scroll();
  // Typed at the end of a row that did not scroll: the character alone is enough.
  if (at_end && first == first_) {
    output_ += bytes;
  } else {
    output_ += Draw();
  }
}

void Editor::Erase(size_t from, size_t to) {
  if (from >= to) return;
  glyphs_.erase(glyphs_.begin() + static_cast<std::ptrdiff_t>(from),
                glyphs_.begin() + static_cast<std::ptrdiff_t>(to));
  if (cursor_ > to) {
    cursor_ -= to - from;
  } else if (cursor_ > from) {
    cursor_ = from;
  }
  Redraw();
}

void Editor::Move_To(size_t cursor) {
  cursor_ = cursor;
  Redraw();
}

void Editor::Load(const std::string& text) {
  glyphs_.clear();
  for (size_t at = 0; at < text.size();) {
    const text::Decoded c = text::Decode(text, at);
    const int width = width_(c.Code_Point);
    if (width == 0 && !glyphs_.empty()) {
      glyphs_.back().bytes.append(text, at, c.Length);
    } else {
      glyphs_.push_back(Glyph{text.substr(at, c.Length), width < 1 ? 1 : width});
    }
    at += c.Length;
  }
  cursor_ = glyphs_.size();
  first_ = 0;
  Redraw();
}

void Editor::Browse(int step) {
  if (step < 0) {
    if (browsed_ == 0) return;
    if (browsed_ == history_.size()) draft_ = Text();
    --browsed_;
    Load(history_[browsed_]);
  } else {
    if (browsed_ >= history_.size()) return;
    ++browsed_;
    Load(browsed_ == history_.size() ? draft_ : history_[browsed_]);
  }
}

Editor::Event Editor::Enter() {
  line_ = Text();
  // The row keeps the whole line, as a record of what was sent.
  output_ += "\r" + prompt_ + line_ + std::string(Erase_To_End) + "\n";
  if (line_.find_first_not_of(" \t") != std::string::npos &&
      (history_.empty() || history_.back() != line_)) {
    history_.push_back(line_);
    if (history_.size() > History_Size) history_.pop_front();
  }
  glyphs_.clear();
  cursor_ = first_ = 0;
  browsed_ = history_.size();
  draft_.clear();
  return Event::LINE;
}

}  // namespace line_editor
