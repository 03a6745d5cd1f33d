// crypto_openssl.cpp: the crypto seam on OpenSSL's libcrypto, loaded at the first call.
#include "platform/crypto.hpp"

#include <climits>

#include "platform/posix/libcrypto_api.hpp"

namespace platform {

namespace {
const unsigned char* _bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

Sha1Digest sha1(std::string_view data) {
  Sha1Digest out{};
  libcrypto_api().SHA1(_bytes(data), data.size(), out.data());
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  libcrypto_api().SHA256(_bytes(data), data.size(), out.data());
  return out;
}

// A throw from here skips the destructor, so a context that was allocated but not initialised is
// freed on the spot; EVP_MD_CTX_free accepts null when the allocation itself failed. state_ is set
// only once the context can take data.
Sha256Stream::Sha256Stream() : state_(nullptr) {
  const LibcryptoApi& api = libcrypto_api();
  auto* ctx = api.EVP_MD_CTX_new();
  if (!ctx || api.EVP_DigestInit_ex(ctx, api.EVP_sha256(), nullptr) != 1) {
    api.EVP_MD_CTX_free(ctx);
    throw CryptoError("sha256: EVP_DigestInit_ex failed");
  }
  state_ = ctx;
}

// A stream exists only once the table is bound, so these calls cannot throw.
Sha256Stream::~Sha256Stream() { libcrypto_api().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256Stream::update(const void* data, std::size_t n) {
  if (libcrypto_api().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, n) != 1)
    throw CryptoError("sha256: EVP_DigestUpdate failed");
}

// The length check demands the full 32 bytes of a SHA-256 digest. Finalising ends the stream: the
// context is not initialised again, so no update may follow.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (libcrypto_api().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), out.data(), &n) != 1 || n != out.size())
    throw CryptoError("sha256: EVP_DigestFinal_ex failed");
  return out;
}

// CRYPTO_memcmp needs two buffers of one length, so both inputs are hashed first: "abc" against
// "abcd" still compares 32 bytes with 32.
bool constant_time_equal(std::string_view a, std::string_view b) {
  const Sha256Digest da = sha256(a), db = sha256(b);
  return libcrypto_api().CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

void secure_random(std::span<unsigned char> out) {
  const LibcryptoApi& api = libcrypto_api();
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a larger span is filled in pieces: 3 GiB takes 2147483647
    // bytes, then 1073741825.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (api.RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw CryptoError("RAND_bytes failed");
    out = out.subspan(n);
  }
}

}  // namespace platform
