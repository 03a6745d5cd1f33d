/*
 * Reads one HTTP request with Beast and builds the reply as text, which the caller has to send.
 * `ReadStream` lends the caller's read function to Beast's synchronous reader. Compression is
 * settled by Beast's own negotiation, and the outcome goes both into the reply and into the terms
 * the codecs are set up with. The target and origin are passed on for the caller to judge.
 */
#include "core/bridge/ws/handshake.hpp"

#include "core/bridge/detail/beast.hpp"
#include "platform/crypto.hpp"

namespace core::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Fixed by the WebSocket protocol; with any other value the client's check of the accept value
// fails.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Bytes missing from the last group count as zero and show as '='. A 20-byte SHA-1 digest gives 28
// characters, the last of them padding.
std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// What Beast's HTTP reader needs of a stream: blocking reads through the read function.
struct ReadStream {
  const ReadFn& read;

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      // A read of zero bytes would return 0 and be taken for the end of the stream.
      if (b.size() == 0) continue;
      // One read into the first buffer with room is enough, since the caller of `read_some`
      // repeats it as needed.
      const long got = read(static_cast<char*>(b.data()), b.size());
      if (got > 0) return static_cast<std::size_t>(got);
      ec = got == 0 ? beast::error_code(asio::error::eof) : beast::error_code(asio::error::connection_reset);
      return 0;
    }
    return 0;
  }
  // The throwing form belongs to what Beast demands of a synchronous stream type.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

}  // namespace

std::string accept_value(std::string_view key) {
  const auto digest = platform::sha1(std::string(key) + std::string(kWebSocketGuid));
  return base64(digest.data(), digest.size());
}

std::optional<Handshake> read_handshake(const ReadFn& read) {
  ReadStream stream{read};
  beast::flat_buffer buffer;
  beast::error_code ec;
  http::request<http::string_body> req;
  http::read(stream, buffer, req, ec);
  if (ec || !websocket::is_upgrade(req)) return std::nullopt;
  Handshake hs;
  hs.request.target = std::string(req.target());
  if (auto it = req.find(http::field::origin); it != req.end()) hs.request.origin = std::string(it->value());
  const std::string key(req[http::field::sec_websocket_key]);
  // A missing key gets the same 426 as a wrong version. `upgraded` stays false there, while the
  // request's target and origin are already filled in.
  if (key.empty() || req[http::field::sec_websocket_version] != "13") {
    hs.response = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return hs;
  }
  hs.upgraded = true;
  // The header block stays open here, without its blank line, so that the extension line can still
  // be added below.
  hs.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept_value(key) + "\r\n";
  // permessage-deflate when the page offers it, on the terms Beast's own server takes.
  websocket::detail::pmd_offer offer{}, agreed{};
  // These helpers live in Beast's `detail` namespace, outside its public interface, so a Boost
  // upgrade may change them.
  websocket::detail::pmd_read(offer, req.base());
  websocket::permessage_deflate ours;
  ours.server_enable = true;
  http::fields answer;
  websocket::detail::pmd_negotiate(answer, agreed, offer, ours);
  if (agreed.accept) {
    DeflateTerms terms;
    terms.server_max_window_bits = agreed.server_max_window_bits;
    terms.client_max_window_bits = agreed.client_max_window_bits;
    terms.server_no_context_takeover = agreed.server_no_context_takeover;
    terms.client_no_context_takeover = agreed.client_no_context_takeover;
    terms.compression_level = ours.compLevel;
    terms.memory_level = ours.memLevel;
    hs.deflate = terms;
    // The reply must name the same terms the codecs get, or the two sides would disagree on
    // windows and resets.
    hs.response += "Sec-WebSocket-Extensions: " + std::string(answer[http::field::sec_websocket_extensions]) + "\r\n";
  }
  hs.response += "\r\n";
  // Beast may read past the end of the request. Those bytes are the start of the frame stream and
  // must reach the decoder before anything read later.
  const auto rest = buffer.data();
  hs.leftover.assign(static_cast<const char*>(rest.data()), rest.size());
  return hs;
}

}  // namespace core::ws
