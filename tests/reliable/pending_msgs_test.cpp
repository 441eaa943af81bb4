#include "reliable/pending_msgs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/lower_layer_udp.hpp"

namespace {

using pending_msgs::Key_Type;
using pending_msgs::Map;
using pending_msgs::Message_Type;
using pending_msgs::Seq_N_Type;
using pending_msgs::Value_Type;

// End points of the examples; the table only looks at their images, nothing is sent.
lower_layer_udp::End_Point_Type Client() {
  return lower_layer_udp::Build("10.0.0.2", 700);
}
lower_layer_udp::End_Point_Type Server() {
  return lower_layer_udp::Build("10.0.0.1", 500);
}

Key_Type Key(Seq_N_Type n) {
  return Key_Type{Client(), Server(), n};
}
Value_Type Value(const std::string& text, Message_Type mode = Message_Type::WRITER) {
  return Value_Type{mode, "ana", text, 1};
}

// The home cell of Key(n) in a table of the default capacity, as the table reports it.
int Home_Cell(Seq_N_Type n) {
  return pending_msgs::Home_Cell(Map(), Key(n));
}

// The first `count` numbers (from `start` on) whose keys have the home cell `cell`.
std::vector<Seq_N_Type> Numbers_With_Home(int cell, size_t count, Seq_N_Type start = 0) {
  std::vector<Seq_N_Type> numbers;
  for (Seq_N_Type n = start; numbers.size() < count && n < start + 1'000'000; ++n) {
    if (Home_Cell(n) == cell) numbers.push_back(n);
  }
  return numbers;
}

// Puts three keys whose home is `cell`, in order, each with its number as its text: one probe
// chain from that cell. Their numbers.
std::vector<Seq_N_Type> Put_Chain_Of_Three(Map& map, int cell) {
  std::vector<Seq_N_Type> numbers = Numbers_With_Home(cell, 3);
  for (Seq_N_Type n : numbers) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
  return numbers;
}

// The cell that holds the key, found by walking the table; -1 when it is not listed.
int Cell_Of(const Map& map, const Key_Type& key) {
  for (auto c = pending_msgs::First(map); pending_msgs::Has_Element(c); pending_msgs::Next(c)) {
    if (pending_msgs::Element(c).Key == key) return c.Index;
  }
  return -1;
}

std::vector<int> Listed_Cells(const Map& map) {
  std::vector<int> cells;
  for (auto c = pending_msgs::First(map); pending_msgs::Has_Element(c); pending_msgs::Next(c)) {
    cells.push_back(c.Index);
  }
  return cells;
}

struct Image_Case {
  const char* name;
  bool swapped;
  Seq_N_Type seq_n;
  const char* image;
};

class Pending_Key_Image : public ::testing::TestWithParam<Image_Case> {};

// The image is the key's text; on an empty table the key lands in its home cell.
TEST_P(Pending_Key_Image, ImageFollowsTheKeyAndAnEmptyTableHoldsItAtHome) {
  const Image_Case& c = GetParam();
  const Key_Type key =
      c.swapped ? Key_Type{Server(), Client(), c.seq_n} : Key_Type{Client(), Server(), c.seq_n};
  EXPECT_EQ(pending_msgs::Key_Image(key), c.image);
  Map map;
  pending_msgs::Put(map, key, Value("x"));
  EXPECT_EQ(Cell_Of(map, key), pending_msgs::Home_Cell(map, key));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Pending_Key_Image,
    ::testing::Values(Image_Case{"Seven", false, 7, "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 7"},
                      Image_Case{"Ten", false, 10, "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 10"},
                      Image_Case{"SevenSwapped", true, 7,
                                 "From: 10.0.0.1:500 - To: 10.0.0.2:700 # 7"},
                      Image_Case{"Largest", false, 2147483646,
                                 "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 2147483646"}),
    [](const ::testing::TestParamInfo<Image_Case>& param_info) {
      return std::string(param_info.param.name);
    });

// The capacity is the table's own: cells, iteration and fullness follow it.
TEST(Pending_Msgs, ATableHasTheCapacityItWasMadeWith) {
  EXPECT_EQ(pending_msgs::Capacity(Map()), pending_msgs::Max);
  for (const int capacity : {1, 7, 3200}) {
    Map map(capacity);
    EXPECT_EQ(pending_msgs::Capacity(map), capacity);
    EXPECT_EQ(pending_msgs::First(map).Index, capacity) << capacity;
    for (Seq_N_Type n = 0; n < static_cast<Seq_N_Type>(capacity); ++n) {
      pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
      ASSERT_LT(pending_msgs::Home_Cell(map, Key(n)), capacity);
    }
    EXPECT_EQ(pending_msgs::Map_Length(map), capacity);
    EXPECT_EQ(Listed_Cells(map).size(), static_cast<size_t>(capacity));
    EXPECT_THROW(pending_msgs::Put(map, Key(100000), Value("one too many")), pending_msgs::Full_Map)
        << capacity;
  }
  EXPECT_THROW(Map(0), support::RANGE_ERROR);
  EXPECT_THROW(Map(pending_msgs::Max_Capacity + 1), support::RANGE_ERROR);
}

// The hub's copies: one hub end point, fifty clients on neighbouring ports of one host, each
// with a window of 64 numbers, in a table of twice as many cells. A sum of the key text's
// characters gives these keys a few hundred distinct homes at most and chains of hundreds of
// cells; hashed by their fields, every key lies within a few cells of its home.
TEST(Pending_Msgs, ProbeChainsOfAFullRoomsCopiesStayShort) {
  constexpr int Clients = 50;
  constexpr int Window = 64;
  Map map(2 * Clients * Window);
  const auto hub = lower_layer_udp::Build("127.0.0.1", 5000);
  std::vector<Key_Type> keys;
  for (int client = 0; client < Clients; ++client) {
    const auto to = lower_layer_udp::Build("127.0.0.1", 40000 + client);
    for (Seq_N_Type n = 1; n <= Window; ++n) keys.push_back(Key_Type{hub, to, n + 1000});
  }
  std::set<int> homes;
  for (const Key_Type& key : keys) {
    pending_msgs::Put(map, key, Value("x"));
    homes.insert(pending_msgs::Home_Cell(map, key));
  }
  // Where each key is, from one walk of the table (a walk per key of 3,200 would take the
  // sanitized builds a minute).
  std::map<std::string, int> cell_of;
  for (auto c = pending_msgs::First(map); pending_msgs::Has_Element(c); pending_msgs::Next(c)) {
    cell_of[pending_msgs::Key_Image(pending_msgs::Element(c).Key)] = c.Index;
  }
  ASSERT_EQ(cell_of.size(), keys.size());
  int longest = 0;
  int64_t total = 0;
  for (const Key_Type& key : keys) {
    const auto found = cell_of.find(pending_msgs::Key_Image(key));
    ASSERT_NE(found, cell_of.end()) << pending_msgs::Key_Image(key);
    const int distance =
        (found->second - pending_msgs::Home_Cell(map, key) + pending_msgs::Capacity(map)) %
        pending_msgs::Capacity(map);
    longest = std::max(longest, distance);
    total += distance;
  }
  EXPECT_GT(homes.size(), keys.size() / 2);
  EXPECT_LE(longest, 40);
  EXPECT_LE(static_cast<double>(total) / static_cast<double>(keys.size()), 1.5);
}

TEST(Pending_Msgs, UnwrittenTableReportsAbsenceAndCreatesNoCells) {
  Map map;
  Value_Type value = Value("untouched");
  EXPECT_FALSE(pending_msgs::Get(map, Key(7), value));
  EXPECT_EQ(value.Text, "untouched");
  EXPECT_FALSE(pending_msgs::Delete(map, Key(7)));
  auto cursor = pending_msgs::First(map);
  EXPECT_FALSE(pending_msgs::Has_Element(cursor));
  EXPECT_EQ(cursor.Index, pending_msgs::Max);
  EXPECT_THROW(pending_msgs::Element(cursor), pending_msgs::No_Element);
  EXPECT_EQ(pending_msgs::Map_Length(map), 0);
  EXPECT_EQ(map.Cells, nullptr);
}

TEST(Pending_Msgs, ErrorsCarryTheirFullNames) {
  EXPECT_STREQ(pending_msgs::Full_Map::Name, "PENDING_MSGS.FULL_MAP");
  EXPECT_STREQ(pending_msgs::No_Element::Name, "PENDING_MSGS.NO_ELEMENT");
}

TEST(Pending_Msgs, PutOfPresentKeyReplacesTheValueInPlace) {
  Map map;
  pending_msgs::Put(map, Key(7), Value("first"));
  pending_msgs::Put(map, Key(8), Value("other"));
  const int cell = Cell_Of(map, Key(7));
  pending_msgs::Put(map, Key(7), Value_Type{Message_Type::SERVER, "bea", "second", 4});
  EXPECT_EQ(pending_msgs::Map_Length(map), 2);
  EXPECT_EQ(Cell_Of(map, Key(7)), cell);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, Key(7), value));
  EXPECT_EQ(value.Mode, Message_Type::SERVER);
  EXPECT_EQ(value.Nick, "bea");
  EXPECT_EQ(value.Text, "second");
  EXPECT_EQ(value.Times_Sent, 4);
}

