// frame_codec.hpp: WebSocket frames as a server reads and writes them, with no socket in it:
// bytes in, whole messages or a close decision out. The decoder checks what a client must send
// (masked frames, no reserved bits, fragments in order, short final control frames, valid
// close codes, UTF-8 text) and holds at most `max_message_bytes` of one message, fragments
// summed and inflated, refusing a frame at its header when it announces more.
// Threading: a decoder belongs to one reader; the free functions are pure.
// Failure: never throws but for memory; a frame the server refuses is an event of kind `fail`
// with the close code to answer it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bridge/ws/deflate.hpp"

namespace core::ws {

enum Opcode : std::uint8_t { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };

enum CloseCode : int {
  close_normal = 1000,
  close_going_away = 1001,
  close_protocol_error = 1002,
  close_bad_payload = 1007,
  close_policy = 1008,
  close_too_big = 1009,
};

inline constexpr std::size_t kMaxServerHeader = 10;  // FIN/opcode, 127, eight length bytes
inline constexpr std::size_t kMaxClientHeader = 14;  // the same and the mask

/// A server frame's header (servers never mask): FIN set, the opcode, RSV1 when `compressed`,
/// the length. Returns its size.
std::size_t write_frame_header(std::uint8_t opcode, std::size_t length, char (&out)[kMaxServerHeader],
                               bool compressed = false);
/// The codes a close frame may carry on the wire.
bool valid_close_code(int code);
/// A close frame's payload: the code, then at most 123 bytes of `reason`.
std::string close_payload(int code, std::string_view reason);
/// XORs `n` bytes with the frame's mask, the first byte being at `offset` into the payload.
void unmask(char* data, std::size_t n, const unsigned char (&mask)[4], std::size_t offset = 0);

class FrameDecoder {
 public:
  struct Event {
    enum class Kind {
      need_more,  // every byte given was taken; more are needed for the next event
      message,    // a whole data message: `payload` (inflated), `binary`
      ping,       // `payload` is to be answered in a pong
      close,      // the peer's valid close: `payload` is its code (two bytes) or empty
      fail,       // refuse the connection with `close_code`
    };
    Kind kind = Kind::need_more;
    std::string_view payload;  // valid until the next call
    bool binary = false;
    int close_code = 0;
  };

  explicit FrameDecoder(std::size_t max_message_bytes);

  /// Messages with RSV1 set are inflated from here on (the handshake agreed on the extension).
  void use_deflate(const DeflateTerms& terms);

  /// Takes bytes from the front of `in` up to the end of the next event (or all of them) and
  /// returns that event. After a `close` or `fail` it takes nothing more and returns the same.
  Event next(std::string_view& in);

  /// Frames read whole so far, control frames and fragments included.
  std::uint64_t frames() const { return frames_; }

 private:
  Event fail(int code);
  Event frame_done();

  const std::size_t max_message_bytes_;
  std::unique_ptr<MessageInflater> inflater_;
  // The frame being read: its payload still to come, where it goes, its mask.
  bool in_payload_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::size_t remaining_ = 0, offset_ = 0;
  unsigned char mask_[4] = {};
  // The data message being read (continued by its fragments).
  bool in_message_ = false, binary_ = false, compressed_ = false;
  std::string head_;  // a header not yet whole
  std::string message_, inflated_, control_;
  std::uint64_t frames_ = 0;
  Event ended_;  // kind need_more while the stream goes on
};

}  // namespace core::ws
