// libcrypto_api.cpp: libcrypto opened on first use.
#include "platform/posix/libcrypto_api.hpp"

#include <optional>

#include "base/dynlib.hpp"
#include "platform/crypto.hpp"

namespace platform {

namespace detail {

LibcryptoApi bind_libcrypto(const std::string& file) {
  std::optional<core::Dynlib> lib;
  try {
    lib.emplace(std::vector<std::string>{file});
  } catch (const std::runtime_error& e) {
    throw CryptoError("не удалось загрузить библиотеку OpenSSL " + file + " (нужен пакет libssl3): " + e.what());
  }
  LibcryptoApi api;
#define QUILLORY_LIBCRYPTO_BIND(name) lib->bind(api.name, #name);
  QUILLORY_LIBCRYPTO_FUNCTIONS(QUILLORY_LIBCRYPTO_BIND)
#undef QUILLORY_LIBCRYPTO_BIND
  if (!lib->missing().empty()) throw CryptoError("в библиотеке OpenSSL " + file + " нет функций: " + lib->missing());
  return api;
}

}  // namespace detail

const LibcryptoApi& libcrypto_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const LibcryptoApi api = detail::bind_libcrypto(detail::kLibcryptoLibrary);
  return api;
}

}  // namespace platform