TEST(Pending_Msgs, KeysAreEqualByValueNotByHandle) {
  Map map;
  pending_msgs::Put(map, Key(7), Value("hello"));
  // Other handles to end points with the same address and port find the entry.
  const Key_Type same{lower_layer_udp::Build("10.0.0.2", 700),
                      lower_layer_udp::Build("10.0.0.1", 500), 7};
  Value_Type value;
  EXPECT_TRUE(pending_msgs::Get(map, same, value));
  EXPECT_EQ(value.Text, "hello");
  // A different port, number or direction is another key.
  EXPECT_FALSE(pending_msgs::Get(
      map, Key_Type{lower_layer_udp::Build("10.0.0.2", 701), Server(), 7}, value));
  EXPECT_FALSE(pending_msgs::Get(map, Key(17), value));
  EXPECT_FALSE(pending_msgs::Get(map, Key_Type{Server(), Client(), 7}, value));
}

TEST(Pending_Msgs, FullTableRaisesForANewKeyAndStillReplacesAPresentOne) {
  Map map;
  for (Seq_N_Type n = 0; n < 100; ++n) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
  EXPECT_EQ(pending_msgs::Map_Length(map), 100);
  EXPECT_THROW(pending_msgs::Put(map, Key(100), Value("one too many")), pending_msgs::Full_Map);
  EXPECT_EQ(pending_msgs::Map_Length(map), 100);
  Value_Type value;
  EXPECT_FALSE(pending_msgs::Get(map, Key(100), value));

  pending_msgs::Put(map, Key(42), Value("replaced"));
  EXPECT_EQ(pending_msgs::Map_Length(map), 100);
  for (Seq_N_Type n = 0; n < 100; ++n) {
    ASSERT_TRUE(pending_msgs::Get(map, Key(n), value)) << n;
    EXPECT_EQ(value.Text, n == 42 ? "replaced" : std::to_string(n));
  }
  EXPECT_EQ(Listed_Cells(map).size(), 100u);
}

