// The frame decoder alone: tables of client frames and what the server must make of them, and a
// deterministic fuzzer that feeds mutated frame streams in random pieces and holds the decoder
// to a plain reference reading of the same bytes. Run under the sanitizers (the CI build), an
// out-of-bounds read or write in the decoder stops here.
//
// The fuzz run is bounded by a count of cases (QUILLORY_FRAME_FUZZ_CASES, default 20000), so
// every run sees the same inputs; a failure prints the case number and its bytes.
#include "core/bridge/ws/frame_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/bridge/ws/deflate.hpp"

namespace {

using core::ws::FrameDecoder;
using Kind = FrameDecoder::Event::Kind;

// An owned copy of one decoder event, so that events can be collected while decoding goes on and
// then compared whole. A fail has its status in code; a close keeps its status in the first two
// payload bytes and leaves code at 0.
struct Seen {
  Kind kind;
  std::string payload;
  bool binary = false;
  int code = 0;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print readable events when a comparison fails. The names are indexed by the value of
// Kind, so their order must follow that enum.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  static const char* names[] = {"need_more", "message", "ping", "close", "fail"};
  return os << names[static_cast<int>(s.kind)] << "(" << s.payload.size() << " bytes" << (s.binary ? ", binary" : "")
            << (s.code ? ", " + std::to_string(s.code) : "") << ")";
}

// The defaults describe a valid client frame: final, masked, no reserved bits, shortest length. A
// test sets only what it wants to differ. The tables fill it by position, so reordering the fields
// would change their meaning.
struct FrameSpec {
  std::uint8_t opcode;
  std::string payload;
  bool fin = true;
  bool masked = true;
  std::uint8_t rsv = 0;  // bits 0x40, 0x20, 0x10 of the first byte
  int length_form = 0;   // 0: the shortest; 126 or 127: that form
};

// Encodes a frame exactly as asked and checks nothing, which lets the tests build frames that
// break the protocol.
std::string frame(const FrameSpec& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.opcode);
  const std::uint64_t n = f.payload.size();
  // The shortest form holds up to 125 in the second byte itself, up to 65535 in two more bytes,
  // and anything larger in eight.
  const int form = f.length_form ? f.length_form : (n < 126 ? 0 : n < 65536 ? 126 : 127);
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  if (form == 0) {
    out += static_cast<char>(mask_bit | static_cast<char>(n));
  } else if (form == 126) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(mask_bit | 127);
    // Lengths go out with the highest byte first.
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  if (!f.masked) return out + f.payload;
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(mask), 4);
  // The key repeats every four bytes; i & 3 is the place within it.
  for (std::size_t i = 0; i < f.payload.size(); ++i) out += static_cast<char>(f.payload[i] ^ mask[i & 3]);
  return out;
}

// A frame header announcing `length` with no payload behind it.
std::string bare_header(std::uint8_t first, std::uint64_t length) {
  std::string out(1, static_cast<char>(first));
  out += static_cast<char>(0x80 | 127);
  for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  // Any four bytes will do as the key; they complete the header, so that only the payload is
  // absent.
  return out + "MASK";
}

// Feeds `bytes` in pieces of at most `piece` bytes (0: at once) and records every event up to
// the end of the input or the stream's end.
std::vector<Seen> decode(FrameDecoder& d, std::string_view bytes, std::size_t piece = 0) {
  // The outer loop hands over one piece at a time; the inner one calls next, which moves `in` past
  // what it took, until the decoder asks for more. One piece may thus yield several events, or
  // none.
  std::vector<Seen> seen;
  std::size_t at = 0;
  while (true) {
    const std::size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
    std::string_view in = bytes.substr(at, n);
    for (;;) {
      const auto e = d.next(in);
      if (e.kind == Kind::need_more) break;
      seen.push_back({e.kind, std::string(e.payload), e.binary, e.close_code});
      // Both kinds end the stream, so the rest of the input is not offered.
      if (e.kind == Kind::close || e.kind == Kind::fail) return seen;
    }
    // The decoder must keep an unfinished frame itself: the next piece starts after this one, so
    // bytes left in `in` would be lost.
    EXPECT_TRUE(in.empty()) << "need_more left bytes untaken";
    at += n;
    // Checked after the decoder has run, so an empty input still makes one call and does not loop.
    if (at == bytes.size()) return seen;
  }
}

