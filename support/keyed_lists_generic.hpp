// Public: a sorted, bounded map from keys to elements.
//
// Keyed_List<Key, Element, Traits> keeps its entries in one lists_generic list (the chain)
// in ascending key order, each key at most once, behind a sentinel node at the head that
// holds a default entry and is never compared. Capacity is fixed at construction; every
// operation walks the chain from the sentinel (linear, bounded by the capacity).
//
// Traits supplies:
//   static constexpr const char* Name;   // the instance's full upper-case name,
//                                        // e.g. "LOWER_LAYER.INET.ADDR_LISTS"
//   static bool Equal(const Key&, const Key&);
//   static bool Greater_Equal(const Key&, const Key&);
//   static std::string Key_Image(const Key&);
//   static std::string Element_Image(const Element&);
// and optionally the sentinel's values, Default_Key() and Default_Element() (static
// functions or constants); without them the sentinel holds Key{} and Element{}.
// Write and Read additionally need Write_Key / Read_Key / Write_Element / Read_Element.
//
// Errors, distinct types per instance: UNINITIALIZED_LIST, STORAGE_EXHAUSTED and BAD_LIST,
// named "<Traits::Name>.UNINITIALIZED_LIST" etc.; the chain's own errors are those of
// Keyed_List::Lists, named "<Traits::Name>.LISTS.EMPTY_LIST" etc. A failed operation leaves
// the keyed list unchanged.
//
// A keyed list is uninitialised when its chain has no sentinel: after it was moved from, or
// when the allocation of the sentinel failed. Reset or Initialize makes it usable again.
//
// Not thread-safe: callers serialise access (or use Protect, below).
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/debugging.hpp"
#include "support/errors.hpp"
#include "support/lists_generic.hpp"

