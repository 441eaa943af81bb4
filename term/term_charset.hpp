// Public: the character set of the term's terminal, and the conversions between it and the
// UTF-8 that the chat carries, with iconv from the C library.
//
// A Charset of UTF-8 converts nothing. Any other (the locale's, such as ANSI_X3.4-1968 under
// LC_ALL=C, or ISO-8859-1) converts what is shown from UTF-8, each character the set cannot
// hold becoming "?", and what is typed into UTF-8: Feed_Key takes the keyboard's bytes one at a
// time and answers the UTF-8 of each character they complete, or that the byte does not
// convert (it is then refused, never dropped silently). Bytes below 0x80 are taken as ASCII
// as they are, so the keys' escape sequences reach the line editor unchanged.
//
// Threads: To_Terminal from any thread (one mutex inside, innermost, around its converter);
// Feed_Key from one thread at a time (the console's reader, under the console's lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace term_charset {

class Charset {
 public:
  // The set that the current locale names (nl_langinfo(CODESET), after setlocale).
  static Charset From_Locale();
  // A set by its iconv name; UTF-8 (in any spelling iconv takes for it) converts nothing. A
  // name iconv does not know is taken as UTF-8.
  explicit Charset(std::string name = "UTF-8");
  Charset(Charset&&) noexcept;
  Charset& operator=(Charset&&) noexcept;
  ~Charset();

  bool Is_UTF8() const { return converters_ == nullptr; }
  const std::string& Name() const { return name_; }

  // UTF-8 text as the terminal's set has it; what it cannot hold (and bytes that are not
  // UTF-8) become "?".
  std::string To_Terminal(std::string_view utf8) const;

  // One byte typed. True with `utf8` the character it completes (empty while a character of
  // several bytes is still incomplete); false when the bytes of the character so far do not
  // convert: they are forgotten.
  bool Feed_Key(char byte, std::string& utf8);

 private:
  struct Converters;
  std::string name_;
  std::unique_ptr<Converters> converters_;  // null for UTF-8
  std::string key_bytes_;                   // the bytes of a character still incomplete
};

}  // namespace term_charset
