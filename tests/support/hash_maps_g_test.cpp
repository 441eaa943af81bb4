/*
 * Checks a fixed-capacity map from text keys to ints, using a hash simple enough to work out by
 * hand, so the tests can steer keys into chosen buckets and predict the order of iteration.
 * Entries go in through Put and come back through Get or through a cursor, which Keys_In_Order
 * drives from First until Has_Element turns false. The capacity must be set, by constructor or
 * Set_Max, before the first Put. Each test builds its own maps, so they can run in any order.
 */
#include "support/hash_maps_g.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The registry's hash: the sum of the character codes (0 .. 255), modulo 50.
int Sum_Hash(std::string_view key) {
  int sum = 0;
  // The unsigned type keeps codes above 127 positive; a negative sum would give a negative
  // remainder and so no valid bucket. Example: "22" is 50 + 50 = 100, and 100 % 50 = 0.
  for (unsigned char c : key) sum += c;
  return sum % 50;
}

using Test_Map = hash_maps_g::Map<int, Sum_Hash, "TEST.H_MAPS">;

std::vector<std::string> Keys_In_Order(const Test_Map& map) {
  std::vector<std::string> keys;
  for (auto c = map.First(); c.Has_Element(); c.Next()) keys.push_back(c.Element().Key);
  return keys;
}

TEST(HashMap, NeverWrittenMapIsEmpty) {
  Test_Map map(5);
  int value = 42;
  EXPECT_FALSE(map.Get("ana", value));
  EXPECT_FALSE(map.Contains("ana"));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(map.Map_Length(), 0);
  EXPECT_FALSE(map.Delete("ana"));
  auto cursor = map.First();
  EXPECT_FALSE(cursor.Has_Element());
  // Stepping a cursor that is already at the end leaves it there; only Element throws.
  cursor.Next();
  EXPECT_FALSE(cursor.Has_Element());
  EXPECT_THROW(cursor.Element(), Test_Map::No_Element);
}

TEST(HashMap, FullMapRefusesNewKeyButReplacesPresentOne) {
  Test_Map map(2);
  map.Put("ana", 1);
  map.Put("bob", 2);
  try {
    // "cid" sums to 304 and lands in bucket 4 beside "ana" (also 304), so the later Get has to
    // tell the two keys apart by text, not by bucket.
    map.Put("cid", 3);
    FAIL() << "a third key fitted a map of two";
  } catch (const Test_Map::Full_Map& error) {
    EXPECT_STREQ(error.what(), "TEST.H_MAPS.FULL_MAP");
  }
  EXPECT_EQ(map.Map_Length(), 2);
  int value = 0;
  EXPECT_FALSE(map.Get("cid", value));
  // Replacing reuses the entry already held, so it works on a full map.
  map.Put("bob", 20);
  ASSERT_TRUE(map.Get("bob", value));
  EXPECT_EQ(value, 20);
  EXPECT_EQ(map.Map_Length(), 2);
  EXPECT_EQ(Keys_In_Order(map), (std::vector<std::string>{"ana", "bob"}));
}

TEST(HashMap, NoElementErrorCarriesInstanceName) {
  Test_Map map(1);
  try {
    map.First().Element();
    FAIL();
  } catch (const Test_Map::No_Element& error) {
    EXPECT_STREQ(error.what(), "TEST.H_MAPS.NO_ELEMENT");
  }
}

