// http_stream.hpp: one HTTP(S) GET whose body is pulled block by block (large downloads), on
// libcurl. The time-out bounds the connection set-up and each wait for data, never the whole
// transfer. Redirects are followed (http and https only); a final status outside 200-299
// fails. HTTPS trust comes from the process-wide bundle when one is installed (netcerts).
//
// One object serves one thread. Failures throw http::HttpError with curl's text or
// "HTTP Error <status>".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace core::http {

class Stream {
 public:
  /// Connects and reads the reply's head; throws HttpError on failure or a non-2xx status.
  /// `cancel`, when set and it turns true, ends the transfer with HttpError within 0.2 s.
  Stream(const std::string& url, const std::vector<std::string>& headers, const std::string& user_agent,
         double timeout_s, const std::atomic<bool>* cancel = nullptr);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  long status() const { return status_; }
  /// The value of a reply header (name in lower case); empty when absent.
  std::string header(const std::string& lower_name) const;

  /// Up to `max_bytes` more bytes of the body into `out` (replacing it); false at the end.
  /// Throws HttpError when the transfer fails.
  bool next(std::string& out, std::size_t max_bytes = 1048576);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  long status_ = 0;
};

}  // namespace core::http
