// deflate.hpp: permessage-deflate on the terms agreed in the handshake: our messages deflated,
// the page's inflated, each side keeping its window across messages unless told otherwise.
// Threading: one object per direction of one connection, used by one thread at a time.
// Failure: `deflate` throws std::runtime_error only when memory runs out; `inflate` reports bad
// data and an inflated size past its bound in its result.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace core::ws {

/// What the handshake agreed on (window bits 8..15; anything else is taken as 15).
struct DeflateTerms {
  int server_max_window_bits = 15;
  int client_max_window_bits = 15;
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  int compression_level = 8;
  int memory_level = 4;
};

class MessageDeflater {
 public:
  explicit MessageDeflater(const DeflateTerms& terms);
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  /// One message's compressed payload (the sync flush's closing empty block left off).
  std::string deflate(std::string_view message);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool reset_after_;
};

class MessageInflater {
 public:
  enum class Result { ok, bad_data, too_big };

  explicit MessageInflater(const DeflateTerms& terms);
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  /// Inflates `z` (one message's payload as it came; extended here) into `message`, stopping as
  /// soon as the output would pass `limit` bytes.
  Result inflate(std::string& z, std::string& message, std::size_t limit);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool reset_after_;
};

}  // namespace core::ws
