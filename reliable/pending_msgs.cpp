#include "reliable/pending_msgs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "support/errors.hpp"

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

int Next_Index(const Map& map, int index) {
  return index + 1 == map.Capacity ? 0 : index + 1;
}

// "10.0.0.1:500", cut out of the end point's image
// "<KIND> IP: 10.0.0.1, Port:  500". An image of another shape is returned whole.
std::string End_Point_Image(const End_Point_Type& end_point) {
  std::string image = lower_layer_udp::Image(end_point);  // not const: the returns move it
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

// One step of the fingerprint: folds a word into the running value. For a given running value
// distinct words give distinct results, and the running value is scrambled before the word
// comes in, so the same words in another order (From and To swapped) give another result.
uint64_t Mix(uint64_t running, uint64_t word) {
  return std::rotl(running * 0x9E3779B97F4A7C15u, 31) ^ word;
}

// The final scrambling of a fingerprint, so that every input bit reaches every output bit.
uint64_t Avalanche(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDu;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53u;
  value ^= value >> 33;
  return value;
}

// Odd multipliers of the digests, one per word position (taken in turn).
constexpr std::array<uint64_t, 4> Multipliers{0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu,
                                              0x165667B19E3779F9u, 0xD6E8FEB86659FD93u};

// A digest of whole words: each word, offset by its position, is multiplied by the multiplier
// of its position and the products are added, so the multiplications do not wait for each
// other. The count of bytes is folded in, so trailing zero bytes still count.
uint64_t Words_Digest(const uint64_t* words, size_t word_count, size_t byte_count) {
  uint64_t sum = Mix(0x243F6A8885A308D3u, byte_count);
  for (size_t i = 0; i < word_count; ++i) {
    sum += (words[i] + i) * Multipliers[i % Multipliers.size()];
  }
  return sum;
}

// The same for bytes at any address: read eight at a time, the last word padded with zeros.
uint64_t Bytes_Digest(const char* bytes, size_t length) {
  uint64_t sum = Mix(0x243F6A8885A308D3u, length);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    sum += (word + i / 8) * Multipliers[(i / 8) % Multipliers.size()];
  }
  if (i < length) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + i, length - i);
    sum += (word + i / 8) * Multipliers[(i / 8) % Multipliers.size()];
  }
  return sum;
}

// The fields an address writes after its kind name, caught in a small fixed buffer of whole
// words (zeros after the last byte written).
class Field_Bytes final : public lower_layer::Root_Stream {
 public:
  static constexpr size_t Capacity = 24;
  int64_t Read(std::span<uint8_t>) override { return 0; }
  // The bytes are packed into whole words in the order written (on a little-endian machine
  // byte n lands at bits 8 * (n % 8) of word n / 8); equal end points write equal bytes the
  // same way and so give equal words. The pieces are read as they were most likely stored
  // (4, 2, 1 bytes) and the words are written whole, so reading them back waits for no
  // partial store.
  void Write(std::span<const uint8_t> bytes) override {
    if (bytes.size() > Capacity - length_) {
      overflow_ = true;
      return;
    }
    while (!bytes.empty()) {
      const size_t offset = length_ % 8;
      const size_t piece = std::min(bytes.size(), 8 - offset);
      words_[length_ / 8] |= Load(bytes.data(), piece) << (8 * offset);
      length_ += piece;
      bytes = bytes.subspan(piece);
    }
  }
  bool Overflow() const { return overflow_; }
  size_t Length() const { return length_; }
  const std::array<uint64_t, Capacity / 8>& Words() const { return words_; }

 private:
  // Up to 8 bytes as a word, in pieces of 4, 2 and 1 bytes.
  static uint64_t Load(const uint8_t* bytes, size_t count) {
    if (count == 8) {
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      return word;
    }
    uint64_t word = 0;
    size_t i = 0;
    if (count - i >= 4) {
      uint32_t part;
      std::memcpy(&part, bytes + i, 4);
      word |= static_cast<uint64_t>(part) << (8 * i);
      i += 4;
    }
    if (count - i >= 2) {
      uint16_t part;
      std::memcpy(&part, bytes + i, 2);
      word |= static_cast<uint64_t>(part) << (8 * i);
      i += 2;
    }
    if (count - i >= 1) word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return word;
  }

  std::array<uint64_t, Capacity / 8> words_{};
  size_t length_ = 0;
  bool overflow_ = false;
};

// What the table needs of one end point: a fingerprint of its value. Equal end points (same
// class, equal fields) give equal fingerprints: it is made of the kind name and the field
// bytes (for an internet end point, its address and port).
struct End_Point_Digest {
  uint64_t fingerprint;
};

