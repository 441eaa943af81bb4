/*
 * Pins the byte layout of the chat datagrams from both sides, using byte strings assembled by hand
 * as the reference. Writers encode fixed values and are compared with those bytes; readers are fed
 * the same bytes and must return the values, so a matching mistake in a writer and its reader
 * still shows. Reading takes two calls in order: Read_Mode consumes the type byte, then the reader
 * for that type takes the remaining fields from the same stream. Further cases cover cut, overlong
 * and unregistered input, streams that are too small, and the wrap of sequence numbers.
 */
#include "messages/chat_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures/test_address.hpp"
#include "tests/fixtures/wire_bytes.hpp"

namespace {

namespace cm = chat_messages;
using cm::Message_Type;
using fixtures::Bytes;
using fixtures::Concat;
using fixtures::String_Bytes;
using fixtures::Test_Address;
using fixtures::Text_Bytes;
using lower_layer::Stream;

// The 47-byte encoding of a 127.0.0.1 end point of the 32-character test kind.
Bytes End_Point_Bytes(uint8_t port_high, uint8_t port_low) {
  // The 47 bytes are 9 of prefix, 32 of kind name, 4 of address and 2 of port. The name's length
  // 0x20 is stored low byte first, but the port high byte first: 5000 is 0x13, 0x88.
  return Concat({{0x01, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00},
                 Text_Bytes("TESTS.FIXTURES.TEST_ADDRESS.KIND"),
                 {0x7F, 0x00, 0x00, 0x01, port_high, port_low}});
}

const cm::End_Point_Type kPort80 = Test_Address::Make({127, 0, 0, 1}, 80);
const cm::End_Point_Type kPort5000 = Test_Address::Make({127, 0, 0, 1}, 5000);
const cm::End_Point_Type kPort5001 = Test_Address::Make({127, 0, 0, 1}, 5001);

// The length is 1 type byte + 47 for the end point + 4 for the number = 52, the figure the size
// and overflow tests rely on.
const Bytes kAck = Concat({{0x05}, End_Point_Bytes(0x00, 0x50), {0x07, 0x00, 0x00, 0x00}});
const Bytes kInit =
    Concat({{0x00}, End_Point_Bytes(0x13, 0x88), End_Point_Bytes(0x13, 0x89), String_Bytes("bob")});
const Bytes kWriter = Concat({{0x02},
                              End_Point_Bytes(0x00, 0x50),
                              {0x01, 0x00, 0x00, 0x00},
                              String_Bytes("ana"),
                              String_Bytes("hello")});
// The number 0x01020304 has four different bytes, so a swapped byte order cannot pass unnoticed;
// it travels as 04 03 02 01.
const Bytes kServer = Concat({{0x03},
                              End_Point_Bytes(0x13, 0x88),
                              {0x04, 0x03, 0x02, 0x01},
                              String_Bytes("server"),
                              String_Bytes("hi")});
// FE FF FF 7F is 2147483646, the largest sequence number before the wrap to 0.
const Bytes kLogout =
    Concat({{0x04}, End_Point_Bytes(0x13, 0x89), {0xFE, 0xFF, 0xFF, 0x7F}, String_Bytes("bob")});

// Resets first because tests reuse one stream for several datagrams, and bytes left from the last
// one would otherwise be read ahead of the new ones.
void Load(Stream& buffer, const Bytes& bytes) {
  buffer.Reset();
  lower_layer::Write_Raw(buffer, bytes);
}

TEST(ChatMessages, WritersProduceTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> write;
    Bytes bytes;
    // Worked out separately from the bytes, so an error in the helpers that build the expected
    // bytes shows up too.
    size_t size;
  };
  // A string costs 8 bytes plus its characters, so INIT is 1 + 47 + 47 + 11 = 106 and WRITER is 1
  // + 47 + 4 + 11 + 13 = 76.
  const Case cases[] = {
      {"WELCOME false", [](Stream& b) { cm::Write_Welcome(b, false); }, {0x01, 0x00}, 2},
      {"WELCOME true", [](Stream& b) { cm::Write_Welcome(b, true); }, {0x01, 0x01}, 2},
      {"ACK 7", [](Stream& b) { cm::Write_Ack(b, kPort80, 7); }, kAck, 52},
      {"INIT", [](Stream& b) { cm::Write_Init(b, kPort5000, kPort5001, "bob"); }, kInit, 106},
      {"WRITER", [](Stream& b) { cm::Write_Writer(b, kPort80, 1, "ana", "hello"); }, kWriter, 76},
      {"SERVER", [](Stream& b) { cm::Write_Server(b, kPort5000, 0x01020304, "server", "hi"); },
       kServer, 1 + 47 + 4 + 14 + 10},
      {"LOGOUT", [](Stream& b) { cm::Write_Logout(b, kPort5001, 2147483646, "bob"); }, kLogout, 63},
  };
  for (const Case& c : cases) {
    Stream buffer(1024);
    c.write(buffer);
    EXPECT_EQ(buffer.Get_All(), c.bytes) << c.name;
    // Still the full size after Get_All, which therefore must not consume what it returns.
    EXPECT_EQ(buffer.Current_Length(), static_cast<int64_t>(c.size)) << c.name;
    EXPECT_EQ(buffer.First(), 1) << c.name;
  }
}

