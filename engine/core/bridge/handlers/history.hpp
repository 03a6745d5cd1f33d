// history.hpp: the bridge's history group: the feed of past dictations (newest first, with
// search), deleting one entry with its recording, copying a recording to Downloads, clearing
// the whole history and the re-runs of cleanup or recognition for one entry.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

struct HistoryOptions {
  /// Re-run cleanup or recognition of one history entry on a worker; answer at once.
  std::function<Json(const std::string& entry_id)> retry_cleanup;
  std::function<Json(const std::string& entry_id)> retry_transcript;
};

class HistoryHandlers {
 public:
  HistoryHandlers(BridgeContext& ctx, HistoryOptions options) : ctx_(ctx), opt_(std::move(options)) {}

  /// cmd:clear_history get:history cmd:delete_history_entry cmd:retry_cleanup
  /// cmd:retry_transcript cmd:download_history_audio
  void register_keys(AppBridge& router);

  Json history_list(const std::string& query, long long limit);
  /// Throws when the history or the recordings could not be erased.
  Json clear_history();
  Json delete_history_entry(const std::string& entry_id);
  Json retry_cleanup(const std::string& entry_id);
  Json retry_transcript(const std::string& entry_id);
  Json download_history_audio(const std::string& entry_id);

 private:
  BridgeContext& ctx_;
  const HistoryOptions opt_;
};

}  // namespace core
