/*
 * Runs a Beast WebSocket stream on an io_context that belongs to the client and has no thread of
 * its own. Connecting and sending block in the caller, while read starts an asynchronous read and
 * drives the context itself, which is how it can give up after a time. Once a read times out or
 * fails, the client counts as closed and later reads return at once.
 */
#include "support/ws_client.hpp"

#include "core/bridge/detail/beast.hpp"

#include <chrono>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  // Declared before `ws`, which is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
};

WsClient::WsClient(int port, const std::string& target, const std::optional<std::string>& origin)
    : impl_(new Impl) {
  try {
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    lowest.expires_after(std::chrono::seconds(5));
    lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // Has to be set before the handshake, which sends the request it alters.
    impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(beast::http::field::origin, *origin);
    }));
    impl_->ws.read_message_max(64 * 1024 * 1024);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
    lowest.expires_never();
  } catch (...) {
    delete impl_;  // the destructor does not run for a constructor that throws
    throw;
  }
}

WsClient::~WsClient() {
  beast::error_code ec;
  // Drops the connection without a closing handshake; taking the error in `ec` keeps the
  // destructor from throwing.
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
  delete impl_;
}

void WsClient::send_text(const std::string& text) {
  // The message type stays set on the stream, so both send methods set it each time.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsClient::send_raw(const std::string& bytes) {
  asio::write(beast::get_lowest_layer(impl_->ws).socket(), asio::buffer(bytes));
}

std::optional<std::string> WsClient::read(int timeout_ms) {
  if (closed_) return std::nullopt;
  // async_read appends, so the last message must go first.
  impl_->buffer.clear();
  // Stands for "not finished yet" until the handler overwrites it.
  beast::error_code result = asio::error::would_block;
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
  // A context that ran out of work stays stopped until restarted.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::milliseconds(timeout_ms));
  if (result == asio::error::would_block) {
    // Timed out: drop the connection and let the read finish.
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    impl_->ioc.restart();
    // The handler writes to `result` on this stack frame, so it must have run before the function
    // returns.
    impl_->ioc.run();
    closed_ = true;
    return std::nullopt;
  }
  if (result) {
    closed_ = true;
    auto reason = impl_->ws.reason();
    close_.code = reason.code;
    close_.reason = std::string(reason.reason.data(), reason.reason.size());
    close_.clean = result == websocket::error::closed;
    return std::nullopt;
  }
  return beast::buffers_to_string(impl_->buffer.data());
}

}  // namespace testsupport
