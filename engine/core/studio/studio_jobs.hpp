// studio_jobs.hpp: the studio's jobs behind one object, as the bridge and the application use
// them. StudioJobs puts together the job queue (job_queue.hpp: files and links drained on
// `orvel-studio`), the session (studio_session.hpp: the batch's results, the active one, its
// edits and export) and the protocol job (summary.hpp: on `orvel-studio-summary`). Every
// phase reaches the pages as a `studio` or `studio_summary` push.
// Threading: every operation may be called from any thread. The three parts share one plain
// mutex, because a new batch, a finished item and a new active result change more than one of
// them at once; it is never held while checking, downloading, transcribing, writing,
// summarizing or pushing. Destruction cancels what runs and joins the threads.
// Failures: operations answer {ok, error} outcomes with a Russian `error`; workers never let
// an exception escape. apply_edits throws ValueError for malformed edits.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/studio/job_queue.hpp"
#include "core/studio/studio.hpp"
#include "core/studio/studio_session.hpp"
#include "core/studio/summarize.hpp"
#include "core/studio/summary.hpp"

namespace core::studio {

struct StudioJobsOptions {
  Broadcast broadcast;
  bool run_async = true;
  std::string default_format = "srt";
  int preview_limit = 50;
  std::shared_ptr<const summarize::Summarizer> summarizer;
  UrlFetcher url_fetcher;
  DiarFetcher diar_fetcher;
  OutPathCheck check_out;  // none: every path is written
};

class StudioJobs {
 public:
  StudioJobs(std::shared_ptr<const StudioEngine> engine, StudioJobsOptions options = {});
  ~StudioJobs();
  StudioJobs(const StudioJobs&) = delete;
  StudioJobs& operator=(const StudioJobs&) = delete;

  // Queue.
  Json status() const { return queue_.status(); }
  bool busy() const { return queue_.busy(); }
  Json start(const std::string& path, const std::string& fmt = "", std::optional<bool> vad = std::nullopt,
             std::optional<bool> diarize = std::nullopt, std::optional<long long> num_speakers = std::nullopt);
  Json start_batch(const std::vector<std::string>& sources, const std::string& fmt = "",
                   std::optional<bool> vad = std::nullopt, std::optional<bool> diarize = std::nullopt,
                   std::optional<long long> num_speakers = std::nullopt);
  Json cancel() { return queue_.cancel(); }

  // Results and editing.
  Json queue_status() const { return queue_.queue_status(); }
  Json select_result(const Json& index) { return session_.select_result(index); }
  Json result_full() const { return session_.result_full(); }
  Json apply_edits(const Json& edits) { return session_.apply_edits(edits); }
  Json export_result(const std::string& fmt = "", const std::string& out_path = "") {
    return session_.export_result(fmt, out_path);
  }

  // Protocol.
  Json summarize() { return summary_.summarize(); }
  Json summary_result() const { return summary_.summary_result(); }
  Json summary_status() const { return summary_.summary_status(); }
  Json export_summary(const std::string& fmt = "md", const std::string& out_path = "") {
    return summary_.export_summary(fmt, out_path);
  }

  const std::string& default_format() const { return opt_.default_format; }
  /// Blocks until the worker and the protocol jobs have ended (tests).
  void wait_idle();

 private:
  StudioJobsOptions opt_;
  mutable std::mutex mu_;
  StudioSession session_;
  SummaryJob summary_;
  JobQueue queue_;
};

}  // namespace core::studio
