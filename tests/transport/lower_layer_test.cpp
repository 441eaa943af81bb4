/*
 * Exercises the byte stream, the value encodings, the address handles and the fault-injected
 * sending and receiving of lower_layer. Bytes are written to a Stream, whose First and
 * Current_Length track the unread part, and are read back or compared with literal bytes, so the
 * wire format is pinned apart from the reader. Addresses come from test classes registered by kind
 * name, and their datagrams pass through a shared Test_Network that records what reached it. That
 * network, the fault models and the print switch outlive a single test, so tests clear them before
 * relying on them. An allocation hook, armed around one call, measures the storage a decoder asks
 * for.
 */
#include "transport/lower_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "tests/fixtures/allocation_counter.hpp"
#include "tests/fixtures/capture_stdout.hpp"
#include "tests/fixtures/test_address.hpp"
#include "tests/fixtures/wire_bytes.hpp"
#include "transport/lower_layer-faults.hpp"

// Allocation watch: while armed, records the largest single request, so a test can prove
// that a decoder took no storage for a forged length.
namespace {
// Armed just around the call being measured, so that allocations made by the test's own setup do
// not count.
std::atomic<bool> watch_allocations{false};
std::atomic<size_t> largest_allocation{0};

// Raises the recorded maximum without a lock. When another thread gets in between,
// compare_exchange_weak reloads seen, so the loop ends either by storing size or on finding a
// maximum at least as large: with 64 recorded, a request of 200 replaces it and a later one of 100
// changes nothing. The hook must not allocate, since it is told of allocations itself.
void Watch_Allocation(std::size_t size) {
  if (watch_allocations.load(std::memory_order_relaxed)) {
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
}

// Initialising this constant is what registers the hook, during static initialisation. The two
// atomics above are constant-initialised, so they already hold their values if an allocation is
// observed that early.
const bool watching = fixtures::allocations::Observe_From_Start(Watch_Allocation);
}  // namespace

namespace {

using fixtures::Bytes;
using fixtures::Concat;
using fixtures::Other_Address;
using fixtures::Test_Address;
using fixtures::Text_Bytes;
using lower_layer::Address_CA;
using lower_layer::Stream;
namespace faults = lower_layer::faults;

// Resets first so that the bytes start at index 1 with the whole capacity free. They go in through
// the ordinary checked write, so the stream must be at least as long as the bytes.
void Load(Stream& stream, const Bytes& bytes) {
  stream.Reset();
  lower_layer::Write_Raw(stream, bytes);
}

// The end point 127.0.0.1, port 80 of the 32-character test kind.
const Bytes kEndPoint127Port80 = Concat({{0x01, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00},
                                         Text_Bytes("TESTS.FIXTURES.TEST_ADDRESS.KIND"),
                                         {0x7F, 0x00, 0x00, 0x01, 0x00, 0x50}});

// ---------------------------------------------------------------------------------------
// Stream fields, Image and the byte primitives

// The address in host order: the first octet is the highest byte; the port is plain decimal.
TEST(Dotted_Image, ShowsTheFourOctetsHighestFirstThenThePort) {
  // Octets that differ from each other expose a swapped byte order: 0x0a000102 splits into 0x0a,
  // 0x00, 0x01 and 0x02, which must print as 10.0.1.2. The all-zero and all-ones rows pin the ends
  // of both ranges.
  const struct {
    lower_layer::Inet_Values values;
    const char* text;
  } cases[] = {{{0x7f000001, 5000}, "127.0.0.1:5000"},
               {{0x0a000102, 80}, "10.0.1.2:80"},
               {{0, 0}, "0.0.0.0:0"},
               {{0xffffffff, 65535}, "255.255.255.255:65535"},
               {{0xc0a80a14, 7}, "192.168.10.20:7"}};
  for (const auto& c : cases) EXPECT_EQ(lower_layer::Dotted_Image(c.values), c.text);
}

// The text is compared to the character: two spaces follow the colon of both lengths and three
// follow that of First.
TEST(Stream, FreshBufferImageHasExactSpacing) {
  struct Case {
    int64_t length;
    const char* image;
  };
  // A capacity of zero is legal, and even then First is 1, because positions count from 1.
  const Case cases[] = {
      {1024, "Stream: (Length:  1024, Current_Length:  0, First:   1)"},
      {65507, "Stream: (Length:  65507, Current_Length:  0, First:   1)"},
      {0, "Stream: (Length:  0, Current_Length:  0, First:   1)"},
  };
  for (const Case& c : cases) {
    Stream stream(c.length);
    EXPECT_EQ(stream.Length(), c.length);
    EXPECT_EQ(stream.Current_Length(), 0);
    EXPECT_EQ(stream.First(), 1);
    EXPECT_EQ(stream.Image(), c.image);
  }
}

// Five bytes written and two read leave 5 - 2 = 3 unread, starting at index 3. Length is the
// capacity and does not move.
TEST(Stream, ImageFollowsReadsAndWrites) {
  Stream stream(8);
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3, 4, 5});
  uint8_t two[2];
  EXPECT_EQ(stream.Read(two), 2);
  EXPECT_EQ(stream.Image(), "Stream: (Length:  8, Current_Length:  3, First:   3)");
}

// The capacity is a signed 64-bit number, so a negative one can be passed and has to be refused by
// the constructor.
TEST(Stream, NegativeCapacityIsARangeError) {
  EXPECT_THROW(Stream(-1), support::RANGE_ERROR);
}

TEST(Stream, WriteOfExactlyTheFreeRoomSucceedsAndOneMoreFailsKeepingContents) {
  Stream stream(6);
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(stream.Current_Length(), 6);
  // Caught by hand instead of with EXPECT_THROW because the text of the exception is checked as
  // well as its type.
  try {
    lower_layer::Write_U8(stream, 7);
    FAIL() << "no overflow";
  } catch (const lower_layer::STREAM_OVERFLOW& error) {
    EXPECT_STREQ(error.what(), "LOWER_LAYER.STREAM_OVERFLOW");
  }
  EXPECT_EQ(stream.Current_Length(), 6);
  EXPECT_EQ(stream.First(), 1);
  EXPECT_EQ(stream.Get_All(), (Bytes{1, 2, 3, 4, 5, 6}));
}

