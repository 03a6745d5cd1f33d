// crypto.hpp: digests, constant-time comparison and secure random bytes from the operating
// system's own libraries (OpenSSL on Linux, BCrypt on Windows). Thread-safe.
// Failures: CryptoError when the system's provider refuses (never for valid input) or, on
// Linux, when its library cannot be loaded.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>

namespace platform {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Sha1Digest = std::array<unsigned char, 20>;
using Sha256Digest = std::array<unsigned char, 32>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);

/// SHA-256 of data fed in pieces (a file being downloaded). Not thread-safe.
class Sha256Stream {
 public:
  Sha256Stream();  // throws CryptoError
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t n);
  /// The digest of everything fed; the stream is spent afterwards.
  Sha256Digest finish();

 private:
  void* state_;  // the provider's hash context
};

/// True when both texts are equal; the time taken depends on neither their content nor
/// their lengths (both are hashed first, then compared without an early exit).
bool constant_time_equal(std::string_view a, std::string_view b);

/// Fills `out` from the system's secure random source.
void secure_random(std::span<unsigned char> out);

}  // namespace platform
