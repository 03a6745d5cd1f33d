// curl_loaded.cpp: libcurl opened on first use. Loading it at start-up would cost every run,
// even `--version`, the relocation of libcurl and its TLS, IDN, LDAP, SSH and Kerberos
// libraries.
#include "base/dynlib.hpp"
#include "core/net/curl_api.hpp"
#include "core/net/http_client.hpp"

namespace core::http::detail {

CurlApi bind_curl(const std::string& soname) {
  return bind_table<HttpError, CurlApi>(
      {soname}, "не удалось загрузить библиотеку HTTP " + soname + " (нужен пакет libcurl4): ",
      "библиотека HTTP " + soname + " слишком старая: нет ", [](Dynlib& lib, CurlApi& api) {
#define QUILLORY_CURL_BIND(name) lib.bind(api.name, "curl_" #name);
        QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_BIND)
#undef QUILLORY_CURL_BIND
      });
}

}  // namespace core::http::detail
