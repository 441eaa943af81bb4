// Writes the seed corpus of the fuzz targets, from the chat message writers:
//
//   fuzz_make_corpus <directory>     (normally fuzz/corpus)
//
// <directory>/fuzz_stream_readers/  one value or message of every kind, in the reader target's
//                                   layout (operation count, operations, bytes)
// <directory>/fuzz_server_handler/  conversations as the hub sees them: records of datagrams
// <directory>/fuzz_client_handler/  conversations as a term's handler end point sees them
//
// Every end point is on this machine (127.0.0.0/8), except the ones on 0.0.0.0 that stand for
// a sender whose source address does not match the message. Nothing is sent.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "messages/chat_messages.hpp"
#include "transport/lower_layer.hpp"
#include "transport/lower_layer_udp.hpp"

namespace {

namespace cm = chat_messages;
namespace ll = lower_layer;
using fuzz_support::Op;
using Bytes = std::vector<uint8_t>;

std::filesystem::path root;

void Save(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

cm::End_Point_Type Ep(const char* ip, int port) {
  return lower_layer_udp::Build(ip, port);
}

// ---- the stream-reader target: [count - 1][ops][bytes]

Bytes Reader_Input(std::initializer_list<Op> ops, const ll::Stream& bytes) {
  Bytes input;
  input.push_back(static_cast<uint8_t>(ops.size() - 1));
  for (Op op : ops) input.push_back(static_cast<uint8_t>(op));
  const Bytes data = bytes.Get_All();
  input.insert(input.end(), data.begin(), data.end());
  return input;
}

void Stream_Reader_Seeds() {
  const std::string target = "fuzz_stream_readers";
  const auto uni = Ep("127.0.0.1", 80);
  const auto multi = Ep("224.0.0.1", 5000);
  ll::Stream s(1024);

  s.Reset();
  ll::Write_U8(s, 0x7F);
  ll::Write_Boolean(s, true);
  ll::Write_U16(s, 0x0102);
  ll::Write_U32(s, 258);
  ll::Write_I32(s, -2);
  Save(target, "values", Reader_Input({Op::U8, Op::BOOLEAN, Op::U16, Op::U32, Op::I32}, s));

  s.Reset();
  ll::Write_Raw(s, std::vector<uint8_t>{127, 0, 0, 1, 0, 80});
  ll::Write_Enum(s, cm::Message_Type::ACK);
  Save(target, "raw-enum", Reader_Input({Op::RAW, Op::ENUM}, s));

  s.Reset();
  ll::Write_String(s, "abc");
  ll::Write_String(s, "");
  Save(target, "strings", Reader_Input({Op::STRING}, s));

  s.Reset();
  ll::Write_End_Point(s, uni);
  ll::Write_End_Point(s, nullptr);
  ll::Write_End_Point(s, multi);
  Save(target, "end-points", Reader_Input({Op::END_POINT}, s));

  // Each message once behind Read_Mode, and once through its reader alone.
  const auto client = Ep("127.0.0.1", 5002);
  struct Message {
    const char* name;
    Op fields;
    void (*write)(ll::Stream&, const cm::End_Point_Type&, const cm::End_Point_Type&);
  };
  const Message messages[] = {
      {"init", Op::INIT_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type& a, const cm::End_Point_Type& c) {
         cm::Write_Init(b, a, c, "ana");
       }},
      {"welcome", Op::WELCOME_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type&, const cm::End_Point_Type&) {
         cm::Write_Welcome(b, true);
       }},
      {"writer", Op::WRITER_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type& a, const cm::End_Point_Type&) {
         cm::Write_Writer(b, a, 1, "ana", "hello");
       }},
      {"server", Op::SERVER_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type& a, const cm::End_Point_Type&) {
         cm::Write_Server(b, a, 2147483646u, "server", "bob joins the chat");
       }},
      {"logout", Op::LOGOUT_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type& a, const cm::End_Point_Type&) {
         cm::Write_Logout(b, a, 7, "ana");
       }},
      {"ack", Op::ACK_FIELDS,
       [](ll::Stream& b, const cm::End_Point_Type& a, const cm::End_Point_Type&) {
         cm::Write_Ack(b, a, 7);
       }},
  };
  for (const Message& m : messages) {
    s.Reset();
    m.write(s, uni, client);
    Save(target, std::string("message-") + m.name, Reader_Input({Op::MESSAGE}, s));
    ll::Stream fields(1024);
    m.write(fields, uni, client);
    ll::Read_U8(fields);  // drop the kind byte
    Save(target, std::string("fields-") + m.name, Reader_Input({m.fields}, fields));
  }
  s.Reset();
  ll::Write_U8(s, 6);
  Save(target, "message-unknown-kind", Reader_Input({Op::MESSAGE}, s));
}