// The kind name and the fields are read once and give the fingerprint; the per-datagram path
// builds no text and allocates nothing.
End_Point_Digest Digest(const End_Point_Type& end_point) {
  if (!end_point) return End_Point_Digest{0x6A09E667F3BCC908u};
  const std::string& kind = end_point->Kind_Name();
  const uint64_t kind_digest = Bytes_Digest(kind.data(), kind.size());
  Field_Bytes fields;
  end_point->Write_Fields(fields);
  if (fields.Overflow()) {
    // Fields too long to catch: the fingerprint stands for the class alone, which equal end
    // points share; the full key comparison tells such end points apart.
    return End_Point_Digest{kind_digest};
  }
  const uint64_t fingerprint = Mix(
      kind_digest, Words_Digest(fields.Words().data(), (fields.Length() + 7) / 8, fields.Length()));
  return End_Point_Digest{fingerprint};
}

// Digest, remembered: a digest depends only on the end point's class and fields, and a peer's
// end points come back with every message, so each thread keeps the digests of the internet
// end points it met last (a small table indexed by the fields). Working one out reads the kind
// name and writes the fields, most of a table operation's time.
End_Point_Digest Remembered_Digest(const End_Point_Type& end_point) {
  if (!end_point) return Digest(end_point);
  const lower_layer::Address& address = *end_point;
  const std::optional<lower_layer::Inet_Values> values = address.Inet();
  if (!values) return Digest(end_point);
  struct Entry {
    const std::type_info* type = nullptr;
    uint32_t ip = 0;
    uint16_t port = 0;
    End_Point_Digest digest{};
  };
  // Four ways per set, replaced in turn on a miss, so that the peers of a busy table keep
  // their entries however their ports fall.
  constexpr size_t Ways = 4;
  constexpr size_t Sets = 64;
  thread_local std::array<Entry, Ways * Sets> recent;
  thread_local std::array<uint8_t, Sets> next_way{};
  const std::type_info* type = &typeid(address);
  const size_t set = (((values->IP * 2654435761u) ^ (values->Port * 40503u)) >> 8) % Sets;
  for (size_t way = 0; way < Ways; ++way) {
    const Entry& entry = recent[set * Ways + way];
    if (entry.type == type && entry.ip == values->IP && entry.port == values->Port) {
      return entry.digest;
    }
  }
  Entry& entry = recent[set * Ways + next_way[set]];
  next_way[set] = static_cast<uint8_t>((next_way[set] + 1) % Ways);
  entry = Entry{type, values->IP, values->Port, Digest(end_point)};
  return entry.digest;
}

// Where a key's probe chain starts and the tag its cell carries.
struct Probe {
  int home;      // the home cell
  uint64_t tag;  // never Empty_Tag nor Deleted_Tag; its lowest 16 bits are `home`
};

int Home_Of(uint64_t tag) {
  return static_cast<int>(tag & Home_Mask);
}

// The key's fields (both end points' digests and the number) scrambled together: every bit of
// each reaches every bit of the result, so keys that differ in one port digit or in their
// number land far apart. The home cell is taken from its high half, the tag from the rest.
Probe Probe_Of(const Map& map, const Key_Type& key) {
  const End_Point_Digest from = Remembered_Digest(key.From);
  const End_Point_Digest to = Remembered_Digest(key.To);
  const uint64_t fingerprint = Avalanche(Mix(Mix(from.fingerprint, to.fingerprint), key.Seq_N));
  const int home = static_cast<int>((fingerprint >> 32) % static_cast<uint64_t>(map.Capacity));
  uint64_t tag = (fingerprint & ~Home_Mask) | static_cast<uint64_t>(home);
  if (tag <= Deleted_Tag) tag |= Home_Mask + 1;
  return Probe{home, tag};
}

void Create_Cells(Map& map) {
  const auto capacity = static_cast<size_t>(map.Capacity);
  map.Cells = std::make_unique<Cell_Array>(capacity);
  for (Cell& cell : *map.Cells) cell.Key = The_Marks().Empty_Mark;
  map.Tags = std::make_unique<Cell_Tags>();
  map.Tags->Tag.assign(capacity, Empty_Tag);
  map.Tags->Homed.assign(capacity, 0);
}

// The cell holding the key, or -1. When `first_deleted` is given, it receives the first
// deleted cell passed on the way (or -1). A key is compared in full only on a cell whose tag
// is its own. The walk ends as the old rule has it (at an empty cell or after one round), or
// earlier once it has passed every live entry of the key's home cell without finding it.
int Find(const Map& map, const Key_Type& key, int* first_deleted) {
  if (first_deleted != nullptr) *first_deleted = -1;
  if (map.Length == 0 || !map.Cells) return -1;
  const Cell_Array& cells = *map.Cells;
  const Cell_Tags& tags = *map.Tags;
  const Probe probe = Probe_Of(map, key);
  int homed = tags.Homed[probe.home];
  if (homed == 0) return -1;
  int i = probe.home;
  for (;;) {
    const uint64_t tag = tags.Tag[i];
    if (tag > Deleted_Tag && Home_Of(tag) == probe.home) {
      if (tag == probe.tag && cells[i].Key == key) return i;
      if (--homed == 0) return -1;
    }
    if (tag == Empty_Tag || Next_Index(map, i) == probe.home) return -1;
    if (first_deleted != nullptr && *first_deleted < 0 && tag == Deleted_Tag) {
      *first_deleted = i;
    }
    i = Next_Index(map, i);
  }
}

