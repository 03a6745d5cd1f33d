// job_queue.cpp: the batch queue, its worker and the phases it pushes.
#include "core/studio/job_queue.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/outcome.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/studio/detail/studio_detail.hpp"

namespace core::studio {

namespace {

/// received ÷ total × 100 to one decimal; 0 without a total.
Json _download_pct(std::int64_t received, std::int64_t total) {
  if (total == 0) return 0;
  // Scaling by 1000 before rounding keeps one decimal: 1 of 3 gives 333 / 10 = 33.3.
  return std::round(static_cast<double>(received) / static_cast<double>(total) * 1000.0) / 10.0;
}

}  // namespace

// mu_ is the caller's mutex, shared with the code that calls the session's _locked methods, so it
// has to outlive the queue.
JobQueue::JobQueue(std::shared_ptr<const StudioEngine> engine, StudioSession& session, std::mutex& mu,
                   JobQueueOptions options)
    : engine_(std::move(engine)), session_(session), mu_(mu), opt_(std::move(options)) {
  state_ = Json{{"state", "idle"}, {"pct", 0}};
  cancel_ = std::make_shared<CancelFlag>(false);
  // tokens_ keeps every flag handed out, including those cancel() has since replaced, so stop()
  // can reach an item that still holds an older one.
  tokens_.push_back(cancel_);
}

JobQueue::~JobQueue() { stop(); }

void JobQueue::stop() {
  {
    std::lock_guard lock(mu_);
    for (auto& t : tokens_) t->store(true);
    _flush_queue_locked();
  }
  // mu_ is released before the thread is replaced: the worker takes it in _drain and _set, so
  // waiting for the worker with mu_ held would hang.
  std::lock_guard threads(thread_mu_);
  worker_ = NamedThread();
}

Json JobQueue::status() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool JobQueue::busy() const {
  std::lock_guard lock(mu_);
  // The item being processed has already left queue_, so an empty queue alone does not mean idle.
  return !queue_.empty() || worker_running_;
}

// Works without mu_, as it touches no shared state. Blank sources are skipped, and a file that
// fails its check is dropped without stopping the others; only the first error text is kept.
std::vector<JobQueue::Item> JobQueue::_build_items(const std::vector<std::string>& sources, const std::string& fmt,
                                                       std::optional<bool> vad, std::optional<bool> diarize,
                                                       std::optional<long long> num_speakers,
                                                       std::string& first_error) const {
  std::vector<Item> items;
  for (const std::string& raw : sources) {
    const std::string src = text::strip(raw);
    if (src.empty()) continue;
    const bool url = media_fetch::is_url(src);
    // A link serves as its own name until the download supplies a title.
    std::string name = src;
    if (!url) {
      try {
        name = _file_name(StudioEngine::check_file(src));
      } catch (const StudioError& e) {
        if (first_error.empty()) first_error = e.what();
        continue;
      }
    }
    auto item = std::make_shared<BatchItem>();
    item->source = src;
    item->fmt = fmt;
    item->vad = vad;
    item->diarize = diarize;
    item->num_speakers = num_speakers;
    item->name = name;
    item->is_url = url;
    items.push_back(std::move(item));
  }
  return items;
}

Json JobQueue::start_batch(const std::vector<std::string>& sources, const std::string& fmt_in,
                             std::optional<bool> vad, std::optional<bool> diarize,
                             std::optional<long long> num_speakers) {
  const std::string fmt = text::lower(fmt_in.empty() ? opt_.default_format : fmt_in);
  std::string first_error;
  std::vector<Item> items = _build_items(sources, fmt, vad, diarize, num_speakers, first_error);
  // Errors of single sources surface only when none was accepted; otherwise the reply just carries
  // the number queued.
  if (items.empty()) {
    const std::string error = first_error.empty() ? std::string("не указан файл или ссылка") : first_error;
    std::string first_name;
    for (const std::string& raw : sources) {
      const std::string s = text::strip(raw);
      if (s.empty()) continue;
      first_name = media_fetch::is_url(s) ? s : _file_name(_clean_path(s));
      break;
    }
    _set(Json{{"state", "error"}, {"pct", 0}, {"name", first_name}, {"error", error}});
    return reply::fail(error);
  }
  bool create = false;
  {
    std::lock_guard lock(mu_);
    // A new batch, with earlier results and session cleared, begins only when idle. Sources added
    // during a run join the current batch and share its cancel flag.
    if (queue_.empty() && !worker_running_) {
      batch_.clear();
      session_.clear_locked();
      cancel_ = std::make_shared<CancelFlag>(false);
      tokens_.push_back(cancel_);
    }
    for (const Item& it : items) {
      it->cancel = cancel_;
      queue_.push_back(it);
      batch_.push_back(it);
    }
    // The flag is tested and set under one lock, so two simultaneous calls cannot both start a
    // worker.
    if (!worker_running_) {
      worker_running_ = true;
      create = true;
    }
  }
  if (create) {
    // Without run_async the batch runs on the calling thread, and start_batch returns only after
    // the queue has drained.
    if (opt_.run_async) {
      std::lock_guard threads(thread_mu_);
      worker_ = NamedThread("orvel-studio", [this] { _drain(); });
    }
    else _drain();
  }
  return reply::ok({{"started", true}, {"queued", items.size()}});
}

// The caller holds mu_. The items leave queue_ but stay in batch_, so queue_status still lists
// them as cancelled.
int JobQueue::_flush_queue_locked() {
  int n = 0;
  for (const Item& it : queue_) {
    it->status = "cancelled";
    ++n;
  }
  queue_.clear();
  return n;
}

Json JobQueue::cancel() {
  int flushed = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && !worker_running_) return reply::ok({{"cancelled", false}});
    // The running item holds its own pointer to this flag and still sees the change after cancel_
    // is replaced below.
    cancel_->store(true, std::memory_order_release);
    flushed = _flush_queue_locked();
    // Sources accepted from now on are not part of this cancel.
    cancel_ = std::make_shared<CancelFlag>(false);
    tokens_.push_back(cancel_);
  }
  // Pushed only if waiting items were dropped; the running item reports its own cancellation from
  // _run_item. It comes after the block because _set locks mu_ itself.
  if (flushed >= 1) _set(Json{{"state", "cancelled"}, {"pct", 0}, {"name", ""}, {"queue_flushed", flushed}});
  return reply::ok({{"cancelled", true}});
}

