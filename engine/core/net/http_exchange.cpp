// http_exchange.cpp: curl bounds the connection itself; the wait for data is ours, since
// curl's low-speed limit counts whole seconds. A multi handle is polled until the idle
// deadline (the last byte, or the connection, plus the time-out), so a silent server is
// cut off within a few milliseconds of the time-out.
#include "core/net/http_exchange.hpp"

#include "core/net/curl_api.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "core/net/netcerts.hpp"

namespace core::http {

namespace {

using Steady = std::chrono::steady_clock;

// The state both callbacks write to. `last_data` has no useful value until the loop in `exchange`
// sees the connection up and sets it.
struct Transfer {
  Reply reply;
  Steady::time_point last_data;
};

// Each arriving piece also moves the idle deadline, which is why a long reply that keeps flowing
// is not cut off.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->reply.body.append(data, size * count);
  t->last_data = Steady::now();
  return size * count;
}

// curl hands over one complete header line per call, status line included. Header lines count as
// received data for the idle deadline too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = Steady::now();
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 401 Unauthorized": the phrase after the code; a new reply after 100 Continue.
    const std::string status_line = text::rstrip(line, "\r\n");
    // For "HTTP/1.1 404 Not Found" the spaces found are at 8 and 12, leaving "Not Found";
    // "HTTP/1.1 200" has no second space and gives an empty reason.
    const auto first = status_line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : status_line.find(' ', first + 1);
    t->reply.reason = second == std::string::npos ? std::string() : status_line.substr(second + 1);
    // A new status line starts a new header block, so a Location from an earlier interim reply
    // must not survive into the final one.
    t->reply.location.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (text::ascii_lower(line.substr(0, colon)) == "location") t->reply.location = text::strip(line.substr(colon + 1));
  }
  return size * count;
}

// Owns the curl objects of one exchange and frees them on every exit, exceptions included. The
// order matters: the easy handle leaves the multi handle before either is destroyed, and the
// header list goes last because the easy handle points to it.
struct CurlHandles {
  CURLM* multi = curl_api().multi_init();
  CURL* easy = curl_api().easy_init();
  curl_slist* headers = nullptr;
  bool added = false;
  ~CurlHandles() {
    if (added) curl_api().multi_remove_handle(multi, easy);
    if (easy) curl_api().easy_cleanup(easy);
    if (multi) curl_api().multi_cleanup(multi);
    if (headers) curl_api().slist_free_all(headers);
  }
};

// A missing libcurl is a transfer failure like any other to the callers of exchange().
const CurlApi& load_curl() {
  try {
    return curl_api();
  } catch (const HttpError& e) {
    throw ExchangeError(ExchangeError::Kind::transfer, e.what());
  }
}

// curl reports a connect time-out and a later one with the same code, so `connected` decides which
// kind the caller sees.
ExchangeError::Kind kind_of(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return ExchangeError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? ExchangeError::Kind::read_timeout : ExchangeError::Kind::connect;
    default:
      return ExchangeError::Kind::transfer;
  }
}

}  // namespace

