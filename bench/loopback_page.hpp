// loopback_page.hpp: a synchronous page of the engine's WebSocket protocol for the benchmarks:
// connects to 127.0.0.1 with a token, writes and reads text frames.
#pragma once

#include <string>

#include "core/bridge/detail/beast.hpp"

namespace bench {

class Page {
 public:
  Page(int port, const std::string& token, const std::string& path = "/main") : ws_(ioc_) {
    namespace asio = boost::asio;
    asio::ip::tcp::resolver resolver(ioc_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // As a browser does: a request of a few kilobytes must not wait on the server's delayed
    // acknowledgement, or the round trip measures the page's own Nagle stall.
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path + "?token=" + token);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.text(true);
  }
  void write(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  /// The next frame's text; empty when the connection ended.
  std::string read() {
    buf_.clear();
    boost::beast::error_code ec;
    ws_.read(buf_, ec);
    if (ec) return {};
    return boost::beast::buffers_to_string(buf_.data());
  }
  void close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  /// Reads until `pred` holds for a frame (or the connection ends).
  template <typename Pred>
  void read_until(Pred pred) {
    for (std::string m = read(); !m.empty(); m = read())
      if (pred(m)) return;
  }
  void skip_greeting() {
    read_until([](const std::string& m) { return m.find("\"ready\"") != std::string::npos; });
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
};

}  // namespace bench
