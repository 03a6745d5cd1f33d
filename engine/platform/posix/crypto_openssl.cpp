// crypto_openssl.cpp: the crypto seam on OpenSSL's libcrypto.
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

namespace platform {

namespace {
const unsigned char* _bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1Digest out{};
  SHA1(_bytes(data), data.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  SHA256(_bytes(data), data.size(), out.data());
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const Sha256Digest da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

void secure_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw CryptoError("RAND_bytes failed");
    out = out.subspan(n);
  }
}

}  // namespace platform
