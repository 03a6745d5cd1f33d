// feedback.hpp: the bridge's feedback group: feedback reports (sent to the maker's endpoint,
// else kept as a file in the data folder and copied to the clipboard), the complaint about one
// dictation, and the erasure of the user's personal data. Log lines name the kind and the
// error, never the text.
#pragma once

#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class FeedbackHandlers {
 public:
  explicit FeedbackHandlers(BridgeContext& ctx) : ctx_(ctx) {}

  /// cmd:report_history_entry cmd:send_feedback cmd:wipe_data
  void register_keys(AppBridge& router);

  /// {ok, sent: true} or {ok, sent: false, saved, copied, error}; ValueError "отзыв пустой".
  Json send_feedback(const std::string& kind, const std::string& text, bool with_diag);
  Json report_history_entry(const std::string& entry_id);
  /// Each step that fails ends the request with its error: steps done stay done.
  Json wipe_data();
  /// Deletes the unsent feedback files of the config and data folders; the number deleted.
  int _wipe_feedback_files();

 private:
  /// (saved path or "", copied to the clipboard).
  std::pair<std::string, bool> _save_feedback_locally(const Json& payload);
  bool copy_to_clipboard(const std::string& text) const;

  BridgeContext& ctx_;
};

}  // namespace core
