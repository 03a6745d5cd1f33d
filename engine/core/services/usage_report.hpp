// usage_report.hpp: the opt-in daily usage ping: a random installation id and the date of the
// last ping in analytics.json, the payload of coarse figures, and one POST per local day.
//
// Thread-safe: flush runs on "orvel-usage-ping" while reset may come from the bridge thread;
// the id and the date are guarded by one lock (never held across the network call). Never
// raises for a network or file failure: files are logged, the POST is a UsageResult.
// Logger "orvel.usage_report".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/services/feedback_report.hpp"

namespace core::usage_report {

inline constexpr int kSchema = 1;
inline constexpr int kStateVersion = 1;

struct UsageResult {
  bool ok = false;
  bool sent = false;
  std::string error;
  std::string reason;  // "disabled", "no-url", "throttled", "net" or "sent"
};

/// 32 lower-case hex digits of a random version-4 UUID.
std::string new_install_id();

class UsageReporter {
 public:
  struct Options {
    std::string version;
    bool enabled = false;
    std::optional<std::filesystem::path> state_path;
    feedback_report::Opener opener;
    std::function<std::string()> today_fn;  // local date, YYYY-MM-DD
    std::function<std::string()> now_fn;    // UTC, ISO 8601 to the second
    /// Cuts a POST in flight short when it turns true (engine shutdown).
    const std::atomic<bool>* cancel = nullptr;
  };

  UsageReporter(std::string url, Options options);

  bool should_send() const;
  Json build_payload(const Json& snapshot) const;
  UsageResult flush(const Json& snapshot);
  void reset();

  std::string install_id() const;
  bool active() const { return !url_.empty(); }
  bool enabled() const { return options_.enabled; }

 private:
  void save_locked() const;
  std::string today() const;

  std::string url_;
  Options options_;
  mutable std::mutex mutex_;  // guards install_id_ and last_date_
  std::string install_id_;
  std::string last_date_;
};

}  // namespace core::usage_report