TEST(ChatMessages, WritersStartFromAnEmptyBuffer) {
  Stream buffer(1024);
  lower_layer::Write_Raw(buffer, Bytes(1000, 0xEE));
  uint8_t some[10];
  // Moves the read position off the start, so that First() being 1 afterwards proves the writer
  // reset the stream rather than appending to it.
  buffer.Read(some);
  cm::Write_Welcome(buffer, false);
  EXPECT_EQ(buffer.First(), 1);
  EXPECT_EQ(buffer.Get_All(), (Bytes{0x01, 0x00}));
  // Without the reset a 52-byte ACK would not fit behind the 990 unread bytes.
  lower_layer::Write_Raw(buffer, Bytes(1000, 0xEE));
  // The 2 WELCOME bytes and the 1000 raw ones are still unread here; 52 more would need 1054 of
  // the 1024 available.
  cm::Write_Ack(buffer, kPort80, 7);
  EXPECT_EQ(buffer.Get_All(), kAck);
}

// The fields a numbered message from a named sender carries.
template <typename Message>
void Expect_Numbered(const char* kind, const Message& message, const cm::End_Point_Type& sender,
                     cm::Seq_N_Type seq_n, const std::string& nick) {
  // One side was decoded from bytes and the other made by Test_Address::Make, so the comparison
  // has to hold for end points obtained in different ways.
  EXPECT_TRUE(message.Sender_EP == sender) << kind;
  EXPECT_EQ(message.Seq_N, seq_n) << kind;
  EXPECT_EQ(message.Nick, nick) << kind;
}

TEST(ChatMessages, ReadersTakeTheFieldsFromLiteralDatagrams) {
  Stream buffer(1024);

  Load(buffer, kInit);
  // An assertion that stops the test, since the reader called next would interpret the fields of
  // another message type.
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::INIT);
  const cm::Init_Message init = cm::Read_Init(buffer);
  EXPECT_TRUE(init.Reply_EP == kPort5000);
  EXPECT_TRUE(init.Handler_EP == kPort5001);
  EXPECT_EQ(init.Nick, "bob");
  EXPECT_EQ(buffer.Current_Length(), 0);

  Load(buffer, {0x01, 0x01});
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::WELCOME);
  EXPECT_TRUE(cm::Read_Welcome(buffer).Accepted);
  Load(buffer, {0x01, 0x00});
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::WELCOME);
  EXPECT_FALSE(cm::Read_Welcome(buffer).Accepted);

  Load(buffer, kWriter);
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::WRITER);
  const cm::Writer_Message writer = cm::Read_Writer(buffer);
  Expect_Numbered("WRITER", writer, kPort80, 1u, "ana");
  EXPECT_EQ(writer.Text, "hello");
  EXPECT_EQ(buffer.Current_Length(), 0);

  Load(buffer, kServer);
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::SERVER);
  const cm::Server_Message server = cm::Read_Server(buffer);
  Expect_Numbered("SERVER", server, kPort5000, 0x01020304u, "server");
  EXPECT_EQ(server.Text, "hi");

  Load(buffer, kLogout);
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::LOGOUT);
  Expect_Numbered("LOGOUT", cm::Read_Logout(buffer), kPort5001, 2147483646u, "bob");

  Load(buffer, kAck);
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::ACK);
  const cm::Ack_Message ack = cm::Read_Ack(buffer);
  EXPECT_TRUE(ack.Sender_EP == kPort80);
  EXPECT_EQ(ack.Seq_N, 7u);
  EXPECT_EQ(buffer.Current_Length(), 0);
}

