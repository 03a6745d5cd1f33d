// http_client.hpp: the engine's plain HTTP(S) client for small requests (manifests, reports),
// on libcurl. One call is one request with its own handle; the whole body is read into
// memory. Thread-safe: calls share nothing but libcurl's one-time global set-up.
// Failure: every call throws HttpError, whose text names the cause (connection, time-out,
// an HTTP error status), never returns a partial body as success.
#pragma once

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core::http {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string url;
  std::string method = "GET";  // "GET" or "POST"
  std::string body;            // sent with POST
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  double timeout_s = 10.0;     // the whole request, connection included
  /// When set and it turns true, the transfer is cut short with HttpError (engine shutdown).
  const std::atomic<bool>* cancel = nullptr;
};

/// Sends the request and returns the response body of a 2xx answer; redirects are followed.
/// Throws HttpError for a failed transfer or a final status outside 200-299 ("HTTP Error 404").
std::string fetch(const Request& request);

/// The scheme (lower case) and host of an absolute URL, as curl reads it; none when it is
/// not one, or when libcurl cannot be loaded. IPv6 hosts come without brackets.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(const std::string& url);

/// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);

/// GET of `url` with the User-Agent and the time-out.
std::string get(const std::string& url, double timeout_s, const std::string& user_agent);

}  // namespace core::http