// A write is all or nothing. The four nines mark the storage, and Reset makes them unread no
// longer without erasing them. With {1, 2} in place four bytes are free, so a write of five must
// raise before copying; one that copied what fits would leave 3 and 4 where the nines are.
TEST(Stream, OverflowingWriteWritesNothingEvenWhenPartOfItWouldFit) {
  Stream stream(6);
  lower_layer::Write_Raw(stream, Bytes{9, 9, 9, 9});
  stream.Reset();
  lower_layer::Write_Raw(stream, Bytes{1, 2});
  EXPECT_THROW(lower_layer::Write_Raw(stream, Bytes{3, 4, 5, 6, 7}), lower_layer::STREAM_OVERFLOW);
  EXPECT_EQ(stream.Get_All(), (Bytes{1, 2}));
  // The bytes beyond the write position are still the old ones.
  EXPECT_EQ(stream.Data()[2], 9);
  // Data() is indexed from 0 while First counts from 1, so Data()[3] is stream index 4, the second
  // byte past the written content.
  EXPECT_EQ(stream.Data()[3], 9);
}

// Room is the capacity less the write position, not less the unread count: after six writes and
// four reads it is 8 - 6 = 2, although only two bytes are unread.
TEST(Stream, FreeRoomCountsFromTheWritePositionAfterPartialReads) {
  Stream stream(8);
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3, 4, 5, 6});
  uint8_t four[4];
  ASSERT_EQ(stream.Read(four), 4);
  EXPECT_EQ(stream.First(), 5);
  EXPECT_EQ(stream.Current_Length(), 2);
  // Two bytes of room remain (indices 7 and 8); the four read bytes are not reclaimed.
  lower_layer::Write_Raw(stream, Bytes{7, 8});
  EXPECT_EQ(stream.Get_All(), (Bytes{5, 6, 7, 8}));
  // The write position has reached the capacity, so even one byte fails while just four are
  // unread. Only Reset gives the room of consumed bytes back, as the full write of eight below
  // shows.
  EXPECT_THROW(lower_layer::Write_U8(stream, 9), lower_layer::STREAM_OVERFLOW);
  EXPECT_EQ(stream.Current_Length(), 4);
  stream.Reset();
  lower_layer::Write_Raw(stream, Bytes{1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(stream.Current_Length(), 8);
}

// Read returns how many bytes it delivered, here 3 of the 5 asked for, and leaves the rest of the
// destination alone. At the end of the data it returns 0 and moves nothing, with no exception;
// callers that need an exact count must check it or use the Read_ functions, which raise
// END_OF_DATA.
TEST(Stream, ReadTakesWhatIsLeftAtTheEndOfTheData) {
  Stream stream(16);
  lower_layer::Write_Raw(stream, Bytes{10, 20, 30});
  uint8_t out[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(stream.Read(out), 3);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[2], 30);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(stream.Current_Length(), 0);
  EXPECT_EQ(stream.First(), 4);
  EXPECT_EQ(stream.Read(out), 0);
  EXPECT_EQ(stream.First(), 4);
}

// Reset(n) declares the first n bytes of the storage unread, whatever the counters were. This is
// how bytes placed directly through Data() become content, so n must be the number of bytes really
// put there.
TEST(Stream, ResetMakesReceivedBytesTheUnreadContent) {
  Stream stream(8);
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3});
  uint8_t one[1];
  // Moves First to 2, so that the later check of First shows Reset bringing it back to 1.
  stream.Read(one);
  stream.Data()[0] = 0xAA;
  stream.Data()[1] = 0xBB;
  stream.Reset(2);
  EXPECT_EQ(stream.First(), 1);
  EXPECT_EQ(stream.Get_All(), (Bytes{0xAA, 0xBB}));
  stream.Reset();
  EXPECT_EQ(stream.Current_Length(), 0);
  EXPECT_EQ(stream.First(), 1);
}

// The accepted range is 0 to the capacity, here 0 to 8. The value is checked before any counter
// changes, so the three bytes stay readable after both refusals.
TEST(Stream, ResetBeyondTheCapacityIsARangeErrorAndChangesNothing) {
  Stream stream(8);
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3});
  EXPECT_THROW(stream.Reset(9), support::RANGE_ERROR);
  EXPECT_THROW(stream.Reset(-1), support::RANGE_ERROR);
  EXPECT_EQ(stream.Get_All(), (Bytes{1, 2, 3}));
}

// One byte is read first, so the result must start at First and not at the start of the storage.
// Asking twice shows that the call leaves the position alone.
TEST(Stream, GetAllDoesNotConsume) {
  Stream stream(8);
  lower_layer::Write_Raw(stream, Bytes{4, 5, 6});
  uint8_t one[1];
  stream.Read(one);
  EXPECT_EQ(stream.Get_All(), (Bytes{5, 6}));
  EXPECT_EQ(stream.Get_All(), (Bytes{5, 6}));
  EXPECT_EQ(stream.First(), 2);
  EXPECT_EQ(stream.Current_Length(), 2);
}

// Copy keeps positions instead of moving the unread bytes to the front: bytes 3 to 6 of the source
// land at 3 to 6 of the target, and First becomes 3.
TEST(Stream, CopyPutsUnreadBytesAtTheSameIndices) {
  Stream source(10);
  lower_layer::Write_Raw(source, Bytes{1, 2, 3, 4, 5, 6});
  uint8_t two[2];
  source.Read(two);
  // Six is just enough. What the target must hold is the last used index of the source, 6, not the
  // source's capacity of 10.
  Stream target(6);
  lower_layer::Write_Raw(target, Bytes{9, 9, 9, 9, 9, 9});
  target.Copy(source);
  EXPECT_EQ(target.First(), 3);
  EXPECT_EQ(target.Current_Length(), 4);
  EXPECT_EQ(target.Get_All(), (Bytes{3, 4, 5, 6}));
  // Bytes before First are not copied.
  EXPECT_EQ(target.Data()[0], 9);
  EXPECT_EQ(target.Data()[1], 9);
}

