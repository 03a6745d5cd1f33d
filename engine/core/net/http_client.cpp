/*
 * Sends one blocking HTTP request per call over a curl easy handle, and offers two checks on
 * addresses. `fetch` does the sending: curl's callbacks fill a local string, which is returned
 * only once both the transfer and the final status have passed, while `get` just fills a Request
 * for it. Neither address check sends anything. `parse_url` needs libcurl's URL parser and gives
 * back hosts in the form `is_loopback_host` compares: lower case, without brackets.
 */
#include "core/net/http_client.hpp"

#include "core/net/curl_api.hpp"

#include <cctype>
#include <cmath>
#include <memory>

#include "core/net/netcerts.hpp"

namespace core::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_api().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};

// curl calls this about once a second even when no bytes move, so a cancelled request can run on
// for about that long before it stops.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;  // non-zero aborts the transfer
}

// Returning any number other than the bytes offered would make curl fail the transfer with a write
// error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string fetch(const Request& request) {
  const CurlApi& curl = curl_api();
  std::unique_ptr<CURL, EasyDeleter> h(curl.easy_init());
  if (!h) throw HttpError("curl: не удалось создать запрос");
  curl_slist* list = nullptr;
  for (const std::string& line : request.headers) {
    // A failed append returns null and leaves the old list intact, so the old head is freed here;
    // the unique_ptr takes over only after the loop.
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (!next) {
      curl.slist_free_all(list);
      throw HttpError("curl: не удалось добавить заголовок");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  std::string body;
  char error[CURL_ERROR_SIZE] = {};
  // curl reads 0 as "no limit", so the value is held to at least 1 ms and rounded up: 0 gives 1,
  // 0.0015 gives 2, 2.5 gives 2500.
  const long timeout_ms = static_cast<long>(std::ceil(std::max(request.timeout_s, 0.001) * 1000.0));
  curl.easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  // Only web addresses: a manifest URL from the configuration must not read local files.
  curl.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl.easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl.easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  curl.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  if (!request.user_agent.empty()) curl.easy_setopt(h.get(), CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl.easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  netcerts::apply(h.get(), request.url);
  // The progress callback is off by default in curl, so NOPROGRESS has to be cleared for the flag
  // to be polled at all.
  if (request.cancel) {
    curl.easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(h.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
  }
  if (request.method == "POST") {
    curl.easy_setopt(h.get(), CURLOPT_POST, 1L);
    // curl keeps this pointer and makes no copy, so the request must outlive the transfer. The
    // explicit size lets the body hold zero bytes, where curl would otherwise stop at the first
    // one.
    curl.easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const CURLcode rc = curl.easy_perform(h.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError("запрос прерван");
  // The buffer starts zeroed, so an empty first byte means curl wrote no detail and the generic
  // text for the code is used.
  if (rc != CURLE_OK) throw HttpError(error[0] ? std::string(error) : std::string(curl.easy_strerror(rc)));
  long status = 0;
  curl.easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) throw HttpError("HTTP Error " + std::to_string(status));
  return body;
}

std::optional<UrlParts> parse_url(const std::string& url) {
  const CurlApi* loaded = nullptr;
  try {
    loaded = &curl_api();
  } catch (const HttpError&) {
    return std::nullopt;  // without libcurl no request is sent, to this address or any other
  }
  const CurlApi& curl = *loaded;
  CURLU* u = curl.url();
  if (!u) return std::nullopt;
  std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)> guard(u, curl.url_cleanup);
  // With no flags set curl does not guess a scheme, so "example/path" is refused rather than read
  // as http.
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  UrlParts parts;
  if (curl.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) parts.scheme = scheme;
  if (curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = host;
  // Either pointer may still be null when its part was absent; curl_free accepts that.
  curl.free(scheme);
  curl.free(host);
  for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "[::1]" becomes "::1".
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.x.y.z written as four decimal numbers
  int parts = 0;
  std::size_t at = 0;
  // The `<=` lets a trailing dot yield one last empty part, which is refused; an empty host fails
  // the same way. The length test comes before stoi, so the number cannot overflow.
  while (at <= host.size()) {
    const std::size_t dot = host.find('.', at);
    const std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
      return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

std::string get(const std::string& url, double timeout_s, const std::string& user_agent) {
  Request request;
  request.url = url;
  request.user_agent = user_agent;
  request.timeout_s = timeout_s;
  return fetch(request);
}

}  // namespace core::http
