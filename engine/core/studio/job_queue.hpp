// job_queue.hpp: the studio's batch queue and its worker. JobQueue accepts files and links
// into one batch, drains it on one worker thread `orvel-studio` (download, speaker models,
// transcription, output file) and hands every finished transcript to the session; each phase
// reaches the pages as a `studio` push.
// Threading: the queue locks the mutex that the studio's parts share (given at construction);
// members named `_locked` expect it held. It is never held while checking, downloading,
// transcribing, writing or pushing. stop() cancels what runs and joins the worker.
// Failures: start_batch and cancel answer {ok, error} outcomes with a Russian `error`; the
// worker never lets an exception escape (an item's failure is its `error` phase).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "core/studio/media_fetch.hpp"
#include "core/studio/studio.hpp"
#include "core/studio/studio_session.hpp"

namespace core::studio {

/// (received, total) of a download; total 0 when unknown.
using FetchProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;
/// Downloads a link's media; none counts as an empty record.
using UrlFetcher =
    std::function<std::optional<media_fetch::DownloadResult>(const std::string& url, const FetchProgressCb&)>;
/// Makes sure the speaker-labelling models are present for the item's choice.
using DiarFetcher = std::function<bool(std::optional<bool> diarize, const FetchProgressCb&)>;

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

struct JobQueueOptions {
  Broadcast broadcast;
  bool run_async = true;
  std::string default_format = "srt";  // already lower-case
  int preview_limit = 50;
  UrlFetcher url_fetcher;
  DiarFetcher diar_fetcher;
};

class JobQueue {
 public:
  JobQueue(std::shared_ptr<const StudioEngine> engine, StudioSession& session, std::mutex& mu,
           JobQueueOptions options);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  Json status() const;
  bool busy() const;
  /// Queues the sources; the first one starts a new batch when nothing runs.
  Json start_batch(const std::vector<std::string>& sources, const std::string& fmt, std::optional<bool> vad,
                   std::optional<bool> diarize, std::optional<long long> num_speakers);
  Json cancel();
  /// The batch's items, and the session's active index.
  Json queue_status() const;

  /// Whether nothing is queued and the worker has ended.
  bool idle_locked() const { return queue_.empty() && !worker_running_; }
  /// Cancels every token handed out, drops what waits and joins the worker.
  void stop();

 private:
  using Item = std::shared_ptr<BatchItem>;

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

  std::shared_ptr<const StudioEngine> engine_;
  StudioSession& session_;
  std::mutex& mu_;
  JobQueueOptions opt_;

  Json state_;
  std::deque<Item> queue_;
  std::vector<Item> batch_;
  bool worker_running_ = false;
  std::shared_ptr<CancelFlag> cancel_;
  std::vector<std::shared_ptr<CancelFlag>> tokens_;  // every token handed out, for shutdown
  std::mutex thread_mu_;  // guards worker_ (assigned outside mu_)
  NamedThread worker_;
};

}  // namespace core::studio