void JobQueue::_drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && queue_.front()->cancel->load(std::memory_order_acquire)) {
        queue_.front()->status = "cancelled";
        queue_.pop_front();
      }
      if (queue_.empty()) {
        // Cleared under the same lock that found the queue empty. start_batch therefore either
        // adds its items while this loop will still see them, or finds no worker and starts one.
        worker_running_ = false;
        return;
      }
      item = queue_.front();
      queue_.pop_front();
      item->status = "transcribing";
    }
    // Runs without mu_, so status, cancel and start_batch stay responsive during a long job.
    _run_item(item);
  }
}

Json JobQueue::_qmeta_locked(const Item& item) const {
  long long done = 0, index = 0;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const std::string& s = batch_[i]->status;
    // Failed and cancelled items count as finished too. With three sources, the first done and the
    // second failed, the third reports total 3, index 3, done 2.
    if (s == "done" || s == "error" || s == "cancelled") ++done;
    if (batch_[i] == item) index = static_cast<long long>(i) + 1;
  }
  return Json{{"total", batch_.size()}, {"index", index}, {"done", done}};
}

Json JobQueue::_qmeta(const Item& item) const {
  std::lock_guard lock(mu_);
  return _qmeta_locked(item);
}

Json JobQueue::_preview_locked(const StudioTranscript& t) const {
  Json list = Json::array();
  const transcript::SpeakerNames names = t.names();
  // A negative preview limit is treated as 0 before the conversion to an unsigned type, which
  // would otherwise make it huge.
  const std::size_t n = std::min(t.segments.size(), static_cast<std::size_t>(std::max(0, opt_.preview_limit)));
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = t.segments[i];
    Json r{{"start", s.start}, {"end", s.end}, {"text", s.text}};
    if (s.speaker) {
      r["speaker"] = *s.speaker;
      auto it = t.speaker_names.find(*s.speaker);
      r["speaker_name"] = it == t.speaker_names.end() ? std::string() : it->second;
    }
    list.push_back(std::move(r));
  }
  return list;
}

// Must be called without mu_, which is not recursive. The lock is dropped before the broadcast, so
// a slow listener does not block the queue and may itself ask for status().
void JobQueue::_set(Json state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  Json msg{{"type", "studio"}};
  for (auto it = state.begin(); it != state.end(); ++it) msg[it.key()] = it.value();
  _push(opt_.broadcast, msg);
}

