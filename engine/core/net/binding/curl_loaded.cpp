// curl_loaded.cpp: libcurl opened on first use. Loading it at start-up would cost every run,
// even `--version`, the relocation of libcurl and its TLS, IDN, LDAP, SSH and Kerberos
// libraries.
#include "base/dynlib.hpp"
#include "core/net/curl_api.hpp"
#include "core/net/http_client.hpp"

namespace core::http::detail {

CurlApi bind_curl(const std::string& soname) {
  void* lib = nullptr;
  try {
    lib = open_dynlib(soname);
  } catch (const std::runtime_error& e) {
    throw HttpError("не удалось загрузить библиотеку HTTP " + soname + " (нужен пакет libcurl4): " + e.what());
  }
  CurlApi api;
  std::string missing;
#define QUILLORY_CURL_BIND(name)                                                             \
  api.name = reinterpret_cast<decltype(api.name)>(dynlib_symbol(lib, "curl_" #name));     \
  if (!api.name) missing += (missing.empty() ? "curl_" : ", curl_") + std::string(#name);
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_BIND)
#undef QUILLORY_CURL_BIND
  if (!missing.empty()) throw HttpError("библиотека HTTP " + soname + " слишком старая: нет " + missing);
  return api;
}

}  // namespace core::http::detail
