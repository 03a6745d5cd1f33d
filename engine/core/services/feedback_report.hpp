// feedback_report.hpp: posting one report (feedback, a complaint) as JSON to the maker's
// endpoint. Threading: stateless; the caller's thread waits for the POST (its time-out).
// Failure: `submit` never throws; every failure comes back in the result and is logged at
// INFO as "feedback: отправка не удалась: %s".
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/json.hpp"

namespace core::feedback_report {

/// POST transport: (address, body bytes, time-out in seconds) → the response body; throws on failure.
using Opener = std::function<std::string(const std::string& url, const std::string& body, double timeout_s)>;

inline constexpr double kSubmitTimeoutS = 10.0;

struct SubmitResult {
  bool ok = false;
  std::string error;  // empty on success
};

/// Sends `payload` as one line of JSON (", " and ": ", non-ASCII unescaped). An empty URL
/// gives {false, "no-url"} without any request. `opener` none: HTTP POST with Content-Type
/// "application/json" and User-Agent "Quillory-feedback"; the response body is not inspected.
/// `cancel`, when set and it turns true, cuts that POST short (engine shutdown).
SubmitResult submit(const std::string& url, const Json& payload, double timeout_s = kSubmitTimeoutS,
                    const Opener& opener = nullptr, const std::atomic<bool>* cancel = nullptr);

}  // namespace core::feedback_report
