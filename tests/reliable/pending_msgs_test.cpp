#include "reliable/pending_msgs.hpp"

#include <gtest/gtest.h>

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

// The home cell of Key(n), computed from the documented rule: the sum of the character codes
// of the key's text, modulo 100.
int Home_Cell(Seq_N_Type n) {
  const std::string image = "From: 10.0.0.2:700 - To: 10.0.0.1:500 # " + std::to_string(n);
  int sum = 0;
  for (char c : image) sum += static_cast<unsigned char>(c);
  return sum % 100;
}

// The first `count` numbers (from `start` on) whose keys have the home cell `cell`.
std::vector<Seq_N_Type> Numbers_With_Home(int cell, size_t count, Seq_N_Type start = 0) {
  std::vector<Seq_N_Type> numbers;
  for (Seq_N_Type n = start; numbers.size() < count && n < start + 1'000'000; ++n) {
    if (Home_Cell(n) == cell) numbers.push_back(n);
  }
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
  int cell;
};

class Pending_Key_Image : public ::testing::TestWithParam<Image_Case> {};

TEST_P(Pending_Key_Image, ImageAndHomeCellFollowTheKeyText) {
  const Image_Case& c = GetParam();
  const Key_Type key =
      c.swapped ? Key_Type{Server(), Client(), c.seq_n} : Key_Type{Client(), Server(), c.seq_n};
  EXPECT_EQ(pending_msgs::Key_Image(key), c.image);
  Map map;
  pending_msgs::Put(map, key, Value("x"));
  EXPECT_EQ(Cell_Of(map, key), c.cell);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Pending_Key_Image,
    ::testing::Values(
        Image_Case{"Seven", false, 7, "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 7", 19},
        Image_Case{"Eight", false, 8, "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 8", 20},
        Image_Case{"Ten", false, 10, "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 10", 61},
        Image_Case{"SevenSwapped", true, 7, "From: 10.0.0.1:500 - To: 10.0.0.2:700 # 7", 19},
        Image_Case{"Largest", false, 2147483646,
                   "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 2147483646", Home_Cell(2147483646)}),
    [](const ::testing::TestParamInfo<Image_Case>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(Pending_Msgs, HomeCellRuleOfTheTestAgreesWithTheExamples) {
  EXPECT_EQ(Home_Cell(7), 19);
  EXPECT_EQ(Home_Cell(8), 20);
  EXPECT_EQ(Home_Cell(10), 61);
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

TEST(Pending_Msgs, KeysSharingAHomeCellTakeTheFollowingCells) {
  const int home = Home_Cell(7);
  Map map;
  const Key_Type forward = Key(7);
  const Key_Type swapped{Server(), Client(), 7};
  pending_msgs::Put(map, forward, Value("forward"));
  pending_msgs::Put(map, swapped, Value("swapped"));
  EXPECT_EQ(Cell_Of(map, forward), home);
  EXPECT_EQ(Cell_Of(map, swapped), home + 1);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, forward, value));
  EXPECT_EQ(value.Text, "forward");
  ASSERT_TRUE(pending_msgs::Get(map, swapped, value));
  EXPECT_EQ(value.Text, "swapped");
}

TEST(Pending_Msgs, ProbeChainWrapsFromTheLastCellToTheFirst) {
  const auto numbers = Numbers_With_Home(99, 3);
  ASSERT_EQ(numbers.size(), 3u);
  Map map;
  for (Seq_N_Type n : numbers) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
  EXPECT_EQ(Cell_Of(map, Key(numbers[0])), 99);
  EXPECT_EQ(Cell_Of(map, Key(numbers[1])), 0);
  EXPECT_EQ(Cell_Of(map, Key(numbers[2])), 1);
  Value_Type value;
  ASSERT_TRUE(pending_msgs::Get(map, Key(numbers[2]), value));
  EXPECT_EQ(value.Text, std::to_string(numbers[2]));
}

TEST(Pending_Msgs, DeleteKeepsLaterKeysOfTheSameProbeChainReachable) {
  const auto numbers = Numbers_With_Home(40, 3);
  ASSERT_EQ(numbers.size(), 3u);
  Map map;
  for (Seq_N_Type n : numbers) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));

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
  const auto numbers = Numbers_With_Home(70, 3);
  ASSERT_EQ(numbers.size(), 3u);
  Map map;
  for (Seq_N_Type n : numbers) pending_msgs::Put(map, Key(n), Value(std::to_string(n)));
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
  Map map;
  pending_msgs::Put(map, Key(10), Value("ten"));
  pending_msgs::Put(map, Key(7), Value("seven"));
  pending_msgs::Put(map, Key(8), Value("eight"));
  std::vector<Seq_N_Type> numbers;
  for (auto c = pending_msgs::First(map); pending_msgs::Has_Element(c); pending_msgs::Next(c)) {
    numbers.push_back(pending_msgs::Element(c).Key.Seq_N);
  }
  EXPECT_EQ(numbers, (std::vector<Seq_N_Type>{7, 8, 10}));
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
    ::testing::Values(Value_Image_Case{Message_Type::LOGOUT, "ana", "", "LOGOUT ana "},
                      Value_Image_Case{Message_Type::WRITER, "ana", "hello there",
                                       "WRITER ana hello there"},
                      Value_Image_Case{Message_Type::SERVER, "bea", "hi", "SERVER bea hi"}));

}  // namespace
