// Public: the root of the transport library.
//
//  - Stream: the bounded byte buffer that holds exactly one datagram, 1-based read index.
//  - Address: the abstract end-point class with its virtual operations; the internet
//    classes derive from it. Address_CA: its nullable handle, equal by value.
//  - The byte encodings of every value that travels inside a datagram (little-endian
//    integers, 1-byte enumerations and booleans, strings with two 4-byte bounds, end points
//    with a marker byte and their kind name).
//  - The library's named errors.
//
// Nothing here locks. A Stream belongs to one thread at a time. An address changes only while
// its owner builds or binds it: Bind_Any, and a Bind to port 0, write the port the system chose
// into it. Once it is shared (bound, sent, handed to a handler) it is only read, so handles may
// be read from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/debugging.hpp"
#include "support/errors.hpp"

namespace lower_layer {

VOSTREL_NAMED_ERROR(BINDING_ERROR, "LOWER_LAYER.BINDING_ERROR");
VOSTREL_NAMED_ERROR(UNBINDING_ERROR, "LOWER_LAYER.UNBINDING_ERROR");
VOSTREL_NAMED_ERROR(SENDING_ERROR, "LOWER_LAYER.SENDING_ERROR");
VOSTREL_NAMED_ERROR(RECEIVING_ERROR, "LOWER_LAYER.RECEIVING_ERROR");
VOSTREL_NAMED_ERROR(UNBOUND_ADDRESS, "LOWER_LAYER.UNBOUND_ADDRESS");
VOSTREL_NAMED_ERROR(INTERNAL_ERROR, "LOWER_LAYER.INTERNAL_ERROR");
VOSTREL_NAMED_ERROR(NULL_ADDRESS, "LOWER_LAYER.NULL_ADDRESS");
VOSTREL_NAMED_ERROR(BAD_ADDRESS, "LOWER_LAYER.BAD_ADDRESS");
VOSTREL_NAMED_ERROR(FORBIDDEN_CALL, "LOWER_LAYER.FORBIDDEN_CALL");
VOSTREL_NAMED_ERROR(STREAM_OVERFLOW, "LOWER_LAYER.STREAM_OVERFLOW");

// The module's trace binding: switch off, so Put, Put_Line and New_Line print nothing.
inline constexpr debugging::Module_Trace Trace{"Lower_Layer", false};

// The abstract byte source and sink every value encoder and decoder works through.
class Root_Stream {
 public:
  virtual ~Root_Stream() = default;
  // Takes up to destination.size() bytes from the read position; returns how many it took.
  virtual int64_t Read(std::span<uint8_t> destination) = 0;
  // Appends the bytes at the write position, or raises STREAM_OVERFLOW and writes nothing.
  virtual void Write(std::span<const uint8_t> bytes) = 0;
};

// A bounded buffer of one datagram. Unread bytes are Data(First .. First + Current_Length - 1)
// (1-based); writes append at First + Current_Length. Never resized. The storage is allocated
// at creation without being touched, so an idle buffer costs no resident memory.
class Stream : public Root_Stream {
 public:
  // support::RANGE_ERROR for a negative length.
  explicit Stream(int64_t length);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int64_t Length() const { return length_; }
  int64_t Current_Length() const { return current_length_; }
  int64_t First() const { return first_; }

  int64_t Read(std::span<uint8_t> destination) override;
  void Write(std::span<const uint8_t> bytes) override;

  // Current_Length := new_current_length, First := 1. Reset() empties the buffer.
  // support::RANGE_ERROR (and no change) unless 0 <= new_current_length <= Length.
  void Reset(int64_t new_current_length = 0);
  // A copy of the unread bytes, not consumed.
  std::vector<uint8_t> Get_All() const;
  // This buffer takes the source's unread bytes at the same indices, with its Current_Length
  // and First. support::RANGE_ERROR (and no change) when this buffer is too small.
  void Copy(const Stream& source);
  // "Stream: (Length:  1024, Current_Length:  0, First:   1)"
  std::string Image() const;

