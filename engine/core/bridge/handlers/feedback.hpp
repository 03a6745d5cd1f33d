// feedback.hpp: the bridge's feedback group: feedback reports (sent to the maker's endpoint,
// else kept as a file in the data folder and copied to the clipboard), the complaint about one
// dictation, and the erasure of the user's personal data. Log lines name the kind and the
// error, never the text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

namespace usage_report {
class UsageReporter;
}

struct FeedbackOptions {
  /// The usage reporter, whose identity the data wipe resets (optional).
  std::shared_ptr<usage_report::UsageReporter> usage_reporter;
  /// POST transport for feedback (URL, body, time-out in seconds) returning the response
  /// body; throws on failure. None: the built-in HTTP client.
  std::function<std::string(const std::string& url, const std::string& body, double timeout_s)> feedback_opener;
  /// Puts a text on the clipboard; true when it did (none: the system's clipboard).
  std::function<bool(const std::string& text)> clipboard;
};

class FeedbackHandlers {
 public:
  FeedbackHandlers(BridgeContext& ctx, FeedbackOptions options) : ctx_(ctx), opt_(std::move(options)) {}

  /// cmd:report_history_entry cmd:send_feedback cmd:wipe_data
  void register_keys(AppBridge& router);

  /// {ok, sent: true} or {ok, sent: false, saved, copied, error}; ValueError "отзыв пустой".
  Json send_feedback(const std::string& kind, const std::string& text, bool with_diag);
  Json report_history_entry(const std::string& entry_id);
  /// Each step that fails ends the request with its error: steps done stay done.
  Json wipe_data();

 private:
  /// (saved path or "", copied to the clipboard).
  std::pair<std::string, bool> _save_feedback_locally(const Json& payload);
  bool copy_to_clipboard(const std::string& text) const;

  BridgeContext& ctx_;
  const FeedbackOptions opt_;
};

}  // namespace core
