#include "reliable/pending_msgs.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace pending_msgs {

namespace {

// The reserved keys of free cells. Real keys never use these addresses.
struct Marks {
  Key_Type Empty_Mark;   // a cell that has never held an entry
  Key_Type Delete_Mark;  // a cell whose entry was deleted
};

const Marks& The_Marks() {
  static const Marks marks{
      Key_Type{lower_layer_udp::Build("0.0.0.0", 0), lower_layer_udp::Build("0.0.0.0", 0), 0},
      Key_Type{lower_layer_udp::Build("0.0.0.1", 1), lower_layer_udp::Build("0.0.0.1", 1), 1}};
  return marks;
}

bool Is_Empty(const Key_Type& key) {
  return key == The_Marks().Empty_Mark;
}
bool Is_Deleted(const Key_Type& key) {
  return key == The_Marks().Delete_Mark;
}
bool Is_Key_Null(const Key_Type& key) {
  return Is_Empty(key) || Is_Deleted(key);
}

int Next_Index(int index) {
  return (index + 1) % Max;
}

// "10.0.0.1:500", cut out of the end point's image
// "<KIND> IP: 10.0.0.1, Port:  500". An image of another shape is returned whole.
std::string End_Point_Image(const End_Point_Type& end_point) {
  const std::string image = lower_layer_udp::Image(end_point);
  const size_t colon = image.find(':');
  if (colon == std::string::npos || colon + 2 > image.size()) return image;
  const std::string rest = image.substr(colon + 2);
  const size_t comma = rest.find(',');
  if (comma == std::string::npos || comma + 2 > rest.size()) return image;
  const std::string address = rest.substr(0, comma);
  const std::string after = rest.substr(comma + 2);
  const size_t blank = after.find(' ');
  if (blank == std::string::npos || blank + 2 > after.size()) return image;
  return address + ":" + after.substr(blank + 2);
}

int32_t Character_Sum(std::string_view text) {
  int32_t sum = 0;
  for (const char c : text) sum += static_cast<unsigned char>(c);
  return sum;
}

// The character sum of the decimal image of a number, without building the text.
int32_t Decimal_Sum(uint32_t value) {
  int32_t sum = 0;
  do {
    sum += '0' + static_cast<int32_t>(value % 10);
    value /= 10;
  } while (value != 0);
  return sum;
}

// The fields an address writes after its kind name, caught in a small fixed buffer.
class Field_Bytes : public lower_layer::Root_Stream {
 public:
  int64_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > bytes_.size() - length_) {
      overflow_ = true;
      return;
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += bytes.size();
  }
  bool Overflow() const { return overflow_; }
  size_t Length() const { return length_; }
  const std::array<uint8_t, 24>& Bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 24> bytes_{};
  size_t length_ = 0;
  bool overflow_ = false;
};

// The character sum of End_Point_Image(end_point). An end point's image depends only on its
// class and its fields, so the sums of the end points met lately are remembered per class and
// fields: the hash of a key on the per-datagram path then builds no text and allocates nothing.
// One small two-way table per thread (tables used from different threads share nothing); its
// entries are plain bytes, so its pages are touched only as it fills.
int32_t End_Point_Sum(const End_Point_Type& end_point) {
  if (!end_point) return Character_Sum(End_Point_Image(end_point));
  Field_Bytes fields;
  end_point->Write_Fields(fields);
  if (fields.Overflow()) return Character_Sum(End_Point_Image(end_point));

  struct Remembered {
    const std::string* kind;  // the class's kind name
    uint32_t kind_hash;       // of the name's text, should two classes share the storage
    uint32_t length;
    std::array<uint8_t, 24> bytes;
    int32_t sum;
  };
  constexpr size_t Sets = 256;
  thread_local std::array<Remembered, 2 * Sets> remembered{};
  thread_local std::array<uint8_t, Sets> next_victim{};

  const std::string& kind = end_point->Kind_Name();
  uint32_t kind_hash = 2166136261u;
  for (const char c : kind) kind_hash = (kind_hash ^ static_cast<unsigned char>(c)) * 16777619u;
  uint32_t slot = kind_hash;
  for (size_t i = 0; i < fields.Length(); ++i) slot = (slot ^ fields.Bytes()[i]) * 16777619u;
  const size_t set = slot % Sets;
  for (size_t way = 0; way < 2; ++way) {
    const Remembered& entry = remembered[2 * set + way];
    if (entry.kind == &kind && entry.kind_hash == kind_hash && entry.length == fields.Length() &&
        std::equal(fields.Bytes().begin(), fields.Bytes().begin() + fields.Length(),
                   entry.bytes.begin())) {
      next_victim[set] = static_cast<uint8_t>(1 - way);
      return entry.sum;
    }
  }
  Remembered& entry = remembered[2 * set + next_victim[set]];
  next_victim[set] = static_cast<uint8_t>(1 - next_victim[set]);
  entry.kind = &kind;
  entry.kind_hash = kind_hash;
  entry.length = static_cast<uint32_t>(fields.Length());
  entry.bytes = fields.Bytes();
  entry.sum = Character_Sum(End_Point_Image(end_point));
  return entry.sum;
}