// The source's content reaches index 6 and the target ends at 5. The check comes before any
// change, so the target keeps its own two bytes and its position.
TEST(Stream, CopyIntoASmallerBufferIsARangeErrorAndLeavesTheTarget) {
  Stream source(10);
  lower_layer::Write_Raw(source, Bytes{1, 2, 3, 4, 5, 6});
  Stream target(5);
  lower_layer::Write_Raw(target, Bytes{7, 8});
  EXPECT_THROW(target.Copy(source), support::RANGE_ERROR);
  EXPECT_EQ(target.First(), 1);
  EXPECT_EQ(target.Current_Length(), 2);
  EXPECT_EQ(target.Get_All(), (Bytes{7, 8}));
}

// ---------------------------------------------------------------------------------------
// Value encodings

TEST(Encoding, ValuesHaveTheirDocumentedBytes) {
  enum class Sample : uint8_t { A, B, C };
  struct Case {
    const char* name;
    std::function<void(Stream&)> write;
    Bytes bytes;
  };
  // Integers go out lowest byte first: 258 is 0x0102, so 0x02 precedes 0x01, and -2 is FE FF FF FF
  // in two's complement. A string is its lower bound 1 and its upper bound, which equals its
  // length, as two 32-bit numbers, then the characters; the empty string therefore has bounds 1
  // and 0. An enumeration value is one byte, its position.
  const Case cases[] = {
      {"U8", [](Stream& s) { lower_layer::Write_U8(s, 0xAB); }, {0xAB}},
      {"true", [](Stream& s) { lower_layer::Write_Boolean(s, true); }, {0x01}},
      {"false", [](Stream& s) { lower_layer::Write_Boolean(s, false); }, {0x00}},
      {"U16 258", [](Stream& s) { lower_layer::Write_U16(s, 258); }, {0x02, 0x01}},
      {"U32 258", [](Stream& s) { lower_layer::Write_U32(s, 258); }, {0x02, 0x01, 0x00, 0x00}},
      {"U32 max",
       [](Stream& s) { lower_layer::Write_U32(s, 0xFFFFFFFEu); },
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"I32 -2", [](Stream& s) { lower_layer::Write_I32(s, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"I32 0x01020304",
       [](Stream& s) { lower_layer::Write_I32(s, 0x01020304); },
       {0x04, 0x03, 0x02, 0x01}},
      {"enum C", [](Stream& s) { lower_layer::Write_Enum(s, Sample::C); }, {0x02}},
      {"string abc",
       [](Stream& s) { lower_layer::Write_String(s, "abc"); },
       {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}},
      {"empty string",
       [](Stream& s) { lower_layer::Write_String(s, ""); },
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"null end point", [](Stream& s) { lower_layer::Write_End_Point(s, nullptr); }, {0x00}},
      {"end point 127.0.0.1:80",
       [](Stream& s) {
         // The address writes its own fields, and its port goes highest byte first: 80 ends the
         // encoding as 0x00, 0x50, the reverse of what Write_U16 produces.
         lower_layer::Write_End_Point(s, Test_Address::Make({127, 0, 0, 1}, 80));
       },
       kEndPoint127Port80},
  };
  for (const Case& c : cases) {
    Stream stream(64);
    c.write(stream);
    EXPECT_EQ(stream.Get_All(), c.bytes) << c.name;
  }
  // 1 marker byte, 8 bytes of string bounds, 32 characters of kind name, 4 octets and 2 port bytes
  // make 47.
  EXPECT_EQ(kEndPoint127Port80.size(), 47u);
}

TEST(Encoding, NumbersAndBooleansReadBackFromLiteralBytes) {
  Stream stream(64);
  // One run of 15 bytes is consumed in sequence, so a reader that takes too many or too few bytes
  // also upsets the values after it, and the final check of an empty stream.
  Load(stream,
       {0x02, 0x01, 0x02, 0x01, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x07, 0xFF, 0x2A});
  EXPECT_EQ(lower_layer::Read_U16(stream), 258);
  EXPECT_EQ(lower_layer::Read_U32(stream), 258u);
  EXPECT_EQ(lower_layer::Read_I32(stream), -2);
  EXPECT_FALSE(lower_layer::Read_Boolean(stream));
  EXPECT_TRUE(lower_layer::Read_Boolean(stream));
  // Any non-zero byte is true.
  EXPECT_TRUE(lower_layer::Read_Boolean(stream));
  // The enumeration reader passes any byte through unchecked.
  enum class Sample : uint8_t { A, B };
  // The enumeration has a fixed underlying type, so holding 0xFF is well defined although no
  // enumerator has that value. Whoever uses Read_Enum has to check the range.
  EXPECT_EQ(static_cast<uint8_t>(lower_layer::Read_Enum<Sample>(stream)), 0xFF);
  EXPECT_EQ(lower_layer::Read_U8(stream), 0x2A);
  EXPECT_EQ(stream.Current_Length(), 0);
}

// The text length is upper - lower + 1, or 0 when that is not positive. Bounds 3 and 5 give three
// characters, -2 and -1 give two, and 5 and 2 give none.
TEST(Encoding, StringsReadFromTheirBounds) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
    // Unread bytes expected afterwards, which shows that exactly the computed length was consumed.
    int64_t left_over;
  };
  // The last row needs arithmetic wider than 32 bits: lower 2147483647 and upper -2147483648 give
  // -4294967294, which would wrap to 2 in 32 bits and turn an empty string into a two-character
  // one.
  const Case cases[] = {
      {"abc", {1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0x99}, "abc", 1},
      {"empty", {1, 0, 0, 0, 0, 0, 0, 0, 'x'}, "", 1},
      {"upper below lower", {5, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}, "", 2},
      {"lower not one", {3, 0, 0, 0, 5, 0, 0, 0, 'x', 'y', 'z', 'w'}, "xyz", 1},
      {"negative bounds", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'p', 'q'}, "pq", 0},
      {"extreme bounds reversed", {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 'x'}, "", 1},
  };
  for (const Case& c : cases) {
    Stream stream(64);
    Load(stream, c.bytes);
    EXPECT_EQ(lower_layer::Read_String(stream), c.text) << c.name;
    EXPECT_EQ(stream.Current_Length(), c.left_over) << c.name;
  }
}

