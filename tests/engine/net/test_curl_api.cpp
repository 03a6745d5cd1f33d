// The libcurl table bound at run time: every function found in the installed library, and a
// missing or foreign library refused with a message that names it.
#include "core/net/curl_api.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/net/http_client.hpp"

namespace http = core::http;

TEST(CurlApi, TheInstalledLibraryProvidesEveryFunction) {
  const http::CurlApi api = http::detail::bind_curl(http::detail::kCurlLibrary);
#define QUILLORY_CURL_CHECK(name) EXPECT_NE(api.name, nullptr) << "curl_" #name;
  QUILLORY_CURL_FUNCTIONS(QUILLORY_CURL_CHECK)
#undef QUILLORY_CURL_CHECK
  EXPECT_STREQ(api.easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(&http::curl_api(), &http::curl_api());
}

TEST(CurlApi, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"libcurl-not-installed.so.4", "не удалось загрузить библиотеку HTTP libcurl-not-installed.so.4 (нужен пакет libcurl4): "},
      {"libz.so.1", "библиотека HTTP libz.so.1 слишком старая: нет curl_global_init, curl_easy_init"},
  };
  for (const Case& c : cases) {
    try {
      http::detail::bind_curl(c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
