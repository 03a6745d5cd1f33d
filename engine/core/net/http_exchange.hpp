// http_exchange.hpp: one HTTP/1.1 request and its whole reply, on libcurl, for peers that
// answer slowly (language-model servers): the time-out bounds the connection set-up and each
// wait for data, not the exchange, so a reply that keeps arriving may take longer.
// The reply comes back whatever its status, with the status line's reason phrase; redirects
// are not followed (the caller decides, see `Reply::location`).
//
// Thread-safe: each call has its own handle and connection, closed after the reply.
// Failure: ExchangeError, whose kind tells a failed connection from a read time-out and
// from other transfer errors (reset, closed early, a body cut short).
#pragma once

#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace core::http {

struct Exchange {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or always with POST
  double timeout_s = 10.0;           // connection set-up, and each wait for data
};

struct Reply {
  long status = 0;
  std::string reason;    // "Unauthorized"; empty when the server sent none
  std::string location;  // the Location header of a redirect, as sent
  std::string body;
};

class ExchangeError : public HttpError {
 public:
  enum class Kind {
    connect,       // refused, unreachable, name not resolved, bad URL, connect time-out
    read_timeout,  // the server went silent for the time-out after the connection
    transfer,      // reset, closed without a reply, body cut short, other
  };
  ExchangeError(Kind kind, const std::string& message) : HttpError(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// Sends the request and reads the whole reply. Throws ExchangeError.
Reply exchange(const Exchange& request);

/// Which redirects `exchange_following` follows (at most five): any to http or https, or
/// only those that keep the scheme, host and port (a bearer key stays with its host). A
/// redirect it does not follow comes back as the 3xx reply.
enum class Redirects { any, same_origin };

/// `exchange`, then the redirects the policy allows: 307 and 308 repeat the method and body,
/// the others turn into a GET without a body.
Reply exchange_following(Exchange request, Redirects policy);

}  // namespace core::http