// Each row stops inside or before a different field. In the cut string header, for instance, the
// lower bound is complete and the upper bound has two of its four bytes.
TEST(Encoding, ShortDataFailsWithEndOfDataAndConsumesWhatWasThere) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(Stream&)> read;
  };
  const Case cases[] = {
      {"U8 of nothing", {}, [](Stream& s) { lower_layer::Read_U8(s); }},
      {"Boolean of nothing", {}, [](Stream& s) { lower_layer::Read_Boolean(s); }},
      {"U16 of 1 byte", {1}, [](Stream& s) { lower_layer::Read_U16(s); }},
      {"U32 of 3 bytes", {1, 2, 3}, [](Stream& s) { lower_layer::Read_U32(s); }},
      {"I32 of 3 bytes", {1, 2, 3}, [](Stream& s) { lower_layer::Read_I32(s); }},
      {"raw 6 of 5",
       {1, 2, 3, 4, 5},
       [](Stream& s) {
         uint8_t six[6];
         lower_layer::Read_Raw(s, six);
       }},
      {"string header cut", {1, 0, 0, 0, 3, 0}, [](Stream& s) { lower_layer::Read_String(s); }},
      {"string text cut",
       {1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c'},
       [](Stream& s) { lower_layer::Read_String(s); }},
      {"end point kind name cut",
       {1, 1, 0, 0, 0, 32, 0, 0, 0, 'T', 'E'},
       [](Stream& s) { lower_layer::Read_End_Point(s); }},
      {"end point of nothing", {}, [](Stream& s) { lower_layer::Read_End_Point(s); }},
  };
  for (const Case& c : cases) {
    Stream stream(64);
    Load(stream, c.bytes);
    EXPECT_THROW(c.read(stream), support::END_OF_DATA) << c.name;
    // A failed read uses up the remaining bytes, so the stream cannot be taken up again at the
    // field that failed; it has to be reset or refilled.
    EXPECT_EQ(stream.Current_Length(), 0) << c.name;
  }
}

TEST(Encoding, EndPointFieldsCutShortFailWithEndOfData) {
  // 41 is 1 marker byte, 8 bytes of bounds and the 32-character name. From there on the kind is
  // known and its reader runs, so these failures come from the address's own fields, with 0 to 5
  // of their six bytes present.
  for (size_t keep = 41; keep < kEndPoint127Port80.size(); ++keep) {
    Stream stream(64);
    Load(stream, Bytes(kEndPoint127Port80.begin(), kEndPoint127Port80.begin() + keep));
    EXPECT_THROW(lower_layer::Read_End_Point(stream), support::END_OF_DATA) << keep;
  }
}