TEST(Pending_Msgs, EveryShapeOfAddressAndPortIsStoredAtItsHomeAndFound) {
  // Octets and ports of one to five digits, at both ends of their ranges.
  struct Case {
    const char* from_ip;
    int from_port;
    const char* to_ip;
    int to_port;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "9.9.9.9", 9},
      {"10.99.100.255", 10, "127.0.0.1", 65535},
      {"223.255.255.255", 99, "1.2.3.4", 100},
      {"224.0.0.1", 999, "239.255.255.255", 1000},
      {"192.168.7.70", 10000, "100.10.1.0", 54321},
  };
  for (const Case& c : cases) {
    const Key_Type key{lower_layer_udp::Build(c.from_ip, c.from_port),
                       lower_layer_udp::Build(c.to_ip, c.to_port), 42};
    SCOPED_TRACE(pending_msgs::Key_Image(key));
    Map map;
    pending_msgs::Put(map, key, Value("x"));
    EXPECT_EQ(Cell_Of(map, key), pending_msgs::Home_Cell(map, key));
    Value_Type value;
    EXPECT_TRUE(pending_msgs::Get(map, key, value));
  }
}

TEST(Pending_Msgs, KeysSharingAHomeCellTakeTheFollowingCells) {
  const auto numbers = Numbers_With_Home(Home_Cell(7), 2);
  ASSERT_EQ(numbers.size(), 2u);
  const int home = Home_Cell(7);
  Map map;
  const Key_Type forward = Key(numbers[0]);
  const Key_Type second = Key(numbers[1]);
  pending_msgs::Put(map, forward, Value("forward"));
  pending_msgs::Put(map, second, Value("second"));
  EXPECT_EQ(Cell_Of(map, forward), home);
  EXPECT_EQ(Cell_Of(map, second), home + 1);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, forward, value));
  EXPECT_EQ(value.Text, "forward");
  ASSERT_TRUE(pending_msgs::Get(map, second, value));
  EXPECT_EQ(value.Text, "second");
}