TEST(ChatMessages, EmptyTextAndNullEndPointRoundTrip) {
  Stream buffer(1024);
  // A null end point shrinks to the single byte 0x00, and an empty string to its 8 bytes with
  // bounds 1 and 0. The whole message is 1 + 1 + 4 + 8 + 8 = 22 bytes.
  cm::Write_Writer(buffer, nullptr, 9, "", "");
  EXPECT_EQ(buffer.Get_All(),
            (Bytes{0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::WRITER);
  const cm::Writer_Message writer = cm::Read_Writer(buffer);
  EXPECT_TRUE(lower_layer::Is_Null(writer.Sender_EP));
  EXPECT_EQ(writer.Seq_N, 9u);
  EXPECT_EQ(writer.Nick, "");
  EXPECT_EQ(writer.Text, "");
}

TEST(ChatMessages, BytesAfterTheLastFieldAreIgnored) {
  Stream buffer(1024);
  Load(buffer, Concat({kAck, {0xAA, 0xBB, 0xCC}}));
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::ACK);
  EXPECT_EQ(cm::Read_Ack(buffer).Seq_N, 7u);
  // The three extra bytes stay in the stream: the reader stops after its last field and does not
  // drain the rest.
  EXPECT_EQ(buffer.Current_Length(), 3);
}

TEST(ChatMessages, ReadModeReturnsAnyByteUnchanged) {
  struct Case {
    uint8_t byte;
    const char* image;
  };
  const Case cases[] = {{0, "INIT"},   {1, "WELCOME"}, {2, "WRITER"},  {3, "SERVER"},
                        {4, "LOGOUT"}, {5, "ACK"},     {6, "UNKNOWN"}, {255, "UNKNOWN"}};
  for (const Case& c : cases) {
    Stream buffer(16);
    // The second byte must survive, which shows that Read_Mode takes exactly one, even for a value
    // that names no message.
    Load(buffer, {c.byte, 0x42});
    const Message_Type mode = cm::Read_Mode(buffer);
    EXPECT_EQ(static_cast<uint8_t>(mode), c.byte);
    EXPECT_EQ(cm::Image(mode), c.image);
    EXPECT_EQ(buffer.Current_Length(), 1);
  }
  Stream empty(16);
  EXPECT_THROW(cm::Read_Mode(empty), support::END_OF_DATA);
}

TEST(ChatMessages, SequenceNumbersWrapAtTheModulus) {
  struct Case {
    cm::Seq_N_Type n;
    cm::Seq_N_Type next;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {2147483645u, 2147483646u}, {2147483646u, 0}};
  for (const Case& c : cases) EXPECT_EQ(cm::Next(c.n), c.next) << c.n;
  // Also requires Next to be usable in constant expressions.
  static_assert(cm::Next(2147483646u) == 0);
  EXPECT_EQ(cm::Seq_N_Modulus, 2147483647u);
}

TEST(ChatMessages, EveryCutDatagramFailsWithEndOfData) {
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::function<void(Stream&)> read;
  };
  const Case cases[] = {
      {"INIT", &kInit, [](Stream& b) { cm::Read_Init(b); }},
      {"WRITER", &kWriter, [](Stream& b) { cm::Read_Writer(b); }},
      {"SERVER", &kServer, [](Stream& b) { cm::Read_Server(b); }},
      {"LOGOUT", &kLogout, [](Stream& b) { cm::Read_Logout(b); }},
      {"ACK", &kAck, [](Stream& b) { cm::Read_Ack(b); }},
  };
  for (const Case& c : cases) {
    // Starts at 1 so that the type byte is present for Read_Mode, and stops one short of the full
    // size; for ACK that tries lengths 1 to 51, cutting inside each field and between fields.
    for (size_t keep = 1; keep < c.bytes->size(); ++keep) {
      Stream buffer(1024);
      Load(buffer, Bytes(c.bytes->begin(), c.bytes->begin() + keep));
      cm::Read_Mode(buffer);
      EXPECT_THROW(c.read(buffer), support::END_OF_DATA) << c.name << " cut to " << keep;
    }
  }
  Stream welcome(16);
  Load(welcome, {0x01});
  cm::Read_Mode(welcome);
  EXPECT_THROW(cm::Read_Welcome(welcome), support::END_OF_DATA);
}

TEST(ChatMessages, WriterCutInsideItsTextFailsWithEndOfData) {
  // Two of the five text characters are missing.
  Stream buffer(1024);
  Load(buffer, Bytes(kWriter.begin(), kWriter.end() - 2));
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::WRITER);
  EXPECT_THROW(cm::Read_Writer(buffer), support::END_OF_DATA);
  // The string announces 5 characters and only "hel" follows. Those three are consumed before the
  // error is raised, so a failed read does not put the stream back where it was.
  EXPECT_EQ(buffer.Current_Length(), 0);
}

TEST(ChatMessages, UnknownEndPointKindIsUnregistered) {
  Bytes ack = kAck;
  // Index 0 is the type and 1 to 9 the end point's prefix, so 10 is the first letter of the name.
  // The length stays right, and the failure comes from the lookup of the kind, not from missing
  // data.
  ack[10] = 'X';  // inside the kind name
  Stream buffer(1024);
  Load(buffer, ack);
  ASSERT_EQ(cm::Read_Mode(buffer), Message_Type::ACK);
  EXPECT_THROW(cm::Read_Ack(buffer), support::UNREGISTERED_KIND);
}

TEST(ChatMessages, WriterThatDoesNotFitOverflows) {
  // One byte less than an ACK needs; the 52-byte stream below shows that an exact fit is accepted.
  Stream small(51);
  EXPECT_THROW(cm::Write_Ack(small, kPort80, 7), lower_layer::STREAM_OVERFLOW);
  Stream exact(52);
  cm::Write_Ack(exact, kPort80, 7);
  EXPECT_EQ(exact.Get_All(), kAck);
  Stream one(1);
  EXPECT_THROW(cm::Write_Welcome(one, true), lower_layer::STREAM_OVERFLOW);
}

}  // namespace
