// Public: the table of sent messages that still wait for an acknowledgement.
//
// A fixed table with open addressing and linear probing, its number of cells (its capacity) set
// when it is made: Max for a program with one peer, more for one that writes to many at once. A
// removed entry leaves a deleted mark in its cell so that probe chains through the cell stay
// intact; a Get that passed a deleted cell before finding its key moves the entry forward into
// that cell. The home cell of a key is a hash of its fields (both end points' addresses and
// ports, and the number), modulo the capacity. Iteration walks the cells in ascending index
// order.
//
// Beside the cells the table keeps one tag per cell: whether it is empty or deleted, or else a
// fingerprint of its key with its home cell. Probing reads only the tags and compares a cell's
// key in full only when its tag matches. It also counts the live entries of each home cell: a
// key is known to be absent once its chain has passed them all.
//
// No locking inside: the owner serialises every operation on a table, reads included (a Get
// may move an entry); the retransmission handler runs them all under the global lock of
// protected_ops. A cursor must not be used across a change of the table. The table keeps the
// end-point handles it is given (shared with their owners) and its own copies of the strings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/chat_messages.hpp"
#include "support/errors.hpp"
#include "transport/lower_layer_udp.hpp"

namespace pending_msgs {

VOSTREL_NAMED_ERROR(FULL_MAP, "PENDING_MSGS.FULL_MAP");
VOSTREL_NAMED_ERROR(NO_ELEMENT, "PENDING_MSGS.NO_ELEMENT");
using Full_Map = FULL_MAP;
using No_Element = NO_ELEMENT;

using End_Point_Type = lower_layer_udp::End_Point_Type;
using Message_Type = chat_messages::Message_Type;
using Seq_N_Type = chat_messages::Seq_N_Type;

// The number of cells of a table made without a capacity; indices 0 .. capacity - 1, the cell
// after the last is 0. Max_Capacity bounds what a table may be given.
inline constexpr int Max = 100;
inline constexpr int Max_Capacity = 1 << 16;

// Who sent the message (and waits for its acknowledgement), to whom, with which number.
// Equal when both end points are equal by value and the numbers are equal.
struct Key_Type {
  End_Point_Type From;
  End_Point_Type To;
  Seq_N_Type Seq_N = 0;
};
bool operator==(const Key_Type& left, const Key_Type& right);

// What it takes to rebuild the datagram, and how often it has been sent (1 after the first).
struct Value_Type {
  Message_Type Mode = Message_Type::WRITER;
  std::string Nick;
  std::string Text;
  int32_t Times_Sent = 0;
  // Resent with a doubling period (1, 2, 4, ... periods apart) instead of every period; Periods
  // counts the periods since it was first sent, and it is given up once they reach the count.
  bool Doubling = false;
  int32_t Periods = 0;
};

struct Element_Type {
  Key_Type Key;
  Value_Type Value;
};

struct Cell {
  Key_Type Key;
  Value_Type Value;
};
using Cell_Array = std::vector<Cell>;

// Per cell: Empty_Tag, Deleted_Tag, or on a live cell the tag of its key: a fingerprint of the
// key above its home cell in the lowest 16 bits, never one of the two. Equal keys have equal
// tags.
inline constexpr uint64_t Empty_Tag = 0;
inline constexpr uint64_t Deleted_Tag = 1;
inline constexpr uint64_t Home_Mask = 0xFFFF;
struct Cell_Tags {
  std::vector<uint64_t> Tag;    // Tag[i] describes Cells[i]
  std::vector<uint32_t> Homed;  // Homed[h]: the live entries whose home cell is h
};

// The table. A new one has its capacity (support::RANGE_ERROR outside 1 .. Max_Capacity), no
// cells and Length 0; the cells are created, all of them at once, on the first Put.
struct Map {
  Map() = default;
  explicit Map(int capacity);
  int Capacity = Max;
  std::unique_ptr<Cell_Array> Cells;  // null until the first Put
  std::unique_ptr<Cell_Tags> Tags;    // created with Cells
  int Length = 0;                     // live entries
};

// A position in a table: Index is 0 .. capacity - 1 on a live cell, the capacity when there is
// no element.
struct Cursor {
  const Map* Table = nullptr;
  int Index = Max;
};

// Stores the value under the key, replacing the value of a present key (Length unchanged).
// FULL_MAP, and no change, when the key is absent and no cell is free.
void Put(Map& map, const Key_Type& key, const Value_Type& value);
// True and a copy of the value when the key is present (the entry may move forward on its
// probe chain); false, and `value` untouched, when it is absent.
bool Get(Map& map, const Key_Type& key, Value_Type& value);
// True when the key was present and has been removed.
bool Delete(Map& map, const Key_Type& key);
int Map_Length(const Map& map);
int Capacity(const Map& map);
// The cell where the key's probe chain starts.
int Home_Cell(const Map& map, const Key_Type& key);

// A cursor on the first live cell in index order, or one without element.
Cursor First(const Map& map);
// Moves to the next live cell, or to no element.
void Next(Cursor& cursor);
bool Has_Element(const Cursor& cursor);
// Copies of the cell's key and value; NO_ELEMENT when the cursor has no element.
Element_Type Element(const Cursor& cursor);

// "From: 10.0.0.2:700 - To: 10.0.0.1:500 # 7"
std::string Key_Image(const Key_Type& key);
// "<MODE> <Nick> <Text>"; Times_Sent is not shown, so a LOGOUT ends with a blank.
std::string Value_Image(const Value_Type& value);

}  // namespace pending_msgs