TEST(Pending_Msgs, ProbeChainWrapsFromTheLastCellToTheFirst) {
  Map map;
  const auto numbers = Put_Chain_Of_Three(map, 99);
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(Cell_Of(map, Key(numbers[0])), 99);
  EXPECT_EQ(Cell_Of(map, Key(numbers[1])), 0);
  EXPECT_EQ(Cell_Of(map, Key(numbers[2])), 1);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), value));
  EXPECT_EQ(value.Text, std::to_string(numbers[2]));
}

TEST(Pending_Msgs, DeleteKeepsLaterKeysOfTheSameProbeChainReachable) {
  Map map;
  const auto numbers = Put_Chain_Of_Three(map, 40);
  ASSERT_EQ(numbers.size(), 3u);

  EXPECT_TRUE(pending_msgs::Delete(map, Key(numbers[0])));
  EXPECT_FALSE(pending_msgs::Delete(map, Key(numbers[0])));
  EXPECT_EQ(pending_msgs::Map_Length(map), 2);
  Value_Type value;
  EXPECT_FALSE(pending_msgs::Get(map, Key(numbers[0]), value));
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), value));
  EXPECT_EQ(value.Text, std::to_string(numbers[2]));

  EXPECT_TRUE(pending_msgs::Delete(map, Key(numbers[1])));
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), value));
  EXPECT_EQ(value.Text, std::to_string(numbers[2]));
  EXPECT_TRUE(pending_msgs::Delete(map, Key(numbers[2])));
  EXPECT_EQ(pending_msgs::Map_Length(map), 0);
  EXPECT_TRUE(Listed_Cells(map).empty());
}

TEST(Pending_Msgs, GetMovesAnEntryForwardIntoTheFirstDeletedCellOfItsChain) {
  Map map;
  const auto numbers = Put_Chain_Of_Three(map, 70);
  ASSERT_EQ(numbers.size(), 3u);
  ASSERT_EQ(Cell_Of(map, Key(numbers[2])), 72);
  ASSERT_TRUE(pending_msgs::Delete(map, Key(numbers[0])));
  ASSERT_TRUE(pending_msgs::Delete(map, Key(numbers[1])));

  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), value));
  EXPECT_EQ(value.Text, std::to_string(numbers[2]));
  // The entry now sits in cell 70, its old cell is free, and it is listed once.
  EXPECT_EQ(Listed_Cells(map), std::vector<int>{70});
  EXPECT_EQ(pending_msgs::Map_Length(map), 1);

  Value_Type again;
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), again));
  EXPECT_EQ(again.Text, value.Text);
  EXPECT_EQ(again.Times_Sent, value.Times_Sent);
  EXPECT_EQ(Listed_Cells(map), std::vector<int>{70});

  // The old cell is a deleted cell, not an empty one: a key whose chain runs through it is
  // still found behind it.
  pending_msgs::Put(map, Key(numbers[0]), Value("back"));
  EXPECT_EQ(Cell_Of(map, Key(numbers[0])), 71);
  EXPECT_TRUE(pending_msgs::Delete(map, Key(numbers[2])));
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[0]), value));
  EXPECT_EQ(value.Text, "back");
}

