// Public: the retransmission schedule, a first-in first-out queue of (key, instant) pairs.
//
// The retransmission handler appends an entry whenever it sends or resends a message, with
// instants of the form now plus the one period, so the front entry is always the earliest.
// The queue never sorts; entries come out in the order they were appended. Put takes constant
// time (the queue keeps its last cell).
//
// No locking inside: the owner serialises every operation on a schedule (the handler runs them
// all under the global lock of protected_ops). A cursor must not be used across a change.
#pragma once

#include <chrono>
#include <memory>

#include "reliable/pending_msgs.hpp"
#include "support/errors.hpp"

namespace retransmission_times {

VOSTREL_NAMED_ERROR(EMPTY_COLLECTION, "RETRANSMISSION_TIMES.EMPTY_COLLECTION");
VOSTREL_NAMED_ERROR(NO_ELEMENT, "RETRANSMISSION_TIMES.NO_ELEMENT");
using Empty_Collection = EMPTY_COLLECTION;
using No_Element = NO_ELEMENT;

using Key_Type = pending_msgs::Key_Type;
using Time_Type = std::chrono::steady_clock::time_point;

struct Element_Type {
  Key_Type Key;
  Time_Type Time;
};

struct Cell {
  Key_Type Key;
  Time_Type Time;
  std::unique_ptr<Cell> Next_Cell;  // null at the end of the list
};

struct Cursor {
  const Cell* Current = nullptr;  // null past the end
};

// The schedule. Owns its cells; destroying it releases them one by one (no recursion). A cell
// taken off the front is kept (up to Spare_Cells of them, its key let go) for a later Put, so
// a steady flow of messages costs no allocation per entry.
class Collection {
 public:
  Collection() = default;
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
  ~Collection();

  int Length() const { return length_; }

  static constexpr int Spare_Cells = 256;

 private:
  friend void Put(Collection& schedule, const Key_Type& key, Time_Type time);
  friend void Delete_Oldest(Collection& schedule);
  friend Element_Type Get_Oldest(const Collection& schedule);
  friend Cursor First(const Collection& schedule);
  friend void Clear(Collection& schedule);

  std::unique_ptr<Cell> first_cell_;
  Cell* last_cell_ = nullptr;  // the back cell, null when empty
  int length_ = 0;
  std::unique_ptr<Cell> spare_;  // cells to reuse, chained through Next_Cell
  int spare_count_ = 0;
};

// Appends (key, time) at the back.
void Put(Collection& schedule, const Key_Type& key, Time_Type time);
// A copy of the front entry; EMPTY_COLLECTION when the schedule is empty.
Element_Type Get_Oldest(const Collection& schedule);
// Removes and destroys the front entry; nothing happens on an empty schedule.
void Delete_Oldest(Collection& schedule);
// Removes every entry.
void Clear(Collection& schedule);

// A cursor on the front entry (no element when the schedule is empty).
Cursor First(const Collection& schedule);
// Moves to the following entry; no effect past the end.
void Next(Cursor& cursor);
bool Has_Element(const Cursor& cursor);
// The entry's key and instant; NO_ELEMENT past the end.
Element_Type Element(const Cursor& cursor);

}  // namespace retransmission_times
