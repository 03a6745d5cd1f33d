// libcrypto_api.cpp: libcrypto opened on first use.
#include "platform/posix/libcrypto_api.hpp"

#include "base/dynlib.hpp"
#include "platform/crypto.hpp"

namespace platform {

namespace detail {

LibcryptoApi bind_libcrypto(const std::string& file) {
  return core::bind_table<CryptoError, LibcryptoApi>(
      {file}, "не удалось загрузить библиотеку OpenSSL " + file + " (нужен пакет libssl3): ",
      "в библиотеке OpenSSL " + file + " нет функций: ", [](core::Dynlib& lib, LibcryptoApi& api) {
#define QUILLORY_LIBCRYPTO_BIND(name) lib.bind(api.name, #name);
        QUILLORY_LIBCRYPTO_FUNCTIONS(QUILLORY_LIBCRYPTO_BIND)
#undef QUILLORY_LIBCRYPTO_BIND
      });
}

}  // namespace detail

const LibcryptoApi& libcrypto_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const LibcryptoApi api = detail::bind_libcrypto(detail::kLibcryptoLibrary);
  return api;
}

}  // namespace platform