// Starts a fresh decoder for each stream; max bounds the size of a whole message, not of one
// frame.
std::vector<Seen> decode(std::string_view bytes, std::size_t max = 1000, std::size_t piece = 0) {
  FrameDecoder d(max);
  return decode(d, bytes, piece);
}

Seen message(std::string text, bool binary = false) { return {Kind::message, std::move(text), binary, 0}; }
Seen fail(int code) { return {Kind::fail, "", false, code}; }

constexpr std::uint8_t kText = core::ws::op_text, kBinary = core::ws::op_binary, kCont = core::ws::op_continuation,
                       kClose = core::ws::op_close, kPing = core::ws::op_ping, kPong = core::ws::op_pong;

// The payload of a close is the code in two bytes, high byte first, then the reason.
std::string close_frame(int code, std::string reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code);
  return frame({kClose, p + reason});
}

// The bound is the 1000 that decode takes by default: fragments of 990 and 10 bytes pass, 990 and
// 11 do not. Failures carry WebSocket close codes: 1002 for a protocol error, 1007 for bad data,
// 1009 for a message too big.
TEST(FrameDecoder, ClientFramesAndWhatTheServerMakesOfThem) {
  // 1000 is 0x03E8. The event hands on only these two bytes, so the reason "bye" is not expected
  // back.
  const std::string k1000("\x03\xe8", 2);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Seen> want;
  } cases[] = {
      {"text", frame({kText, "hello"}), {message("hello")}},
      {"binary is not checked as text", frame({kBinary, "\xff\xfe"}), {message("\xff\xfe", true)}},
      {"empty text", frame({kText, ""}), {message("")}},
      {"fragments join", frame({kText, "he", false}) + frame({kCont, "l", false}) + frame({kCont, "lo"}),
       {message("hello")}},
      {"a ping between fragments", frame({kText, "he", false}) + frame({kPing, "p"}) + frame({kCont, "llo"}),
       {{Kind::ping, "p"}, message("hello")}},
      {"pongs are taken silently", frame({kPong, "x"}) + frame({kText, "a"}), {message("a")}},
      {"two messages", frame({kText, "a"}) + frame({kBinary, "b"}), {message("a"), message("b", true)}},
      {"unmasked", frame({kText, "hi", true, false}), {fail(1002)}},
      {"rsv1 without deflate", frame({kText, "hi", true, true, 0x40}), {fail(1002)}},
      {"rsv2", frame({kText, "hi", true, true, 0x20}), {fail(1002)}},
      {"rsv3", frame({kText, "hi", true, true, 0x10}), {fail(1002)}},
      {"a continuation with nothing to continue", frame({kCont, "x"}), {fail(1002)}},
      {"a new message inside a fragmented one", frame({kText, "a", false}) + frame({kText, "b"}), {fail(1002)}},
      {"reserved data opcode", frame({3, "x"}), {fail(1002)}},
      {"reserved control opcode", frame({11, ""}), {fail(1002)}},
      {"fragmented control frame", frame({kPing, "x", false}), {fail(1002)}},
      {"control frame of 126 bytes", frame({kPing, std::string(126, 'x')}), {fail(1002)}},
      {"control frame of 125 bytes", frame({kPing, std::string(125, 'x')}), {{Kind::ping, std::string(125, 'x')}}},
      {"text that is not UTF-8", frame({kText, "\xc3"}), {fail(1007)}},
      {"UTF-8 cut between fragments", frame({kText, "\xd0", false}) + frame({kCont, "\x96"}), {message("\xd0\x96")}},
      {"close with a code", close_frame(1000, "bye"), {{Kind::close, k1000}}},
      {"close without a code", frame({kClose, ""}), {{Kind::close, ""}}},
      {"close of one byte", frame({kClose, "\x03"}), {fail(1002)}},
      {"close with 1005", close_frame(1005, ""), {fail(1002)}},
      {"close with 2999", close_frame(2999, ""), {fail(1002)}},
      {"close with 4999", close_frame(4999, ""), {{Kind::close, std::string("\x13\x87", 2)}}},
      {"close with a reason not UTF-8", close_frame(1000, "\xff"), {fail(1007)}},
      {"nothing after a close", close_frame(1000, "") + frame({kText, "late"}), {{Kind::close, k1000}}},
      {"the bound in the header, no payload sent", bare_header(0x81, 1001), {fail(1009)}},
      {"the 2^63 length", bare_header(0x81, 1ull << 63), {fail(1009)}},
      {"the bound on fragments summed", frame({kText, std::string(990, 'a'), false}) + bare_header(0x80, 11),
       {fail(1009)}},
      {"fragments up to the bound", frame({kText, std::string(990, 'a'), false}) + frame({kCont, std::string(10, 'b')}),
       {message(std::string(990, 'a') + std::string(10, 'b'))}},
      {"the bound exactly, 126 form", frame({kText, std::string(1000, 'x'), true, true, 0, 126}),
       {message(std::string(1000, 'x'))}},
      {"the bound exactly, 127 form", frame({kText, std::string(1000, 'x'), true, true, 0, 127}),
       {message(std::string(1000, 'x'))}},
      {"short length in the long form", frame({kText, "ok", true, true, 0, 127}), {message("ok")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.want) << c.name;
    // Small pieces cut through headers, keys and payloads, and the events must not depend on where
    // the cuts fall.
    for (std::size_t piece : {1, 3, 7}) EXPECT_EQ(decode(c.bytes, 1000, piece), c.want) << c.name << " in pieces of " << piece;
  }
}