TEST(Pending_Msgs, TableWhoseEveryCellWasUsedStillTakesNewKeys) {
  Map map;
  for (Seq_N_Type n = 0; n < 100; ++n) pending_msgs::Put(map, Key(n), Value("old"));
  EXPECT_EQ(Listed_Cells(map).size(), 100u);  // every cell has held an entry
  for (Seq_N_Type n = 0; n < 99; ++n) ASSERT_TRUE(pending_msgs::Delete(map, Key(n)));
  EXPECT_EQ(pending_msgs::Map_Length(map), 1);

  // No empty cell is left: new keys go to the first deleted cell of their probe chain.
  for (Seq_N_Type n = 1000; n < 1099; ++n) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
  EXPECT_EQ(pending_msgs::Map_Length(map), 100);
  Value_Type value;
  for (Seq_N_Type n = 1000; n < 1099; ++n) {
    ASSERT_TRUE(pending_msgs::Get(map, Key(n), value)) << n;
    EXPECT_EQ(value.Text, std::to_string(n));
  }
  ASSERT_TRUE(pending_msgs::Get(map, Key(99), value));
  EXPECT_EQ(value.Text, "old");
  EXPECT_THROW(pending_msgs::Put(map, Key(5000), Value("full")), pending_msgs::Full_Map);

  // An absent key on a table without empty cells is reported absent after one round.
  for (Seq_N_Type n = 1000; n < 1099; ++n) ASSERT_TRUE(pending_msgs::Delete(map, Key(n)));
  EXPECT_FALSE(pending_msgs::Get(map, Key(5000), value));
  EXPECT_FALSE(pending_msgs::Delete(map, Key(5000)));
}

TEST(Pending_Msgs, IterationWalksTheCellsInAscendingOrder) {
  // Three numbers at homes 61, 19 and 20, put in that order.
  const Seq_N_Type high = Numbers_With_Home(61, 1)[0];
  const Seq_N_Type low = Numbers_With_Home(19, 1)[0];
  const Seq_N_Type middle = Numbers_With_Home(20, 1)[0];
  Map map;
  pending_msgs::Put(map, Key(high), Value("high"));
  pending_msgs::Put(map, Key(low), Value("low"));
  pending_msgs::Put(map, Key(middle), Value("middle"));
  std::vector<Seq_N_Type> numbers;
  for (auto c = pending_msgs::First(map); pending_msgs::Has_Element(c); pending_msgs::Next(c)) {
    numbers.push_back(pending_msgs::Element(c).Key.Seq_N);
  }
  EXPECT_EQ(numbers, (std::vector<Seq_N_Type>{low, middle, high}));
  EXPECT_EQ(Listed_Cells(map), (std::vector<int>{19, 20, 61}));

  auto cursor = pending_msgs::First(map);
  for (int i = 0; i < 3; ++i) pending_msgs::Next(cursor);
  EXPECT_FALSE(pending_msgs::Has_Element(cursor));
  EXPECT_THROW(pending_msgs::Element(cursor), pending_msgs::No_Element);
  pending_msgs::Next(cursor);
  EXPECT_FALSE(pending_msgs::Has_Element(cursor));
}

TEST(Pending_Msgs, ElementIsACopy) {
  Map map;
  pending_msgs::Put(map, Key(7), Value("kept"));
  auto element = pending_msgs::Element(pending_msgs::First(map));
  element.Value.Text = "changed";
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, Key(7), value));
  EXPECT_EQ(value.Text, "kept");
}

struct Value_Image_Case {
  const char* name;
  Message_Type mode;
  const char* nick;
  const char* text;
  const char* image;
};

class Pending_Value_Image : public ::testing::TestWithParam<Value_Image_Case> {};

TEST_P(Pending_Value_Image, ModeNickAndTextSeparatedByBlanks) {
  const Value_Image_Case& c = GetParam();
  EXPECT_EQ(pending_msgs::Value_Image(Value_Type{c.mode, c.nick, c.text, 3}), c.image);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Pending_Value_Image,
    ::testing::Values(
        Value_Image_Case{"LogoutWithoutText", Message_Type::LOGOUT, "ana", "", "LOGOUT ana "},
        Value_Image_Case{"WriterWithBlanksInText", Message_Type::WRITER, "ana", "hello there",
                         "WRITER ana hello there"},
        Value_Image_Case{"Server", Message_Type::SERVER, "bea", "hi", "SERVER bea hi"}),
    [](const ::testing::TestParamInfo<Value_Image_Case>& param_info) {
      return std::string(param_info.param.name);
    });

