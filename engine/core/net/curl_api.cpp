// curl_api.cpp: the table is bound (binding/, chosen by the build) and curl set up once.
#include "core/net/curl_api.hpp"

namespace core::http {

const CurlApi& curl_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const CurlApi api = [] {
    CurlApi bound = detail::bind_curl(detail::kCurlLibrary);
    bound.global_init(CURL_GLOBAL_DEFAULT);
    return bound;
  }();
  return api;
}

}  // namespace core::http