TEST(FrameDecoder, MasksRunAcrossPiecesOfAnyLength) {
  std::string text;
  // The letters repeat every 26 bytes and the key every 4, so unmasking from a wrong place in the
  // key changes the text and is noticed.
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  const std::string bytes = frame({kText, text});
  for (std::size_t piece = 1; piece <= 17; ++piece) EXPECT_EQ(decode(bytes, 1000, piece), std::vector{message(text)});
}

TEST(FrameDecoder, ItTakesNothingAfterTheStreamEnded) {
  FrameDecoder d(1000);
  // The first frame lacks its mask and ends the stream; the second is valid, and is there to show
  // that it is still not read.
  const std::string bytes = frame({kText, "a", true, false}) + frame({kText, "b"});
  std::string_view in = bytes;
  EXPECT_EQ(d.next(in).close_code, 1002);
  const std::size_t left = in.size();
  EXPECT_EQ(d.next(in).kind, Kind::fail);
  EXPECT_EQ(in.size(), left);
}

// The compressor and the decoder must work under the same terms, so each test here takes both from
// this one place.
core::ws::DeflateTerms terms() { return {}; }

// A client's compressed frame: RSV1 on the first frame of the message.
std::string compressed_frame(core::ws::MessageDeflater& z, std::string_view text) {
  return frame({kText, z.deflate(text), true, true, 0x40});
}

TEST(FrameDecoder, CompressedMessagesAreInflatedWithinTheBound) {
  // The bound applies to the inflated text: 1001 equal letters compress to a few bytes, yet must
  // fail with 1009.
  struct Case {
    const char* name;
    std::string text;
    std::vector<Seen> want;
  } cases[] = {
      {"a small message", "{\"type\": \"get\", \"name\": \"settings\"}", {message("{\"type\": \"get\", \"name\": \"settings\"}")}},
      {"the bound exactly", std::string(1000, 'z'), {message(std::string(1000, 'z'))}},
      {"one past the bound", std::string(1001, 'z'), {fail(1009)}},
      {"a bomb", std::string(4 << 20, 'z'), {fail(1009)}},
      {"inflated text not UTF-8", "\xff\xfe", {fail(1007)}},
  };
  for (const auto& c : cases) {
    // Each case needs its own pair: compression carries a window between messages, and a decoder
    // that has failed takes nothing more.
    core::ws::MessageDeflater client(terms());
    FrameDecoder d(1000);
    d.use_deflate(terms());
    EXPECT_EQ(decode(d, compressed_frame(client, c.text)), c.want) << c.name;
  }
  // The window carries over from message to message, and a plain one may come between.
  core::ws::MessageDeflater client(terms());
  FrameDecoder d(1000);
  d.use_deflate(terms());
  std::string stream = compressed_frame(client, "abcabcabc");  // in order: the window runs on
  // This frame has no RSV1 and goes through neither compressor nor inflater, so the windows on
  // both sides stay in step.
  stream += frame({kText, "plain"});
  stream += compressed_frame(client, "abcabcabc");
  EXPECT_EQ(decode(d, stream, 5), (std::vector{message("abcabcabc"), message("plain"), message("abcabcabc")}));

  // Not deflate data at all; RSV1 on a continuation or a control frame.
  FrameDecoder bad(1000);
  bad.use_deflate(terms());
  // The low bits of 0xff announce the reserved deflate block type 3, which no inflater accepts.
  EXPECT_EQ(decode(bad, frame({kText, "\xff\xff\xff\xff", true, true, 0x40})), std::vector{fail(1007)});
  FrameDecoder cont(1000);
  cont.use_deflate(terms());
  EXPECT_EQ(decode(cont, frame({kText, "a", false}) + frame({kCont, "b", true, true, 0x40})), std::vector{fail(1002)});
  FrameDecoder control(1000);
  control.use_deflate(terms());
  EXPECT_EQ(decode(control, frame({kPing, "", true, true, 0x40})), std::vector{fail(1002)});
}