// ---- the handler targets: records of datagrams

class Conversation {
 public:
  explicit Conversation(Bytes prelude = {}) : prelude_(std::move(prelude)) {}
  Conversation& Init(const cm::End_Point_Type& reply, const cm::End_Point_Type& handler,
                     const char* nick) {
    cm::Write_Init(buffer_, reply, handler, nick);
    return Add();
  }
  Conversation& Welcome(bool accepted) {
    cm::Write_Welcome(buffer_, accepted);
    return Add();
  }
  Conversation& Writer(const cm::End_Point_Type& sender, cm::Seq_N_Type n, const char* nick,
                       const std::string& text) {
    cm::Write_Writer(buffer_, sender, n, nick, text);
    return Add();
  }
  Conversation& Server(const cm::End_Point_Type& sender, cm::Seq_N_Type n, const char* nick,
                       const std::string& text) {
    cm::Write_Server(buffer_, sender, n, nick, text);
    return Add();
  }
  Conversation& Logout(const cm::End_Point_Type& sender, cm::Seq_N_Type n, const char* nick) {
    cm::Write_Logout(buffer_, sender, n, nick);
    return Add();
  }
  Conversation& Ack(const cm::End_Point_Type& sender, cm::Seq_N_Type n) {
    cm::Write_Ack(buffer_, sender, n);
    return Add();
  }
  // The next datagram comes from another host (record flags bit 0).
  Conversation& Elsewhere() {
    flags_ = 1;
    return *this;
  }
  Conversation& Raw(const Bytes& bytes) {
    buffer_.Reset();
    ll::Write_Raw(buffer_, bytes);
    return Add();
  }
  // Cuts the last datagram short by `bytes`.
  Conversation& Cut_Last(size_t bytes) {
    input_.resize(input_.size() - bytes);
    const size_t length = last_length_ - bytes;
    input_[last_at_ + 1] = static_cast<uint8_t>(length & 0xFF);
    input_[last_at_ + 2] = static_cast<uint8_t>(length >> 8);
    return *this;
  }
  void Save_As(const std::string& target, const std::string& name) {
    Bytes all = prelude_;
    all.insert(all.end(), input_.begin(), input_.end());
    Save(target, name, all);
  }

 private:
  Conversation& Add() {
    last_at_ = input_.size();
    last_length_ = static_cast<size_t>(buffer_.Current_Length());
    fuzz_support::Append_Record(input_, flags_, buffer_);
    flags_ = 0;
    return *this;
  }
  Bytes prelude_;
  ll::Stream buffer_{1024};
  Bytes input_;
  uint8_t flags_ = 0;
  size_t last_at_ = 0;
  size_t last_length_ = 0;
};

// A conversation with the hub's prelude: max_clients 3.
Conversation Hub() {
  return Conversation(Bytes{1});
}

