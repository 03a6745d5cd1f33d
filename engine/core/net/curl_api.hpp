// curl_api.hpp: the libcurl functions the HTTP clients call, reached through one table.
// Where libcurl is a shared library (Linux) the table is bound the first time a request needs
// it, so a run that sends nothing never loads libcurl and the dozens of libraries it pulls
// in; where curl is linked statically (Windows) the table holds the linked functions.
// The first successful call also runs curl_global_init. Thread-safe: bound once.
// Failure: curl_api() throws HttpError naming the library when it cannot be loaded (and
// tries again at the next call).
#pragma once

#include <curl/curl.h>

#include <string>

namespace core::http {

// Every libcurl function the engine uses, without the curl_ prefix.
#define QUILLORY_CURL_FUNCTIONS(X)                                                                          \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_perform) X(easy_getinfo)              \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(url) X(url_set) X(url_get) X(url_cleanup) X(free) \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)              \
  X(multi_poll) X(multi_info_read) X(multi_strerror)

struct CurlApi {
#define QUILLORY_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_MEMBER)
#undef QUILLORY_CURL_MEMBER
};

/// The process-wide table, bound and globally initialised on first use.
const CurlApi& curl_api();

namespace detail {
/// The library file of the shared-library binding: the ABI the installed curl.h describes.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";
/// Binds a table from the library file `soname` (the shared-library binding only; the static
/// one ignores the name). Throws HttpError with the loader's reason.
CurlApi bind_curl(const std::string& soname);
}  // namespace detail

}  // namespace core::http