void Make_Deleted(Map& map, int index) {
  Cell& cell = (*map.Cells)[index];
  cell.Key = The_Marks().Delete_Mark;
  cell.Value = Value_Type{};
  Cell_Tags& tags = *map.Tags;
  --tags.Homed[Home_Of(tags.Tag[index])];
  tags.Tag[index] = Deleted_Tag;
}

void Skip_Free(Cursor& cursor) {
  const Cell_Tags& tags = *cursor.Table->Tags;
  const int capacity = cursor.Table->Capacity;
  while (cursor.Index < capacity && tags.Tag[cursor.Index] <= Deleted_Tag) ++cursor.Index;
}

}  // namespace

bool operator==(const Key_Type& left, const Key_Type& right) {
  return left.Seq_N == right.Seq_N && left.From == right.From && left.To == right.To;
}

void Put(Map& map, const Key_Type& key, const Value_Type& value) {
  if (!map.Cells) Create_Cells(map);
  Cell_Array& cells = *map.Cells;
  Cell_Tags& tags = *map.Tags;
  const Probe probe = Probe_Of(map, key);
  int homed = tags.Homed[probe.home];  // live entries of this home not yet passed
  int i = probe.home;
  int deleted = -1;
  bool stopped_at_empty = false;
  do {
    const uint64_t tag = tags.Tag[i];
    if (tag == Empty_Tag) {
      stopped_at_empty = true;
      break;
    }
    if (tag == Deleted_Tag) {
      if (deleted < 0) deleted = i;
    } else if (Home_Of(tag) == probe.home) {
      if (tag == probe.tag && cells[i].Key == key) {
        cells[i].Value = value;
        return;
      }
      --homed;
    }
    // With every entry of the home passed the key is known to be absent, and with a deleted
    // cell found the rest of the chain cannot change where it goes.
    if (homed == 0 && deleted >= 0) break;
    i = Next_Index(map, i);
  } while (i != probe.home);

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
  tags.Tag[target] = probe.tag;
  ++tags.Homed[probe.home];
  ++map.Length;
}

bool Get(Map& map, const Key_Type& key, Value_Type& value) {
  int deleted = -1;
  const int found = Find(map, key, &deleted);
  if (found < 0) return false;
  Cell_Array& cells = *map.Cells;
  value = cells[found].Value;
  if (deleted >= 0) {
    // Move the entry forward to the first deleted cell of its probe chain. The deleted cell
    // holds the delete mark, which the swap leaves in the entry's old cell.
    std::swap(cells[deleted].Key, cells[found].Key);
    cells[deleted].Value = std::move(cells[found].Value);
    cells[found].Value = Value_Type{};
    Cell_Tags& tags = *map.Tags;
    tags.Tag[deleted] = tags.Tag[found];
    tags.Tag[found] = Deleted_Tag;
  }
  return true;
}

bool Delete(Map& map, const Key_Type& key) {
  const int found = Find(map, key, nullptr);
  if (found < 0) return false;
  Make_Deleted(map, found);
  --map.Length;
  return true;
}

int Map_Length(const Map& map) {
  return map.Length;
}

Map::Map(int capacity) : Capacity(capacity) {
  if (capacity < 1 || capacity > Max_Capacity) VOSTREL_RAISE(support::RANGE_ERROR);
}

int Capacity(const Map& map) {
  return map.Capacity;
}

int Home_Cell(const Map& map, const Key_Type& key) {
  return Probe_Of(map, key).home;
}

Cursor First(const Map& map) {
  Cursor cursor{&map, map.Capacity};
  if (map.Length == 0 || !map.Cells) return cursor;
  cursor.Index = 0;
  Skip_Free(cursor);
  return cursor;
}

void Next(Cursor& cursor) {
  if (cursor.Table == nullptr || !cursor.Table->Cells || cursor.Index >= cursor.Table->Capacity) {
    if (cursor.Table != nullptr) cursor.Index = cursor.Table->Capacity;
    return;
  }
  ++cursor.Index;
  Skip_Free(cursor);
}

bool Has_Element(const Cursor& cursor) {
  return cursor.Table != nullptr && cursor.Table->Cells && cursor.Index >= 0 &&
         cursor.Index < cursor.Table->Capacity;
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
