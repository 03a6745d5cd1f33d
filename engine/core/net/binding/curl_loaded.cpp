// curl_loaded.cpp: libcurl opened on first use. Loading it at start-up would cost every run,
// even `--version`, the relocation of libcurl and its TLS, IDN, LDAP, SSH and Kerberos
// libraries.
#include <optional>

#include "base/dynlib.hpp"
#include "core/net/curl_api.hpp"
#include "core/net/http_client.hpp"

namespace core::http::detail {

CurlApi bind_curl(const std::string& soname) {
  std::optional<Dynlib> lib;
  try {
    lib.emplace(std::vector<std::string>{soname});
  } catch (const std::runtime_error& e) {
    throw HttpError("не удалось загрузить библиотеку HTTP " + soname + " (нужен пакет libcurl4): " + e.what());
  }
  CurlApi api;
#define QUILLORY_CURL_BIND(name) lib->bind(api.name, "curl_" #name);
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_BIND)
#undef QUILLORY_CURL_BIND
  if (!lib->missing().empty()) throw HttpError("библиотека HTTP " + soname + " слишком старая: нет " + lib->missing());
  return api;
}

}  // namespace core::http::detail
