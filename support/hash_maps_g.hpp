// Public: a bounded hash map from strings to values, with 50 chained buckets.
//
//   using A_Maps = hash_maps_g::Map<A_Value_Type, Hash, "CLIENT_MAPS.A_MAPS">;
//
// The bucket of a key is Hash(key) (expected in 0 .. 49). Each bucket is a singly linked chain
// of cells kept in insertion order: a new key is appended at the end of its chain. Iteration
// runs over buckets 0 .. 49 and, within a bucket, along the chain from head to tail; a cursor
// walks the live chains (it is not a snapshot), so it must not be used across a Delete of the
// entry it is on.
//
// The capacity Max is set once, before the first insertion. The cells (Max of them) are
// allocated together on the first Put; a map that was never written is empty and owns nothing.
//
// Errors, one pair per instance, named after it: FULL_MAP ("<instance>.FULL_MAP") when a new key
// does not fit, NO_ELEMENT ("<instance>.NO_ELEMENT") for Element on a cursor without element.
//
// No locking: the owner says who may call it and when.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.hpp"

namespace hash_maps_g {

// The number of buckets.
inline constexpr int Hash_Range = 50;

// A string literal usable as a template argument: the name of a map instance.
template <std::size_t N>
struct Instance_Name {
  constexpr Instance_Name(const char (&text)[N]) {  // NOLINT: implicit from a literal
    for (std::size_t i = 0; i < N; ++i) Text[i] = text[i];
  }
  char Text[N];
};

// The two errors of a map instance, named after it; both kinds of map take theirs from here.
template <Instance_Name Name>
struct Map_Errors {
  struct FULL_MAP : support::Named_Error {
    FULL_MAP(const char* file, int line)
        : support::Named_Error(std::string(Name.Text) + ".FULL_MAP", file, line) {}
  };
  struct NO_ELEMENT : support::Named_Error {
    NO_ELEMENT(const char* file, int line)
        : support::Named_Error(std::string(Name.Text) + ".NO_ELEMENT", file, line) {}
  };
};

// An entry of a map, as Element gives it.
template <class Value_Type>
struct Map_Element {
  std::string Key;
  Value_Type Value;
};

template <class Value_Type, int (*Hash)(std::string_view key), Instance_Name Name>
class Map {
 public:
  using FULL_MAP = typename Map_Errors<Name>::FULL_MAP;
  using NO_ELEMENT = typename Map_Errors<Name>::NO_ELEMENT;
  using Full_Map = FULL_MAP;
  using No_Element = NO_ELEMENT;
  using Element_Type = Map_Element<Value_Type>;

  class Cursor {
   public:
    Cursor() = default;
    // Moves to the next entry in iteration order; no effect once there is no element.
    void Next() {
      if (map_ == nullptr || cell_ < 0) return;
      cell_ = map_->cells_[cell_].next;
      if (cell_ < 0) Seek_From(bucket_ + 1);
    }
    bool Has_Element() const { return map_ != nullptr && cell_ >= 0; }
    // A copy of the entry's key and value; NO_ELEMENT when the cursor has no element.
    Element_Type Element() const {
      if (!Has_Element()) VOSTREL_RAISE(NO_ELEMENT);
      const auto& cell = map_->cells_[cell_];
      return Element_Type{cell.key, cell.value};
    }

   private:
    friend class Map;
    Cursor(const Map* map, int from_bucket) : map_(map) { Seek_From(from_bucket); }
    // The head of the first non-empty bucket at or after `bucket`, or no element.
    void Seek_From(int bucket) {
      cell_ = -1;
      if (map_->cells_.empty()) return;
      for (bucket_ = bucket; bucket_ < Hash_Range; ++bucket_) {
        if (map_->heads_[bucket_] >= 0) {
          cell_ = map_->heads_[bucket_];
          return;
        }
      }
    }

    const Map* map_ = nullptr;
    int bucket_ = 0;
    int cell_ = -1;  // index into map_->cells_, -1 for no element
  };

  Map() = default;
  explicit Map(int max) : max_(max) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Sets the capacity. Only before the first insertion (support::RANGE_ERROR otherwise, or for a
  // negative capacity).
  void Set_Max(int max) {
    if (max < 0 || !cells_.empty()) VOSTREL_RAISE(support::RANGE_ERROR);
    max_ = max;
  }
  int Max() const { return max_; }

  // True and a copy of the value when the key is present; false (value untouched) otherwise.
  bool Get(std::string_view key, Value_Type& value) const {
    int cell = Find(key);
    if (cell < 0) return false;
    value = cells_[cell].value;
    return true;
  }

  // Whether the key is present, without copying its value.
  bool Contains(std::string_view key) const { return Find(key) >= 0; }

  // Replaces the value of a present key (even when the map is full); otherwise appends a new
  // cell at the end of the key's chain. FULL_MAP, and no change, when Length = Max.
  void Put(std::string_view key, const Value_Type& value) {
    if (cells_.empty()) Allocate();
    int bucket = Bucket(key);
    int last = -1;
    for (int cell = heads_[bucket]; cell >= 0; cell = cells_[cell].next) {
      if (cells_[cell].key == key) {
        cells_[cell].value = value;
        return;
      }
      last = cell;
    }
    if (length_ >= max_ || free_ < 0) VOSTREL_RAISE(FULL_MAP);
    int cell = free_;
    free_ = cells_[cell].next;
    cells_[cell].key.assign(key);
    cells_[cell].value = value;
    cells_[cell].next = -1;
    if (last < 0) {
      heads_[bucket] = cell;
    } else {
      cells_[last].next = cell;
    }
    ++length_;
  }

  // Removes the entry; true when the key was present.
  bool Delete(std::string_view key) {
    if (cells_.empty()) return false;
    int bucket = Bucket(key);
    int previous = -1;
    for (int cell = heads_[bucket]; cell >= 0; previous = cell, cell = cells_[cell].next) {
      if (cells_[cell].key != key) continue;
      if (previous < 0) {
        heads_[bucket] = cells_[cell].next;
      } else {
        cells_[previous].next = cells_[cell].next;
      }
      cells_[cell].key.clear();
      cells_[cell].value = Value_Type{};
      cells_[cell].next = free_;
      free_ = cell;
      --length_;
      return true;
    }
    return false;
  }

  int Map_Length() const { return length_; }

  // A cursor on the first entry in iteration order, or one without element for an empty map.
  Cursor First() const { return Cursor(this, 0); }

 private:
  struct Cell {
    std::string key;
    Value_Type value{};
    int next = -1;  // the following cell of the chain (or of the free list), -1 at the end
  };

  static int Bucket(std::string_view key) {
    int bucket = Hash(key) % Hash_Range;
    return bucket < 0 ? bucket + Hash_Range : bucket;
  }

  int Find(std::string_view key) const {
    if (cells_.empty()) return -1;
    for (int cell = heads_[Bucket(key)]; cell >= 0; cell = cells_[cell].next) {
      if (cells_[cell].key == key) return cell;
    }
    return -1;
  }

  void Allocate() {
    cells_.resize(static_cast<std::size_t>(max_ > 0 ? max_ : 1));
    heads_.fill(-1);
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      cells_[i].next = i + 1 < cells_.size() ? static_cast<int>(i + 1) : -1;
    }
    free_ = 0;
  }

  int max_ = 0;
  int length_ = 0;
  std::array<int, Hash_Range> heads_{};  // first cell of each bucket's chain, -1 when empty
  std::vector<Cell> cells_;              // empty until the first Put; then Max cells
  int free_ = -1;                        // first unused cell
};

}  // namespace hash_maps_g