Reply exchange(const Exchange& request) {
  // This has to come before CurlHandles, whose initialisers call curl_api() themselves and would
  // let a plain HttpError out instead of an ExchangeError.
  const CurlApi& curl = load_curl();
  CurlHandles h;
  if (!h.multi || !h.easy) throw ExchangeError(ExchangeError::Kind::transfer, "curl: не удалось создать запрос");
  std::vector<std::string> lines = request.headers;
  lines.emplace_back("Expect:");  // no 100-continue round trip before the body
  for (const auto& line : lines) {
    curl_slist* next = curl.slist_append(h.headers, line.c_str());
    if (!next) throw ExchangeError(ExchangeError::Kind::transfer, "curl: не удалось добавить заголовок");
    // The new head is stored at once, so the destructor of `h` frees whatever was built if a later
    // append fails.
    h.headers = next;
  }
  // The idle allowance, at least 1 ms even when the time-out is zero or negative.
  const auto budget = std::chrono::duration_cast<Steady::duration>(
      std::chrono::duration<double>(std::max(request.timeout_s, 0.001)));
  Transfer t;
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 carries the reason phrase that error texts quote.
  curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(std::max(request.timeout_s, 0.001) * 1000.0)));
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  // A PUT with a body passes through both branches: the POST options attach the body, then
  // CUSTOMREQUEST replaces only the verb.
  if (request.method == "POST" || !request.body.empty()) {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST")
    curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  netcerts::apply(e, request.url);
  curl.multi_add_handle(h.multi, e);
  h.added = true;

  bool connected = false;
  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    // Does whatever work is possible without blocking; the body and header callbacks run inside
    // this call. As it precedes the deadline check, bytes that arrived during the last wait are
    // counted first.
    if (const CURLMcode mc = curl.multi_perform(h.multi, &running); mc != CURLM_OK)
      throw ExchangeError(ExchangeError::Kind::transfer, curl.multi_strerror(mc));
    int left = 0;
    // Only one handle was added, so a DONE message can only be about this transfer.
    while (CURLMsg* msg = curl.multi_info_read(h.multi, &left))
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    if (done) break;
    // The connect time stays 0 until the TCP connection is up; until then curl's own connect
    // time-out applies. From here the idle clock runs, and only received bytes reset it, so the
    // TLS handshake and sending the request draw on the same allowance.
    if (!connected) {
      curl_off_t connect_us = 0;
      curl.easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
      if (connect_us > 0) {
        connected = true;
        t.last_data = Steady::now();
      }
    }
    auto wait = std::chrono::milliseconds(100);
    if (connected) {
      const auto now = Steady::now();
      const auto deadline = t.last_data + budget;
      if (now >= deadline)
        throw ExchangeError(ExchangeError::Kind::read_timeout, "timed out");
      // Sleeps no longer than the time left, rounded up: 30 ms left waits 30, 250 ms left waits
      // 100, and 0.4 ms left waits 1 rather than 0, which would spin.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    curl.multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (*done != CURLE_OK) {
    // The connection may come up and fail within one multi_perform, and the loop leaves before its
    // own check, so the connect time is read again to choose the kind.
    curl_off_t connect_us = 0;
    curl.easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
    throw ExchangeError(kind_of(*done, connected || connect_us > 0),
                        error[0] ? std::string(error) : std::string(curl.easy_strerror(*done)));
  }
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

namespace {

// Two URLs share an origin when all three fields match; `resolve` lowers the case of scheme and
// host first.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // The port falls back to the scheme's default, so an https URL without a port compares equal to
  // one that spells out 443.
  if (curl_api().url_get(u, part, &value, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_api().free(value);
  return out;
}

/// `location` read against `base`, and the origins of both; none when either is no URL.
std::optional<std::pair<std::string, std::pair<Origin, Origin>>> resolve(const std::string& base,
                                                                         const std::string& location) {
  const CurlApi& curl = curl_api();
  std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u || curl.url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Reads whatever URL the handle holds at the moment, hence one call before the location is
  // applied and one after.
  const auto origin = [&]() -> std::optional<Origin> {
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    auto port = url_part(u.get(), CURLUPART_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), *port};
  };
  const auto from = origin();
  // Setting a URL on a handle that already holds one resolves relative references: path "/x/y"
  // with location "z" becomes "/x/z".
  if (!from || curl.url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto to = origin();
  const auto url = url_part(u.get(), CURLUPART_URL);
  if (!to || !url) return std::nullopt;
  return std::make_pair(*url, std::make_pair(*from, *to));
}

}  // namespace

// Takes the request by value because each hop rewrites it. The headers go out unchanged on every
// hop, so a request that carries a key needs `same_origin`.
Reply exchange_following(Exchange request, Redirects policy) {
  constexpr int kMaxRedirects = 5;
  for (int hop = 0;; ++hop) {
    Reply reply = exchange(request);
    const bool redirect = reply.status == 301 || reply.status == 302 || reply.status == 303 ||
                          reply.status == 307 || reply.status == 308;
    // Hops count from 0 to 5, so at most six requests are sent; a redirect in the sixth reply is
    // returned as it is.
    if (!redirect || reply.location.empty() || hop == kMaxRedirects) return reply;
    const auto next = resolve(request.url, reply.location);
    if (!next) return reply;
    const auto& [from, to] = next->second;
    // Another scheme would make the next exchange throw; stopping here hands the caller the 3xx
    // reply instead.
    if (to.scheme != "http" && to.scheme != "https") return reply;
    // The comparison is with the hop just made, but since each followed hop kept the origin, the
    // chain stays on the first one.
    if (policy == Redirects::same_origin && !(from == to)) return reply;
    request.url = next->first;
    if (reply.status != 307 && reply.status != 308) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

}  // namespace core::http
