// tls_api.hpp: the OpenSSL functions that share one parsed certificate store between curl's
// connections, reached through one table (Linux only: Schannel takes the bundle's path).
// Bound when the bundle is installed at start-up, which parses it once. Thread-safe: bound once. Failure: tls_api() throws HttpError
// naming the libraries (and tries again at the next call).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace core::netcerts {

// Every OpenSSL function the store uses, by its own name.
#define QUILLORY_TLS_FUNCTIONS(X)                                                                       \
  X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_load_file) X(X509_STORE_get0_objects) X(OPENSSL_sk_num) \
  X(SSL_CTX_set1_cert_store)

struct TlsApi {
#define QUILLORY_TLS_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_TLS_FUNCTIONS(QUILLORY_TLS_MEMBER)
#undef QUILLORY_TLS_MEMBER
};

/// The process-wide table, bound on first use.
const TlsApi& tls_api();

namespace detail {
/// The library files: libssl for the context, libcrypto for the store (the installed ABI).
inline const std::vector<std::string> kTlsLibraries{"libssl.so.3", "libcrypto.so.3"};
/// Binds a table from `files`. Throws HttpError with the loader's reason.
TlsApi bind_tls(const std::vector<std::string>& files);
}  // namespace detail

}  // namespace core::netcerts
