/*
 * Turns received bytes into WebSocket events and builds the headers and close payloads for the
 * other direction. `FrameDecoder::next` alternates between two states: it parses and checks a
 * header, then copies and unmasks the payload over as many calls as the bytes need. A whole frame
 * goes to `frame_done`, which yields an event or lets the loop go on to the next frame. Data
 * fragments gather in one buffer and control frames use another, so a ping between two fragments
 * leaves the message intact.
 */
#include "core/bridge/ws/frame_codec.hpp"

#include <cstring>

#include "base/text.hpp"

namespace core::ws {

// The length takes the shortest of three forms: 125 sits in the second byte itself, 300 is written
// as 126, 1, 44, and 70000 as 127 and eight bytes, the highest first.
std::size_t write_frame_header(std::uint8_t opcode, std::size_t length, char (&out)[kMaxServerHeader], bool compressed) {
  out[0] = static_cast<char>(0x80 | (compressed ? 0x40 : 0) | opcode);
  if (length < 126) {
    out[1] = static_cast<char>(length);
    return 2;
  }
  if (length < 65536) {
    out[1] = 126;
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
  return 10;
}

bool valid_close_code(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

// The code goes high byte first, so 1000 becomes 0x03 0xE8. With 123 bytes of reason the payload
// reaches 125, the most a control frame may carry.
std::string close_payload(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p += reason.substr(0, 123);
  return p;
}

void unmask(char* data, std::size_t n, const unsigned char (&mask)[4], std::size_t offset) {
  unsigned char eight[8];
  // The mask is turned to the payload position, so at offset 5 the pattern starts with mask[1]. It
  // repeats every four bytes, which lets the same eight serve each word and the tail.
  for (int i = 0; i < 8; ++i) eight[i] = mask[(offset + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, eight, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    // Copying through memcpy avoids unaligned access, and as data and mask are loaded alike, the
    // byte order of the machine does not matter.
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ eight[i & 7]);
}

FrameDecoder::FrameDecoder(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

void FrameDecoder::use_deflate(const DeflateTerms& terms) { inflater_ = std::make_unique<MessageInflater>(terms); }

FrameDecoder::Event FrameDecoder::fail(int code) {
  ended_.kind = Event::Kind::fail;
  ended_.close_code = code;
  ended_.payload = {};
  return ended_;
}

FrameDecoder::Event FrameDecoder::next(std::string_view& in) {
  for (;;) {
    if (ended_.kind != Event::Kind::need_more) return ended_;
    if (in_payload_) {
      std::string& into = opcode_ >= op_close ? control_ : message_;
      const std::size_t take = std::min(remaining_, in.size());
      // The buffer already has its full size, so the write position is counted back from its end:
      // with 10 bytes in all and 4 to come, writing goes on at 6.
      char* at = into.data() + (into.size() - remaining_);
      std::memcpy(at, in.data(), take);
      unmask(at, take, mask_, offset_);
      in.remove_prefix(take);
      remaining_ -= take;
      offset_ += take;
      // Bytes are still owed only when `in` has been emptied, so the caller may drop its input
      // here.
      if (remaining_ > 0) return {};
      in_payload_ = false;
      ++frames_;
      Event done = frame_done();
      if (done.kind != Event::Kind::need_more) return done;
      continue;
    }
    // A header cut between two calls is kept here until it is whole (14 bytes at most).
    const std::size_t kept = head_.size();
    std::string_view src = in;
    if (kept > 0) {
      // These bytes are only borrowed: `in` is not advanced until the header is whole, as some of
      // them may already belong to the payload.
      head_.append(in.substr(0, kMaxClientHeader - kept));
      src = head_;
    }
    auto wait_for_more = [&] {
      // With a part kept from before, `head_` has taken in all of `in` above, because a header
      // still incomplete is below the 14-byte cap.
      if (kept == 0) head_.assign(in);
      in.remove_prefix(in.size());
      return Event{};
    };
    if (src.size() < 2) return wait_for_more();
    const auto* p = reinterpret_cast<const unsigned char*>(src.data());
    const unsigned char b0 = p[0], b1 = p[1];
    const bool fin = b0 & 0x80;
    const std::uint8_t opcode = b0 & 0x0F;
    std::size_t head = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) head += 2;
    if (length == 127) head += 8;
    if (src.size() < head) return wait_for_more();
    if (length == 126) length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
    if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    }
    const bool control = opcode >= 8;
    // Reserved bits (the first only for the first frame of a message, once deflate is agreed),
    // an unmasked client frame.
    const bool rsv1 = b0 & 0x40;
    bool bad = (b0 & 0x30) != 0 || !(b1 & 0x80) || (rsv1 && (!inflater_ || control || opcode == op_continuation));
    if (control) {
      bad = bad || !fin || length > 125 || (opcode != op_close && opcode != op_ping && opcode != op_pong);
    } else {
      // A continuation is valid only inside a message, and a new text or binary frame only outside
      // one.
      bad = bad || opcode > op_binary || (opcode == op_continuation) != in_message_;
    }
    if (bad) return fail(close_protocol_error);
    // The bound holds at the header, on the fragments of one message summed.
    if (!control && length > max_message_bytes_ - (in_message_ ? message_.size() : 0)) return fail(close_too_big);
    if (src.size() < head + 4) return wait_for_more();
    std::memcpy(mask_, p + head, 4);
    // The kept bytes left `in` during earlier calls: of an 8-byte header with 3 kept, 5 are
    // removed now.
    in.remove_prefix(head + 4 - kept);
    head_.clear();
    if (control) {
      control_.clear();
    } else if (!in_message_) {
      // Cleared by the first frame only; later fragments append and inherit its type and
      // compression flag.
      message_.clear();
      binary_ = opcode == op_binary;
      compressed_ = rsv1;
    }
    std::string& into = control ? control_ : message_;
    into.resize(into.size() + static_cast<std::size_t>(length));
    opcode_ = opcode;
    fin_ = fin;
    remaining_ = static_cast<std::size_t>(length);
    offset_ = 0;
    // An empty payload goes this way too: the next round copies nothing and completes the frame.
    in_payload_ = true;
  }
}

FrameDecoder::Event FrameDecoder::frame_done() {
  Event e;
  if (opcode_ == op_ping) {
    e.kind = Event::Kind::ping;
    e.payload = control_;
    return e;
  }
  // A pong yields no event, so `next` carries on with the following frame.
  if (opcode_ == op_pong) return e;
  if (opcode_ == op_close) {
    // An empty close is allowed, but a single byte cannot hold a code.
    if (control_.size() == 1) return fail(close_protocol_error);
    if (control_.size() >= 2) {
      const int code = static_cast<unsigned char>(control_[0]) << 8 | static_cast<unsigned char>(control_[1]);
      if (!valid_close_code(code)) return fail(close_protocol_error);
      if (!text::is_valid_utf8(std::string_view(control_).substr(2))) return fail(close_bad_payload);
    }
    ended_.kind = Event::Kind::close;
    ended_.payload = std::string_view(control_).substr(0, 2);
    return ended_;
  }
  if (!fin_) {
    in_message_ = true;
    return e;
  }
  in_message_ = false;
  if (compressed_) {
    // Fragments are inflated as one joined payload, and the bound now applies to the inflated
    // size; the header check saw only compressed bytes.
    switch (inflater_->inflate(message_, inflated_, max_message_bytes_)) {
      case MessageInflater::Result::ok: break;
      case MessageInflater::Result::too_big: return fail(close_too_big);
      case MessageInflater::Result::bad_data: return fail(close_bad_payload);
    }
    message_.swap(inflated_);
  }
  // Checked on the whole message, as a character may be split between two fragments.
  if (!binary_ && !text::is_valid_utf8(message_)) return fail(close_bad_payload);
  e.kind = Event::Kind::message;
  e.payload = message_;
  e.binary = binary_;
  return e;
}

}  // namespace core::ws
