/*
 * Tests a bounded list of entries kept in ascending key order, its stream form and its locked
 * variant Protect. The list learns how to compare, print and stream its entries from a traits
 * type, and the traits' Name becomes the prefix of its error names. Two instances are used:
 * Number_List, whose comparisons report a failure if the sentinel key reaches them, and
 * Tagged_List, whose keys can be equal yet differ in content. Many tests start from Filled, change
 * the list, then compare Get_Keys or Image with a literal. Failed operations are checked for what
 * they leave behind as well as for the error they raise.
 */
#include "support/keyed_lists_generic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "tests/fixtures/byte_stream.hpp"
#include "tests/fixtures/capture_stdout.hpp"

namespace {

using fixtures::Byte_Stream;

// Socket-like keys with text elements. The sentinel holds a poisoned key, which the
// comparisons report if they are ever handed it.
constexpr int kSentinelKey = -999;
// Supplies what Number_List needs: defaults, comparisons, images and stream conversions. On the
// stream a key takes four bytes and an element is one length byte followed by its text.
struct Number_Traits {
  static constexpr const char* Name = "LOWER_LAYER.INET.SOCK_LISTS";
  static int Default_Key() { return kSentinelKey; }
  static std::string Default_Element() { return "sentinel"; }
  static bool Equal(int a, int b) {
    // ADD_FAILURE records the failure without throwing, so the comparison still returns and the
    // test runs on to its own checks.
    if (a == kSentinelKey || b == kSentinelKey) ADD_FAILURE() << "the sentinel was compared";
    return a == b;
  }
  static bool Greater_Equal(int a, int b) {
    if (a == kSentinelKey || b == kSentinelKey) ADD_FAILURE() << "the sentinel was compared";
    return a >= b;
  }
  // Integer_Image puts a blank before a positive number, hence the two spaces in "Key:  1" where a
  // text key gives "Key: one".
  static std::string Key_Image(int k) { return keyed_lists_generic::Integer_Image(k); }
  static std::string Element_Image(const std::string& e) { return e; }
  static void Write_Key(Byte_Stream& s, int k) { lists_generic::Write_Count(s, k); }
  static int Read_Key(Byte_Stream& s) { return lists_generic::Read_Count(s); }
  static void Write_Element(Byte_Stream& s, const std::string& e) {
    // The length travels in a single byte, so an element written here must be no longer than 255
    // bytes.
    const auto n = static_cast<uint8_t>(e.size());
    s.Write(std::span<const uint8_t>(&n, 1));
    s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
  }
  static std::string Read_Element(Byte_Stream& s) {
    uint8_t n = 0;
    // A short read is turned into END_OF_DATA here, and that is how a truncated stream comes to
    // fail in the middle of an entry.
    if (s.Read(std::span<uint8_t>(&n, 1)) != 1) VOSTREL_RAISE(support::END_OF_DATA);
    std::string e(n, '\0');
    // With n at 0 the span is empty and a count of 0 is the full read, so an empty element comes
    // back as an empty string.
    if (s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(e.data()), n)) != n) {
      VOSTREL_RAISE(support::END_OF_DATA);
    }
    return e;
  }
};
using Number_List = keyed_lists_generic::Keyed_List<int, std::string, Number_Traits>;

// Keys that compare by number only, so a stored key can differ from an equal given one.
struct Tagged_Key {
  // Only this member takes part in comparisons; the tag shows which of two equal keys is really
  // stored.
  int number;
  std::string tag;
};
// Has no default key or element and no stream functions, so a list can be built on traits without
// them; the tests do not call Write or Read on a Tagged_List.
struct Tagged_Traits {
  static constexpr const char* Name = "LOWER_LAYER.INET.ADDR_LISTS";
  static bool Equal(const Tagged_Key& a, const Tagged_Key& b) { return a.number == b.number; }
  static bool Greater_Equal(const Tagged_Key& a, const Tagged_Key& b) {
    return a.number >= b.number;
  }
  static std::string Key_Image(const Tagged_Key& k) { return k.tag; }
  static std::string Element_Image(int e) { return std::to_string(e); }
};
using Tagged_List = keyed_lists_generic::Keyed_List<Tagged_Key, int, Tagged_Traits>;