// Keys on 127.0.0.1 named by their ports, so that the test knows their text without the table.
struct Port_Key {
  int from;
  int to;
  Seq_N_Type seq_n;
};

// A key of new end-point handles each time: keys are equal by value, not by handle.
Key_Type Fresh(const Port_Key& k) {
  return Key_Type{lower_layer_udp::Build("127.0.0.1", k.from),
                  lower_layer_udp::Build("127.0.0.1", k.to), k.seq_n};
}

std::string Text_Of(const Port_Key& k) {
  return "From: 127.0.0.1:" + std::to_string(k.from) + " - To: 127.0.0.1:" + std::to_string(k.to) +
         " # " + std::to_string(k.seq_n);
}

int Home_Of(const Port_Key& k) {
  return pending_msgs::Home_Cell(Map(), Fresh(k));
}

// Keys of the hub's shape (From 5000, To a client port, one number) whose home is the cell,
// the first `count` found from the client port `first_port` on.
std::vector<Port_Key> Port_Keys_With_Home(int cell, size_t count, Seq_N_Type seq_n,
                                          int first_port = 40000) {
  std::vector<Port_Key> keys;
  for (int port = first_port; keys.size() < count && port < 65536; ++port) {
    if (Home_Of({5000, port, seq_n}) == cell) keys.push_back({5000, port, seq_n});
  }
  return keys;
}

// Keys that share their home cell, found by searching client ports.
TEST(Pending_Msgs, KeysOfOneHomeCellStayApartAndFollowTheProbeRules) {
  const int home = 37;
  const std::vector<Port_Key> keys = Port_Keys_With_Home(home, 6, 23);
  ASSERT_EQ(keys.size(), 6u);
  for (const Port_Key& k : keys) ASSERT_EQ(Home_Of(k), home) << Text_Of(k);

  Map map;
  for (size_t i = 0; i < keys.size(); ++i) {
    pending_msgs::Put(map, Fresh(keys[i]), Value("v" + std::to_string(i)));
  }
  ASSERT_EQ(pending_msgs::Map_Length(map), 6);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(Cell_Of(map, Fresh(keys[i])), (home + static_cast<int>(i)) % 100) << i;
    Value_Type value;
    ASSERT_TRUE(pending_msgs::Get(map, Fresh(keys[i]), value)) << i;
    EXPECT_EQ(value.Text, "v" + std::to_string(i));
  }
  // Keys that share the home cell, From and number with present keys but are absent.
  const std::vector<Port_Key> absent = Port_Keys_With_Home(home, 2, 23, keys.back().to + 1);
  ASSERT_EQ(absent.size(), 2u);
  Value_Type value = Value("untouched");
  EXPECT_FALSE(pending_msgs::Get(map, Fresh(absent[0]), value));
  EXPECT_FALSE(pending_msgs::Delete(map, Fresh(absent[1])));
  EXPECT_EQ(value.Text, "untouched");

  // Replacing key 2 changes neither its cell nor its neighbours.
  pending_msgs::Put(map, Fresh(keys[2]), Value("v2 again"));
  EXPECT_EQ(Cell_Of(map, Fresh(keys[2])), (home + 2) % 100);
  EXPECT_EQ(pending_msgs::Map_Length(map), 6);

  // Key 1 goes; key 3 passes its deleted cell on a Get and moves into it.
  ASSERT_TRUE(pending_msgs::Delete(map, Fresh(keys[1])));
  ASSERT_TRUE(pending_msgs::Get(map, Fresh(keys[3]), value));
  EXPECT_EQ(value.Text, "v3");
  EXPECT_EQ(Cell_Of(map, Fresh(keys[3])), (home + 1) % 100);
  EXPECT_EQ(Cell_Of(map, Fresh(keys[2])), (home + 2) % 100);
  // Its old cell is deleted: key 4 behind it is still found, and a new key takes that cell.
  ASSERT_TRUE(pending_msgs::Get(map, Fresh(keys[4]), value));
  EXPECT_EQ(value.Text, "v4");
  EXPECT_EQ(Cell_Of(map, Fresh(keys[4])), (home + 3) % 100);
  pending_msgs::Put(map, Fresh(keys[1]), Value("v1 back"));
  EXPECT_EQ(Cell_Of(map, Fresh(keys[1])), (home + 4) % 100);
  EXPECT_EQ(Cell_Of(map, Fresh(keys[4])), (home + 3) % 100);
  EXPECT_EQ(pending_msgs::Map_Length(map), 6);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(pending_msgs::Delete(map, Fresh(keys[i]))) << i;
  }
  EXPECT_TRUE(Listed_Cells(map).empty());
}