TEST(FrameEncoder, ServerHeadersInEveryLengthForm) {
  // The lengths stand on both sides of each change of form. Server frames carry no mask bit, so
  // the second byte is the plain length or 0x7e or 0x7f. The first is 0x81 for a final text frame,
  // and RSV1 makes it 0xc1.
  struct Case {
    std::size_t length;
    bool compressed;
    std::string want;
  } cases[] = {
      {0, false, std::string("\x81\x00", 2)},
      {125, false, "\x81\x7d"},
      {126, false, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, true, "\xc1\x7e\xff\xff"},
      {65536, false, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    char head[core::ws::kMaxServerHeader];
    const std::size_t n = core::ws::write_frame_header(kText, c.length, head, c.compressed);
    EXPECT_EQ(std::string(head, n), c.want) << c.length;
  }
  // A control frame holds at most 125 bytes; two go to the code, so 123 of the 200 bytes of reason
  // remain.
  EXPECT_EQ(core::ws::close_payload(1009, std::string(200, 'r')).size(), 125u);
}

// --- the fuzzer ------------------------------------------------------------------------------

// The same bytes read plainly, whole, with no deflate: what the decoder must say of them.
std::vector<Seen> reference(std::string_view b, std::size_t max) {
  // Reads frame by frame from i and returns at the first close or failure. The order of the checks
  // matters, since the decoder must report the same code when a frame breaks several rules at
  // once.
  std::vector<Seen> out;
  std::size_t i = 0;
  bool in_message = false, binary = false;
  std::string message;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  // An unfinished frame at the end adds no event here, just as the decoder would only ask for
  // more.
  while (b.size() - i >= 2) {
    const bool fin = byte(i) & 0x80;
    const int op = byte(i) & 0x0f;
    const std::size_t len7 = byte(i + 1) & 0x7f;
    // Counts the two fixed bytes and the longer length, but not the four key bytes, which are
    // added separately below.
    const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (b.size() - i < head) break;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (std::size_t k = 2; k < head; ++k) len = len << 8 | byte(i + k);
    }
    // Control frames must be final, at most 125 bytes long and a close, ping or pong. For data
    // frames, a continuation is right exactly when a message is open: opcode 0 with none open
    // fails, and so does opcode 1 or 2 inside one.
    const bool control = op >= 8;
    // With deflate off any of the three reserved bits is an error, and so is a missing mask bit.
    bool bad = (byte(i) & 0x70) || !(byte(i + 1) & 0x80);
    if (control)
      bad = bad || !fin || len > 125 || (op != 8 && op != 9 && op != 10);
    else
      bad = bad || op > 2 || (op == 0) != in_message;
    if (bad) return out.push_back(fail(1002)), out;
    // Comes before the test for a complete payload, because a message too big is refused from its
    // header alone. With 90 bytes gathered and a bound of 100, a header announcing 30 more fails
    // at once.
    if (!control && len + (in_message ? message.size() : 0) > max) return out.push_back(fail(1009)), out;
    if (b.size() - i < head + 4 + len) break;
    std::string payload(b.substr(i + head + 4, len));
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(payload[k] ^ b[i + head + (k % 4)]);
    i += head + 4 + len;
    if (op == 9) {
      out.push_back({Kind::ping, payload});
    } else if (op == 8) {
      // One byte cannot hold a code; an empty payload is allowed and means that none was given.
      if (payload.size() == 1) return out.push_back(fail(1002)), out;
      if (payload.size() >= 2) {
        const int code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        // Codes outside these ranges must not appear in a frame, for example 1005 or 2999.
        const bool known = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
        if (!known) return out.push_back(fail(1002)), out;
        if (!core::text::is_valid_utf8(payload.substr(2))) return out.push_back(fail(1007)), out;
      }
      return out.push_back({Kind::close, payload.substr(0, 2)}), out;
    } else if (op != 10) {
      // The comma puts both steps under the condition: a first frame clears the old message and
      // sets its type, while a continuation keeps both.
      if (op != 0) message.clear(), binary = op == 2;
      message += payload;
      in_message = !fin;
      if (fin) {
        // Checked only on the joined message, since a character may be split: \xd0 in one fragment
        // and \x96 in the next are valid together.
        if (!binary && !core::text::is_valid_utf8(message)) return out.push_back(fail(1007)), out;
        out.push_back(Seen{Kind::message, message, binary, 0});
      }
    }
  }
  return out;
}

