// Public: the term's list of who is in the chat, kept from what the hub tells it.
//
// The hub's first lines to a newcomer, from "server", name who is in the chat: "in the chat:
// ana, bob, carl", possibly spread over several such lines in a row, each possibly ending in
// " and <n> more" (members it has not named yet, whom the next line may go on naming), or "you
// are the first in the chat". After that
// its notices "<nick> joins the chat", "<nick> leaves the chat" and "<nick> banned for being
// idle too long" keep the list. Take is given every line the term shows, in the order shown, so
// that the list follows the chat as the user saw it; only lines from "server" change it, and a
// run of presence lines that follows any other line starts the list again (the hub names
// everyone anew, after a rejoin for instance).
//
// Threads: Take runs on the receiver thread, the others on the main thread; one mutex inside,
// innermost, guards the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/thread_safety.hpp"

namespace who_list {

class Who_List {
 public:
  // A list of this term's own nick alone, nothing told yet.
  void Reset(std::string_view own_nick);

  // One line shown: its author and text, as they came (not yet made printable).
  void Take(std::string_view nick, std::string_view text);

  // The nicks known to be in the chat, this term's own among them, in byte order.
  std::vector<std::string> Nicks() const;
  // Members the hub counted without naming them ("and <n> more"), less those of them that left.
  long long Unnamed() const;
  // True once the hub has said who was in the chat.
  bool Told() const;

  // What ".who" prints, one line: "In the chat: ana, bob (you), carl", with " and <n> more"
  // for the unnamed, or "...; the hub has not named the others" before any presence line.
  // Nicks in their printable form.
  std::string Line() const;

 private:
  void Add(std::string_view nick) REQUIRES(mutex_);
  void Remove(std::string_view nick) REQUIRES(mutex_);

  mutable thread_safety::Mutex mutex_;
  std::string own_ GUARDED_BY(mutex_);
  std::vector<std::string> nicks_ GUARDED_BY(mutex_);  // sorted, without duplicates
  long long unnamed_ GUARDED_BY(mutex_) = 0;
  bool told_ GUARDED_BY(mutex_) = false;
  bool after_presence_ GUARDED_BY(mutex_) = false;  // the last line was a presence line
};

}  // namespace who_list