// Keys made of the addresses of the free-cell marks are still ordinary keys to the caller.
TEST(Pending_Msgs, KeysOnTheMarkAddressesAreStoredLikeAnyOther) {
  const Key_Type like_empty{lower_layer_udp::Build("0.0.0.0", 0),
                            lower_layer_udp::Build("0.0.0.0", 0), 0};
  const Key_Type like_deleted{lower_layer_udp::Build("0.0.0.1", 1),
                              lower_layer_udp::Build("0.0.0.1", 1), 1};
  Map map;
  pending_msgs::Put(map, like_empty, Value("empty"));
  pending_msgs::Put(map, like_deleted, Value("deleted"));
  EXPECT_EQ(pending_msgs::Map_Length(map), 2);
  EXPECT_EQ(Listed_Cells(map).size(), 2u);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, like_empty, value));
  EXPECT_EQ(value.Text, "empty");
  ASSERT_TRUE(pending_msgs::Delete(map, like_deleted));
  EXPECT_FALSE(pending_msgs::Get(map, like_deleted, value));
  EXPECT_EQ(pending_msgs::Map_Length(map), 1);
  ASSERT_TRUE(pending_msgs::Delete(map, like_empty));
  EXPECT_TRUE(Listed_Cells(map).empty());
}

// The table as the rules describe it, cell by cell, for keys named by their index in a pool.
class Reference_Table {
 public:
  struct Entry {
    size_t key;
    std::string text;
    int32_t times;
  };
  struct Slot {
    bool used = false;  // has held an entry: an empty slot has not
    std::optional<Entry> entry;
  };

  explicit Reference_Table(const std::vector<int>& homes) : homes_(homes) {}

  // False for FULL_MAP.
  bool Put(size_t key, const std::string& text, int32_t times) {
    const int home = homes_[key];
    int i = home;
    int deleted = -1;
    bool at_empty = false;
    do {
      Slot& slot = slots_[i];
      if (slot.entry && slot.entry->key == key) {
        slot.entry = Entry{key, text, times};
        return true;
      }
      if (!slot.used) {
        at_empty = true;
        break;
      }
      if (!slot.entry && deleted < 0) deleted = i;
      i = (i + 1) % 100;
    } while (i != home);
    const int target = deleted >= 0 ? deleted : at_empty ? i : -1;
    if (target < 0) return false;
    slots_[target] = Slot{true, Entry{key, text, times}};
    ++length_;
    return true;
  }

  // The cell of the key or -1, and the first deleted cell passed before it.
  int Find(size_t key, int& first_deleted) const {
    first_deleted = -1;
    const int home = homes_[key];
    int i = home;
    for (int steps = 0; steps < 100; ++steps) {
      const Slot& slot = slots_[i];
      if (slot.entry && slot.entry->key == key) return i;
      if (!slot.used) return -1;
      if (!slot.entry && first_deleted < 0) first_deleted = i;
      i = (i + 1) % 100;
    }
    return -1;
  }

  std::optional<Entry> Get(size_t key) {
    int deleted;
    const int found = Find(key, deleted);
    if (found < 0) return std::nullopt;
    const Entry entry = *slots_[found].entry;
    if (deleted >= 0) {
      slots_[deleted].entry = entry;
      slots_[found].entry.reset();
    }
    return entry;
  }

  bool Delete(size_t key) {
    int deleted;
    const int found = Find(key, deleted);
    if (found < 0) return false;
    slots_[found].entry.reset();
    --length_;
    return true;
  }

  int Length() const { return length_; }
  const Slot& At(int index) const { return slots_[index]; }

 private:
  std::vector<int> homes_;
  Slot slots_[100];
  int length_ = 0;
};

