#include "core/net/http_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "core/net/netcerts.hpp"

namespace core::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string fetch(const Request& request) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) throw HttpError("curl: не удалось создать запрос");
  curl_slist* list = nullptr;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw HttpError("curl: не удалось добавить заголовок");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(std::ceil(std::max(request.timeout_s, 0.001) * 1000.0));
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  // Only web addresses: a manifest URL from the configuration must not read local files.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  if (!request.user_agent.empty()) curl_easy_setopt(h.get(), CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  netcerts::apply(h.get());
  if (request.method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) throw HttpError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw HttpError("HTTP Error " + std::to_string(status));
  return body;
}

std::string get(const std::string& url, double timeout_s, const std::string& user_agent) {
  Request request;
  request.url = url;
  request.user_agent = user_agent;
  request.timeout_s = timeout_s;
  return fetch(request);
}

}  // namespace core::http
