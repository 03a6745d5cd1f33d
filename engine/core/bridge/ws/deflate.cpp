/*
 * Runs WebSocket payloads through Beast's zlib streams, with a separate long-lived stream for each
 * direction so that a message can refer back to data from earlier ones. Both directions loop in
 * the same way: write into a string, grow it when it fills up, and stop once the input is used up
 * with output room to spare. That spare room is what shows that the stream has nothing more to
 * hand out.
 */
#include "core/bridge/ws/deflate.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/zlib.hpp>

namespace core::ws {

namespace zlib = boost::beast::zlib;

namespace {
int window_bits(int b) { return b >= 8 && b <= 15 ? b : 15; }
// The length is given because the literal starts with a zero byte, where a view built from the
// pointer alone would end.
constexpr std::string_view kSyncTail("\x00\x00\xff\xff", 4);
}  // namespace

struct MessageDeflater::Stream {
  zlib::deflate_stream z;
};
struct MessageInflater::Stream {
  zlib::inflate_stream z;
};

MessageDeflater::MessageDeflater(const DeflateTerms& terms)
    : stream_(std::make_unique<Stream>()), reset_after_(terms.server_no_context_takeover) {
  stream_->z.reset(terms.compression_level, window_bits(terms.server_max_window_bits), terms.memory_level,
                   zlib::Strategy::normal);
}
MessageDeflater::~MessageDeflater() = default;

std::string MessageDeflater::deflate(std::string_view message) {
  // A first guess that the loop doubles when it falls short: a message of 1000 bytes starts with
  // room for 564.
  std::string z(message.size() / 2 + 64, '\0');
  zlib::z_params zs;
  zs.next_in = message.data();
  zs.avail_in = message.size();
  std::size_t used = 0;
  for (;;) {
    // Set afresh each round, since growing the string may have moved its buffer.
    zs.next_out = z.data() + used;
    zs.avail_out = z.size() - used;
    boost::beast::error_code ec;
    stream_->z.write(zs, zlib::Flush::sync, ec);
    used = z.size() - zs.avail_out;
    // Flushed when the input is taken and room was left.
    if (zs.avail_in == 0 && zs.avail_out > 0) break;
    // `need_buffers` only means that this round ran out of room, which the larger buffer below
    // cures.
    if (ec && ec != zlib::error::need_buffers) throw std::runtime_error("deflate: " + ec.message());
    z.resize(z.size() * 2);
  }
  z.resize(used);
  // The sync flush's empty block ends every message; the receiver adds it back.
  if (z.size() >= kSyncTail.size() && std::string_view(z).substr(z.size() - kSyncTail.size()) == kSyncTail)
    z.resize(z.size() - kSyncTail.size());
  if (reset_after_) stream_->z.reset();
  return z;
}

MessageInflater::MessageInflater(const DeflateTerms& terms)
    : stream_(std::make_unique<Stream>()), reset_after_(terms.client_no_context_takeover) {
  stream_->z.reset(window_bits(terms.client_max_window_bits));
}
MessageInflater::~MessageInflater() = default;

MessageInflater::Result MessageInflater::inflate(std::string& z, std::string& message, std::size_t limit) {
  z.append(kSyncTail);
  // The output may grow to one byte past the limit, so that a message of exactly `limit` bytes
  // still leaves room and ends normally, while a longer one fills that byte and is refused.
  message.resize(std::min(limit + 1, std::max<std::size_t>(z.size() * 4, 4096)));
  zlib::z_params zs;
  zs.next_in = z.data();
  zs.avail_in = z.size();
  std::size_t used = 0;
  for (;;) {
    zs.next_out = message.data() + used;
    zs.avail_out = message.size() - used;
    boost::beast::error_code ec;
    stream_->z.write(zs, zlib::Flush::sync, ec);
    used = message.size() - zs.avail_out;
    if (ec && ec != zlib::error::need_buffers && ec != zlib::error::end_of_stream) return Result::bad_data;
    if (zs.avail_in == 0 && zs.avail_out > 0) break;
    if (used > limit) return Result::too_big;
    if (zs.avail_out == 0) {
      message.resize(std::min(limit + 1, message.size() * 2));
    } else if (ec) {
      // Reaching the end of the deflate stream before the input is used up lands here too.
      return Result::bad_data;  // no progress with input left
    }
  }
  if (used > limit) return Result::too_big;
  message.resize(used);
  if (reset_after_) stream_->z.clear();
  return Result::ok;
}

}  // namespace core::ws