void JobQueue::_run_item(const Item& item) {
  std::string name = item->name;
  const std::string fmt = item->fmt;
  std::string source = item->source;
  const std::shared_ptr<CancelFlag> cancel = item->cancel;
  // Standard exceptions end here as the item's status, so one failed source does not stop _drain
  // from taking the next.
  try {
    if (item->is_url) {
      auto [path, title] = _download_url(item, name);
      source = path;
      if (!title.empty()) {
        // queue_status reads the name from other threads, hence the lock; the local copy serves
        // the messages that follow.
        std::lock_guard lock(mu_);
        item->name = title;
        name = title;
      }
    }
    // A cancel that arrived during the download takes effect here at the latest, before models are
    // fetched or transcription starts.
    if (cancel->load(std::memory_order_acquire)) throw StudioCancelled(kCancelledText);
    _ensure_diar(item, name);
    _set(Json{{"state", "transcribing"}, {"pct", 0}, {"name", name}, {"fmt", fmt}, {"queue", _qmeta(item)}});
    TranscribeOptions o;
    o.progress_cb = [&](double p) {
      _set(Json{{"state", "transcribing"},
                {"pct", static_cast<long long>(p * 100.0)},
                {"name", name},
                {"fmt", fmt},
                {"queue", _qmeta(item)}});
    };
    o.vad = item->vad;
    o.diarize = item->diarize;
    o.num_speakers = item->num_speakers;
    o.cancel = cancel;
    auto t = std::make_shared<StudioTranscript>(engine_->transcribe_file(source, o));
    _set(Json{{"state", "exporting"}, {"pct", 100}, {"name", name}, {"fmt", fmt}, {"queue", _qmeta(item)}});
    const std::string out = path_utf8(engine_->write(*t, fmt));
    Json done;
    {
      // The session entry and the item's fields change under one lock, so queue_status cannot show
      // a finished item without its result. The status is set before _qmeta_locked so that "done"
      // includes this item; the plain _qmeta would lock mu_ a second time.
      std::lock_guard lock(mu_);
      const long long index = session_.add_locked(t);
      item->status = "done";
      item->out = out;
      item->segments = static_cast<long long>(t->segment_count());
      item->duration = t->duration_s;
      item->elapsed = t->elapsed_s;
      item->result_index = index;
      done = Json{{"state", "done"},         {"pct", 100},
                  {"name", name},            {"fmt", fmt},
                  {"out", out},              {"segments", t->segment_count()},
                  {"duration", t->duration_s}, {"elapsed", t->elapsed_s},
                  {"preview", _preview_locked(*t)}, {"queue", _qmeta_locked(item)}};
      if (!t->speakers_note.empty()) done["speakers_note"] = t->speakers_note;
    }
    _set(std::move(done));
  } catch (const StudioCancelled&) {
    {
      std::lock_guard lock(mu_);
      // Set before _qmeta is called below, so the pushed count already includes this item.
      item->status = "cancelled";
    }
    _set(Json{{"state", "cancelled"}, {"pct", 0}, {"name", name}, {"queue", _qmeta(item)}});
  } catch (const std::exception& e) {
    // A StudioError is an expected failure whose text goes to the pages; other exceptions are
    // logged as well.
    if (!dynamic_cast<const StudioError*>(&e)) _log().exception("studio: задача упала");
    {
      std::lock_guard lock(mu_);
      item->status = "error";
      item->error = e.what();
    }
    _set(Json{{"state", "error"}, {"pct", 0}, {"name", name}, {"error", e.what()}, {"queue", _qmeta(item)}});
  }
}

std::pair<std::string, std::string> JobQueue::_download_url(const Item& item, const std::string& name) {
  if (!opt_.url_fetcher) throw StudioError("импорт по ссылке недоступен в этой сборке");
  const char* label = "загрузка по ссылке";
  _set(Json{{"state", "downloading"}, {"pct", 0}, {"name", name}, {"label", label}, {"queue", _qmeta(item)}});
  const std::optional<media_fetch::DownloadResult> r =
      opt_.url_fetcher(item->source, [&](std::int64_t received, std::int64_t total) {
        _set(Json{{"state", "downloading"},
                  {"pct", _download_pct(received, total)},
                  {"name", name},
                  {"label", label},
                  {"queue", _qmeta(item)}});
      });
  const media_fetch::DownloadResult res = r.value_or(media_fetch::DownloadResult{});
  // The fetcher's own error text is preferred to the general one. The exception reaches the
  // handler in _run_item, which marks the item as failed.
  if (!res.ok) throw StudioError(res.error.empty() ? std::string("не удалось скачать по ссылке") : res.error);
  return {res.path, res.title};
}

// Getting the speaker models is best effort: a standard exception is logged and the transcription
// goes ahead.
void JobQueue::_ensure_diar(const Item& item, const std::string& name) {
  if (!opt_.diar_fetcher) return;
  try {
    opt_.diar_fetcher(item->diarize, [&](std::int64_t received, std::int64_t total) {
      _set(Json{{"state", "downloading"},
                {"pct", _download_pct(received, total)},
                {"name", name},
                {"label", "модели распознавания спикеров"},
                {"queue", _qmeta(item)}});
    });
  } catch (const std::exception& e) {
    _log().warning("studio: догрузка моделей диаризации не удалась (%s)", e.what());
  }
}

Json JobQueue::queue_status() const {
  std::lock_guard lock(mu_);
  Json items = Json::array();
  // Walks batch_ rather than queue_, so running and finished items stay listed until a new batch
  // starts from idle. Segments are null until an item is done.
  for (const Item& it : batch_) {
    items.push_back(Json{{"name", it->name},
                         {"status", it->status},
                         {"is_url", it->is_url},
                         {"out", it->out},
                         {"segments", it->segments ? Json(*it->segments) : Json(nullptr)},
                         {"error", it->error},
                         {"result_index", it->result_index}});
  }
  return Json{{"items", std::move(items)}, {"active", session_.active_index_locked()}};
}

}  // namespace core::studio