TEST(Encoding, ForgedStringLengthFailsBeforeAnyStorageIsTaken) {
  // If the counting allocator were not in force, the recorded maximum would stay 0 and the size
  // check below would pass without proving anything.
  ASSERT_TRUE(fixtures::allocations::Replaced()) << "the allocation counter is not in force";
  struct Case {
    const char* name;
    Bytes header;
  };
  const Case cases[] = {
      // Upper bound 2,147,483,647 with lower bound 1.
      {"largest upper bound", {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}},
      // upper - lower + 1 = 2^32: overflows 32 bits.
      {"widest bounds", {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    Stream stream(20);
    Bytes datagram = c.header;
    // Eight header bytes plus twelve of text fill the stream, far fewer than either header
    // declares.
    datagram.resize(20, 'z');
    Load(stream, datagram);
    // The maximum is cleared before the watch is armed, and the datagram and stream already own
    // their storage, so what gets recorded belongs to the read and its error.
    largest_allocation.store(0);
    watch_allocations.store(true);
    bool raised = false;
    // No assertion runs while the watch is armed; the outcome is kept in a flag, so storage taken
    // by the test framework cannot enter the measurement.
    try {
      lower_layer::Read_String(stream);
    } catch (const support::END_OF_DATA&) {
      raised = true;
    }
    watch_allocations.store(false);
    EXPECT_TRUE(raised) << c.name;
    // Nothing near the declared length; the error object itself is small.
    EXPECT_LT(largest_allocation.load(), 4096u) << c.name;
    EXPECT_EQ(stream.Current_Length(), 0) << c.name;
  }
}

// Three end points stand back to back, so each read must stop exactly where the next begins. The
// third takes 48 bytes because its kind name is one character longer than the 32 of Test_Address.
TEST(EndPoint, RoundTripsNullAndTestAddress) {
  Stream stream(128);
  const Address_CA address = Test_Address::Make({127, 0, 0, 1}, 80);
  lower_layer::Write_End_Point(stream, nullptr);
  lower_layer::Write_End_Point(stream, address);
  lower_layer::Write_End_Point(stream, Other_Address::Make({10, 1, 2, 3}, 65535));
  EXPECT_EQ(stream.Current_Length(), 1 + 47 + 48);

  EXPECT_TRUE(lower_layer::Is_Null(lower_layer::Read_End_Point(stream)));
  const Address_CA read = lower_layer::Read_End_Point(stream);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read == address);
  // Reading builds a new object: equal in value to the one written, but not the same instance.
  EXPECT_NE(read.get(), address.get());
  const Address_CA other = lower_layer::Read_End_Point(stream);
  // The kind name in the bytes selects the class that is built, so the handle must hold an
  // Other_Address and not merely something with the same fields.
  ASSERT_NE(dynamic_cast<Other_Address*>(other.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Other_Address&>(*other).Port(), 65535);
  EXPECT_EQ(stream.Current_Length(), 0);
}

TEST(EndPoint, AnyNonZeroMarkerMeansAnAddressFollows) {
  // Writing puts 0x01 here, but a reader takes only 0 as null. The other 46 bytes are left as they
  // were.
  Bytes bytes = kEndPoint127Port80;
  bytes[0] = 0x07;
  Stream stream(64);
  Load(stream, bytes);
  EXPECT_TRUE(lower_layer::Read_End_Point(stream) == Test_Address::Make({127, 0, 0, 1}, 80));
}

TEST(EndPoint, UnknownKindNameIsUnregistered) {
  // Names must match exactly: one candidate differs only in letter case, another lacks the last
  // letter, and the empty name is no wildcard. The six field bytes that follow are well formed, so
  // the name alone causes the refusal.
  const char* names[] = {"LOWER_LAYER.ADDRESS", "NO.SUCH.KIND", "",
                         "tests.fixtures.test_address.kind", "TESTS.FIXTURES.TEST_ADDRESS.KIN"};
  for (const char* name : names) {
    Stream stream(128);
    lower_layer::Write_U8(stream, 1);
    lower_layer::Write_String(stream, name);
    lower_layer::Write_Raw(stream, Bytes{127, 0, 0, 1, 0, 80});
    try {
      lower_layer::Read_End_Point(stream);
      ADD_FAILURE() << name << " was accepted";
    } catch (const support::UNREGISTERED_KIND& error) {
      EXPECT_STREQ(error.what(), "UNREGISTERED_KIND");
    }
  }
}

// The second reader would set the flag and return a null handle, so if it took over, both checks
// at the end would fail.
TEST(EndPoint, SecondRegistrationOfAKindKeepsTheFirstReader) {
  bool second_called = false;
  lower_layer::Register_Address_Kind(fixtures::Test_Kind::Name,
                                     [&second_called](lower_layer::Root_Stream&) {
                                       second_called = true;
                                       return Address_CA();
                                     });
  Stream stream(64);
  Load(stream, kEndPoint127Port80);
  const Address_CA read = lower_layer::Read_End_Point(stream);
  EXPECT_FALSE(second_called);
  EXPECT_TRUE(read == Test_Address::Make({127, 0, 0, 1}, 80));
}

// The same bytes are refused before the registration and readable after it. The first check needs
// a name that nothing has registered earlier in the process, so no other test may use it.
TEST(EndPoint, RegistrationOfANewKindMakesItReadable) {
  Stream stream(64);
  lower_layer::Write_U8(stream, 1);
  lower_layer::Write_String(stream, "TESTS.LATE.KIND");
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3, 4, 0, 9});
  EXPECT_THROW(lower_layer::Read_End_Point(stream), support::UNREGISTERED_KIND);

  lower_layer::Register_Address_Kind(
      "TESTS.LATE.KIND", [](lower_layer::Root_Stream& s) { return Test_Address::Read_Fields(s); });
  // The refused read has already consumed the marker and the name, so the whole end point is
  // written again.
  stream.Reset();
  lower_layer::Write_U8(stream, 1);
  lower_layer::Write_String(stream, "TESTS.LATE.KIND");
  lower_layer::Write_Raw(stream, Bytes{1, 2, 3, 4, 0, 9});
  EXPECT_TRUE(lower_layer::Read_End_Point(stream) == Test_Address::Make({1, 2, 3, 4}, 9));
  // A null reader is refused when it is registered rather than when a datagram of that kind
  // arrives.
  EXPECT_THROW(lower_layer::Register_Address_Kind("TESTS.EMPTY.KIND", nullptr),
               support::RANGE_ERROR);
}

// ---------------------------------------------------------------------------------------
// Address handles

// Two handles and what a comparison of them answers.
struct Comparison_Case {
  const char* name;
  Address_CA left;
  Address_CA right;
  // The expected result of left == right in one test and of left >= right in the other; the order
  // of the two handles matters only for the second.
  bool answer;
};

// Null equals null and nothing else. For two objects the class counts as well as the fields, so
// the same octets and port in Other_Address are not equal. Each row is also tried with its sides
// exchanged, since equality must be symmetric.
TEST(AddressHandle, EqualityIsByValueAndClass) {
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 80);
  const Comparison_Case cases[] = {
      {"both null", nullptr, nullptr, true},
      {"left null", nullptr, a, false},
      {"right null", a, nullptr, false},
      {"same handle", a, a, true},
      {"same fields", a, Test_Address::Make({127, 0, 0, 1}, 80), true},
      {"other port", a, Test_Address::Make({127, 0, 0, 1}, 81), false},
      {"other host", a, Test_Address::Make({127, 0, 0, 2}, 80), false},
      {"other class, same fields", a, Other_Address::Make({127, 0, 0, 1}, 80), false},
  };
  for (const Comparison_Case& c : cases) {
    EXPECT_EQ(c.left == c.right, c.answer) << c.name;
    EXPECT_EQ(c.right == c.left, c.answer) << c.name;
  }
}