void Server_Handler_Seeds() {
  const std::string target = "fuzz_server_handler";
  const auto ana_reply = Ep("127.0.0.1", 5001), ana = Ep("127.0.0.1", 5002);
  const auto bob_reply = Ep("127.0.0.1", 5011), bob = Ep("127.0.0.1", 5012);
  const auto cid_reply = Ep("127.0.0.1", 5021), cid = Ep("127.0.0.1", 5022);
  const auto dan_reply = Ep("127.0.0.1", 5031), dan = Ep("127.0.0.1", 5032);
  const auto hub = Ep("127.0.0.1", 6000);
  const auto elsewhere = Ep("0.0.0.0", 5002);

  Hub().Init(ana_reply, ana, "ana").Save_As(target, "init");
  Hub()
      .Init(ana_reply, ana, "ana")
      .Init(ana_reply, ana, "ana")  // its WELCOME was lost
      .Init(bob_reply, ana, "ana")  // same nick, same handler end point
      .Init(cid_reply, cid, "ana")  // nick in use elsewhere
      .Save_As(target, "init-repeated-and-refused");
  Hub()
      .Init(ana_reply, ana, "ana")
      .Init(bob_reply, bob, "bob")
      .Ack(ana, 1)  // ana acknowledges "bob joins the chat"
      .Writer(ana, 1, "ana", "hello bob")
      .Ack(bob, 1)
      .Writer(ana, 1, "ana", "hello bob")  // a duplicate: ACK only
      .Writer(ana, 3, "ana", "from the future")
      .Writer(ana, 2, "ana", "")
      .Writer(bob, 1, "bob", "hi ana")
      .Ack(ana, 2)
      .Ack(ana, 99)  // nothing pending under that number
      .Logout(ana, 3, "ana")
      .Logout(ana, 3, "ana")  // repeated after it was taken
      .Ack(bob, 2)
      .Save_As(target, "chat-and-logout");
  Hub()
      .Init(ana_reply, ana, "ana")
      .Init(bob_reply, bob, "bob")
      .Init(cid_reply, cid, "cid")
      .Init(dan_reply, dan, "dan")  // the table of 3 is full: the idlest goes
      .Writer(ana, 1, "ana", "am I still here?")
      .Logout(ana, 1, "ana")
      .Init(ana_reply, ana, "ana")  // back again
      .Writer(ana, 1, "ana", "again")
      .Save_As(target, "expulsion-and-rejoin");
  Hub()
      .Writer(ana, 1, "ana", "nobody knows me")
      .Writer(ana, 0, "ana", "an old number")
      .Logout(ana, 0, "ana")
      .Logout(ana, 0, "ana")
      .Save_As(target, "unknown-and-banned");
  Hub()
      .Init(elsewhere, elsewhere, "eve")  // claims another host: dropped
      .Elsewhere()
      .Init(ana_reply, ana, "ana")  // sent from another host: dropped
      .Init(ana_reply, ana, "ana")
      .Elsewhere()
      .Writer(ana, 1, "ana", "spoofed")
      .Writer(elsewhere, 1, "ana", "spoofed")
      .Elsewhere()
      .Ack(ana, 1)
      .Elsewhere()
      .Logout(ana, 1, "ana")
      .Elsewhere()
      .Init(elsewhere, elsewhere, "eve")  // another host speaking for itself
      .Save_As(target, "sender-mismatch");
  Hub()
      .Init(ana_reply, ana, "a\x1b[2Jna\a")
      .Init(bob_reply, bob, "bob")
      .Writer(ana, 1, "a\x1b[2Jna\a", std::string("bell\a, escape\x1b[H, nul ") + '\0' + " del\x7f")
      .Save_As(target, "control-characters");
  Hub()
      .Welcome(true)
      .Server(hub, 1, "server", "not for the hub")
      .Raw({6})
      .Raw({255, 1, 2})
      .Raw({})
      .Init(ana_reply, ana, "ana")
      .Cut_Last(2)
      .Writer(ana, 1, "ana", "cut inside the text")
      .Cut_Last(3)
      .Save_As(target, "ignored-and-malformed");
  Hub()
      .Init(ana_reply, ana, "ana")
      .Init(bob_reply, bob, "bob")
      .Writer(ana, 1, "ana", std::string(900, 'x'))
      .Save_As(target, "long-line");
  {
    // Five clients, and more lines than the pending table can keep unacknowledged: the relay
    // is refused once it is full, until an ACK frees a cell.
    Conversation c(Bytes{3});
    const auto eve_reply = Ep("127.0.0.1", 5041), eve = Ep("127.0.0.1", 5042);
    c.Init(ana_reply, ana, "ana")
        .Init(bob_reply, bob, "bob")
        .Init(cid_reply, cid, "cid")
        .Init(dan_reply, dan, "dan")
        .Init(eve_reply, eve, "eve");
    for (cm::Seq_N_Type n = 1; n <= 23; ++n) c.Writer(ana, n, "ana", "line");  // 23 is refused
    // Each client acknowledges its first SERVER (a join announcement): room for one more relay.
    c.Ack(ana, 1).Ack(bob, 1).Ack(cid, 1).Ack(dan, 1);
    c.Writer(ana, 23, "ana", "line").Writer(ana, 24, "ana", "line");
    c.Save_As(target, "full-pending-table");
  }
}