// The sum of the character codes of the key's text, modulo Max. The text is
// "From: " <from> " - To: " <to> " # " <number> (Key_Image); its sum is added up part by part.
int Hash(const Key_Type& key) {
  static const int32_t Fixed_Parts =
      Character_Sum("From: ") + Character_Sum(" - To: ") + Character_Sum(" # ");
  const int32_t sum =
      Fixed_Parts + End_Point_Sum(key.From) + End_Point_Sum(key.To) + Decimal_Sum(key.Seq_N);
  return sum % Max;
}

void Create_Cells(Map& map) {
  map.Cells = std::make_unique<Cell_Array>();
  for (Cell& cell : *map.Cells) cell.Key = The_Marks().Empty_Mark;
}

// The cell holding the key, or -1. When `first_deleted` is given, it receives the first
// deleted cell passed on the way (or -1).
int Find(const Map& map, const Key_Type& key, int* first_deleted) {
  if (first_deleted != nullptr) *first_deleted = -1;
  if (map.Length == 0 || !map.Cells) return -1;
  const Cell_Array& cells = *map.Cells;
  const int home = Hash(key);
  int i = home;
  for (;;) {
    if (cells[i].Key == key) return i;
    if (Is_Empty(cells[i].Key) || Next_Index(i) == home) return -1;
    if (first_deleted != nullptr && *first_deleted < 0 && Is_Deleted(cells[i].Key)) {
      *first_deleted = i;
    }
    i = Next_Index(i);
  }
}

void Make_Deleted(Cell& cell) {
  cell.Key = The_Marks().Delete_Mark;
  cell.Value = Value_Type{};
}

void Skip_Free(Cursor& cursor) {
  const Cell_Array& cells = *cursor.Table->Cells;
  while (cursor.Index < Max && Is_Key_Null(cells[cursor.Index].Key)) ++cursor.Index;
}

}  // namespace

bool operator==(const Key_Type& left, const Key_Type& right) {
  return left.Seq_N == right.Seq_N && left.From == right.From && left.To == right.To;
}

void Put(Map& map, const Key_Type& key, const Value_Type& value) {
  if (!map.Cells) Create_Cells(map);
  Cell_Array& cells = *map.Cells;
  const int home = Hash(key);
  int i = home;
  int deleted = -1;
  bool stopped_at_empty = false;
  do {
    if (cells[i].Key == key) {
      cells[i].Value = value;
      return;
    }
    if (Is_Empty(cells[i].Key)) {
      stopped_at_empty = true;
      break;
    }
    if (deleted < 0 && Is_Deleted(cells[i].Key)) deleted = i;
    i = Next_Index(i);
  } while (i != home);

  int target;
  if (deleted >= 0) {
    target = deleted;
  } else if (stopped_at_empty) {
    target = i;
  } else {
    VOSTREL_RAISE(FULL_MAP);
  }
  cells[target].Key = key;
  cells[target].Value = value;
  ++map.Length;
}

bool Get(Map& map, const Key_Type& key, Value_Type& value) {
  int deleted = -1;
  const int found = Find(map, key, &deleted);
  if (found < 0) return false;
  Cell_Array& cells = *map.Cells;
  value = cells[found].Value;
  if (deleted >= 0) {
    // Move the entry forward to the first deleted cell of its probe chain.
    cells[deleted].Key = cells[found].Key;
    cells[deleted].Value = std::move(cells[found].Value);
    Make_Deleted(cells[found]);
  }
  return true;
}

bool Delete(Map& map, const Key_Type& key) {
  const int found = Find(map, key, nullptr);
  if (found < 0) return false;
  Make_Deleted((*map.Cells)[found]);
  --map.Length;
  return true;
}

int Map_Length(const Map& map) {
  return map.Length;
}

Cursor First(const Map& map) {
  Cursor cursor{&map, Max};
  if (map.Length == 0 || !map.Cells) return cursor;
  cursor.Index = 0;
  Skip_Free(cursor);
  return cursor;
}

void Next(Cursor& cursor) {
  if (cursor.Table == nullptr || !cursor.Table->Cells || cursor.Index >= Max) {
    cursor.Index = Max;
    return;
  }
  ++cursor.Index;
  Skip_Free(cursor);
}

bool Has_Element(const Cursor& cursor) {
  return cursor.Table != nullptr && cursor.Table->Cells && cursor.Index >= 0 && cursor.Index < Max;
}

Element_Type Element(const Cursor& cursor) {
  if (!Has_Element(cursor)) VOSTREL_RAISE(NO_ELEMENT);
  const Cell& cell = (*cursor.Table->Cells)[cursor.Index];
  return Element_Type{cell.Key, cell.Value};
}

std::string Key_Image(const Key_Type& key) {
  return "From: " + End_Point_Image(key.From) + " - To: " + End_Point_Image(key.To) + " # " +
         std::to_string(key.Seq_N);
}

std::string Value_Image(const Value_Type& value) {
  return chat_messages::Image(value.Mode) + " " + value.Nick + " " + value.Text;
}

}  // namespace pending_msgs
