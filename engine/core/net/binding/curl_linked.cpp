// curl_linked.cpp: the table over a statically linked libcurl (the Windows build).
#include "core/net/curl_api.hpp"

namespace core::http::detail {

CurlApi bind_curl(const std::string&) {
  CurlApi api;
#define QUILLORY_CURL_BIND(name) api.name = &::curl_##name;
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_BIND)
#undef QUILLORY_CURL_BIND
  return api;
}

}  // namespace core::http::detail
