#include "term/who_list.hpp"

#include <algorithm>
#include <cctype>

#include "chat/text.hpp"

namespace who_list {

namespace {

constexpr std::string_view Hub_Author = "server";
constexpr std::string_view Presence = "in the chat: ";
constexpr std::string_view First = "you are the first in the chat";
constexpr std::string_view Joins = " joins the chat";
constexpr std::string_view Leaves = " leaves the chat";
constexpr std::string_view Banned = " banned for being idle too long";
constexpr std::string_view More = " more";
constexpr std::string_view And = " and ";
constexpr std::string_view Separator = ", ";

bool Ends_With(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The nick before `end` in "<nick><end>", or empty when the text is not of that form.
std::string_view Nick_Before(std::string_view text, std::string_view end) {
  return Ends_With(text, end) ? text.substr(0, text.size() - end.size()) : std::string_view();
}

// The count of a trailing " and <n> more", taken off `names`; 0 when there is none.
long long Take_More(std::string_view& names) {
  if (!Ends_With(names, More)) return 0;
  std::string_view rest = names.substr(0, names.size() - More.size());
  size_t digits = 0;
  while (digits < rest.size() && digits < 9 &&
         std::isdigit(static_cast<unsigned char>(rest[rest.size() - 1 - digits])) != 0) {
    ++digits;
  }
  if (digits == 0) return 0;
  const std::string_view number = rest.substr(rest.size() - digits);
  rest.remove_suffix(digits);
  if (!Ends_With(rest, And)) return 0;
  rest.remove_suffix(And.size());
  names = rest;
  return std::stoll(std::string(number));
}

}  // namespace

void Who_List::Reset(std::string_view own_nick) {
  thread_safety::Lock_Guard lock(mutex_);
  own_.assign(own_nick);
  nicks_.assign(1, own_);
  unnamed_ = 0;
  told_ = false;
  after_presence_ = false;
}

void Who_List::Take(std::string_view nick, std::string_view text) {
  thread_safety::Lock_Guard lock(mutex_);
  const bool was_after_presence = after_presence_;
  after_presence_ = false;
  if (nick != Hub_Author) return;
  if (text == First || text.substr(0, Presence.size()) == Presence) {
    if (!was_after_presence) {
      // A new account of who is here: the list starts again from this term's own nick.
      nicks_.assign(1, own_);
      unnamed_ = 0;
    }
    told_ = true;
    after_presence_ = true;
    if (text == First) return;
    std::string_view names = text.substr(Presence.size());
    // Each line's count is of the members it and the lines before it have not named: a line
    // that goes on naming them takes over from the count before it.
    unnamed_ = Take_More(names);
    while (!names.empty()) {
      const size_t end = names.find(Separator);
      Add(names.substr(0, end));
      names = end == std::string_view::npos ? std::string_view() : names.substr(end + 2);
    }
    return;
  }
  if (const std::string_view joined = Nick_Before(text, Joins); !joined.empty()) {
    Add(joined);
  } else if (const std::string_view left = Nick_Before(text, Leaves); !left.empty()) {
    Remove(left);
  } else if (const std::string_view banned = Nick_Before(text, Banned); !banned.empty()) {
    Remove(banned);
  }
}

void Who_List::Add(std::string_view nick) {
  if (nick.empty()) return;
  const auto at = std::lower_bound(nicks_.begin(), nicks_.end(), nick);
  if (at != nicks_.end() && *at == nick) return;
  nicks_.insert(at, std::string(nick));
}

void Who_List::Remove(std::string_view nick) {
  const auto at = std::lower_bound(nicks_.begin(), nicks_.end(), nick);
  if (at != nicks_.end() && *at == nick) {
    nicks_.erase(at);
  } else if (unnamed_ > 0) {
    // One of those the hub counted without naming.
    --unnamed_;
  }
}

std::vector<std::string> Who_List::Nicks() const {
  thread_safety::Lock_Guard lock(mutex_);
  return nicks_;
}

long long Who_List::Unnamed() const {
  thread_safety::Lock_Guard lock(mutex_);
  return unnamed_;
}

bool Who_List::Told() const {
  thread_safety::Lock_Guard lock(mutex_);
  return told_;
}

std::string Who_List::Line() const {
  thread_safety::Lock_Guard lock(mutex_);
  std::string line = "In the chat: ";
  for (size_t i = 0; i < nicks_.size(); ++i) {
    if (i > 0) line += ", ";
    line += text::Printable(nicks_[i]);
    if (nicks_[i] == own_) line += " (you)";
  }
  if (unnamed_ > 0) line += " and " + std::to_string(unnamed_) + " more";
  if (!told_) line += "; the hub has not named the others";
  return line;
}

}  // namespace who_list