namespace keyed_lists_generic {

// The trace binding of every instance: switch off.
inline constexpr debugging::Module_Trace Trace{"Keyed_Lists_Generic", false};

// " 5" / "-5": the image of an integer, non-negative ones with one leading blank.
inline std::string Integer_Image(long long value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

template <typename Key, typename Element, typename Traits>
class Keyed_List {
 public:
  VOSTREL_INSTANCE_ERROR(UNINITIALIZED_LIST, Traits::Name);
  VOSTREL_INSTANCE_ERROR(STORAGE_EXHAUSTED, Traits::Name);
  VOSTREL_INSTANCE_ERROR(BAD_LIST, Traits::Name);

  struct List_Element {
    Key key;
    Element element;
  };

  // The chain's instance of lists_generic, named "<Traits::Name>.LISTS".
  struct Lists_Traits {
    static constexpr auto Name_Text =
        lists_generic::Join<lists_generic::Text_Length(Traits::Name) + sizeof(".LISTS")>(
            Traits::Name, ".LISTS");
    static constexpr const char* Name = Name_Text.c_str();
    static std::string Element_Image(const List_Element& entry) {
      return "(Key: " + Traits::Key_Image(entry.key) +
             ", Element: " + Traits::Element_Image(entry.element) + ")";
    }
  };
  using Lists = lists_generic::List<List_Element, Lists_Traits>;

  // A keyed list with room for `capacity` entries (support::RANGE_ERROR when negative),
  // initialised (STORAGE_EXHAUSTED if its sentinel cannot be allocated).
  explicit Keyed_List(int capacity) : capacity_(capacity) {
    if (capacity < 0) VOSTREL_RAISE(support::RANGE_ERROR);
    Initialize();
  }
  Keyed_List(const Keyed_List&) = default;
  Keyed_List& operator=(const Keyed_List&) = default;
  // The moved-from keyed list is left uninitialised.
  Keyed_List(Keyed_List&& other) noexcept
      : capacity_(other.capacity_),
        current_size_(std::exchange(other.current_size_, 0)),
        chain_(std::move(other.chain_)) {}
  Keyed_List& operator=(Keyed_List&& other) noexcept {
    if (this != &other) {
      capacity_ = other.capacity_;
      current_size_ = std::exchange(other.current_size_, 0);
      chain_ = std::move(other.chain_);
    }
    return *this;
  }
  ~Keyed_List() = default;

  int Capacity() const { return capacity_; }

  // Makes the chain hold just the sentinel and the size 0 (any entries are freed first).
  // STORAGE_EXHAUSTED if the sentinel cannot be allocated: the list is then uninitialised.
  void Initialize() {
    chain_.Reset();
    current_size_ = 0;
    try {
      chain_.Insert_Tail(List_Element{Default_Key(), Default_Element()});
    } catch (const typename Lists::STORAGE_EXHAUSTED&) {
      Trace.Put_Line("Lists.Storage_Exhausted raised", " (Initialize)");
      VOSTREL_RAISE(STORAGE_EXHAUSTED);
    }
  }

  // Frees the whole chain, sentinel included, then Initialize.
  void Reset() { Initialize(); }

  // Whether the key is present. UNINITIALIZED_LIST.
  bool Search(const Key& key) const { return Locate(key).found; }

  // False, and nothing changes, when the key is present; otherwise inserts the entry in key
  // order and returns true. STORAGE_EXHAUSTED when full; UNINITIALIZED_LIST.
  bool Insert(const Key& key, const Element& element) {
    const Location where = Locate(key);
    if (where.found) return false;
    if (Trace.On()) Trace.Put_Line("A_Keyed_List: " + Image(), " (Insert)");
    if (current_size_ >= capacity_) {
      if (Trace.On()) {
        Trace.Put_Line("A_Keyed_List.Current_Size (" + Integer_Image(current_size_) +
                           ") >= Capacity (" + Integer_Image(capacity_) + ")",
                       " (Insert)");
      }
      VOSTREL_RAISE(STORAGE_EXHAUSTED);
    }
    try {
      chain_.Insert(List_Element{key, element}, where.previous);
    } catch (const typename Lists::STORAGE_EXHAUSTED&) {
      Trace.Put_Line("Lists.Storage_Exhausted raised", " (Insert)");
      VOSTREL_RAISE(STORAGE_EXHAUSTED);
    }
    ++current_size_;
    if (Trace.On()) Trace.Put_Line("A_Keyed_List: " + Image(), " (Insert)");
    return true;
  }

  // Removes the entry; false when the key is absent. The second form hands back the removed
  // element, the third also the key as it was stored (both untouched when absent).
  // UNINITIALIZED_LIST.
  bool Remove(const Key& key) {
    const Location where = Locate(key);
    if (!where.found) return false;
    chain_.Remove(where.current);
    --current_size_;
    return true;
  }
  bool Remove(const Key& key, Element& element) {
    const Location where = Locate(key);
    if (!where.found) return false;
    Element removed = chain_.Get_Element(where.current).element;
    chain_.Remove(where.current);
    --current_size_;
    element = std::move(removed);
    return true;
  }
  bool Remove(const Key& key, Element& element, Key& stored_key) {
    const Location where = Locate(key);
    if (!where.found) return false;
    List_Element removed = chain_.Get_Element(where.current);
    chain_.Remove(where.current);
    --current_size_;
    element = std::move(removed.element);
    stored_key = std::move(removed.key);
    return true;
  }

  // When the key is present, stores the given key and element in its entry and returns
  // true; false when absent. UNINITIALIZED_LIST.
  bool Replace(const Key& key, const Element& element) {
    const Location where = Locate(key);
    if (!where.found) return false;
    chain_.Replace(List_Element{key, element}, where.current);
    return true;
  }

  // The element stored under the key; false (element untouched) when absent.
  // UNINITIALIZED_LIST.
  bool Get_Element(const Key& key, Element& element) const {
    const Location where = Locate(key);
    if (!where.found) return false;
    element = chain_.Get_Element(where.current).element;
    return true;
  }

  // The entry with the smallest key; false when the map is empty. UNINITIALIZED_LIST.
  bool Get_Head(Key& key, Element& element) const {
    if (Size_Of() == 0) return false;
    const List_Element& head = chain_.Get_Element(chain_.Forward(chain_.First()));
    key = head.key;
    element = head.element;
    return true;
  }

  // All keys in ascending order (index 0 holds the smallest). UNINITIALIZED_LIST; BAD_LIST
  // when the chain holds fewer entries than the size says.
  std::vector<Key> Get_Keys() const {
    const int n = Size_Of();
    std::vector<Key> keys;
    keys.reserve(static_cast<std::size_t>(n));
    typename Lists::Cursor c = chain_.First();
    for (int i = 0; i < n; ++i) {
      c = chain_.Forward(c);
      if (c == Lists::None) VOSTREL_RAISE(BAD_LIST);
      keys.push_back(chain_.Get_Element(c).key);
    }
    return keys;
  }

  // All elements in ascending key order. UNINITIALIZED_LIST; BAD_LIST when the chain does
  // not hold exactly as many entries as the size says.
  std::vector<Element> Get_Elements() const {
    const int n = Size_Of();
    std::vector<Element> elements;
    elements.reserve(static_cast<std::size_t>(n));
    typename Lists::Cursor c = chain_.First();
    for (int i = 0; i < n; ++i) {
      c = chain_.Forward(c);
      if (c == Lists::None) VOSTREL_RAISE(BAD_LIST);
      elements.push_back(chain_.Get_Element(c).element);
    }
    if (c != chain_.Last()) VOSTREL_RAISE(BAD_LIST);
    return elements;
  }

  // The number of entries. UNINITIALIZED_LIST.
  int Size_Of() const {
    if (chain_.Is_Empty()) VOSTREL_RAISE(UNINITIALIZED_LIST);
    return current_size_;
  }

  // "(Size:  2, Contents: ((Key: k1, Element: e1), (Key: k2, Element: e2)))";
  // "(Size:  0, Contents: ())" when empty; "(Uninitialized List)" when uninitialised.
  std::string Image() const {
    if (chain_.Is_Empty()) return "(Uninitialized List)";
    return "(Size: " + Integer_Image(current_size_) +
           ", Contents: " + chain_.Image(chain_.Forward(chain_.First())) + ")";
  }

  // The entry count as a 32-bit little-endian integer, then each entry's key and element
  // (Traits::Write_Key, Traits::Write_Element) in ascending key order. UNINITIALIZED_LIST.
  template <typename Stream>
  void Write(Stream& stream) const {
    lists_generic::Write_Count(stream, static_cast<int32_t>(Size_Of()));
    for (auto c = chain_.Forward(chain_.First()); c != Lists::None; c = chain_.Forward(c)) {
      const List_Element& entry = chain_.Get_Element(c);
      Traits::Write_Key(stream, entry.key);
      Traits::Write_Element(stream, entry.element);
    }
  }

  // Replaces the contents with the entries read (a count, then key and element pairs).
  // support::END_OF_DATA on short data, support::RANGE_ERROR on a negative count or a
  // repeated key, STORAGE_EXHAUSTED beyond the capacity; on any failure the keyed list is
  // unchanged.
  template <typename Stream>
  void Read(Stream& stream) {
    const int32_t count = lists_generic::Read_Count(stream);
    if (count < 0) VOSTREL_RAISE(support::RANGE_ERROR);
    Keyed_List read(capacity_);
    for (int32_t i = 0; i < count; ++i) {
      Key key = Traits::Read_Key(stream);
      Element element = Traits::Read_Element(stream);
      if (!read.Insert(key, element)) VOSTREL_RAISE(support::RANGE_ERROR);
    }
    *this = std::move(read);
  }

 private:
  struct Location {
    typename Lists::Cursor previous;  // last node with a smaller key, or the sentinel
    typename Lists::Cursor current;   // first node with a key >= the key, or none
    bool found;
  };

  // The search behind every keyed operation. UNINITIALIZED_LIST without a sentinel.
  Location Locate(const Key& key) const {
    if (chain_.Is_Empty()) VOSTREL_RAISE(UNINITIALIZED_LIST);
    const typename Lists::Cursor sentinel = chain_.First();
    Location where{sentinel, sentinel, false};
    if (!chain_.Is_Last(sentinel)) {
      where.current = chain_.Forward(sentinel);
      while (where.current != Lists::None) {
        if (Traits::Greater_Equal(chain_.Get_Element(where.current).key, key)) break;
        where.previous = where.current;
        where.current = chain_.Forward(where.current);
      }
      where.found =
          where.current != Lists::None && Traits::Equal(chain_.Get_Element(where.current).key, key);
    }
    return where;
  }

  static Key Default_Key() {
    if constexpr (requires { Traits::Default_Key(); }) {
      return Key(Traits::Default_Key());
    } else if constexpr (requires { Traits::Default_Key; }) {
      return Key(Traits::Default_Key);
    } else {
      return Key{};
    }
  }
  static Element Default_Element() {
    if constexpr (requires { Traits::Default_Element(); }) {
      return Element(Traits::Default_Element());
    } else if constexpr (requires { Traits::Default_Element; }) {
      return Element(Traits::Default_Element);
    } else {
      return Element{};
    }
  }

  int capacity_;
  int current_size_ = 0;  // the real entries, never the sentinel
  Lists chain_;           // the sentinel, then the entries in ascending key order
};

// "null" for a null handle, else the keyed list's Image.
template <typename Key, typename Element, typename Traits>
std::string Image(const Keyed_List<Key, Element, Traits>* list) {
  return list == nullptr ? std::string("null") : list->Image();
}

// A monitor around one keyed list: the updating operations (and Search and Get_Element)
// take its lock exclusively, Get_Elements, Get_Keys, Size_Of and Image in shared mode.
// Every operation may be called from any thread.
template <typename Key, typename Element, typename Traits>
class Protect {
 public:
  using List_Type = Keyed_List<Key, Element, Traits>;

  explicit Protect(int capacity) : list_(capacity) {}
  Protect(const Protect&) = delete;
  Protect& operator=(const Protect&) = delete;

  void Initialize() {
    std::unique_lock lock(lock_);
    list_.Initialize();
  }
  bool Search(const Key& key) {
    std::unique_lock lock(lock_);
    return list_.Search(key);
  }
  bool Insert(const Key& key, const Element& element) {
    std::unique_lock lock(lock_);
    return list_.Insert(key, element);
  }
  bool Remove(const Key& key) {
    std::unique_lock lock(lock_);
    return list_.Remove(key);
  }
  bool Remove(const Key& key, Element& element, Key& stored_key) {
    std::unique_lock lock(lock_);
    return list_.Remove(key, element, stored_key);
  }
  bool Replace(const Key& key, const Element& element) {
    std::unique_lock lock(lock_);
    return list_.Replace(key, element);
  }
  bool Get_Element(const Key& key, Element& element) {
    std::unique_lock lock(lock_);
    return list_.Get_Element(key, element);
  }
  std::vector<Element> Get_Elements() const {
    std::shared_lock lock(lock_);
    return list_.Get_Elements();
  }
  std::vector<Key> Get_Keys() const {
    std::shared_lock lock(lock_);
    return list_.Get_Keys();
  }
  int Size_Of() const {
    std::shared_lock lock(lock_);
    return list_.Size_Of();
  }
  std::string Image() const {
    std::shared_lock lock(lock_);
    return list_.Image();
  }

 private:
  mutable std::shared_mutex lock_;
  List_Type list_;  // guarded by lock_
};

}  // namespace keyed_lists_generic