// A xorshift generator; the state must not start at 0, because shifts and xors would keep it
// there.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Returns 0 for n = 0, where the remainder would divide by zero.
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Well-formed streams to start from, which reach fragments, a ping between them, each length form
// and closes. Some pass the fuzzer's bound of 100 even unchanged, such as the fragments of 90 and
// 30 bytes.
std::vector<std::string> seeds() {
  return {
      frame({kText, "{\"type\": \"get\", \"name\": \"settings\", \"id\": 1}"}),
      frame({kText, "\xd0\x9f\xd1\x80\xd0\xb8", false}) + frame({kPing, "?"}) + frame({kCont, "\xd0\xb2"}),
      frame({kBinary, std::string(200, '\0')}) + close_frame(1000, "bye"),
      frame({kText, std::string(90, 'a'), false}) + frame({kCont, std::string(30, 'b')}),
      frame({kText, std::string(130, 'c'), true, true, 0, 126}) + frame({kPong, ""}),
      frame({kText, "x", true, true, 0, 127}) + close_frame(4001, ""),
  };
}

std::size_t case_count() {
  if (const char* v = std::getenv("QUILLORY_FRAME_FUZZ_CASES")) return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
  return 20000;
}

// Applies one to three changes: overwrite a byte, flip a bit, erase up to eight bytes, insert a
// whole stream anywhere, or append one. Inserting keeps many frames intact, so that damage also
// appears deep inside a stream.
std::string mutate(std::string s, const std::vector<std::string>& corpus, Rng& rng) {
  const std::size_t rounds = 1 + rng.below(3);
  for (std::size_t r = 0; r < rounds; ++r) {
    switch (rng.below(5)) {
      case 0:
        // An earlier round may have erased everything, and an empty string has no byte to write
        // to.
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.below(256));
        break;
      case 1:
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 2:
        // erase stops at the end of the string, so the count may reach past it.
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(8));
        break;
      case 3: {
        const std::string& other = corpus[rng.below(corpus.size())];
        // The + 1 allows an insertion after the last byte.
        s.insert(rng.below(s.size() + 1), other);
        break;
      }
      default:
        s += corpus[rng.below(corpus.size())];
        break;
    }
  }
  return s;
}

std::string printable(const std::string& s) {
  std::string out;
  char buf[8];
  // Unsigned, so that 0xff prints as "ff" and not as a sign-extended int.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(FrameDecoderFuzz, EveryStreamReadsAsThePlainReadingInAnyPieces) {
  constexpr std::size_t kMax = 100;  // small, so that fragments summed pass it
  const auto corpus = seeds();
  // With a fixed seed, case n is the same in every run; raising the count only adds cases after
  // the earlier ones.
  Rng rng{20261227};
  const std::size_t cases = case_count();
  for (std::size_t n = 0; n < cases; ++n) {
    const std::string bytes = mutate(corpus[rng.below(corpus.size())], corpus, rng);
    const auto want = reference(bytes, kMax);
    // Runs from 1 to one more than the size: never 0, which decode takes as "all at once", and
    // sometimes larger than the whole stream.
    const std::size_t piece = 1 + rng.below(bytes.size() + 1);
    ASSERT_EQ(decode(bytes, kMax, piece), want) << n << " in pieces of " << piece << ": " << printable(bytes);
    // The second run, uncut, separates a fault in joining pieces from one in reading the frames.
    ASSERT_EQ(decode(bytes, kMax), want) << n << ": " << printable(bytes);
  }
}

}  // namespace
