// libcrypto_api.hpp: the libcrypto functions the crypto seam calls, reached through one table
// bound the first time a digest, a comparison or random bytes are needed. Linked at start-up,
// libcrypto's relocation would cost every run (even `--version`) a few milliseconds.
// Thread-safe: bound once. Failure: libcrypto_api() throws CryptoError naming the library
// (and tries again at the next call).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string>

namespace platform {

// Every libcrypto function the seam uses, by its own name.
#define QUILLORY_LIBCRYPTO_FUNCTIONS(X)                                                                    \
  X(SHA1) X(SHA256) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex)              \
  X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(CRYPTO_memcmp) X(RAND_bytes)

struct LibcryptoApi {
#define QUILLORY_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_LIBCRYPTO_FUNCTIONS(QUILLORY_LIBCRYPTO_MEMBER)
#undef QUILLORY_LIBCRYPTO_MEMBER
};

/// The process-wide table, bound on first use.
const LibcryptoApi& libcrypto_api();

namespace detail {
/// The library file: the ABI the installed OpenSSL headers describe.
inline constexpr const char* kLibcryptoLibrary = "libcrypto.so.3";
/// Binds a table from `file`. Throws CryptoError with the loader's reason.
LibcryptoApi bind_libcrypto(const std::string& file);
}  // namespace detail

}  // namespace platform
