// The libcrypto table bound at run time: every function found in the installed library, and a
// missing or foreign library refused with a message that names it and its package.
#include "platform/posix/libcrypto_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"

TEST(LibcryptoApi, TheInstalledLibraryProvidesEveryFunction) {
  const platform::LibcryptoApi api = platform::detail::bind_libcrypto(platform::detail::kLibcryptoLibrary);
#define QUILLORY_LIBCRYPTO_CHECK(name) EXPECT_NE(api.name, nullptr) << #name;
  QUILLORY_LIBCRYPTO_FUNCTIONS(QUILLORY_LIBCRYPTO_CHECK)
#undef QUILLORY_LIBCRYPTO_CHECK
  EXPECT_NE(api.CRYPTO_memcmp("ab", "ac", 2), 0);
  EXPECT_EQ(&platform::libcrypto_api(), &platform::libcrypto_api());
}

TEST(LibcryptoApi, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"libcrypto-not-installed.so.3",
       "не удалось загрузить библиотеку OpenSSL libcrypto-not-installed.so.3 (нужен пакет libssl3): "},
      {"libz.so.1", "в библиотеке OpenSSL libz.so.1 нет функций: SHA1, SHA256, EVP_MD_CTX_new"},
  };
  for (const Case& c : cases) {
    try {
      platform::detail::bind_libcrypto(c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const platform::CryptoError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
