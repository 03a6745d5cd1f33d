// ws_client.hpp: a small synchronous WebSocket client for tests of the engine's server.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct WsClose {
  int code = 0;
  std::string reason;
  bool clean = false;  // the closing handshake ended with the server's end of the stream, not a reset
};

class WsClient {
 public:
  /// Connects to 127.0.0.1:port with `target` as the request path and query; `origin` nullopt
  /// sends no Origin header. Throws on a failed connect or handshake.
  WsClient(int port, const std::string& target, const std::optional<std::string>& origin = std::nullopt);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  /// Writes `bytes` to the connection as they are, past the WebSocket layer (hand-made frames).
  void send_raw(const std::string& bytes);
  /// The next text frame, or nullopt when the server closed the connection (see `close_info`)
  /// or nothing arrived within `timeout_ms`.
  std::optional<std::string> read(int timeout_ms = 5000);
  /// The close frame the server sent, once `read` returned nullopt for a close.
  const WsClose& close_info() const { return close_; }
  bool closed() const { return closed_; }

 private:
  struct Impl;
  Impl* impl_;
  WsClose close_;
  bool closed_ = false;
};

}  // namespace testsupport