// Iteration runs over the buckets in ascending order and along each chain in insertion order,
// whatever the order of the insertions across buckets.
TEST(HashMap, IterationOrderIsBucketThenInsertion) {
  struct Case {
    const char* name;
    std::vector<std::string> inserted;
    std::vector<std::string> expected;
  };
  // Buckets: "ab" and "ba" 195 % 50 = 45; "c" 99 % 50 = 49; "a" 97 % 50 = 47; "2" 50 % 50 = 0;
  // "d" 100 % 50 = 0; "e" 101 % 50 = 1.
  const Case cases[] = {
      {"same bucket keeps insertion order", {"ab", "ba"}, {"ab", "ba"}},
      {"same bucket, reversed insertion", {"ba", "ab"}, {"ba", "ab"}},
      {"buckets ascending", {"c", "a", "ab"}, {"ab", "a", "c"}},
      {"bucket 0 first, chained", {"e", "d", "2"}, {"d", "2", "e"}},
      {"mixed", {"c", "ba", "2", "ab", "e"}, {"2", "e", "ba", "ab", "c"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Test_Map map(10);
    for (size_t i = 0; i < test.inserted.size(); ++i) {
      map.Put(test.inserted[i], static_cast<int>(i));
    }
    EXPECT_EQ(Keys_In_Order(map), test.expected);
    EXPECT_EQ(map.Map_Length(), static_cast<int>(test.inserted.size()));
  }
}

TEST(HashMap, DeleteUnlinksFromAnyPlaceInTheChain) {
  struct Case {
    const char* deleted;
    std::vector<std::string> remaining;
  };
  // Bucket 0 holds the chain "d" (100), "2" (50), "22" (100), inserted in that order; "e" is
  // alone in bucket 1.
  const Case cases[] = {
      {"d", {"2", "22", "e"}},
      {"2", {"d", "22", "e"}},
      {"22", {"d", "2", "e"}},
      {"e", {"d", "2", "22"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deleted);
    // The capacity equals the number of keys, so the last Put below fits only if Delete gave its
    // cell back.
    Test_Map map(4);
    for (const char* key : {"d", "2", "22", "e"}) map.Put(key, 1);
    EXPECT_TRUE(map.Delete(test.deleted));
    EXPECT_FALSE(map.Delete(test.deleted));
    EXPECT_EQ(map.Map_Length(), 3);
    EXPECT_EQ(Keys_In_Order(map), test.remaining);
    int value = 0;
    EXPECT_FALSE(map.Get(test.deleted, value));
    EXPECT_FALSE(map.Contains(test.deleted));
    for (const std::string& key : test.remaining) EXPECT_TRUE(map.Contains(key)) << key;
    // The freed cell takes a new key, appended at the end of its chain.
    map.Put(test.deleted, 7);
    EXPECT_EQ(map.Map_Length(), 4);
    ASSERT_TRUE(map.Get(test.deleted, value));
    EXPECT_EQ(value, 7);
  }
}

TEST(HashMap, ReinsertedKeyGoesToTheEndOfItsChain) {
  Test_Map map(3);
  map.Put("d", 1);
  map.Put("2", 2);
  // Delete followed by Put is not a replacement: "d" loses its place ahead of "2", although both
  // stay in bucket 0.
  ASSERT_TRUE(map.Delete("d"));
  map.Put("d", 3);
  EXPECT_EQ(Keys_In_Order(map), (std::vector<std::string>{"2", "d"}));
}

TEST(HashMap, CursorFollowsLiveChains) {
  Test_Map map(5);
  map.Put("e", 1);  // bucket 1
  auto cursor = map.First();
  ASSERT_TRUE(cursor.Has_Element());
  EXPECT_EQ(cursor.Element().Key, "e");
  map.Put("c", 2);  // bucket 49, inserted after the cursor was made
  // Next searches the map as it is now, so it finds a key put into a later bucket after First was
  // called.
  cursor.Next();
  ASSERT_TRUE(cursor.Has_Element());
  EXPECT_EQ(cursor.Element().Key, "c");
  EXPECT_EQ(cursor.Element().Value, 2);
  cursor.Next();
  EXPECT_FALSE(cursor.Has_Element());
}

TEST(HashMap, CapacityIsFixedOnceWritten) {
  Test_Map map;
  map.Set_Max(1);
  map.Put("a", 1);
  // The refused call leaves the capacity at 1, which is why the next Put finds the map full.
  EXPECT_THROW(map.Set_Max(3), support::RANGE_ERROR);
  EXPECT_THROW(map.Put("b", 2), Test_Map::Full_Map);
  // With neither a constructor argument nor Set_Max the capacity is zero, so the first Put is
  // refused.
  Test_Map zero;
  EXPECT_THROW(zero.Put("a", 1), Test_Map::Full_Map);
  EXPECT_EQ(zero.Map_Length(), 0);
}

}  // namespace