// Builds a list whose element for key k is "e" followed by k, which lets tests derive the expected
// element from the key. The keys must be distinct, since a repeated one makes Insert return false
// and fails the expectation, and there must be no more of them than the capacity.
Number_List Filled(int capacity, std::initializer_list<int> keys) {
  Number_List list(capacity);
  for (int k : keys) EXPECT_TRUE(list.Insert(k, "e" + std::to_string(k)));
  return list;
}

TEST(KeyedLists, NewListIsEmpty) {
  Number_List list(30);
  EXPECT_EQ(list.Size_Of(), 0);
  EXPECT_TRUE(list.Get_Keys().empty());
  EXPECT_TRUE(list.Get_Elements().empty());
  // The out-parameters start with recognisable values, so a failed Get_Head that wrote to them
  // would be noticed.
  int key = 1;
  std::string element = "untouched";
  EXPECT_FALSE(list.Get_Head(key, element));
  EXPECT_EQ(key, 1);
  EXPECT_EQ(element, "untouched");
  EXPECT_FALSE(list.Search(1));
  EXPECT_FALSE(list.Remove(1));
  EXPECT_EQ(list.Image(), "(Size:  0, Contents: ())");
  EXPECT_EQ(keyed_lists_generic::Image(&list), "(Size:  0, Contents: ())");
  // The image of a null pointer is the word "null"; the cast gives the bare nullptr the list's
  // pointer type.
  EXPECT_EQ(keyed_lists_generic::Image(static_cast<const Number_List*>(nullptr)), "null");
}

TEST(KeyedLists, EntriesAreKeptInAscendingKeyOrder) {
  struct Case {
    std::vector<int> inserted;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {{5, 1, 3}, {1, 3, 5}},
      {{1, 3, 5}, {1, 3, 5}},
      {{5, 3, 1}, {1, 3, 5}},
      {{3, 5, 1}, {1, 3, 5}},
      {{4, -2, 0, 9, 7, -5}, {-5, -2, 0, 4, 7, 9}},
      {{42}, {42}},
  };
  for (const Case& c : cases) {
    Number_List list(30);
    for (int k : c.inserted) ASSERT_TRUE(list.Insert(k, "e" + std::to_string(k)));
    EXPECT_EQ(list.Get_Keys(), c.keys);
    std::vector<std::string> elements;
    // Elements have to move together with their keys: for {5, 1, 3} the expected elements are e1,
    // e3, e5.
    for (int k : c.keys) elements.push_back("e" + std::to_string(k));
    EXPECT_EQ(list.Get_Elements(), elements);
    EXPECT_EQ(list.Size_Of(), static_cast<int>(c.keys.size()));
    int head_key = 0;
    std::string head_element;
    ASSERT_TRUE(list.Get_Head(head_key, head_element));
    EXPECT_EQ(head_key, c.keys.front());
    EXPECT_EQ(head_element, "e" + std::to_string(c.keys.front()));
  }
}

TEST(KeyedLists, ImageShowsSizeAndEntries) {
  Number_List list = Filled(30, {3, 1});
  EXPECT_EQ(list.Image(), "(Size:  2, Contents: ((Key:  1, Element: e1), (Key:  3, Element: e3)))");
}

TEST(KeyedLists, InsertingAnExistingKeyChangesNothing) {
  Number_List list = Filled(30, {1, 3});
  // Insert never overwrites: it returns false and "e3" stays. Replace is the call that changes a
  // present entry.
  EXPECT_FALSE(list.Insert(3, "other"));
  EXPECT_EQ(list.Size_Of(), 2);
  std::string element;
  ASSERT_TRUE(list.Get_Element(3, element));
  EXPECT_EQ(element, "e3");
}

