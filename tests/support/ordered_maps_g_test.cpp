/*
 * Checks a fixed-capacity map that keeps string keys in byte order, with lookup, insertion,
 * deletion and a cursor that walks the entries. Search underlies several expectations: it gives a
 * position counted from 1 and tells whether the key is there or would be inserted at that place.
 * One map type holds 150 entries, and a second holds 3 so that filling it and making room again
 * takes few steps.
 */
#include "support/ordered_maps_g.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Test_Map = ordered_maps_g::Map<int, 150, "TEST.O_MAPS">;
using Small_Map = ordered_maps_g::Map<int, 3, "TEST.SMALL">;

template <class M>
std::vector<std::string> Keys_In_Order(const M& map) {
  std::vector<std::string> keys;
  for (auto c = map.First(); c.Has_Element(); c.Next()) keys.push_back(c.Element().Key);
  return keys;
}

TEST(OrderedMap, NeverWrittenMapIsEmpty) {
  Test_Map map;
  int value = 42;
  EXPECT_FALSE(map.Get("ana", value));
  // A failed Get must leave the caller's variable untouched.
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(map.Delete("ana"));
  EXPECT_EQ(map.Map_Length(), 0);
  auto cursor = map.First();
  EXPECT_FALSE(cursor.Has_Element());
  // Advancing a cursor that is already past the end is allowed and changes nothing.
  cursor.Next();
  EXPECT_FALSE(cursor.Has_Element());
  try {
    cursor.Element();
    FAIL();
  } catch (const Test_Map::No_Element& error) {
    EXPECT_STREQ(error.what(), "TEST.O_MAPS.NO_ELEMENT");
  }
  auto where = map.Search("x");
  EXPECT_EQ(where.Position, 1);
  EXPECT_FALSE(where.Found);
}

TEST(OrderedMap, InsertionPositionsKeepKeysSorted) {
  Test_Map map;
  for (const char* key : {"d", "b", "f"}) map.Put(key, 0);
  struct Case {
    const char* key;
    int position;
    bool found;
  };
  // With b, d and f at 1, 2 and 3, a missing key gets the position of the first larger key: c
  // gives 2, where d stands. A key larger than all, such as g, gives the length plus one, 4.
  const Case cases[] = {{"a", 1, false}, {"b", 1, true}, {"c", 2, false}, {"d", 2, true},
                        {"e", 3, false}, {"f", 3, true}, {"g", 4, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.key);
    auto where = map.Search(test.key);
    EXPECT_EQ(where.Position, test.position);
    EXPECT_EQ(where.Found, test.found);
  }
  // These insert at the front, at the end and in the middle, so entries have to shift by different
  // amounts.
  map.Put("a", 1);
  map.Put("g", 2);
  map.Put("c", 3);
  EXPECT_EQ(Keys_In_Order(map), (std::vector<std::string>{"a", "b", "c", "d", "f", "g"}));
  int value = 0;
  ASSERT_TRUE(map.Get("g", value));
  EXPECT_EQ(value, 2);
  auto cursor = map.First();
  cursor.Next();
  cursor.Next();
  EXPECT_EQ(cursor.Position(), 3);
  EXPECT_EQ(cursor.Element().Key, "c");
  EXPECT_EQ(cursor.Element().Value, 3);
}

TEST(OrderedMap, KeysCompareAsUnsignedBytesWithPrefixFirst) {
  Test_Map map;
  // As a signed char, 0xE9 would be negative and sort before "Z"; as an unsigned byte it is 233
  // and comes last.
  for (const char* key : {"\xe9t\xe9", "b", "abc", "Z", "ab", "a"}) map.Put(key, 0);
  EXPECT_EQ(Keys_In_Order(map),
            (std::vector<std::string>{"Z", "a", "ab", "abc", "b", "\xe9t\xe9"}));
}

TEST(OrderedMap, FullMapRefusesNewKeyButReplacesPresentOne) {
  Test_Map map;
  // Starting at 1000 keeps every suffix four digits long, so byte order and numeric order agree.
  for (int i = 0; i < 150; ++i) map.Put("nick" + std::to_string(1000 + i), i);
  EXPECT_EQ(map.Map_Length(), 150);
  try {
    // This key would go to position 1. Had the refused Put moved entries before checking for room,
    // the first key checked below would no longer be nick1000.
    map.Put("nick0999", 0);
    FAIL() << "a 151st key fitted";
  } catch (const Test_Map::Full_Map& error) {
    EXPECT_STREQ(error.what(), "TEST.O_MAPS.FULL_MAP");
  }
  EXPECT_EQ(map.Map_Length(), 150);
  EXPECT_EQ(map.First().Element().Key, "nick1000");
  map.Put("nick1149", -1);
  int value = 0;
  ASSERT_TRUE(map.Get("nick1149", value));
  EXPECT_EQ(value, -1);
  int count = 0;
  std::string previous;
  for (auto c = map.First(); c.Has_Element(); c.Next(), ++count) {
    // Strictly rising keys also rule out duplicates; the empty start value sorts before the first
    // key.
    EXPECT_LT(previous, c.Element().Key);
    previous = c.Element().Key;
  }
  EXPECT_EQ(count, 150);
}

TEST(OrderedMap, DeleteClosesTheGap) {
  struct Case {
    const char* deleted;
    std::vector<std::string> remaining;
  };
  // Removes the first, the middle and the last entry in turn, each from a fresh full map.
  const Case cases[] = {{"a", {"b", "c"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deleted);
    Small_Map map;
    for (const char* key : {"c", "a", "b"}) map.Put(key, 5);
    EXPECT_TRUE(map.Delete(test.deleted));
    EXPECT_FALSE(map.Delete(test.deleted));
    EXPECT_EQ(map.Map_Length(), 2);
    EXPECT_EQ(Keys_In_Order(map), test.remaining);
    for (const auto& key : test.remaining) {
      int value = 0;
      EXPECT_TRUE(map.Get(key, value));
      EXPECT_EQ(value, 5);
    }
    map.Put("zz", 1);  // room again after the deletion
    EXPECT_EQ(map.Map_Length(), 3);
    EXPECT_THROW(map.Put("zzz", 1), Small_Map::Full_Map);
  }
}

}  // namespace