  // Raw storage for the transport: Data()[0] is byte 1. Receivers fill it and then call
  // Reset(n) to make the n received bytes the unread content.
  uint8_t* Data() { return data_.get(); }
  const uint8_t* Data() const { return data_.get(); }

 private:
  int64_t length_;
  int64_t current_length_ = 0;
  int64_t first_ = 1;
  std::unique_ptr<uint8_t[]> data_;
};

class Address;
class Address_CA;

// A receive handler: (from, to, buffer). `from` is the sender's address, which the handler
// may keep; it may be shared with other datagrams of the same sender, and is never changed.
// `to` is the bound end point the datagram arrived at. The buffer holds the datagram
// (First = 1) and belongs to the receiver thread: the handler may write a reply into it but
// must not keep it. Runs on the receiver thread. Empty means no handler.
using Handler_Type =
    std::function<void(const Address_CA& from, const Address_CA& to, Stream& buffer)>;

// An internet end point's values: its IPv4 address as a number in host order (127.0.0.1 is
// 0x7f000001) and its port.
struct Inet_Values {
  uint32_t IP = 0;
  uint16_t Port = 0;
};
// The one text of an address and port: "a.b.c.d:port" ("127.0.0.1:5000"). Any thread.
std::string Dotted_Image(const Inet_Values& values);

// The abstract end point. Concrete classes have a kind name (their full dotted name in
// capitals), which also travels on the wire. Virtual operations in slot order: Image, Bind,
// Bind_Any, Unbind, Send, Send_From, Receive, >= (here Greater_Equal); the handle operations
// below also need the class's equality, copy and field writer.
class Address {
 public:
  virtual ~Address() = default;

  // At this level: the kind name.
  virtual std::string Image() const { return Kind_Name(); }
  virtual void Bind(const Handler_Type& handler) = 0;
  // Binds to any free port; fills this address in with the chosen host number and port.
  virtual void Bind_Any(const Handler_Type& handler) = 0;
  virtual void Unbind() = 0;
  // Sends the buffer's Data(1 .. Current_Length) to this address.
  virtual void Send(const Stream& buffer) const = 0;
  // Sends the buffer from this (source) address to `to`.
  virtual void Send_From(const Address_CA& to, const Stream& buffer) const = 0;
  // Receives one datagram on this (local, bound) address into the buffer from index 1,
  // sets Current_Length to its size and First to 1, and returns the sender.
  virtual Address_CA Receive(Stream& buffer) = 0;
  // Order within one class; `right` is of the same concrete class.
  virtual bool Greater_Equal(const Address& right) const = 0;

  virtual const std::string& Kind_Name() const = 0;
  // Field-wise equality within one class; `right` is of the same concrete class.
  virtual bool Equal(const Address& right) const = 0;
  // A new heap copy: same class, same fields.
  virtual std::shared_ptr<Address> Clone() const = 0;
  // Appends the class's own fields (after the marker and the kind name).
  virtual void Write_Fields(Root_Stream& stream) const = 0;
  // The IPv4 address and port, for the kinds that have them; empty for the others.
  virtual std::optional<Inet_Values> Inet() const { return std::nullopt; }

 protected:
  Address() = default;
  Address(const Address&) = default;
  Address& operator=(const Address&) = default;
};

// The nullable owning handle of an address of any concrete class. Copies share the address.
// `==` compares by value: both null, or same concrete class and equal fields.
class Address_CA {
 public:
  Address_CA() = default;
  Address_CA(std::nullptr_t) {}  // NOLINT: a null handle
  explicit Address_CA(std::shared_ptr<Address> address) : address_(std::move(address)) {}

  Address* get() const { return address_.get(); }
  Address* operator->() const { return address_.get(); }
  Address& operator*() const { return *address_; }
  explicit operator bool() const { return address_ != nullptr; }

  friend bool operator==(const Address_CA& left, const Address_CA& right);