TEST(KeyedLists, CapacityIsEnforcedAndFreedByRemove) {
  Number_List list(30);
  // Fills the list with the even keys 2 to 60, so any odd key is known to be absent: 1 would
  // become the new head and 3 would go between two entries.
  for (int k = 1; k <= 30; ++k) ASSERT_TRUE(list.Insert(k * 2, "x"));
  // Taken before the refused insertion so that the whole content, not just the size, can be
  // compared afterwards.
  const std::string full = list.Image();
  try {
    list.Insert(1, "one too many");
    ADD_FAILURE() << "the 31st insertion was accepted";
  } catch (const Number_List::STORAGE_EXHAUSTED& error) {
    EXPECT_EQ(error.Full_Name(), "LOWER_LAYER.INET.SOCK_LISTS.STORAGE_EXHAUSTED");
  }
  EXPECT_EQ(list.Size_Of(), 30);
  EXPECT_EQ(list.Image(), full);
  EXPECT_FALSE(list.Search(1));
  // An existing key is found before the capacity is checked.
  EXPECT_FALSE(list.Insert(2, "present"));

  // The argument is a key, not a position: this removes the entry stored by the fifteenth
  // insertion, 15 * 2 = 30, and makes room for exactly one more.
  ASSERT_TRUE(list.Remove(30));
  EXPECT_TRUE(list.Insert(1, "fits again"));
  EXPECT_EQ(list.Size_Of(), 30);
  EXPECT_EQ(list.Get_Keys().front(), 1);
  EXPECT_THROW(list.Insert(3, "full again"), Number_List::STORAGE_EXHAUSTED);
}

TEST(KeyedLists, ZeroCapacityTakesNothingAndNegativeIsARangeError) {
  Number_List list(0);
  EXPECT_THROW(list.Insert(1, "x"), Number_List::STORAGE_EXHAUSTED);
  EXPECT_EQ(list.Image(), "(Size:  0, Contents: ())");
  // The negative capacity is refused by the constructor itself, so no list comes into being.
  EXPECT_THROW(Number_List(-1), support::RANGE_ERROR);
}

TEST(KeyedLists, RemoveFormsHandBackWhatWasStored) {
  struct Case {
    const char* name;
    int key;
    bool found;
    std::vector<int> keys_after;
  };
  const Case cases[] = {
      {"smallest", 1, true, {3, 5}},
      {"middle", 3, true, {1, 5}},
      {"largest", 5, true, {1, 3}},
      {"absent below", 0, false, {1, 3, 5}},
      {"absent between", 4, false, {1, 3, 5}},
      {"absent above", 6, false, {1, 3, 5}},
  };
  for (const Case& c : cases) {
    // The three forms of Remove differ only in what they hand back: form 1 just the result, form 2
    // also the element, form 3 also the stored key. A fresh list is filled for each form because a
    // successful call changes it.
    for (int form = 1; form <= 3; ++form) {
      Number_List list = Filled(30, {5, 1, 3});
      std::string element = "untouched";
      int stored_key = -1;
      bool found = false;
      if (form == 1) found = list.Remove(c.key);
      if (form == 2) found = list.Remove(c.key, element);
      if (form == 3) found = list.Remove(c.key, element, stored_key);
      EXPECT_EQ(found, c.found) << c.name << " form " << form;
      EXPECT_EQ(list.Get_Keys(), c.keys_after) << c.name << " form " << form;
      EXPECT_EQ(list.Size_Of(), static_cast<int>(c.keys_after.size())) << c.name;
      // Out-parameters are written only on success and only by the forms that have them. Removing
      // key 3 with form 2 gives element "e3" and leaves stored_key at -1; removing the absent key
      // 4 leaves both untouched in every form.
      const std::string expected_element =
          (c.found && form >= 2) ? "e" + std::to_string(c.key) : "untouched";
      EXPECT_EQ(element, expected_element) << c.name << " form " << form;
      EXPECT_EQ(stored_key, (c.found && form == 3) ? c.key : -1) << c.name;
      EXPECT_EQ(list.Get_Elements().size(), c.keys_after.size()) << c.name;
    }
  }
}

TEST(KeyedLists, ReplaceOverwritesTheStoredKeyAndElement) {
  Tagged_List list(30);
  ASSERT_TRUE(list.Insert({2, "two-old"}, 20));
  ASSERT_TRUE(list.Insert({1, "one"}, 10));
  // The key matches by number alone, yet the whole stored key is overwritten, so the tag changes
  // from "two-old" to "two-new" while the position stays the same.
  EXPECT_TRUE(list.Replace({2, "two-new"}, 21));
  EXPECT_FALSE(list.Replace({3, "three"}, 30));
  EXPECT_EQ(list.Image(),
            "(Size:  2, Contents: ((Key: one, Element: 10), (Key: two-new, Element: 21)))");
  int element = 0;
  Tagged_Key stored{0, ""};
  // The key handed back is the one from the list, not the one passed in: a lookup tagged "lookup"
  // returns "two-new".
  ASSERT_TRUE(list.Remove({2, "lookup"}, element, stored));
  EXPECT_EQ(element, 21);
  EXPECT_EQ(stored.tag, "two-new");
  EXPECT_EQ(list.Size_Of(), 1);
}

