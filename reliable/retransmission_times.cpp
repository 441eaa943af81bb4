/*
 * Keeps a singly linked queue in which each cell owns the next, with a raw pointer to the back so
 * that appending needs no walk. Cells leaving the front go onto a bounded spare chain, which Put
 * draws on before allocating. Cursors walk the queue without owning it.
 */
#include "reliable/retransmission_times.hpp"

#include <utility>

namespace retransmission_times {

Collection::~Collection() {
  // Clear can refill the spare chain, so the spares are released after it, each link detached
  // before its cell dies.
  Clear(*this);
  while (spare_) spare_ = std::move(spare_->Next_Cell);
}

void Put(Collection& schedule, const Key_Type& key, Time_Type time) {
  std::unique_ptr<Cell> cell;
  if (schedule.spare_) {
    cell = std::move(schedule.spare_);
    // Moving the link out leaves the reused cell's Next_Cell null, as the back of the queue needs.
    schedule.spare_ = std::move(cell->Next_Cell);
    --schedule.spare_count_;
    cell->Key = key;
    cell->Time = time;
  } else {
    cell = std::make_unique<Cell>(Cell{key, time, nullptr});
  }
  Cell* added = cell.get();
  if (schedule.last_cell_ == nullptr) {
    schedule.first_cell_ = std::move(cell);
  } else {
    schedule.last_cell_->Next_Cell = std::move(cell);
  }
  schedule.last_cell_ = added;
  ++schedule.length_;
}

Element_Type Get_Oldest(const Collection& schedule) {
  if (schedule.length_ == 0) VOSTREL_RAISE(EMPTY_COLLECTION);
  return Element_Type{schedule.first_cell_->Key, schedule.first_cell_->Time};
}

void Delete_Oldest(Collection& schedule) {
  if (!schedule.first_cell_) return;
  // Detach the successor first, so that destroying the old front never walks the list.
  std::unique_ptr<Cell> rest = std::move(schedule.first_cell_->Next_Cell);
  std::unique_ptr<Cell> old = std::move(schedule.first_cell_);
  schedule.first_cell_ = std::move(rest);
  // Put reads a null last_cell_ as an empty queue; left set, it would hang the next entry on a
  // removed cell.
  if (!schedule.first_cell_) schedule.last_cell_ = nullptr;
  --schedule.length_;
  // With 256 spares already held, old is freed on return.
  if (schedule.spare_count_ < Collection::Spare_Cells) {
    old->Key = Key_Type{};  // the end points it named are not kept alive by a spare cell
    old->Next_Cell = std::move(schedule.spare_);
    schedule.spare_ = std::move(old);
    ++schedule.spare_count_;
  }
}

void Clear(Collection& schedule) {
  while (schedule.first_cell_) Delete_Oldest(schedule);
}

Cursor First(const Collection& schedule) {
  return Cursor{schedule.first_cell_.get()};
}

void Next(Cursor& cursor) {
  if (cursor.Current != nullptr) cursor.Current = cursor.Current->Next_Cell.get();
}

bool Has_Element(const Cursor& cursor) {
  return cursor.Current != nullptr;
}

Element_Type Element(const Cursor& cursor) {
  if (cursor.Current == nullptr) VOSTREL_RAISE(NO_ELEMENT);
  return Element_Type{cursor.Current->Key, cursor.Current->Time};
}

}  // namespace retransmission_times
