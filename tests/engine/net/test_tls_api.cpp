// The OpenSSL table of the shared certificate store, bound at run time: every function found
// in the installed libraries, and a missing or incomplete library refused with a message that
// names it.
#include "core/net/tls_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/net/http_client.hpp"

namespace nc = core::netcerts;

TEST(TlsApi, TheInstalledLibrariesProvideEveryFunction) {
  const nc::TlsApi api = nc::detail::bind_tls(nc::detail::kTlsLibraries);
#define QUILLORY_TLS_CHECK(name) EXPECT_NE(api.name, nullptr) << #name;
  QUILLORY_TLS_FUNCTIONS(QUILLORY_TLS_CHECK)
#undef QUILLORY_TLS_CHECK
  X509_STORE* store = api.X509_STORE_new();
  ASSERT_NE(store, nullptr);
  EXPECT_NE(api.X509_STORE_load_file(store, "/nonexistent/ca.pem"), 1);
  api.X509_STORE_free(store);
  EXPECT_EQ(&nc::tls_api(), &nc::tls_api());
}

TEST(TlsApi, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    std::vector<std::string> files;
    const char* says;
    bool whole;  // the message is exactly `says`, not only its start
  };
  const Case cases[] = {
      {{"libssl-not-installed.so.3", "libcrypto.so.3"},
       "не удалось загрузить библиотеку OpenSSL libssl-not-installed.so.3, libcrypto.so.3 (нужен пакет libssl3): "
       "libssl-not-installed.so.3",
       false},
      // libcrypto alone has the store but not the TLS context's function.
      {{"libcrypto.so.3"}, "в библиотеке OpenSSL libcrypto.so.3 нет функций: SSL_CTX_set1_cert_store", true},
      {{"libz.so.1"},
       "в библиотеке OpenSSL libz.so.1 нет функций: X509_STORE_new, X509_STORE_free, X509_STORE_load_file, "
       "X509_STORE_get0_objects, OPENSSL_sk_num, SSL_CTX_set1_cert_store",
       true},
  };
  for (const Case& c : cases) {
    try {
      nc::detail::bind_tls(c.files);
      ADD_FAILURE() << c.files[0] << " was accepted";
    } catch (const core::http::HttpError& e) {
      if (c.whole)
        EXPECT_EQ(std::string(e.what()), c.says);
      else
        EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
