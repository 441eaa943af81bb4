/*
 * Tests the linked list whose positions are handed out as cursors, from insertion and removal to
 * errors, copies, moves and the stream form. First, Last, Forward and Rewind yield cursors, and
 * None stands for no position: it ends a walk, and most calls that need a node refuse it. Many
 * checks go through Elements, which walks the chain and also compares its last node with the
 * recorded tail, so a wrong tail shows up at once. Error tests confirm that a failed call leaves
 * the list as it was.
 */
#include "support/lists_generic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "support/errors.hpp"
#include "tests/fixtures/byte_stream.hpp"

namespace {

using fixtures::Byte_Stream;

// Elements are streamed with the same calls as the element count, so each takes four bytes.
struct Int_Traits {
  static constexpr const char* Name = "TESTING.INT_LISTS";
  static std::string Element_Image(int e) { return std::to_string(e); }
  static void Write_Element(Byte_Stream& s, int e) { lists_generic::Write_Count(s, e); }
  static int Read_Element(Byte_Stream& s) { return lists_generic::Read_Count(s); }
};
using Int_List = lists_generic::List<int, Int_Traits>;

// Has the same element type as Int_Traits but another name, so the two lists differ only by their
// traits. It has no stream functions, and the tests never stream an Other_List.
struct Other_Traits {
  static constexpr const char* Name = "TESTING.OTHER_LISTS";
  static std::string Element_Image(int e) { return std::to_string(e); }
};
using Other_List = lists_generic::List<int, Other_Traits>;

// Appends the values one by one, so the list holds them in the order given; an empty argument
// gives an empty list.
Int_List Make(std::initializer_list<int> values) {
  Int_List list;
  for (int v : values) list.Insert_Tail(v);
  return list;
}

// The elements from head to tail, walked with Forward, checked against Last.
std::vector<int> Elements(const Int_List& list) {
  std::vector<int> out;
  // Starting from None makes the tail check hold for an empty list too, where Last must also be
  // None.
  Int_List::Cursor last = Int_List::None;
  for (auto c = list.First(); c != Int_List::None; c = list.Forward(c)) {
    out.push_back(list.Get_Element(c));
    last = c;
  }
  // A wrong tail would not disturb the walk itself and would surface only at a later append. The
  // check is not fatal, so the elements are still returned for comparison.
  EXPECT_EQ(last, list.Last()) << "tail is not the last node of the chain";
  return out;
}

TEST(Lists, EmptyListHasNoNodes) {
  Int_List list;
  EXPECT_TRUE(list.Is_Empty());
  EXPECT_EQ(list.Length(), 0);
  EXPECT_EQ(list.First(), Int_List::None);
  EXPECT_EQ(list.Last(), Int_List::None);
  // None counts as neither first nor last, even though First and Last both return None on an empty
  // list.
  EXPECT_FALSE(list.Is_First(Int_List::None));
  EXPECT_FALSE(list.Is_Last(Int_List::None));
  EXPECT_TRUE(Int_List::Is_Out(Int_List::None));
  EXPECT_EQ(list.Image(), "()");
}

TEST(Lists, InsertionsPutElementsWhereTheySay) {
  struct Case {
    const char* name;
    std::function<void(Int_List&)> insert;
    std::vector<int> expected;
  };
  // Insert places the value after the given cursor, and None means append at the tail. The rows
  // with Last and First also cover the difference between extending the chain and linking into its
  // middle.
  const Case cases[] = {
      {"head into empty", [](Int_List& l) { l.Insert_Head(7); }, {7}},
      {"tail into empty", [](Int_List& l) { l.Insert_Tail(7); }, {7}},
      {"heads reverse",
       [](Int_List& l) { l.Insert_Head(1), l.Insert_Head(2), l.Insert_Head(3); },
       {3, 2, 1}},
      {"tails keep order",
       [](Int_List& l) { l.Insert_Tail(1), l.Insert_Tail(2), l.Insert_Tail(3); },
       {1, 2, 3}},
      {"insert after none appends at the tail",
       [](Int_List& l) { l.Insert_Tail(1), l.Insert_Tail(2), l.Insert(9, Int_List::None); },
       {1, 2, 9}},
      {"insert after none into empty", [](Int_List& l) { l.Insert(9, Int_List::None); }, {9}},
      {"insert after the tail",
       [](Int_List& l) { l.Insert_Tail(1), l.Insert(9, l.Last()); },
       {1, 9}},
      {"insert after the head of two",
       [](Int_List& l) { l.Insert_Tail(1), l.Insert_Tail(2), l.Insert(9, l.First()); },
       {1, 9, 2}},
      {"tail after inserts after the old tail",
       [](Int_List& l) { l.Insert_Tail(1), l.Insert(2, l.Last()), l.Insert_Tail(3); },
       {1, 2, 3}},
  };
  // Every row expects at least one element, so front and back are valid. Both ends are read
  // through First and Last as well, independently of the walk in Elements.
  for (const Case& c : cases) {
    Int_List list;
    c.insert(list);
    EXPECT_EQ(Elements(list), c.expected) << c.name;
    EXPECT_EQ(list.Length(), static_cast<int>(c.expected.size())) << c.name;
    EXPECT_EQ(list.Get_Element(list.First()), c.expected.front()) << c.name;
    EXPECT_EQ(list.Get_Element(list.Last()), c.expected.back()) << c.name;
  }
}

TEST(Lists, RemoveFixesHeadAndTail) {
  struct Case {
    const char* name;
    std::vector<int> initial;
    int remove_index;
    std::vector<int> expected;
  };
  // Each row removes a node in a different position. Taking the head or the tail must move the
  // matching end, and taking the only node must move both.
  const Case cases[] = {
      {"the only node", {1}, 0, {}},           {"the head", {1, 2, 3}, 0, {2, 3}},
      {"a middle node", {1, 2, 3}, 1, {1, 3}}, {"the tail", {1, 2, 3}, 2, {1, 2}},
      {"the tail of two", {1, 2}, 1, {1}},
  };
  for (const Case& c : cases) {
    Int_List list;
    for (int v : c.initial) list.Insert_Tail(v);
    // Turns the index into a cursor by stepping from the head: index 2 in {1, 2, 3} takes two
    // steps and reaches the node holding 3.
    auto at = list.First();
    for (int i = 0; i < c.remove_index; ++i) at = list.Forward(at);
    list.Remove(at);
    EXPECT_EQ(Elements(list), c.expected) << c.name;
    EXPECT_EQ(list.Is_Empty(), c.expected.empty()) << c.name;
    if (c.expected.empty()) {
      EXPECT_EQ(list.First(), Int_List::None) << c.name;
      EXPECT_EQ(list.Last(), Int_List::None) << c.name;
    }
    // The fixed tail takes the next append.
    list.Insert_Tail(99);
    std::vector<int> appended = c.expected;
    appended.push_back(99);
    EXPECT_EQ(Elements(list), appended) << c.name;
  }
}

TEST(Lists, ForwardRewindAndPositionTests) {
  Int_List list = Make({1, 2, 3});
  const auto head = list.First();
  const auto middle = list.Forward(head);
  const auto tail = list.Last();
  EXPECT_EQ(list.Forward(middle), tail);
  // Stepping off either end gives None and raises no error; only a further step from None does
  // that, as the error tests show.
  EXPECT_EQ(list.Forward(tail), Int_List::None);
  EXPECT_EQ(list.Rewind(tail), middle);
  EXPECT_EQ(list.Rewind(middle), head);
  EXPECT_EQ(list.Rewind(head), Int_List::None);
  EXPECT_TRUE(list.Is_First(head));
  EXPECT_FALSE(list.Is_First(middle));
  EXPECT_TRUE(list.Is_Last(tail));
  EXPECT_FALSE(list.Is_Last(middle));
  EXPECT_FALSE(Int_List::Is_Out(middle));
}

TEST(Lists, ReplaceStoresInThatNode) {
  Int_List list = Make({1, 2, 3});
  // Replace takes the value first and the cursor second. Only the content of that node changes, so
  // order and length stay the same.
  list.Replace(20, list.Forward(list.First()));
  list.Replace(30, list.Last());
  EXPECT_EQ(Elements(list), (std::vector<int>{1, 20, 30}));
}

TEST(Lists, CursorErrorsNameTheInstanceAndLeaveTheListUnchanged) {
  // Its node has the right cursor type but belongs to another list, so it cannot be refused by
  // type; the list has to find out that the node is not one of its own.
  Int_List foreign = Make({5});
  const auto foreign_node = foreign.First();
  struct Case {
    const char* name;
    std::vector<int> initial;
    std::function<void(Int_List&)> operation;
    const char* expected_error;
  };
  // On an empty list the error is EMPTY_LIST even though the cursor is None as well, so emptiness
  // is tested first. Replace differs: it reports OUT_OF_LIST on an empty list too.
  const Case cases[] = {
      {"Get_Element on empty",
       {},
       [](Int_List& l) { (void)l.Get_Element(Int_List::None); },
       "TESTING.INT_LISTS.EMPTY_LIST"},
      {"Forward on empty",
       {},
       [](Int_List& l) { (void)l.Forward(Int_List::None); },
       "TESTING.INT_LISTS.EMPTY_LIST"},
      {"Rewind on empty",
       {},
       [](Int_List& l) { (void)l.Rewind(Int_List::None); },
       "TESTING.INT_LISTS.EMPTY_LIST"},
      {"Remove on empty",
       {},
       [](Int_List& l) { l.Remove(Int_List::None); },
       "TESTING.INT_LISTS.EMPTY_LIST"},
      {"Replace at none on empty",
       {},
       [](Int_List& l) { l.Replace(1, Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Get_Element at none",
       {1, 2},
       [](Int_List& l) { (void)l.Get_Element(Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Forward of none",
       {1, 2},
       [](Int_List& l) { (void)l.Forward(Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Rewind of none",
       {1, 2},
       [](Int_List& l) { (void)l.Rewind(Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Remove at none",
       {1, 2},
       [](Int_List& l) { l.Remove(Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Replace at none",
       {1, 2},
       [](Int_List& l) { l.Replace(1, Int_List::None); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Rewind of a node of another list",
       {1, 2},
       [&](Int_List& l) { (void)l.Rewind(foreign_node); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
      {"Remove of a node of another list",
       {1, 2},
       [&](Int_List& l) { l.Remove(foreign_node); },
       "TESTING.INT_LISTS.OUT_OF_LIST"},
  };
  for (const Case& c : cases) {
    Int_List list;
    for (int v : c.initial) list.Insert_Tail(v);
    try {
      c.operation(list);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const support::Named_Error& error) {
      EXPECT_EQ(error.Full_Name(), c.expected_error) << c.name;
    }
    // Elements checks the tail as well, so a failed Remove that had already shifted an end would
    // be noticed.
    EXPECT_EQ(Elements(list), c.initial) << c.name;
  }
  // The other list must also be untouched: a refused Remove may not have unlinked or freed its
  // node.
  EXPECT_EQ(Elements(foreign), std::vector<int>{5});
}

TEST(Lists, ErrorsAreDistinctTypesPerInstance) {
  EXPECT_STREQ(Int_List::EMPTY_LIST::Name, "TESTING.INT_LISTS.EMPTY_LIST");
  EXPECT_STREQ(Int_List::OUT_OF_LIST::Name, "TESTING.INT_LISTS.OUT_OF_LIST");
  EXPECT_STREQ(Int_List::STORAGE_EXHAUSTED::Name, "TESTING.INT_LISTS.STORAGE_EXHAUSTED");
  EXPECT_STREQ(Other_List::OUT_OF_LIST::Name, "TESTING.OTHER_LISTS.OUT_OF_LIST");
  Other_List other;
  // The list needs an element here, since Forward on an empty one would raise EMPTY_LIST and not
  // the error under test.
  other.Insert_Tail(1);
  // Shows that the outer handler really ran; if nothing were thrown, neither handler would report
  // anything.
  bool caught_as_own = false;
  try {
    try {
      (void)other.Forward(Other_List::None);
    } catch (const Int_List::OUT_OF_LIST&) {
      ADD_FAILURE() << "caught by the other instance's error type";
    }
  } catch (const Other_List::OUT_OF_LIST& error) {
    caught_as_own = true;
    EXPECT_STREQ(error.what(), "TESTING.OTHER_LISTS.OUT_OF_LIST");
  }
  EXPECT_TRUE(caught_as_own);
}

TEST(Lists, ImagesFromACursorAndOfHandles) {
  Int_List list = Make({1, 2, 3});
  EXPECT_EQ(list.Image(), "(1, 2, 3)");
  // An image can start at any node and runs to the tail. From None it is "()", not an error.
  EXPECT_EQ(list.Image(list.Forward(list.First())), "(2, 3)");
  EXPECT_EQ(list.Image(list.Last()), "(3)");
  EXPECT_EQ(list.Image(Int_List::None), "()");
  EXPECT_EQ(lists_generic::Image(&list), "(1, 2, 3)");
  EXPECT_EQ(lists_generic::Image(static_cast<const Int_List*>(nullptr)), "null");
}

TEST(Lists, CopiesAreDeepAndMovesEmptyTheSource) {
  Int_List original = Make({1, 2, 3});
  Int_List copy(original);
  // One change is to a value and the next to the chain, so a copy that shared nodes would fail on
  // either.
  original.Replace(10, original.First());
  original.Remove(original.Last());
  EXPECT_EQ(Elements(copy), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Elements(original), (std::vector<int>{10, 2}));

  Int_List assigned = Make({7});
  assigned = copy;
  copy.Insert_Tail(4);
  EXPECT_EQ(Elements(assigned), (std::vector<int>{1, 2, 3}));
  // The cast selects copy assignment with the list as its own source. An assignment that freed the
  // old nodes before copying would lose the very elements it has to copy.
  assigned = static_cast<const Int_List&>(assigned);  // self-assignment keeps the nodes
  EXPECT_EQ(Elements(assigned), (std::vector<int>{1, 2, 3}));

  Int_List moved(std::move(assigned));
  EXPECT_EQ(Elements(moved), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(assigned.Is_Empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // The tail must be cleared together with the head. Otherwise the append below would link its
  // node behind one that now belongs to the list moved to.
  EXPECT_EQ(assigned.Last(), Int_List::None);
  assigned.Insert_Tail(5);
  EXPECT_EQ(Elements(assigned), std::vector<int>{5});

  // Move assignment onto a list that still holds {1, 2, 3}: the old elements must go, leaving just
  // 5.
  moved = std::move(assigned);
  EXPECT_EQ(Elements(moved), std::vector<int>{5});
}

TEST(Lists, EqualityComparesHeadAndTailHandles) {
  Int_List a = Make({1, 2});
  Int_List b(a);
  Int_List empty1;
  Int_List empty2;
  EXPECT_TRUE(a == a);
  EXPECT_FALSE(a == b);  // same contents, different nodes
  // Two empty lists are equal because head and tail are None in both.
  EXPECT_TRUE(empty1 == empty2);
}

TEST(Lists, ResetAndInitializeEmptyTheList) {
  Int_List list = Make({1, 2, 3});
  list.Reset();
  EXPECT_TRUE(list.Is_Empty());
  EXPECT_EQ(list.Last(), Int_List::None);
  // Puts a node back so that Initialize has something to drop; it also shows that the list can be
  // used after Reset.
  list.Insert_Tail(4);
  list.Initialize();
  EXPECT_TRUE(list.Is_Empty());
  list.Insert_Head(5);
  EXPECT_EQ(Elements(list), std::vector<int>{5});
}

TEST(Lists, LongListsAreFreedWithoutDeepRecursion) {
  Int_List list;
  for (int i = 0; i < 300000; ++i) list.Insert_Head(i);
  EXPECT_EQ(list.Length(), 300000);
  // Copying has to cope with the same length, so a copy that recursed once per node would also go
  // 300000 calls deep.
  Int_List copy(list);
  EXPECT_EQ(copy.Length(), 300000);
  // Both are destroyed here; a recursive release would overflow the stack.
}

// An element whose copy can be made to fail as an exhausted allocation does.
struct Fragile {
  // One switch for all objects of the type, so a test that turns it on must turn it off again
  // before other copies are made.
  static inline bool fail_copies = false;
  int value = 0;
  explicit Fragile(int v) : value(v) {}
  // Declaring the copy constructor means there is no implicit move constructor, so even a
  // temporary is stored through this one and can fail.
  Fragile(const Fragile& other) : value(other.value) {
    if (fail_copies) throw std::bad_alloc();
  }
  Fragile& operator=(const Fragile&) = default;
};
// Without stream functions, since this list is not written or read.
struct Fragile_Traits {
  static constexpr const char* Name = "TESTING.FRAGILE_LISTS";
  static std::string Element_Image(const Fragile& e) { return std::to_string(e.value); }
};
using Fragile_List = lists_generic::List<Fragile, Fragile_Traits>;

TEST(Lists, FailedNodeAllocationIsStorageExhaustedAndChangesNothing) {
  Fragile_List list;
  // Both values are built before the switch is turned on, so that only the copy into a new node
  // can fail.
  const Fragile one(1);
  const Fragile two(2);
  list.Insert_Tail(one);
  Fragile::fail_copies = true;
  // The std::bad_alloc thrown by the element's copy must reach the caller as the list's own error,
  // whichever of the three insertions is used.
  EXPECT_THROW(list.Insert_Tail(two), Fragile_List::STORAGE_EXHAUSTED);
  EXPECT_THROW(list.Insert_Head(two), Fragile_List::STORAGE_EXHAUSTED);
  EXPECT_THROW(list.Insert(two, list.First()), Fragile_List::STORAGE_EXHAUSTED);
  // Reached even if an expectation above fails, because EXPECT_THROW does not leave the test.
  Fragile::fail_copies = false;
  EXPECT_EQ(list.Image(), "(1)");
  EXPECT_EQ(list.Length(), 1);
  // Head and tail are still the same node, so no failed insertion moved either end to a node that
  // was never completed.
  EXPECT_EQ(list.First(), list.Last());
}

TEST(Lists, WriteGivesTheCountThenEachElement) {
  Byte_Stream stream;
  Make({1, 258}).Write(stream);
  EXPECT_EQ(stream.bytes, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00,     // count
                                                0x01, 0x00, 0x00, 0x00,     // 1
                                                0x02, 0x01, 0x00, 0x00}));  // 258
  Byte_Stream empty;
  // An empty list is not written as nothing: its count of zero still takes four bytes.
  Int_List().Write(empty);
  EXPECT_EQ(empty.bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Lists, ReadAppendsTheElementsAtTheTail) {
  Byte_Stream stream{{0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}};
  Int_List list = Make({7});
  // Read keeps what the list already holds and adds the new elements behind it, so 7 stays in
  // front. The bytes 02 01 00 00 give 2 + 1 * 256 = 258.
  list.Read(stream);
  EXPECT_EQ(Elements(list), (std::vector<int>{7, 1, 258}));
  // Shows that the tail moved to the last element read; a stale tail would misplace this 8.
  list.Insert_Tail(8);
  EXPECT_EQ(Elements(list), (std::vector<int>{7, 1, 258, 8}));

  Byte_Stream again{{0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}};
  Int_List empty;
  empty.Read(again);
  EXPECT_EQ(Elements(empty), std::vector<int>{5});
}

TEST(Lists, WriteThenReadRoundTrips) {
  Byte_Stream stream;
  // Covers the sign, zero, a value that needs the third byte (65536) and the largest 32-bit int.
  const Int_List original = Make({-1, 0, 65536, 2147483647});
  original.Write(stream);
  Int_List read;
  read.Read(stream);
  EXPECT_EQ(Elements(read), Elements(original));
  // Everything written is consumed: 4 bytes for the count and 4 * 4 for the elements, 20 in all.
  EXPECT_EQ(stream.position, stream.bytes.size());
}

TEST(Lists, FailedReadLeavesTheListUnchanged) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expected_error;
  };
  // The huge count is 2147483647 and must fail at the first missing element, not through an
  // attempt to reserve room for it. Four FF bytes are -1, which is refused as a count although the
  // round trip accepts -1 as an element.
  const Case cases[] = {
      {"no count", {}, "END_OF_DATA"},
      {"short count", {0x01, 0x00, 0x00}, "END_OF_DATA"},
      {"fewer elements than counted", {0x02, 0, 0, 0, 0x01, 0, 0, 0}, "END_OF_DATA"},
      {"a huge count with no elements", {0xFF, 0xFF, 0xFF, 0x7F}, "END_OF_DATA"},
      {"a negative count", {0xFF, 0xFF, 0xFF, 0xFF}, "RANGE_ERROR"},
  };
  for (const Case& c : cases) {
    Byte_Stream stream{c.bytes};
    Int_List list = Make({7, 8});
    try {
      list.Read(stream);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const support::Named_Error& error) {
      EXPECT_EQ(error.Full_Name(), c.expected_error) << c.name;
    }
    // The row with one good element matters most here: that element was read before the stream ran
    // out, yet it must not be left behind in the list.
    EXPECT_EQ(Elements(list), (std::vector<int>{7, 8})) << c.name;
  }
}

}  // namespace