TEST(KeyedLists, GetElementFindsOnlyPresentKeys) {
  Number_List list = Filled(30, {2, 4});
  std::string element = "untouched";
  EXPECT_FALSE(list.Get_Element(3, element));
  EXPECT_EQ(element, "untouched");
  EXPECT_TRUE(list.Get_Element(4, element));
  EXPECT_EQ(element, "e4");
  EXPECT_TRUE(list.Search(2));
  EXPECT_FALSE(list.Search(5));
}

TEST(KeyedLists, ResetEmptiesTheMapAndLeavesItUsable) {
  Number_List list = Filled(3, {1, 2, 3});
  list.Reset();
  EXPECT_EQ(list.Size_Of(), 0);
  EXPECT_EQ(list.Image(), "(Size:  0, Contents: ())");
  for (int k : {9, 8, 7}) EXPECT_TRUE(list.Insert(k, "x"));
  EXPECT_EQ(list.Get_Keys(), (std::vector<int>{7, 8, 9}));
  // Reset drops the entries but keeps the capacity of 3, so a fourth insertion is refused as
  // before.
  EXPECT_THROW(list.Insert(6, "x"), Number_List::STORAGE_EXHAUSTED);
  list.Initialize();  // also frees what it held
  EXPECT_EQ(list.Size_Of(), 0);
  EXPECT_TRUE(list.Get_Keys().empty());
}

TEST(KeyedLists, CopiesAreDeep) {
  Number_List original = Filled(30, {1, 2});
  Number_List copy(original);
  // The original is changed by a removal and an insertion; a copy that shared nodes with it would
  // show one or the other.
  ASSERT_TRUE(original.Remove(1));
  ASSERT_TRUE(original.Insert(3, "e3"));
  EXPECT_EQ(copy.Get_Keys(), (std::vector<int>{1, 2}));
  EXPECT_EQ(copy.Size_Of(), 2);
  EXPECT_EQ(original.Get_Keys(), (std::vector<int>{2, 3}));
  // Assignment replaces the previous content {1, 2} instead of merging with it, so key 1 is gone.
  copy = original;
  EXPECT_EQ(copy.Get_Keys(), (std::vector<int>{2, 3}));
}

TEST(KeyedLists, AnUninitialisedListRaisesItsOwnError) {
  Number_List list = Filled(30, {1});
  // Moving from a list is what puts it into the uninitialised state the rest of this test needs.
  Number_List taker(std::move(list));
  EXPECT_EQ(taker.Get_Keys(), std::vector<int>{1});
  // NOLINTBEGIN(bugprone-use-after-move): a moved-from keyed list is uninitialised.
  EXPECT_EQ(list.Image(), "(Uninitialized List)");
  struct Case {
    const char* name;
    std::function<void(Number_List&)> operation;
  };
  // Shared out-parameters for the lambdas below, which capture them by reference; they have to be
  // declared before the table and outlive its use.
  int key = 0;
  std::string element;
  const Case cases[] = {
      {"Search", [](Number_List& l) { (void)l.Search(1); }},
      {"Insert", [](Number_List& l) { (void)l.Insert(1, "x"); }},
      {"Remove", [](Number_List& l) { (void)l.Remove(1); }},
      {"Remove element", [&](Number_List& l) { (void)l.Remove(1, element); }},
      {"Remove element and key", [&](Number_List& l) { (void)l.Remove(1, element, key); }},
      {"Replace", [](Number_List& l) { (void)l.Replace(1, "x"); }},
      {"Get_Element", [&](Number_List& l) { (void)l.Get_Element(1, element); }},
      {"Get_Head", [&](Number_List& l) { (void)l.Get_Head(key, element); }},
      {"Get_Keys", [](Number_List& l) { (void)l.Get_Keys(); }},
      {"Get_Elements", [](Number_List& l) { (void)l.Get_Elements(); }},
      {"Size_Of", [](Number_List& l) { (void)l.Size_Of(); }},
  };
  for (const Case& c : cases) {
    try {
      c.operation(list);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Number_List::UNINITIALIZED_LIST& error) {
      EXPECT_EQ(error.Full_Name(), "LOWER_LAYER.INET.SOCK_LISTS.UNINITIALIZED_LIST") << c.name;
    }
  }
  // Reset does not raise the error; it brings the moved-from list back to an empty, usable state.
  list.Reset();
  EXPECT_EQ(list.Size_Of(), 0);
  EXPECT_TRUE(list.Insert(4, "x"));
  // NOLINTEND(bugprone-use-after-move)
}

