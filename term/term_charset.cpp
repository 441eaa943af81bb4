#include "term/term_charset.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "chat/text.hpp"
#include "support/thread_safety.hpp"

namespace term_charset {

namespace {

// A character of the terminal's set has at most this many bytes (GB18030 and UTF-8: 4).
constexpr size_t Max_Key_Bytes = 8;

iconv_t Open(const std::string& to, const std::string& from) {
  return ::iconv_open(to.c_str(), from.c_str());
}

bool Usable(iconv_t converter) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's own failure value
  return converter != reinterpret_cast<iconv_t>(-1);
}

// Converts all of `in` with `converter` (from its initial state), appending to `out`. The
// number of bytes of `in` taken; fewer than its size when iconv stops (errno says why).
size_t Convert(iconv_t converter, std::string_view in, std::string& out) {
  ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char* from = const_cast<char*>(in.data());  // iconv's prototype; it does not write there
  size_t from_left = in.size();
  char buffer[256];
  for (;;) {
    char* to = buffer;
    size_t to_left = sizeof buffer;
    const size_t result = ::iconv(converter, &from, &from_left, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (result != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) break;
  }
  if (from_left == 0) {
    // The shift back to the initial state, for a set that has states.
    char* to = buffer;
    size_t to_left = sizeof buffer;
    ::iconv(converter, nullptr, nullptr, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
  }
  return in.size() - from_left;
}

bool Names_UTF8(std::string_view name) {
  std::string plain;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    plain += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return plain == "UTF8";
}

}  // namespace

// The converter to the terminal is shared by every thread that shows a line, and keeps its
// state between calls: it is used under its own lock. The other one is the key reader's.
struct Charset::Converters {
  Converters(iconv_t to, iconv_t from) : to_terminal(to), from_terminal(from) {}
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  thread_safety::Mutex to_terminal_lock;  // innermost
  iconv_t to_terminal GUARDED_BY(to_terminal_lock);
  iconv_t from_terminal;
  ~Converters() {
    ::iconv_close(to_terminal);
    ::iconv_close(from_terminal);
  }
};

Charset Charset::From_Locale() {
  const char* codeset = ::nl_langinfo(CODESET);
  return Charset(codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968");
}

Charset::Charset(std::string name) : name_(std::move(name)) {
  if (Names_UTF8(name_)) return;
  const iconv_t to = Open(name_, "UTF-8");
  const iconv_t from = Open("UTF-8", name_);
  if (Usable(to) && Usable(from)) {
    converters_ = std::make_unique<Converters>(to, from);
    return;
  }
  if (Usable(to)) ::iconv_close(to);
  if (Usable(from)) ::iconv_close(from);
}

Charset::Charset(Charset&&) noexcept = default;
Charset& Charset::operator=(Charset&&) noexcept = default;
Charset::~Charset() = default;

std::string Charset::To_Terminal(std::string_view utf8) const {
  if (!converters_) return std::string(utf8);
  thread_safety::Lock_Guard lock(converters_->to_terminal_lock);
  std::string shown;
  shown.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    // ASCII runs as they are; each other character on its own, so that one the set lacks is
    // one "?".
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      shown += utf8[at++];
      continue;
    }
    const text::Decoded c = text::Decode(utf8, at);
    if (!c.Valid ||
        Convert(converters_->to_terminal, utf8.substr(at, c.Length), shown) != c.Length) {
      shown += '?';
    }
    at += c.Length;
  }
  return shown;
}

bool Charset::Feed_Key(char byte, std::string& utf8) {
  utf8.clear();
  if (!converters_ || (key_bytes_.empty() && static_cast<unsigned char>(byte) < 0x80)) {
    utf8.assign(1, byte);
    return true;
  }
  key_bytes_ += byte;
  std::string converted;
  if (Convert(converters_->from_terminal, key_bytes_, converted) == key_bytes_.size()) {
    key_bytes_.clear();
    utf8 = std::move(converted);
    return true;
  }
  // EINVAL: a character begun, not yet whole.
  if (errno == EINVAL && key_bytes_.size() < Max_Key_Bytes) return true;
  key_bytes_.clear();
  return false;
}

}  // namespace term_charset
