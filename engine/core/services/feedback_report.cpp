/*
 * Serialises a payload, checks where it is going and posts it through the caller's opener or,
 * without one, http::fetch. All of this sits in one try block, so a serialising error, a refused
 * address and a failed request reach the caller alike, as ok = false with the exception's text.
 */
#include "core/services/feedback_report.hpp"

#include <stdexcept>

#include "core/net/http_client.hpp"
#include "base/log.hpp"

namespace core::feedback_report {

SubmitResult submit(const std::string& url, const Json& payload, double timeout_s, const Opener& opener,
                    const std::atomic<bool>* cancel) {
  if (url.empty()) return {false, "no-url"};
  try {
    const std::string body = dumps(payload);
    // Reports carry dictation text: they travel encrypted, or stay on this computer.
    const auto parts = http::parse_url(url);
    // https passes for any host, plain http for a loopback host only; an address that does not
    // parse is refused too.
    if (!parts || !(parts->scheme == "https" || (parts->scheme == "http" && http::is_loopback_host(parts->host))))
      throw std::invalid_argument("адрес отчётов должен начинаться с https:// (http:// — только для этого компьютера)");
    // An opener gets the time-out but not `cancel`, which reaches the built-in transport alone.
    if (opener) {
      opener(url, body, timeout_s);
    } else {
      http::fetch(http::Request{.url = url,
                                .method = "POST",
                                .body = body,
                                // curl's own Accept and Expect headers are not sent.
                                .headers = {"Content-Type: application/json", "Accept:", "Expect:"},
                                .user_agent = "Quillory-feedback",
                                .timeout_s = timeout_s,
                                .cancel = cancel});
    }
    return {true, ""};
  } catch (const std::exception& e) {
    log::get("orvel.feedback_report").info("feedback: отправка не удалась: %s", std::string(e.what()));
    return {false, e.what()};
  }
}

}  // namespace core::feedback_report