// A long run of Put, Get and Delete on keys that crowd a few home cells, compared after every
// step with the reference: results, Length, and what each listed cell holds.
TEST(Pending_Msgs, AgreesWithTheReferenceTableOnCrowdedKeys) {
  // 240 keys (more than the cells) whose homes are a handful of cells, found by searching
  // client ports and numbers.
  const std::set<int> crowded{3, 4, 50, 98, 99};
  std::vector<Port_Key> pool;
  for (int port = 40000; pool.size() < 240 && port < 65536; ++port) {
    for (Seq_N_Type n : {7u, 23u}) {
      if (pool.size() < 240 && crowded.count(Home_Of({5000, port, n})) != 0) {
        pool.push_back({5000, port, n});
      }
    }
  }
  ASSERT_EQ(pool.size(), 240u);
  std::vector<int> homes;
  std::set<int> distinct_homes;
  for (const Port_Key& k : pool) {
    homes.push_back(Home_Of(k));
    distinct_homes.insert(homes.back());
  }
  ASSERT_LT(distinct_homes.size(), 12u);  // the keys really crowd

  // The pool's keys, built once, to compare what the walk finds with (by value).
  std::vector<Key_Type> pool_keys;
  for (const Port_Key& k : pool) pool_keys.push_back(Fresh(k));

  Map map;
  Reference_Table reference(homes);
  std::mt19937 random(20240611);
  int full_seen = 0;
  int moves_seen = 0;
  constexpr int Steps = 3000;
  for (int step = 0; step < Steps; ++step) {
    // Phases that fill the table up to full and drain it again.
    const bool filling = (step / 500) % 2 == 0;
    const unsigned roll = random() % 10;
    const size_t key = random() % pool.size();
    const std::string context = "step " + std::to_string(step) + " key " + Text_Of(pool[key]);
    if (roll < (filling ? 6u : 2u)) {
      const std::string text = "v" + std::to_string(step);
      if (reference.Put(key, text, step)) {
        pending_msgs::Put(map, Fresh(pool[key]), Value_Type{Message_Type::WRITER, "n", text, step});
      } else {
        ++full_seen;
        EXPECT_THROW(pending_msgs::Put(map, Fresh(pool[key]), Value("full")),
                     pending_msgs::Full_Map)
            << context;
      }
    } else if (roll < 8) {
      int deleted;
      const bool moves = reference.Find(key, deleted) >= 0 && deleted >= 0;
      const auto expected = reference.Get(key);
      Value_Type value = Value("untouched");
      ASSERT_EQ(pending_msgs::Get(map, Fresh(pool[key]), value), expected.has_value()) << context;
      if (expected) {
        EXPECT_EQ(value.Text, expected->text) << context;
        EXPECT_EQ(value.Times_Sent, expected->times) << context;
        if (moves) ++moves_seen;
      } else {
        EXPECT_EQ(value.Text, "untouched") << context;
      }
    } else {
      ASSERT_EQ(pending_msgs::Delete(map, Fresh(pool[key])), reference.Delete(key)) << context;
    }

    ASSERT_EQ(pending_msgs::Map_Length(map), reference.Length()) << context;
    auto cursor = pending_msgs::First(map);
    for (int index = 0; index < 100; ++index) {
      const auto& slot = reference.At(index);
      if (!slot.entry) continue;
      ASSERT_TRUE(pending_msgs::Has_Element(cursor)) << context << " cell " << index;
      ASSERT_EQ(cursor.Index, index) << context;
      const auto element = pending_msgs::Element(cursor);
      ASSERT_TRUE(element.Key == pool_keys[slot.entry->key])
          << context << " cell " << index << " holds " << pending_msgs::Key_Image(element.Key)
          << " instead of " << Text_Of(pool[slot.entry->key]);
      ASSERT_EQ(element.Value.Text, slot.entry->text) << context;
      pending_msgs::Next(cursor);
    }
    ASSERT_FALSE(pending_msgs::Has_Element(cursor)) << context;
  }
  // The run did reach the cases it is there for.
  EXPECT_GT(full_seen, 0);
  EXPECT_GT(moves_seen, 0);
}

}  // namespace