TEST(KeyedLists, ErrorNamesFollowTheInstance) {
  struct Case {
    const char* actual;
    const char* expected;
  };
  // The list's own errors are named after its traits, while those of the inner Lists type get an
  // extra "LISTS" part, so the two STORAGE_EXHAUSTED errors can be told apart by name.
  const Case cases[] = {
      {Tagged_List::UNINITIALIZED_LIST::Name, "LOWER_LAYER.INET.ADDR_LISTS.UNINITIALIZED_LIST"},
      {Tagged_List::STORAGE_EXHAUSTED::Name, "LOWER_LAYER.INET.ADDR_LISTS.STORAGE_EXHAUSTED"},
      {Tagged_List::BAD_LIST::Name, "LOWER_LAYER.INET.ADDR_LISTS.BAD_LIST"},
      {Tagged_List::Lists::EMPTY_LIST::Name, "LOWER_LAYER.INET.ADDR_LISTS.LISTS.EMPTY_LIST"},
      {Tagged_List::Lists::OUT_OF_LIST::Name, "LOWER_LAYER.INET.ADDR_LISTS.LISTS.OUT_OF_LIST"},
      {Tagged_List::Lists::STORAGE_EXHAUSTED::Name,
       "LOWER_LAYER.INET.ADDR_LISTS.LISTS.STORAGE_EXHAUSTED"},
      {Number_List::STORAGE_EXHAUSTED::Name, "LOWER_LAYER.INET.SOCK_LISTS.STORAGE_EXHAUSTED"},
      {Number_List::BAD_LIST::Name, "LOWER_LAYER.INET.SOCK_LISTS.BAD_LIST"},
      {Number_List::Lists::EMPTY_LIST::Name, "LOWER_LAYER.INET.SOCK_LISTS.LISTS.EMPTY_LIST"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

TEST(KeyedLists, EachInstanceRaisesItsOwnErrorType) {
  // With a capacity of zero the very first insertion raises the error.
  Tagged_List full(0);
  bool caught_as_own = false;
  try {
    // The inner handler would catch the error if the two instances shared one error type or if one
    // derived from the other; otherwise it passes on to the outer handler.
    try {
      full.Insert({1, "one"}, 1);
    } catch (const Number_List::STORAGE_EXHAUSTED&) {
      ADD_FAILURE() << "caught by the other instance's error type";
    }
  } catch (const Tagged_List::STORAGE_EXHAUSTED& error) {
    caught_as_own = true;
    EXPECT_STREQ(error.what(), "LOWER_LAYER.INET.ADDR_LISTS.STORAGE_EXHAUSTED");
  }
  // Without this flag the test would also pass if nothing were thrown, since then neither handler
  // runs.
  EXPECT_TRUE(caught_as_own);
}

TEST(KeyedLists, TraceIsSwitchedOff) {
  // Created before the list, so that output from the list's constructor would be captured as well.
  fixtures::Capture_Stdout out;
  Number_List list(1);
  ASSERT_TRUE(list.Insert(1, "x"));
  EXPECT_THROW(list.Insert(2, "x"), Number_List::STORAGE_EXHAUSTED);
  list.Reset();
  EXPECT_EQ(out.Text(), "");
}

TEST(KeyedLists, WriteGivesTheCountThenEachEntryInKeyOrder) {
  Number_List list(30);
  // Inserted in descending order, so the bytes below also show that Write follows the key order
  // and not the order of insertion.
  ASSERT_TRUE(list.Insert(258, "b"));
  ASSERT_TRUE(list.Insert(1, "a"));
  Byte_Stream stream;
  list.Write(stream);
  // Numbers are written with the low byte first: 258 is 1 * 256 + 2 and becomes 02 01 00 00. The
  // element's length byte comes just before its text.
  EXPECT_EQ(stream.bytes, (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00,  // count
                                                0x01, 0x00, 0x00, 0x00,  // key 1
                                                0x01, 'a',               // element "a"
                                                0x02, 0x01, 0x00, 0x00,  // key 258
                                                0x01, 'b'}));            // element "b"
  Number_List read(30);
  // Read replaces the content of the target, so this entry must not appear in the image
  // afterwards.
  ASSERT_TRUE(read.Insert(7, "dropped"));
  read.Read(stream);
  EXPECT_EQ(read.Image(), "(Size:  2, Contents: ((Key:  1, Element: a), (Key:  258, Element: b)))");
}

TEST(KeyedLists, FailedReadLeavesTheListUnchanged) {
  struct Case {
    const char* name;
    int capacity;
    std::vector<uint8_t> bytes;
    const char* expected_error;
  };
  // Each row breaks off at a different stage: within the count, before the second entry, on a
  // count of -1 (four FF bytes), on key 1 arriving twice, and on a second entry for a list of one.
  // The repeated key has a capacity of 30, so a full list cannot be what stops it.
  const Case cases[] = {
      {"short count", 30, {0x01, 0x00}, "END_OF_DATA"},
      {"missing entry", 30, {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 'a'}, "END_OF_DATA"},
      {"negative count", 30, {0xFF, 0xFF, 0xFF, 0xFF}, "RANGE_ERROR"},
      {"repeated key",
       30,
       {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0x00},
       "RANGE_ERROR"},
      {"beyond the capacity",
       1,
       {0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0x00},
       "LOWER_LAYER.INET.SOCK_LISTS.STORAGE_EXHAUSTED"},
  };
  for (const Case& c : cases) {
    Number_List list(c.capacity);
    // Gives the list something to lose: a Read that emptied it first, or stored entries as they
    // arrived, would change the image compared at the end.
    ASSERT_TRUE(list.Insert(9, "kept"));
    const std::string before = list.Image();
    Byte_Stream stream{c.bytes};
    try {
      list.Read(stream);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const support::Named_Error& error) {
      EXPECT_EQ(error.Full_Name(), c.expected_error) << c.name;
    }
    EXPECT_EQ(list.Image(), before) << c.name;
  }
}

TEST(KeyedLists, ProtectSerialisesConcurrentCallers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  // The capacity is exactly the number of distinct keys inserted, 4 * 25 = 100, so no insertion
  // should run out of room.
  keyed_lists_generic::Protect<int, std::string, Number_Traits> map(kThreads * kPerThread);
  // Atomic because several threads may set it at once.
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run; the
    // rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread keys of its own that together cover 0 to 99 without gaps: thread 3
        // uses 3, 7, 11 and so on up to 24 * 4 + 3 = 99.
        const int key = i * kThreads + t;
        map.Insert(key, "v");
        map.Replace(key, "w");
        std::string element;
        // No other thread touches this key, so the replaced element must be visible at once.
        if (!map.Get_Element(key, element) || element != "w") wrong = true;
        const std::vector<int> keys = map.Get_Keys();
        // The other threads keep inserting, so the set of keys cannot be known here; only their
        // order can be checked.
        if (!std::is_sorted(keys.begin(), keys.end())) wrong = true;
        (void)map.Size_Of();
        (void)map.Image();
      }
    });
  }
  // All threads must have finished before the exact content is checked, as the totals below hold
  // only then.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(map.Size_Of(), kThreads * kPerThread);
  const std::vector<int> keys = map.Get_Keys();
  ASSERT_EQ(keys.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int k = 0; k < kThreads * kPerThread; ++k) EXPECT_EQ(keys[static_cast<size_t>(k)], k);
  EXPECT_TRUE(map.Remove(0));
  std::string element;
  int stored = -1;
  EXPECT_TRUE(map.Remove(1, element, stored));
  EXPECT_EQ(stored, 1);
  EXPECT_FALSE(map.Search(1));
  // Keys 0 and 1 have been removed, which leaves 100 - 2 = 98 elements.
  EXPECT_EQ(map.Get_Elements().size(), static_cast<size_t>(kThreads * kPerThread - 2));
  map.Initialize();
  EXPECT_EQ(map.Size_Of(), 0);
}

}  // namespace