// Across classes the kind names decide, compared byte by byte as unsigned values; fields count
// only within one class. If the bytes were compared as signed characters, one above 127 would be
// negative and sort below the letters.
TEST(AddressHandle, OrderWithinAClassAndAcrossClasses) {
  const Address_CA low = Test_Address::Make({127, 0, 0, 1}, 80);
  const Address_CA high = Test_Address::Make({127, 0, 0, 1}, 81);
  const Address_CA other = Other_Address::Make({1, 1, 1, 1}, 1);
  // The fields are chosen to contradict the names: the smaller name carries the highest fields,
  // and high_byte, with the greater name, carries zeros. An order that looked at the fields first
  // would get these rows wrong.
  const Address_CA prefix = fixtures::Prefix_Address::Make({255, 255, 255, 255}, 65535);
  const Address_CA high_byte = fixtures::High_Address::Make({0, 0, 0, 0}, 0);
  const Comparison_Case cases[] = {
      {"equal", low, Test_Address::Make({127, 0, 0, 1}, 80), true},
      {"higher port", high, low, true},
      {"lower port", low, high, false},
      // "TESTS.FIXTURES.OTHER..." < "TESTS.FIXTURES.TEST...", whatever the fields.
      {"kind name O below T", other, low, false},
      {"kind name T above O", low, other, true},
      {"proper prefix is smaller", prefix, low, false},
      {"longer name above its prefix", low, prefix, true},
      {"byte above 127 sorts above letters", high_byte, low, true},
      {"letters below byte above 127", low, high_byte, false},
  };
  for (const Comparison_Case& c : cases) {
    EXPECT_EQ(c.left >= c.right, c.answer) << c.name;
  }
  // Equality has an answer for null handles but the order has none, so a null on either side
  // raises, even when both are null.
  EXPECT_THROW((void)(Address_CA() >= low), lower_layer::NULL_ADDRESS);
  EXPECT_THROW((void)(low >= Address_CA()), lower_layer::NULL_ADDRESS);
  EXPECT_THROW((void)(Address_CA() >= Address_CA()), lower_layer::NULL_ADDRESS);
}

TEST(AddressHandle, GetNewFreeImage) {
  Address_CA original = Test_Address::Make({10, 0, 0, 7}, 4000);
  // Get_New makes a second object of the same class and value, unlike copying the handle, which
  // shares the object as shown further down.
  Address_CA copy = lower_layer::Get_New(original);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_TRUE(copy == original);
  EXPECT_NE(dynamic_cast<Test_Address*>(copy.get()), nullptr);
  EXPECT_TRUE(lower_layer::Is_Null(lower_layer::Get_New(nullptr)));

  // The base class's Image is the kind name.
  EXPECT_EQ(lower_layer::Image(copy), "TESTS.FIXTURES.TEST_ADDRESS.KIND");
  EXPECT_EQ(lower_layer::Image(nullptr), "null");

  // Free clears only the handle it is given. The object lives on while share still refers to it,
  // so its port can be read afterwards.
  Address_CA share = original;
  lower_layer::Free(original);
  EXPECT_TRUE(lower_layer::Is_Null(original));
  EXPECT_FALSE(lower_layer::Is_Null(share));
  EXPECT_EQ(dynamic_cast<Test_Address&>(*share).Port(), 4000);
  lower_layer::Free(original);  // freeing a null handle is harmless
  EXPECT_TRUE(lower_layer::Is_Null(original));
}

TEST(AddressHandle, NullHandlesAreRefused) {
  Stream buffer(16);
  const Address_CA null;
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 5);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // In the rows with two addresses the source is valid, so the null destination alone causes the
  // error.
  const Case cases[] = {
      {"Bind", [&] { lower_layer::Bind(null, nullptr); }},
      {"Bind_Any", [&] { lower_layer::Bind_Any(null, nullptr); }},
      {"Unbind", [&] { lower_layer::Unbind(null); }},
      {"Send_No_Faults to", [&] { lower_layer::Send_No_Faults(null, buffer); }},
      {"Send_No_Faults from, to", [&] { lower_layer::Send_No_Faults(a, null, buffer); }},
      {"Send to", [&] { lower_layer::Send(null, buffer); }},
      {"Send from, to", [&] { lower_layer::Send(a, null, buffer); }},
      {"Receive", [&] { lower_layer::Receive(null, buffer); }},
  };
  // The network is a single shared instance that keeps records from earlier tests. Clearing it
  // lets the checks below prove that the refusals happened before anything reached an address
  // class.
  fixtures::Test_Network::Instance().Clear();
  for (const Case& c : cases) {
    EXPECT_THROW(c.call(), lower_layer::NULL_ADDRESS) << c.name;
  }
  EXPECT_TRUE(fixtures::Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_TRUE(fixtures::Test_Network::Instance().Calls().empty());
}

// A bad source is a RANGE_ERROR, whereas a null destination is NULL_ADDRESS. The source must be of
// the destination's class: Other_Address is refused although its octets are the same.
TEST(AddressHandle, SendFromNeedsASourceOfTheSameClass) {
  Stream buffer(16);
  const Address_CA to = Test_Address::Make({127, 0, 0, 1}, 5);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Send_No_Faults null from", [&] { lower_layer::Send_No_Faults(nullptr, to, buffer); }},
      {"Send_No_Faults other class",
       [&] {
         lower_layer::Send_No_Faults(Other_Address::Make({127, 0, 0, 1}, 6), to, buffer);
       }},
      {"Send null from", [&] { lower_layer::Send(nullptr, to, buffer); }},
      {"Send other class",
       [&] {
         lower_layer::Send(Other_Address::Make({127, 0, 0, 1}, 6), to, buffer);
       }},
  };
  fixtures::Test_Network::Instance().Clear();
  for (const Case& c : cases) {
    EXPECT_THROW(c.call(), support::RANGE_ERROR) << c.name;
  }
  EXPECT_TRUE(fixtures::Test_Network::Instance().Sent_Datagrams().empty());
}

