// crypto_bcrypt.cpp: the crypto seam on Windows' CNG (bcrypt.dll), so no OpenSSL ships.
#include "platform/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <string>

namespace platform {

namespace {

// One provider per algorithm for the process's lifetime; a provider handle is thread-safe.
class Provider {
 public:
  explicit Provider(const wchar_t* alg) {
    const NTSTATUS st = BCryptOpenAlgorithmProvider(&h_, alg, nullptr, 0);
    // A failed open is remembered as a null handle instead of thrown, so the error appears in
    // `get`, on every use of the provider.
    if (!BCRYPT_SUCCESS(st)) h_ = nullptr;
  }
  ~Provider() {
    if (h_) BCryptCloseAlgorithmProvider(h_, 0);
  }
  BCRYPT_ALG_HANDLE get() const {
    if (!h_) throw CryptoError("BCryptOpenAlgorithmProvider failed");
    return h_;
  }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

// `N` must be the digest length of the provider's algorithm, 20 bytes for SHA-1 and 32 for
// SHA-256, because it is the output size passed to BCryptFinishHash.
template <std::size_t N>
std::array<unsigned char, N> _digest(const Provider& provider, std::string_view data) {
  const BCRYPT_ALG_HANDLE alg = provider.get();
  std::array<unsigned char, N> out{};
  // The data is fed in pieces a ULONG can count.
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS st = BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCryptCreateHash failed: " + std::to_string(st));
  while (BCRYPT_SUCCESS(st) && !data.empty()) {
    // With 5 GiB of input the pieces are 4294967295 and 1073741825 bytes. Empty input skips the
    // loop and gives the digest of no data.
    const std::size_t n = std::min<std::size_t>(data.size(), ULONG_MAX);
    st = BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(n), 0);
    data.remove_prefix(n);
  }
  if (BCRYPT_SUCCESS(st)) st = BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0);
  // The status is checked only after this, so the hash object is released on failure as well.
  BCryptDestroyHash(h);
  if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCrypt hash failed: " + std::to_string(st));
  return out;
}

const Provider& _sha256_provider() {
  // Created at first use, and shared by the stream class and `sha256`.
  static const Provider provider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

}  // namespace

Sha256Stream::Sha256Stream() : state_(nullptr) {
  BCRYPT_HASH_HANDLE h = nullptr;
  const NTSTATUS st = BCryptCreateHash(_sha256_provider().get(), &h, nullptr, 0, nullptr, 0, 0);
  // A throw here skips the destructor, and there is no hash object to release yet.
  if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCryptCreateHash failed: " + std::to_string(st));
  state_ = h;
}

Sha256Stream::~Sha256Stream() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_)); }

void Sha256Stream::update(const void* data, std::size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  // Successive calls add to one running hash; with `n` 0 the pointer is not read.
  while (n > 0) {
    const std::size_t piece = std::min<std::size_t>(n, ULONG_MAX);
    const NTSTATUS st = BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), p, static_cast<ULONG>(piece), 0);
    if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCryptHashData failed: " + std::to_string(st));
    p += piece;
    n -= piece;
  }
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  // The hash object was created without the reusable flag, so finish ends it: call this once, with
  // no `update` afterwards.
  const NTSTATUS st = BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), out.data(), static_cast<ULONG>(out.size()), 0);
  if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCryptFinishHash failed: " + std::to_string(st));
  return out;
}

Sha1Digest sha1(std::string_view data) {
  static const Provider provider(BCRYPT_SHA1_ALGORITHM);
  return _digest<20>(provider, data);
}

Sha256Digest sha256(std::string_view data) { return _digest<32>(_sha256_provider(), data); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Comparing digests gives the loop 32 steps for inputs of any length, and it has no early exit,
  // so its time does not show where they differ.
  const Sha256Digest da = sha256(a), db = sha256(b);
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < da.size(); ++i) diff = diff | (da[i] ^ db[i]);
  return diff == 0;
}

void secure_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), ULONG_MAX);
    // The null algorithm handle goes with the system-preferred flag, so no `Provider` is needed.
    // On a throw the buffer may be partly filled and must not be used.
    const NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) throw CryptoError("BCryptGenRandom failed: " + std::to_string(st));
    out = out.subspan(n);
  }
}

}  // namespace platform
