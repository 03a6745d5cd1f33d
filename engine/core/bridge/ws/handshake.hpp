// handshake.hpp: the server's side of the WebSocket opening handshake. Reads the page's HTTP
// upgrade request through a read function and builds the answer: 101 with the accept value
// (and permessage-deflate when the page offers it), or 426 for a version other than 13.
// Threading: pure but for the read function it is given.
// Failure: nullopt when the bytes read are not an upgrade request or the read failed.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/ws/deflate.hpp"

namespace core::ws {

/// What the server checks of a page's request before it is let in.
struct UpgradeRequest {
  std::string target;                 // path and query
  std::optional<std::string> origin;  // nullopt: no Origin header
};

struct Handshake {
  UpgradeRequest request;
  bool upgraded = false;  // `response` is the 101; otherwise a refusal, and the connection ends
  std::string response;
  std::optional<DeflateTerms> deflate;  // agreed
  std::string leftover;                 // bytes the page sent right behind its request
};

/// Reads into `data` at most `n` bytes: the count, 0 at the end of the stream, -1 on failure.
using ReadFn = std::function<long(char* data, std::size_t n)>;

std::optional<Handshake> read_handshake(const ReadFn& read);

/// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_value(std::string_view key);

}  // namespace core::ws