TEST(AddressHandle, OperationsReachTheClass) {
  auto& network = fixtures::Test_Network::Instance();
  network.Clear();
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 5);
  const Address_CA b = Test_Address::Make({127, 0, 0, 2}, 6);
  lower_layer::Bind(a, nullptr);
  lower_layer::Bind_Any(b, nullptr);
  lower_layer::Unbind(a);
  EXPECT_EQ(network.Calls(), (std::vector<std::string>{"Bind 127.0.0.1:5", "Bind_Any 127.0.0.2:6",
                                                       "Unbind 127.0.0.1:5"}));

  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{1, 2, 3});
  lower_layer::Send_No_Faults(b, buffer);
  lower_layer::Send_No_Faults(a, b, buffer);
  const auto sent = network.Sent_Datagrams();
  ASSERT_EQ(sent.size(), 2u);
  // A send without a source is recorded with an empty sender.
  EXPECT_EQ(sent[0].from, "");
  EXPECT_EQ(sent[0].to, "127.0.0.2:6");
  EXPECT_EQ(sent[1].from, "127.0.0.1:5");
  EXPECT_EQ(sent[1].to, "127.0.0.2:6");
  // The second send from one buffer still carries all three bytes, so sending does not consume the
  // stream.
  EXPECT_EQ(sent[1].bytes, (Bytes{1, 2, 3}));
}

// ---------------------------------------------------------------------------------------
// Send and Receive through the fault injector

// Answers from a script (true, false, ...), the last answer repeating; counts the questions.
class Scripted_Model : public faults::Fault_Model {
 public:
  // Needs at least one answer: the lookup takes the size minus one, which would wrap around for an
  // empty list.
  explicit Scripted_Model(std::vector<bool> answers) : answers_(std::move(answers)) {}
  bool Should_Fail() override {
    // fetch_add gives each question its own number, even when several threads ask. With answers
    // {true, false}, question 0 gets true, question 1 false, and every later one is held at index
    // 1 and gets false.
    const int asked = asked_.fetch_add(1);
    return answers_[std::min<size_t>(static_cast<size_t>(asked), answers_.size() - 1)];
  }
  int Asked() const { return asked_.load(); }

 private:
  std::vector<bool> answers_;
  std::atomic<int> asked_{0};
};

// Clears the network around each test and takes the fault models out again afterwards. The
// injector is given plain pointers to models that live in the test body, so none may stay
// installed when a later test sends or receives.
class InjectedSendReceive : public ::testing::Test {
 protected:
  void SetUp() override { fixtures::Test_Network::Instance().Clear(); }
  void TearDown() override {
    for (faults::Fault_Type type :
         {faults::Fault_Type::SEND, faults::Fault_Type::RECEIVE, faults::Fault_Type::ANY}) {
      faults::Set_Fault_Model(nullptr, nullptr, type);
    }
    faults::Print_Information(false);
    fixtures::Test_Network::Instance().Clear();
  }
};

// The exact report lines of the injector. The tests join them in the order of the decisions, so a
// missing, extra or misplaced report fails the comparison too.
constexpr const char* kSendingFailure =
    "  ** Failure injector   .   .   .   .   .   (sending): FAILURE\n";
constexpr const char* kSendingCorrect =
    "  ** Failure injector   .   .   .   .   .   (sending): CORRECT\n";
constexpr const char* kReceivingFailure = "  ** Failure injector (receiving): FAILURE\n";
constexpr const char* kReceivingCorrect = "  ** Failure injector (receiving): CORRECT\n";

TEST_F(InjectedSendReceive, WithoutModelsEverySendGoesOutAndNothingPrints) {
  fixtures::Capture_Stdout capture;
  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{4, 2});
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 5);
  const Address_CA b = Test_Address::Make({127, 0, 0, 1}, 6);
  lower_layer::Send(b, buffer);
  lower_layer::Send(a, b, buffer);
  EXPECT_EQ(fixtures::Test_Network::Instance().Sent_Datagrams().size(), 2u);
  EXPECT_EQ(capture.Text(), "");
}

// A datagram is reported even when no model is installed to judge it, and then as CORRECT.
TEST_F(InjectedSendReceive, PrintingOnWithoutModelsReportsCorrect) {
  faults::Print_Information(true);
  fixtures::Capture_Stdout capture;
  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{4, 2});
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 5);
  lower_layer::Send(a, buffer);
  // Queued before the call so that Receive finds a datagram waiting.
  fixtures::Test_Network::Instance().Queue_Incoming(a, Bytes{7});
  lower_layer::Receive(a, buffer);
  EXPECT_EQ(capture.Text(), std::string(kSendingCorrect) + kReceivingCorrect);
}

// The caller learns nothing of the loss: the send returns normally, the network records nothing,
// and only the printed line tells. The single answer repeats, so it covers both sends.
TEST_F(InjectedSendReceive, AnyModelThatAlwaysFailsDropsEverySendSilently) {
  Scripted_Model model({true});
  faults::Set_Fault_Model(&model, nullptr, faults::Fault_Type::ANY);
  faults::Print_Information(true);
  fixtures::Capture_Stdout capture;
  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{4, 2});
  const Address_CA a = Test_Address::Make({127, 0, 0, 1}, 5);
  const Address_CA b = Test_Address::Make({127, 0, 0, 1}, 6);
  EXPECT_NO_THROW(lower_layer::Send(b, buffer));
  EXPECT_NO_THROW(lower_layer::Send(a, b, buffer));
  EXPECT_TRUE(fixtures::Test_Network::Instance().Sent_Datagrams().empty());
  EXPECT_EQ(model.Asked(), 2);
  EXPECT_EQ(capture.Text(), std::string(kSendingFailure) + kSendingFailure);
}

