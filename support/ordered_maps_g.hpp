// Public: a bounded map from strings to values, kept as an array sorted by key.
//
//   using I_Maps = ordered_maps_g::Map<I_Value_Type, 150, "CLIENT_MAPS.I_MAPS">;
//
// Positions 1 .. Length of a fixed array of Max cells hold the entries in strictly ascending key
// order (character codes compared as unsigned bytes; a proper prefix sorts first). Lookups are a
// binary search; an insertion moves the entries after its position one place up, a deletion
// moves them one place down. Iteration runs from position 1 upwards, that is in ascending key
// order. The cells are allocated together on the first Put; a map never written is empty.
//
// Errors, one pair per instance, named after it: FULL_MAP ("<instance>.FULL_MAP") when a new key
// does not fit, NO_ELEMENT ("<instance>.NO_ELEMENT") for Element on a cursor without element.
//
// No locking: the owner says who may call it and when. A cursor must not be used across a
// change of the map.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/errors.hpp"
#include "support/hash_maps_g.hpp"

namespace ordered_maps_g {

using hash_maps_g::Instance_Name;
using hash_maps_g::Map_Element;
using hash_maps_g::Map_Errors;

template <class Value_Type, int Max, Instance_Name Name>
class Map {
  static_assert(Max > 0);

 public:
  using FULL_MAP = typename Map_Errors<Name>::FULL_MAP;
  using NO_ELEMENT = typename Map_Errors<Name>::NO_ELEMENT;
  using Full_Map = FULL_MAP;
  using No_Element = NO_ELEMENT;
  using Element_Type = Map_Element<Value_Type>;

  class Cursor {
   public:
    Cursor() = default;
    // Moves to the following position; no effect once there is no element.
    void Next() {
      if (Has_Element()) ++position_;
    }
    bool Has_Element() const { return map_ != nullptr && position_ <= map_->length_; }
    // A copy of the entry's key and value; NO_ELEMENT when the cursor has no element.
    Element_Type Element() const {
      if (!Has_Element()) VOSTREL_RAISE(NO_ELEMENT);
      const auto& cell = map_->At(position_);
      return Element_Type{cell.key, cell.value};
    }
    // The entry's position, 1 .. Length.
    int Position() const { return position_; }

   private:
    friend class Map;
    explicit Cursor(const Map* map) : map_(map) {}
    const Map* map_ = nullptr;
    int position_ = 1;
  };

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // True and a copy of the value when the key is present; false (value untouched) otherwise.
  bool Get(std::string_view key, Value_Type& value) const {
    if (length_ < 1) return false;
    auto [position, found] = Search(key);
    if (!found) return false;
    value = At(position).value;
    return true;
  }

  // Replaces the value of a present key (even when the map is full); otherwise inserts the
  // entry at its place in key order. FULL_MAP, and no change, when Length = Max.
  void Put(std::string_view key, const Value_Type& value) {
    if (!cells_) {
      cells_ = std::make_unique<std::array<Cell, Max>>();
      At(1) = Cell{std::string(key), value};
      length_ = 1;
      return;
    }
    auto [position, found] = Search(key);
    if (found) {
      At(position).value = value;
      return;
    }
    if (length_ == Max) VOSTREL_RAISE(FULL_MAP);
    for (int i = length_; i >= position; --i) At(i + 1) = std::move(At(i));
    At(position) = Cell{std::string(key), value};
    ++length_;
  }

  // Removes the entry; true when the key was present.
  bool Delete(std::string_view key) {
    if (length_ < 1) return false;
    auto [position, found] = Search(key);
    if (!found) return false;
    for (int i = position; i < length_; ++i) At(i) = std::move(At(i + 1));
    At(length_) = Cell{};
    --length_;
    return true;
  }

  int Map_Length() const { return length_; }

  // A cursor on position 1; without element when the map is empty.
  Cursor First() const { return Cursor(this); }

  // Where the key is (found) or would be inserted (not found): 1 .. Length + 1.
  struct Search_Result {
    int Position;
    bool Found;
  };
  Search_Result Search(std::string_view key) const {
    int low = 1, high = length_;
    while (low <= high) {
      int middle = low + (high - low) / 2;
      int order = std::string_view(At(middle).key).compare(key);
      if (order == 0) return {middle, true};
      if (order < 0) {
        low = middle + 1;
      } else {
        high = middle - 1;
      }
    }
    return {low, false};
  }

 private:
  struct Cell {
    std::string key;
    Value_Type value{};
  };

  Cell& At(int position) { return (*cells_)[static_cast<std::size_t>(position - 1)]; }
  const Cell& At(int position) const { return (*cells_)[static_cast<std::size_t>(position - 1)]; }

  std::unique_ptr<std::array<Cell, Max>> cells_;  // null until the first Put
  int length_ = 0;
};

}  // namespace ordered_maps_g