 private:
  std::shared_ptr<Address> address_;
};

// Total order on end points: the class's own order within a class, else the kind names
// compared byte by byte. NULL_ADDRESS when either handle is null.
bool operator>=(const Address_CA& left, const Address_CA& right);

bool Is_Null(const Address_CA& handle);
// A new copy of the address; null gives null.
Address_CA Get_New(const Address_CA& handle);
// Releases the caller's hold on the address and nulls the handle.
void Free(Address_CA& handle);
// "null", or the class's Image.
std::string Image(const Address_CA& handle);

// Handle operations: NULL_ADDRESS on a null handle, else the class's operation.
void Bind(const Address_CA& handle, const Handler_Type& handler);
void Bind_Any(const Address_CA& handle, const Handler_Type& handler);
void Unbind(const Address_CA& handle);
void Send_No_Faults(const Address_CA& to, const Stream& buffer);
// NULL_ADDRESS for a null `to`; RANGE_ERROR for a null `from` or classes that differ.
void Send_No_Faults(const Address_CA& from, const Address_CA& to, const Stream& buffer);
// Checks the handles as Send_No_Faults does (before the injector is asked, so a faulty call
// fails whatever the injector decides), asks the fault injector (SEND, then ANY, both
// always), reports, then drops the datagram silently or sends it with Send_No_Faults.
void Send(const Address_CA& to, const Stream& buffer);
void Send(const Address_CA& from, const Address_CA& to, const Stream& buffer);
// Receives one datagram that the fault injector lets through; returns its sender.
Address_CA Receive(const Address_CA& local, Stream& buffer);

// The end-point marker on the wire.
enum class Access_Marshall : uint8_t { NULL_ACCESS = 0, NON_NULL_ACCESS = 1 };

// Value encodings. Writers append at the write position (STREAM_OVERFLOW when it does not
// fit; a value made of several parts, such as a string or an end point, may leave the parts
// that fitted); readers consume from the read position and raise support::END_OF_DATA when
// fewer bytes remain than the value needs (the available bytes are consumed).
void Write_U8(Root_Stream& stream, uint8_t value);
uint8_t Read_U8(Root_Stream& stream);
void Write_Boolean(Root_Stream& stream, bool value);
// Any non-zero byte reads as true.
bool Read_Boolean(Root_Stream& stream);
void Write_U16(Root_Stream& stream, uint16_t value);
uint16_t Read_U16(Root_Stream& stream);
void Write_U32(Root_Stream& stream, uint32_t value);
uint32_t Read_U32(Root_Stream& stream);
void Write_I32(Root_Stream& stream, int32_t value);
int32_t Read_I32(Root_Stream& stream);
// Raw bytes without any header (the address fields use these).
void Write_Raw(Root_Stream& stream, std::span<const uint8_t> bytes);
void Read_Raw(Root_Stream& stream, std::span<uint8_t> bytes);
// Lower bound 1, upper bound the length, then the characters.
void Write_String(Root_Stream& stream, std::string_view text);
// Upper < lower reads as the empty string. A declared length beyond the unread bytes raises
// END_OF_DATA before any storage for the text is taken (the unread bytes are consumed).
// support::RANGE_ERROR from Write_String for a text longer than 2,147,483,647 bytes.
std::string Read_String(Stream& stream);

// An enumeration of up to 256 values: one byte, its position. The reader does not check
// that the byte names an enumerator.
template <class Enum>
void Write_Enum(Root_Stream& stream, Enum value) {
  Write_U8(stream, static_cast<uint8_t>(value));
}
template <class Enum>
Enum Read_Enum(Root_Stream& stream) {
  return static_cast<Enum>(Read_U8(stream));
}

// Marker 0 for null; else marker 1, the kind name as a string, then the class's fields.
void Write_End_Point(Root_Stream& stream, const Address_CA& handle);
// Null for marker 0; else a new address read by the registered reader of its kind name.
// support::UNREGISTERED_KIND when the name names no registered concrete class.
Address_CA Read_End_Point(Stream& stream);

// The registry of concrete address classes, filled at start-up and never changed after.
// A reader consumes the class's fields and returns a new address of that class.
// Registration may run from static initialisers of any translation unit and from any
// thread; a kind registered twice keeps its first reader; an empty reader is a
// support::RANGE_ERROR.
using Field_Reader = std::function<Address_CA(Root_Stream& stream)>;
void Register_Address_Kind(const std::string& kind_name, Field_Reader reader);

}  // namespace lower_layer
