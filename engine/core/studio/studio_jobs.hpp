// studio_jobs.hpp: the studio's job queue, results, editor and protocol job. StudioJobs
// accepts files and links into one batch, drains it on one worker thread `orvel-studio`
// (download, speaker models, transcription, output file), keeps the batch's finished
// transcripts with one active result that the page edits and exports, and builds a meeting
// protocol of the active result on `orvel-studio-summary`. Every phase reaches the pages as
// a `studio` or `studio_summary` push.
// Threading: every operation may be called from any thread. One plain mutex guards the state;
// it is never held while checking, downloading, transcribing, writing, summarizing or
// pushing. Destruction cancels what runs and joins the threads.
// Failures: operations answer records with `ok` false and a Russian `error`; workers never let
// an exception escape. apply_edits throws std::invalid_argument for malformed edits.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "core/studio/media_fetch.hpp"
#include "core/studio/studio.hpp"
#include "core/studio/summarize.hpp"

namespace core::studio {

/// (received, total) of a download; total 0 when unknown.
using FetchProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;
/// Downloads a link's media; none counts as an empty record.
using UrlFetcher =
    std::function<std::optional<media_fetch::DownloadResult>(const std::string& url, const FetchProgressCb&)>;
/// Makes sure the speaker-labelling models are present for the item's choice.
using DiarFetcher = std::function<bool(std::optional<bool> diarize, const FetchProgressCb&)>;
/// Sends one push to every page.
using Broadcast = std::function<void(const Json& message)>;
/// The error text for an export path the page chose, or none when it may be written.
using OutPathCheck = std::function<std::optional<std::string>(const std::string& out, const std::string& source)>;

inline constexpr const char* kOutPathRefused =
    "нельзя сохранить сюда: нужен полный путь внутри домашней папки (не в папках программ), "
    "не сам исходный файл, с расширением .srt, .vtt, .txt, .docx, .pdf или .md";

/// The rule for page-chosen paths: absolute, inside `home` but outside each of `app_dirs`,
/// not the source itself, ending in an output suffix.
std::optional<std::string> check_out_path(const std::string& out, const std::string& source,
                                          const std::filesystem::path& home,
                                          const std::vector<std::filesystem::path>& app_dirs);
/// The rule over this user's home folder and application-data folders.
OutPathCheck default_out_check();

struct BatchItem {
  std::string source;
  std::string fmt;
  std::optional<bool> vad;
  std::optional<bool> diarize;
  std::optional<long long> num_speakers;
  std::string name;
  bool is_url = false;
  std::string status = "queued";
  std::string out;
  std::optional<long long> segments;
  double duration = 0.0;
  double elapsed = 0.0;
  long long result_index = -1;
  std::string error;
  std::shared_ptr<CancelFlag> cancel;  // the cancel token current when the item was accepted
};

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
  Json status() const;
  bool busy() const;
  Json start(const std::string& path, const std::string& fmt = "", std::optional<bool> vad = std::nullopt,
             std::optional<bool> diarize = std::nullopt, std::optional<long long> num_speakers = std::nullopt);
  Json start_batch(const std::vector<std::string>& sources, const std::string& fmt = "",
                   std::optional<bool> vad = std::nullopt, std::optional<bool> diarize = std::nullopt,
                   std::optional<long long> num_speakers = std::nullopt);
  Json cancel();

  // Results and editing.
  Json queue_status() const;
  Json select_result(const Json& index);
  Json result_full() const;
  Json apply_edits(const Json& edits);
  Json export_result(const std::string& fmt = "", const std::string& out_path = "");

  // Protocol.
  Json summarize();
  Json summary_result() const;
  Json summary_status() const;
  Json export_summary(const std::string& fmt = "md", const std::string& out_path = "");

  const std::string& default_format() const { return opt_.default_format; }
  /// Blocks until the worker and the protocol jobs have ended (tests).
  void wait_idle();

 private:
  using Item = std::shared_ptr<BatchItem>;
  using Transcript = std::shared_ptr<StudioTranscript>;

  std::vector<Item> _build_items(const std::vector<std::string>& sources, const std::string& fmt,
                                 std::optional<bool> vad, std::optional<bool> diarize,
                                 std::optional<long long> num_speakers, std::string& first_error) const;
  void _drain();
  void _run_item(const Item& item);
  std::pair<std::string, std::string> _download_url(const Item& item, const std::string& name);
  void _ensure_diar(const Item& item, const std::string& name);
  int _flush_queue_locked();
  Json _qmeta(const Item& item) const;
  Json _qmeta_locked(const Item& item) const;
  Json _preview_locked(const StudioTranscript& t) const;
  void _set(Json state);
  void _push(Json message) const;

  void _run_summary(const Transcript& t, std::vector<Segment> segments, std::map<long long, std::string> names,
                    const std::string& name);
  bool _set_summary_if_active(const Json& record, const Transcript& t);
  void _reset_summary_locked();

  std::shared_ptr<const StudioEngine> engine_;
  StudioJobsOptions opt_;

  mutable std::mutex mu_;
  Json state_;
  std::deque<Item> queue_;
  std::vector<Item> batch_;
  std::vector<Transcript> results_;
  long long active_idx_ = -1;
  Transcript result_;
  std::optional<summarize::MeetingProtocol> protocol_;
  Json summary_state_;
  bool worker_running_ = false;
  std::shared_ptr<CancelFlag> cancel_;
  std::vector<std::shared_ptr<CancelFlag>> tokens_;  // every token handed out, for shutdown
  std::mutex thread_mu_;  // guards worker_ (assigned outside mu_)
  NamedThread worker_;
  std::vector<NamedThread> summary_threads_;
};

}  // namespace core::studio
