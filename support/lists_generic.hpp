// Public: a singly linked list of heap nodes with a cursor interface.
//
// List<Element, Traits> stores elements by value, one heap node each. A Cursor is a
// handle to one of its nodes, or none (outside the list); a cursor stays valid until its
// node is removed or the list is reset or destroyed, and must only be given to the list
// it came from. Copying a list copies every node (deep copy); destroying it frees them.
//
// Traits supplies:
//   static constexpr const char* Name;           // the instance's full upper-case name,
//                                                // e.g. "MISC_UTIL_TERMINATORS.TERMINATOR_LISTS"
//   static std::string Element_Image(const Element&);            // for Image
//   static void Write_Element(Stream&, const Element&);          // only if Write is used
//   static Element Read_Element(Stream&);                        // only if Read is used
//
// Each instance has its own error types, nested in the class and named after the
// instance: List<...>::EMPTY_LIST is "<Traits::Name>.EMPTY_LIST", and so on.
//
// Not thread-safe: callers serialise every access to one list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors.hpp"

namespace lists_generic {

// A constant text made of a prefix and a suffix, joined at compile time, so that the
// names of the per-instance errors exist before any code runs.
template <std::size_t N>
struct Joined_Text {
  std::array<char, N> text{};
  constexpr const char* c_str() const { return text.data(); }
};

constexpr std::size_t Text_Length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

template <std::size_t N>
constexpr Joined_Text<N> Join(const char* prefix, const char* suffix) {
  Joined_Text<N> joined;
  std::size_t i = 0;
  for (const char* p = prefix; *p != '\0'; ++p) joined.text[i++] = *p;
  for (const char* p = suffix; *p != '\0'; ++p) joined.text[i++] = *p;
  joined.text[i] = '\0';
  return joined;
}

// Declares, inside a class, a named error `type` whose full name is the text `prefix`
// (a constant expression) followed by "." and the type's own name.
#define VOSTREL_INSTANCE_ERROR(type, prefix)                                             \
  struct type : ::support::Named_Error {                                                 \
    static constexpr auto Name_Text =                                                    \
        ::lists_generic::Join<::lists_generic::Text_Length(prefix) + sizeof("." #type)>( \
            prefix, "." #type);                                                          \
    static constexpr const char* Name = Name_Text.c_str();                               \
    type(const char* file, int line) : ::support::Named_Error(Name, file, line) {}       \
  }

// Little-endian 32-bit counts of Write and Read.
template <typename Stream>
void Write_Count(Stream& stream, int32_t count) {
  const auto value = static_cast<uint32_t>(count);
  const std::array<uint8_t, 4> bytes = {
      static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  stream.Write(std::span<const uint8_t>(bytes));
}

// support::END_OF_DATA when fewer than four bytes remain.
template <typename Stream>
int32_t Read_Count(Stream& stream) {
  std::array<uint8_t, 4> bytes{};
  if (stream.Read(std::span<uint8_t>(bytes)) != 4) VOSTREL_RAISE(support::END_OF_DATA);
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 |
                         static_cast<uint32_t>(bytes[3]) << 24;
  return static_cast<int32_t>(value);
}

template <typename Element, typename Traits>
class List {
  struct Node {
    explicit Node(const Element& e) : element(e) {}
    explicit Node(Element&& e) : element(std::move(e)) {}
    Element element;
    std::unique_ptr<Node> next;
  };

 public:
  VOSTREL_INSTANCE_ERROR(EMPTY_LIST, Traits::Name);
  VOSTREL_INSTANCE_ERROR(OUT_OF_LIST, Traits::Name);
  VOSTREL_INSTANCE_ERROR(STORAGE_EXHAUSTED, Traits::Name);

  // A handle to a node of this list, or none (nullptr).
  using Cursor = Node*;
  static constexpr Cursor None = nullptr;

  List() = default;
  List(const List& other) {
    for (Cursor c = other.head_.get(); c != nullptr; c = c->next.get()) Insert_Tail(c->element);
  }
  List(List&& other) noexcept : head_(std::move(other.head_)), tail_(other.tail_) {
    other.tail_ = nullptr;
  }
  List& operator=(const List& other) {
    if (this != &other) {
      List copy(other);
      Swap(copy);
    }
    return *this;
  }
  List& operator=(List&& other) noexcept {
    if (this != &other) {
      Reset();
      Swap(other);
    }
    return *this;
  }
  ~List() { Reset(); }

  // Empties the list: the list owns its nodes, so they are freed rather than lost.
  void Initialize() { Reset(); }

  // Frees every node, head first (iteratively, so long lists do not recurse).
  void Reset() noexcept {
    while (head_ != nullptr) head_ = std::move(head_->next);
    tail_ = nullptr;
  }

  // A new node before head; also the tail when the list was empty. STORAGE_EXHAUSTED when
  // the node cannot be allocated (the list is unchanged).
  void Insert_Head(const Element& element) { Link_Head(New_Node(element)); }
  void Insert_Head(Element&& element) { Link_Head(New_Node(std::move(element))); }

  // A new node after tail, or the only node.
  void Insert_Tail(const Element& element) { Link_Tail(New_Node(element)); }
  void Insert_Tail(Element&& element) { Link_Tail(New_Node(std::move(element))); }

  // After none or after the tail: Insert_Tail. Otherwise a new node between `after` and
  // its successor.
  void Insert(const Element& element, Cursor after) {
    if (after == nullptr || after == tail_) {
      Insert_Tail(element);
      return;
    }
    std::unique_ptr<Node> node = New_Node(element);
    node->next = std::move(after->next);
    after->next = std::move(node);
  }

  // Stores the element in that node. OUT_OF_LIST for none.
  void Replace(const Element& element, Cursor at) {
    if (at == nullptr) VOSTREL_RAISE(OUT_OF_LIST);
    at->element = element;
  }

  // Unlinks and frees that node. EMPTY_LIST on an empty list; OUT_OF_LIST for none or for
  // a node that is not in the list (the list is unchanged).
  void Remove(Cursor at) {
    Check(at);
    if (at == head_.get()) {
      head_ = std::move(head_->next);
      if (head_ == nullptr) tail_ = nullptr;
      return;
    }
    Cursor previous = Rewind(at);
    if (at == tail_) tail_ = previous;
    previous->next = std::move(at->next);  // frees `at`
  }

  Cursor First() const { return head_.get(); }
  Cursor Last() const { return tail_; }

  // The element stored at `at`. EMPTY_LIST on an empty list, OUT_OF_LIST for none. The
  // reference is valid until the node is removed.
  const Element& Get_Element(Cursor at) const {
    Check(at);
    return at->element;
  }

  // The next node, none after the tail. EMPTY_LIST, OUT_OF_LIST as Get_Element.
  Cursor Forward(Cursor at) const {
    Check(at);
    return at->next.get();
  }

  // The previous node, found by walking from head; none for head. EMPTY_LIST, OUT_OF_LIST
  // as Get_Element, and OUT_OF_LIST for a node that is not in the list.
  Cursor Rewind(Cursor at) const {
    Check(at);
    if (at == head_.get()) return nullptr;
    for (Cursor c = head_.get(); c != nullptr; c = c->next.get()) {
      if (c->next.get() == at) return c;
    }
    VOSTREL_RAISE(OUT_OF_LIST);
  }

  bool Is_Empty() const { return head_ == nullptr; }

  // Counts the nodes by walking from head.
  int Length() const {
    int n = 0;
    for (Cursor c = head_.get(); c != nullptr; c = c->next.get()) ++n;
    return n;
  }

  bool Is_First(Cursor at) const { return !Is_Empty() && at == head_.get(); }
  bool Is_Last(Cursor at) const { return !Is_Empty() && at == tail_; }
  static bool Is_Out(Cursor at) { return at == nullptr; }

  // "(" the element images from `from` to the tail separated by ", " ")"; "()" when
  // empty or from none.
  std::string Image() const { return Image(First()); }
  std::string Image(Cursor from) const {
    std::string text = "(";
    for (Cursor c = from; c != nullptr; c = c->next.get()) {
      if (c != from) text.append(", ");
      text.append(Traits::Element_Image(c->element));
    }
    text.push_back(')');
    return text;
  }

  // The node count as a 32-bit little-endian integer, then each element's encoding
  // (Traits::Write_Element) from head to tail.
  template <typename Stream>
  void Write(Stream& stream) const {
    Write_Count(stream, static_cast<int32_t>(Length()));
    for (Cursor c = head_.get(); c != nullptr; c = c->next.get()) {
      Traits::Write_Element(stream, c->element);
    }
  }

  // Reads a count, then that many elements (Traits::Read_Element), appending each at the
  // tail. Fails with support::END_OF_DATA on short data and support::RANGE_ERROR on a
  // negative count; on any failure the list is unchanged.
  template <typename Stream>
  void Read(Stream& stream) {
    const int32_t count = Read_Count(stream);
    if (count < 0) VOSTREL_RAISE(support::RANGE_ERROR);
    List read;
    for (int32_t i = 0; i < count; ++i) read.Insert_Tail(Traits::Read_Element(stream));
    if (read.Is_Empty()) return;
    if (tail_ == nullptr) {
      Swap(read);
      return;
    }
    Node* read_tail = read.tail_;
    tail_->next = std::move(read.head_);
    tail_ = read_tail;
    read.tail_ = nullptr;
  }

  // Two lists compare equal when their head and tail handles are the same (so any two
  // empty lists are equal, and a non-empty list only equals itself).
  friend bool operator==(const List& a, const List& b) {
    return a.head_.get() == b.head_.get() && a.tail_ == b.tail_;
  }

 private:
  void Swap(List& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
  }

  void Link_Head(std::unique_ptr<Node> node) noexcept {
    node->next = std::move(head_);
    head_ = std::move(node);
    if (tail_ == nullptr) tail_ = head_.get();
  }

  void Link_Tail(std::unique_ptr<Node> node) noexcept {
    Node* raw = node.get();
    if (tail_ == nullptr) {
      head_ = std::move(node);
    } else {
      tail_->next = std::move(node);
    }
    tail_ = raw;
  }

  void Check(Cursor at) const {
    if (head_ == nullptr) VOSTREL_RAISE(EMPTY_LIST);
    if (at == nullptr) VOSTREL_RAISE(OUT_OF_LIST);
  }

  template <typename E>
  static std::unique_ptr<Node> New_Node(E&& element) {
    try {
      return std::make_unique<Node>(std::forward<E>(element));
    } catch (const std::bad_alloc&) {
      VOSTREL_RAISE(STORAGE_EXHAUSTED);
    }
  }

  std::unique_ptr<Node> head_;
  Node* tail_ = nullptr;  // the last node of the chain from head_, or none
};

// "null" for a null handle, else the list's Image.
template <typename Element, typename Traits>
std::string Image(const List<Element, Traits>* list) {
  return list == nullptr ? std::string("null") : list->Image();
}

}  // namespace lists_generic