// The second model must be asked even when the first has already decided. If the check stopped
// early, any_model would have been asked 0 times after the first send, and its script would fall
// out of step with the datagrams.
TEST_F(InjectedSendReceive, SendModelIsAskedOncePerSendAndAnyIsStillAsked) {
  Scripted_Model send_model({true, false});
  Scripted_Model any_model({false});
  faults::Set_Fault_Model(&send_model, nullptr, faults::Fault_Type::SEND);
  faults::Set_Fault_Model(&any_model, nullptr, faults::Fault_Type::ANY);
  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{9});
  const Address_CA b = Test_Address::Make({127, 0, 0, 1}, 6);

  lower_layer::Send(b, buffer);  // SEND says true: dropped, but ANY was asked too
  EXPECT_EQ(send_model.Asked(), 1);
  EXPECT_EQ(any_model.Asked(), 1);
  EXPECT_TRUE(fixtures::Test_Network::Instance().Sent_Datagrams().empty());

  lower_layer::Send(b, buffer);  // both say false: sent
  EXPECT_EQ(send_model.Asked(), 2);
  EXPECT_EQ(any_model.Asked(), 2);
  ASSERT_EQ(fixtures::Test_Network::Instance().Sent_Datagrams().size(), 1u);
  EXPECT_EQ(fixtures::Test_Network::Instance().Sent_Datagrams()[0].bytes, Bytes{9});
}

// The injector's whole decision about one datagram, which the simulated network's send thread
// asks for each delayed datagram: the direction's model, then ANY, both always, one report
// each; nothing is sent.
TEST_F(InjectedSendReceive, DropsAsksTheDirectionThenAnyAndReportsEachDecision) {
  // The scripts line up per decision, and ANY uses one answer for each of the five. The third send
  // passes its own model but meets ANY's true; the first receive is dropped by its own model while
  // ANY's fourth answer is false.
  Scripted_Model send_model({false, true, false});
  Scripted_Model receive_model({true, false});
  Scripted_Model any_model({false, false, true, false, false});
  faults::Set_Fault_Model(&send_model, nullptr, faults::Fault_Type::SEND);
  faults::Set_Fault_Model(&receive_model, nullptr, faults::Fault_Type::RECEIVE);
  faults::Set_Fault_Model(&any_model, nullptr, faults::Fault_Type::ANY);
  faults::Print_Information(true);
  fixtures::Capture_Stdout capture;
  // The elements of a braced list are evaluated from left to right, so the five questions take the
  // scripted answers in the order written.
  const bool dropped[] = {
      faults::Drops(faults::Fault_Action::SENDING), faults::Drops(faults::Fault_Action::SENDING),
      faults::Drops(faults::Fault_Action::SENDING), faults::Drops(faults::Fault_Action::RECEIVING),
      faults::Drops(faults::Fault_Action::RECEIVING)};
  // The output is taken before the first expectation, because a failed one would print to standard
  // output as well.
  const std::string printed = capture.Text();
  EXPECT_FALSE(dropped[0]);
  EXPECT_TRUE(dropped[1]);  // SEND says true; ANY is asked all the same
  EXPECT_TRUE(dropped[2]);  // ANY says true
  EXPECT_TRUE(dropped[3]);  // RECEIVE says true
  EXPECT_FALSE(dropped[4]);
  EXPECT_EQ(send_model.Asked(), 3);
  EXPECT_EQ(receive_model.Asked(), 2);
  EXPECT_EQ(any_model.Asked(), 5);
  EXPECT_EQ(printed, std::string(kSendingCorrect) + kSendingFailure + kSendingFailure +
                         kReceivingFailure + kReceivingCorrect);
  EXPECT_TRUE(fixtures::Test_Network::Instance().Sent_Datagrams().empty());
}

TEST_F(InjectedSendReceive, ReceiveModelIsNotAskedOnSend) {
  // Set to answer true, so a send that consulted it by mistake would also lose its datagram.
  Scripted_Model receive_model({true});
  faults::Set_Fault_Model(&receive_model, nullptr, faults::Fault_Type::RECEIVE);
  Stream buffer(16);
  lower_layer::Write_Raw(buffer, Bytes{9});
  lower_layer::Send(Test_Address::Make({127, 0, 0, 1}, 6), buffer);
  EXPECT_EQ(receive_model.Asked(), 0);
  EXPECT_EQ(fixtures::Test_Network::Instance().Sent_Datagrams().size(), 1u);
}

// One call to Receive takes both datagrams: it discards the first, for which the model answers
// true, and goes on to the next instead of returning to the caller.
TEST_F(InjectedSendReceive, ReceiveDiscardsDroppedDatagramsAndReturnsTheNextSender) {
  Scripted_Model receive_model({true, false});
  Scripted_Model any_model({false});
  faults::Set_Fault_Model(&receive_model, nullptr, faults::Fault_Type::RECEIVE);
  faults::Set_Fault_Model(&any_model, nullptr, faults::Fault_Type::ANY);
  faults::Print_Information(true);
  auto& network = fixtures::Test_Network::Instance();
  const Address_CA local = Test_Address::Make({127, 0, 0, 1}, 5);
  const Address_CA first_sender = Test_Address::Make({127, 0, 0, 9}, 1);
  const Address_CA second_sender = Test_Address::Make({127, 0, 0, 9}, 2);
  network.Queue_Incoming(first_sender, Bytes{1, 1, 1, 1});
  network.Queue_Incoming(second_sender, Bytes{2, 2});

  fixtures::Capture_Stdout capture;
  Stream buffer(16);
  // The buffer starts with old content and its First at 2. Receive must replace both, and the two
  // bytes expected are fewer than the four of the discarded datagram, so leftovers of either would
  // show.
  lower_layer::Write_Raw(buffer, Bytes{0xEE, 0xEE, 0xEE});
  uint8_t one[1];
  buffer.Read(one);
  const Address_CA sender = lower_layer::Receive(local, buffer);
  EXPECT_TRUE(sender == second_sender);
  EXPECT_EQ(buffer.First(), 1);
  EXPECT_EQ(buffer.Get_All(), (Bytes{2, 2}));
  // Each model is asked once per datagram, the discarded one included.
  EXPECT_EQ(receive_model.Asked(), 2);
  EXPECT_EQ(any_model.Asked(), 2);
  EXPECT_EQ(capture.Text(), std::string(kReceivingFailure) + kReceivingCorrect);
}

}  // namespace
