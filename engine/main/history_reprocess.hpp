// history_reprocess.hpp: a history entry cleaned again, or recognised again from its kept
// recording, on a worker; the windows hear a "history" push when it is done. One re-run at a
// time; the snippet rule of dictation applies to the new text.
//
// Threading: the requests come on the bridge thread and answer at once; the re-run holds the
// pipeline's inference lock for recognition and cleanup (lock order in pipeline_context.hpp).
// Failure: the requests answer {"ok": false, "error": …} for a refusal; a failing re-run is
// logged and leaves the entry as it was.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/asr/asr.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/history/history.hpp"
#include "main/dictation_pipeline.hpp"
#include "main/bridge_link.hpp"
#include "main/ports.hpp"

namespace orvel {

class HistoryReprocessor {
 public:
  struct Deps {
    /// The prompt and snippet rules of dictation.
    DictationPipeline& pipeline;
    /// The pipeline's inference lock: a re-run never overlaps a dictation's recognition.
    std::mutex& infer_lock;
    std::shared_ptr<core::History> history;  // optional: every entry is then "not found"
    std::shared_ptr<core::Cleanup> cleanup;
    std::shared_ptr<core::ASR> asr;
    std::shared_ptr<AudioStore> audio_store;  // optional
    std::filesystem::path audio_dir;
    /// The window bridge; nothing is attached when the pages are not served.
    const BridgeLink& bridge;
    std::shared_ptr<TaskRunner> tasks;
  };

  explicit HistoryReprocessor(Deps deps);
  HistoryReprocessor(const HistoryReprocessor&) = delete;
  HistoryReprocessor& operator=(const HistoryReprocessor&) = delete;

  /// Cleans the entry's raw text again on "orvel-hist-clean" (not a Command Mode entry).
  Json history_retry_cleanup(const std::string& entry_id);
  /// Recognises the entry's kept recording again on "orvel-hist-retranscribe".
  Json history_retry_transcript(const std::string& entry_id);

 private:
  void broadcast_history();

  Deps deps_;
  std::atomic<bool> hist_retry_busy_{false};
};

}  // namespace orvel
