// tls_loaded.cpp: OpenSSL's libssl and libcrypto opened at the first HTTPS connection.
#include "base/dynlib.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tls_api.hpp"

namespace core::netcerts {

namespace {
std::string _names(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += (out.empty() ? "" : ", ") + f;
  return out;
}
}  // namespace

namespace detail {

TlsApi bind_tls(const std::vector<std::string>& files) {
  return bind_table<http::HttpError, TlsApi>(
      files, "не удалось загрузить библиотеку OpenSSL " + _names(files) + " (нужен пакет libssl3): ",
      "в библиотеке OpenSSL " + _names(files) + " нет функций: ", [](Dynlib& lib, TlsApi& api) {
#define QUILLORY_TLS_BIND(name) lib.bind(api.name, #name);
        QUILLORY_TLS_FUNCTIONS(QUILLORY_TLS_BIND)
#undef QUILLORY_TLS_BIND
      });
}

}  // namespace detail

const TlsApi& tls_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const TlsApi api = detail::bind_tls(detail::kTlsLibraries);
  return api;
}

}  // namespace core::netcerts
