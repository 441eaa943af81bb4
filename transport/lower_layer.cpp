#include "transport/lower_layer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <typeinfo>

#include "support/thread_safety.hpp"
#include "transport/lower_layer-faults.hpp"

namespace lower_layer {

namespace {

// A count in the image style: one leading blank when it is not negative.
std::string Count_Image(int64_t value) {
  std::string text = std::to_string(value);
  if (value >= 0) text.insert(text.begin(), ' ');
  return text;
}

bool Same_Class(const Address& left, const Address& right) {
  return typeid(left) == typeid(right);
}

// Reads exactly destination.size() bytes; END_OF_DATA (with the available bytes consumed)
// when fewer are unread.
void Read_Exact(Root_Stream& stream, std::span<uint8_t> destination) {
  if (stream.Read(destination) < static_cast<int64_t>(destination.size())) {
    VOSTREL_RAISE(support::END_OF_DATA);
  }
}

// Consumes every unread byte without keeping any of them.
void Skip_All(Stream& stream) {
  std::array<uint8_t, 256> scratch;
  while (stream.Current_Length() > 0) stream.Read(scratch);
}

// The registry of concrete address classes. A function-local static, so a class may register
// from a static initialiser of any translation unit. Entries are never removed, so a
// reference to one stays valid after the lock is released.
struct Kind_Registry {
  thread_safety::Mutex mutex;
  std::map<std::string, Field_Reader, std::less<>> readers GUARDED_BY(mutex);
};

Kind_Registry& Registry() {
  static Kind_Registry registry;
  return registry;
}

const Field_Reader* Find_Reader(std::string_view kind_name) {
  Kind_Registry& registry = Registry();
  thread_safety::Lock_Guard lock(registry.mutex);
  auto found = registry.readers.find(kind_name);
  return found == registry.readers.end() ? nullptr : &found->second;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Stream

Stream::Stream(int64_t length) : length_(length) {
  if (length < 0) VOSTREL_RAISE(support::RANGE_ERROR);
  // Left uninitialised on purpose: the pages are only touched when bytes are written.
  data_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
}

int64_t Stream::Read(std::span<uint8_t> destination) {
  const int64_t wanted = static_cast<int64_t>(destination.size());
  const int64_t taken = std::min(wanted, current_length_);
  if (taken > 0) {
    std::memcpy(destination.data(), data_.get() + (first_ - 1), static_cast<size_t>(taken));
  }
  first_ += taken;
  current_length_ -= taken;
  return taken;
}

void Stream::Write(std::span<const uint8_t> bytes) {
  const int64_t first_empty = first_ + current_length_;
  const int64_t empty_elements = length_ - first_empty + 1;
  const int64_t count = static_cast<int64_t>(bytes.size());
  if (Trace.On()) {
    std::string message = "Write: First_Empty:" + Count_Image(first_empty) +
                          ", Empty_Elements:" + Count_Image(empty_elements) +
                          ", Bytes:" + Count_Image(count);
    if (count == 1) {
      const uint8_t code = bytes[0];
      message += ", Byte: ";
      message.push_back(code >= 33 && code <= 125 ? static_cast<char>(code) : '.');
    }
    Trace.Put_Line(message);
  }
  if (count > empty_elements) VOSTREL_RAISE(STREAM_OVERFLOW);
  if (count > 0) {
    std::memcpy(data_.get() + (first_empty - 1), bytes.data(), static_cast<size_t>(count));
  }
  current_length_ += count;
}

void Stream::Reset(int64_t new_current_length) {
  if (new_current_length < 0 || new_current_length > length_) {
    VOSTREL_RAISE(support::RANGE_ERROR);
  }
  current_length_ = new_current_length;
  first_ = 1;
}

std::vector<uint8_t> Stream::Get_All() const {
  const uint8_t* start = data_.get() + (first_ - 1);
  return std::vector<uint8_t>(start, start + current_length_);
}

void Stream::Copy(const Stream& source) {
  if (&source == this) return;
  if (length_ < source.first_ + source.current_length_ - 1) VOSTREL_RAISE(support::RANGE_ERROR);
  current_length_ = source.current_length_;
  first_ = source.first_;
  if (current_length_ > 0) {
    std::memcpy(data_.get() + (first_ - 1), source.data_.get() + (first_ - 1),
                static_cast<size_t>(current_length_));
  }
}

std::string Stream::Image() const {
  return "Stream: (Length: " + Count_Image(length_) +
         ", Current_Length: " + Count_Image(current_length_) + ", First:  " + Count_Image(first_) +
         ")";
}

// ---------------------------------------------------------------------------------------
// Address handles

bool operator==(const Address_CA& left, const Address_CA& right) {
  if (!left || !right) return !left && !right;
  if (left.get() == right.get()) return true;
  return Same_Class(*left, *right) && left->Equal(*right);
}

bool operator>=(const Address_CA& left, const Address_CA& right) {
  if (!left || !right) VOSTREL_RAISE(NULL_ADDRESS);
  if (Same_Class(*left, *right)) return left->Greater_Equal(*right);
  const std::string& left_name = left->Kind_Name();
  const std::string& right_name = right->Kind_Name();
  // Byte by byte as unsigned characters; a proper prefix is the smaller.
  return !std::lexicographical_compare(
      left_name.begin(), left_name.end(), right_name.begin(), right_name.end(),
      [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
}

bool Is_Null(const Address_CA& handle) {
  return !handle;
}

Address_CA Get_New(const Address_CA& handle) {
  if (!handle) return nullptr;
  return Address_CA(handle->Clone());
}

void Free(Address_CA& handle) {
  handle = nullptr;
}

std::string Image(const Address_CA& handle) {
  if (!handle) return "null";
  return handle->Image();
}

void Bind(const Address_CA& handle, const Handler_Type& handler) {
  if (!handle) VOSTREL_RAISE(NULL_ADDRESS);
  handle->Bind(handler);
}

void Bind_Any(const Address_CA& handle, const Handler_Type& handler) {
  if (!handle) VOSTREL_RAISE(NULL_ADDRESS);
  handle->Bind_Any(handler);
}

void Unbind(const Address_CA& handle) {
  if (!handle) VOSTREL_RAISE(NULL_ADDRESS);
  handle->Unbind();
}

void Send_No_Faults(const Address_CA& to, const Stream& buffer) {
  if (!to) VOSTREL_RAISE(NULL_ADDRESS);
  to->Send(buffer);
}

void Send_No_Faults(const Address_CA& from, const Address_CA& to, const Stream& buffer) {
  if (!to) VOSTREL_RAISE(NULL_ADDRESS);
  if (!from || !Same_Class(*from, *to)) VOSTREL_RAISE(support::RANGE_ERROR);
  from->Send_From(to, buffer);
}

// The handles are checked before the injector is asked, so a faulty call fails the same way
// whatever the injector would have decided.
void Send(const Address_CA& to, const Stream& buffer) {
  if (!to) VOSTREL_RAISE(NULL_ADDRESS);
  if (faults::Drops(faults::Fault_Action::SENDING)) return;
  Send_No_Faults(to, buffer);
}

void Send(const Address_CA& from, const Address_CA& to, const Stream& buffer) {
  if (!to) VOSTREL_RAISE(NULL_ADDRESS);
  if (!from || !Same_Class(*from, *to)) VOSTREL_RAISE(support::RANGE_ERROR);
  if (faults::Drops(faults::Fault_Action::SENDING)) return;
  Send_No_Faults(from, to, buffer);
}

Address_CA Receive(const Address_CA& local, Stream& buffer) {
  if (!local) VOSTREL_RAISE(NULL_ADDRESS);
  for (;;) {
    buffer.Reset();
    Address_CA sender = local->Receive(buffer);
    if (!faults::Drops(faults::Fault_Action::RECEIVING)) return sender;
  }
}

// ---------------------------------------------------------------------------------------
// Value encodings

void Write_U8(Root_Stream& stream, uint8_t value) {
  stream.Write(std::span<const uint8_t>(&value, 1));
}

uint8_t Read_U8(Root_Stream& stream) {
  uint8_t value = 0;
  Read_Exact(stream, std::span<uint8_t>(&value, 1));
  return value;
}

void Write_Boolean(Root_Stream& stream, bool value) {
  Write_U8(stream, value ? 1 : 0);
}

bool Read_Boolean(Root_Stream& stream) {
  return Read_U8(stream) != 0;
}

// Little-endian: least significant byte first.
void Write_U16(Root_Stream& stream, uint16_t value) {
  const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  stream.Write(bytes);
}

uint16_t Read_U16(Root_Stream& stream) {
  std::array<uint8_t, 2> bytes;
  Read_Exact(stream, bytes);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void Write_U32(Root_Stream& stream, uint32_t value) {
  const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                     static_cast<uint8_t>(value >> 16),
                                     static_cast<uint8_t>(value >> 24)};
  stream.Write(bytes);
}

uint32_t Read_U32(Root_Stream& stream) {
  std::array<uint8_t, 4> bytes;
  Read_Exact(stream, bytes);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void Write_I32(Root_Stream& stream, int32_t value) {
  Write_U32(stream, static_cast<uint32_t>(value));
}

int32_t Read_I32(Root_Stream& stream) {
  return static_cast<int32_t>(Read_U32(stream));
}

void Write_Raw(Root_Stream& stream, std::span<const uint8_t> bytes) {
  stream.Write(bytes);
}

void Read_Raw(Root_Stream& stream, std::span<uint8_t> bytes) {
  Read_Exact(stream, bytes);
}

void Write_String(Root_Stream& stream, std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    VOSTREL_RAISE(support::RANGE_ERROR);
  }
  Write_I32(stream, 1);
  Write_I32(stream, static_cast<int32_t>(text.size()));
  stream.Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {

// The length of the string that follows in the stream, its bounds read; END_OF_DATA (the rest
// of the stream skipped) when fewer bytes remain.
size_t Read_String_Length(Stream& stream) {
  const int32_t lower = Read_I32(stream);
  const int32_t upper = Read_I32(stream);
  if (upper < lower) return 0;
  // In 64 bits: upper - lower + 1 reaches 2^32 for the extreme bounds.
  const int64_t length = static_cast<int64_t>(upper) - static_cast<int64_t>(lower) + 1;
  if (length > stream.Current_Length()) {
    // Checked before any storage is taken, so a forged length costs nothing.
    Skip_All(stream);
    VOSTREL_RAISE(support::END_OF_DATA);
  }
  return static_cast<size_t>(length);
}

// Longest kind name an end point may carry; every registered one is shorter.
constexpr size_t Max_Kind_Name = 64;

}  // namespace

std::string Read_String(Stream& stream) {
  std::string text(Read_String_Length(stream), '\0');
  Read_Exact(stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return text;
}

void Write_End_Point(Root_Stream& stream, const Address_CA& handle) {
  if (!handle) {
    Write_Enum(stream, Access_Marshall::NULL_ACCESS);
    return;
  }
  Write_Enum(stream, Access_Marshall::NON_NULL_ACCESS);
  Write_String(stream, handle->Kind_Name());
  handle->Write_Fields(stream);
}

Address_CA Read_End_Point(Stream& stream) {
  if (Read_Enum<Access_Marshall>(stream) == Access_Marshall::NULL_ACCESS) return nullptr;
  // The kind name is read into room on the stack: reading an end point allocates nothing
  // beyond the address itself. A longer name is no registered kind.
  std::array<char, Max_Kind_Name> room;
  const size_t length = Read_String_Length(stream);
  const Field_Reader* reader = nullptr;
  if (length <= room.size()) {
    Read_Exact(stream, std::span<uint8_t>(reinterpret_cast<uint8_t*>(room.data()), length));
    reader = Find_Reader(std::string_view(room.data(), length));
  } else {
    Skip_All(stream);
  }
  if (reader == nullptr) VOSTREL_RAISE(support::UNREGISTERED_KIND);
  return (*reader)(stream);
}

void Register_Address_Kind(const std::string& kind_name, Field_Reader reader) {
  if (!reader) VOSTREL_RAISE(support::RANGE_ERROR);
  Kind_Registry& registry = Registry();
  thread_safety::Lock_Guard lock(registry.mutex);
  // A second registration of the same kind keeps the first reader.
  registry.readers.emplace(kind_name, std::move(reader));
}

std::string Dotted_Image(const Inet_Values& values) {
  const uint32_t ip = values.IP;
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" +
         std::to_string(values.Port);
}

}  // namespace lower_layer
