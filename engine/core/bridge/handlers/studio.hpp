// studio.hpp: the bridge's studio group: the studio page's twelve requests, each normalised
// and handed to the studio's job queue, whose answer becomes the reply. Without a queue every
// request answers with the fixed "studio unavailable" value.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

namespace studio {
class StudioJobs;
}

struct StudioOptions {
  /// The transcription studio's queue; none: every studio request says the studio is absent.
  std::shared_ptr<studio::StudioJobs> studio_jobs;
};

class StudioHandlers {
 public:
  /// The studio reads nothing the other groups share.
  explicit StudioHandlers(StudioOptions options) : opt_(std::move(options)) {}

  /// cmd:studio_transcribe cmd:studio_transcribe_batch get:studio_queue cmd:studio_select
  /// get:studio_status cmd:studio_cancel cmd:studio_export get:studio_result cmd:studio_edit
  /// cmd:studio_summarize get:studio_summary cmd:studio_export_summary
  void register_keys(AppBridge& router);

  Json studio_transcribe(const std::string& path, const std::string& fmt, const Json& vad, const Json& diarize,
                         const Json& num_speakers);
  Json studio_transcribe_batch(const Json& paths, const std::string& fmt, const Json& vad, const Json& diarize,
                               const Json& num_speakers);
  Json studio_queue() const;
  Json studio_select(const Json& index);
  Json studio_status() const;
  Json studio_cancel();
  Json studio_export(const std::string& fmt, const std::string& out);
  Json studio_result() const;
  Json studio_edit(const Json& edits);
  Json studio_summarize();
  Json studio_summary() const;
  Json studio_export_summary(const std::string& fmt, const std::string& out);

 private:
  const StudioOptions opt_;
};

}  // namespace core