void Client_Handler_Seeds() {
  const std::string target = "fuzz_client_handler";
  const auto hub = Ep("127.0.0.1", 6000);
  const auto elsewhere = Ep("0.0.0.0", 6000);
  const auto me = Ep("127.0.0.1", 5002);
  const auto my_reply = Ep("127.0.0.1", 5001);
  // The prelude: [pending: bit 0 a WRITER, bit 1 a LOGOUT][Expected_Seq_N][WRITER number]
  // [LOGOUT number], numbers little-endian.
  auto prelude = [](uint8_t pending, uint32_t expected, uint32_t writer, uint32_t logout) {
    Bytes p{pending};
    for (uint32_t n : {expected, writer, logout}) {
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    return p;
  };
  {
    Conversation c(prelude(0, 1, 0, 0));
    c.Server(hub, 1, "server", "bob joins the chat")
        .Server(hub, 1, "server", "bob joins the chat")  // again: ACK only
        .Server(hub, 3, "bob", "from the future")
        .Server(hub, 2, "bob", "hello")
        .Server(hub, 3, "bob", "from the future")
        .Server(hub, 0, "bob", "an old number")
        .Save_As(target, "server-lines");
  }
  {
    Conversation c(prelude(3, 1, 1, 2));
    c.Ack(hub, 1)     // the WRITER
        .Ack(hub, 1)  // a duplicate ACK
        .Ack(hub, 2)  // the LOGOUT
        .Save_As(target, "acks");
  }
  {
    Conversation c(prelude(2, 5, 0, 9));
    c.Elsewhere()
        .Ack(hub, 9)  // sent from another host than the hub's
        .Elsewhere()
        .Server(hub, 5, "bob", "spoofed")
        .Server(elsewhere, 5, "bob", "names another sender")
        .Ack(hub, 9)
        .Save_As(target, "sender-mismatch");
  }
  {
    Conversation c(prelude(0, 2147483646u, 0, 0));
    c.Server(hub, 2147483646u, "bob", "the last number")
        .Server(hub, 0, "bob", "after the wrap")
        .Save_As(target, "wrap-around");
  }
  {
    Conversation c(prelude(1, 1, 1, 0));
    c.Init(my_reply, me, "ana")
        .Welcome(true)
        .Writer(me, 1, "ana", "not for a term")
        .Logout(me, 1, "ana")
        .Raw({6})
        .Raw({})
        .Server(hub, 1, "bob", "cut inside the text")
        .Cut_Last(3)
        .Ack(hub, 1)
        .Cut_Last(1)
        .Save_As(target, "ignored-and-malformed");
  }
  {
    Conversation c(prelude(0, 1, 0, 0));
    c.Server(hub, 1, "b\x1b[2Job\a", std::string("bell\a, escape\x1b[H, nul ") + '\0' + " del\x7f")
        .Save_As(target, "control-characters");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus <directory>\n");
    return 2;
  }
  root = argv[1];
  Stream_Reader_Seeds();
  Server_Handler_Seeds();
  Client_Handler_Seeds();
  return 0;
}
