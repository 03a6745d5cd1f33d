// studio_jobs.cpp: the queue, its worker, results and edits, and the protocol job.
#include "core/studio/studio_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/paths.hpp"

namespace core::studio {

namespace fs = std::filesystem;

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.studio");
  return logger;
}

std::string _file_name(const std::string& path) { return path_utf8(path_from_utf8(path).filename()); }

std::string _stem(const std::string& path) { return path_utf8(path_from_utf8(path).stem()); }

/// received ÷ total × 100 to one decimal; 0 without a total.
Json _download_pct(std::int64_t received, std::int64_t total) {
  if (total == 0) return 0;
  return std::round(static_cast<double>(received) / static_cast<double>(total) * 1000.0) / 10.0;
}

/// Whole-number conversion of the editor's values (int() of a number, bool or decimal text).
std::optional<std::int64_t> _whole(const Json& v) {
  if (v.is_array() || v.is_object() || v.is_null()) return std::nullopt;
  return try_to_int(v);
}

/// A text value of the editor: empty for the false values, else its text.
std::string _text_value(const Json& v) {
  if (!truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : to_text(v);
}

bool _inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_out_path(const std::string& out, const std::string& source, const fs::path& home,
                                          const std::vector<fs::path>& app_dirs) {
  const fs::path p = path_from_utf8(out);
  if (!p.is_absolute() || home.empty()) return kOutPathRefused;
  const fs::path target = p.lexically_normal();
  if (!_inside(target, home.lexically_normal()) || target == home.lexically_normal()) return kOutPathRefused;
  for (const fs::path& d : app_dirs)
    if (!d.empty() && _inside(target, d.lexically_normal())) return kOutPathRefused;
  if (!source.empty()) {
    std::error_code ec;
    const fs::path src = path_from_utf8(source);
    if (target == src.lexically_normal() || fs::equivalent(target, src, ec)) return kOutPathRefused;
  }
  const std::string suffix = text::lower(path_utf8(target.extension()));
  const auto& ok = media_fetch::kOutputSuffixes;
  if (std::find(ok.begin(), ok.end(), suffix) == ok.end()) return kOutPathRefused;
  return std::nullopt;
}

OutPathCheck default_out_check() {
  return [](const std::string& out, const std::string& source) {
    const fs::path home = home_dir();
    std::vector<fs::path> dirs = {app_data_dir(), home / "AppData", home / ".config", home / ".local",
                                  home / ".cache", home / "Library"};
    return check_out_path(out, source, home, dirs);
  };
}

StudioJobs::StudioJobs(std::shared_ptr<const StudioEngine> engine, StudioJobsOptions options)
    : engine_(std::move(engine)), opt_(std::move(options)) {
  opt_.default_format = opt_.default_format.empty() ? std::string("srt") : text::lower(opt_.default_format);
  state_ = Json{{"state", "idle"}, {"pct", 0}};
  summary_state_ = Json{{"state", "idle"}, {"pct", 0}};
  cancel_ = std::make_shared<CancelFlag>(false);
  tokens_.push_back(cancel_);
}

StudioJobs::~StudioJobs() {
  {
    std::lock_guard lock(mu_);
    for (auto& t : tokens_) t->store(true);
    _flush_queue_locked();
  }
  {
    std::lock_guard threads(thread_mu_);
    worker_ = NamedThread();
  }
  summary_threads_.clear();
}

void StudioJobs::wait_idle() {
  for (;;) {
    bool done;
    {
      std::lock_guard lock(mu_);
      done = queue_.empty() && !worker_running_;
      for (const NamedThread& t : summary_threads_) done = done && t.finished();
    }
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- queue ---------------------------------------------------------------------------

Json StudioJobs::status() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool StudioJobs::busy() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || worker_running_;
}

Json StudioJobs::start(const std::string& path, const std::string& fmt, std::optional<bool> vad,
                       std::optional<bool> diarize, std::optional<long long> num_speakers) {
  return start_batch({path}, fmt, vad, diarize, num_speakers);
}

std::vector<StudioJobs::Item> StudioJobs::_build_items(const std::vector<std::string>& sources, const std::string& fmt,
                                                       std::optional<bool> vad, std::optional<bool> diarize,
                                                       std::optional<long long> num_speakers,
                                                       std::string& first_error) const {
  std::vector<Item> items;
  for (const std::string& raw : sources) {
    const std::string src = text::strip(raw);
    if (src.empty()) continue;
    const bool url = media_fetch::is_url(src);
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

Json StudioJobs::start_batch(const std::vector<std::string>& sources, const std::string& fmt_in,
                             std::optional<bool> vad, std::optional<bool> diarize,
                             std::optional<long long> num_speakers) {
  const std::string fmt = text::lower(fmt_in.empty() ? opt_.default_format : fmt_in);
  std::string first_error;
  std::vector<Item> items = _build_items(sources, fmt, vad, diarize, num_speakers, first_error);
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
    return Json{{"ok", false}, {"error", error}};
  }
  bool create = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && !worker_running_) {
      batch_.clear();
      results_.clear();
      active_idx_ = -1;
      result_.reset();
      _reset_summary_locked();
      cancel_ = std::make_shared<CancelFlag>(false);
      tokens_.push_back(cancel_);
    }
    for (const Item& it : items) {
      it->cancel = cancel_;
      queue_.push_back(it);
      batch_.push_back(it);
    }
    if (!worker_running_) {
      worker_running_ = true;
      create = true;
    }
  }
  if (create) {
    if (opt_.run_async) {
      std::lock_guard threads(thread_mu_);
      worker_ = NamedThread("orvel-studio", [this] { _drain(); });
    }
    else _drain();
  }
  return Json{{"ok", true}, {"started", true}, {"queued", items.size()}};
}

int StudioJobs::_flush_queue_locked() {
  int n = 0;
  for (const Item& it : queue_) {
    it->status = "cancelled";
    ++n;
  }
  queue_.clear();
  return n;
}

Json StudioJobs::cancel() {
  int flushed = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && !worker_running_) return Json{{"ok", true}, {"cancelled", false}};
    cancel_->store(true, std::memory_order_release);
    flushed = _flush_queue_locked();
    // Sources accepted from now on are not part of this cancel.
    cancel_ = std::make_shared<CancelFlag>(false);
    tokens_.push_back(cancel_);
  }
  if (flushed >= 1) _set(Json{{"state", "cancelled"}, {"pct", 0}, {"name", ""}, {"queue_flushed", flushed}});
  return Json{{"ok", true}, {"cancelled", true}};
}

void StudioJobs::_drain() {
  for (;;) {
    Item item;
    {
      std::lock_guard lock(mu_);
      while (!queue_.empty() && queue_.front()->cancel->load(std::memory_order_acquire)) {
        queue_.front()->status = "cancelled";
        queue_.pop_front();
      }
      if (queue_.empty()) {
        worker_running_ = false;
        return;
      }
      item = queue_.front();
      queue_.pop_front();
      item->status = "transcribing";
    }
    _run_item(item);
  }
}

Json StudioJobs::_qmeta_locked(const Item& item) const {
  long long done = 0, index = 0;
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    const std::string& s = batch_[i]->status;
    if (s == "done" || s == "error" || s == "cancelled") ++done;
    if (batch_[i] == item) index = static_cast<long long>(i) + 1;
  }
  return Json{{"total", batch_.size()}, {"index", index}, {"done", done}};
}

Json StudioJobs::_qmeta(const Item& item) const {
  std::lock_guard lock(mu_);
  return _qmeta_locked(item);
}

Json StudioJobs::_preview_locked(const StudioTranscript& t) const {
  Json list = Json::array();
  const transcript::SpeakerNames names = t.names();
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

void StudioJobs::_push(Json message) const {
  if (!opt_.broadcast) return;
  try {
    opt_.broadcast(message);
  } catch (...) {
    // A page that cannot be reached changes nothing the job did.
  }
}

void StudioJobs::_set(Json state) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  Json msg{{"type", "studio"}};
  for (auto it = state.begin(); it != state.end(); ++it) msg[it.key()] = it.value();
  _push(std::move(msg));
}

void StudioJobs::_run_item(const Item& item) {
  std::string name = item->name;
  const std::string fmt = item->fmt;
  std::string source = item->source;
  const std::shared_ptr<CancelFlag> cancel = item->cancel;
  try {
    if (item->is_url) {
      auto [path, title] = _download_url(item, name);
      source = path;
      if (!title.empty()) {
        std::lock_guard lock(mu_);
        item->name = title;
        name = title;
      }
    }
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
      std::lock_guard lock(mu_);
      results_.push_back(t);
      active_idx_ = static_cast<long long>(results_.size()) - 1;
      result_ = t;
      _reset_summary_locked();
      item->status = "done";
      item->out = out;
      item->segments = static_cast<long long>(t->segment_count());
      item->duration = t->duration_s;
      item->elapsed = t->elapsed_s;
      item->result_index = active_idx_;
      done = Json{{"state", "done"},         {"pct", 100},
                  {"name", name},            {"fmt", fmt},
                  {"out", out},              {"segments", t->segment_count()},
                  {"duration", t->duration_s}, {"elapsed", t->elapsed_s},
                  {"preview", _preview_locked(*t)}, {"queue", _qmeta_locked(item)}};
    }
    _set(std::move(done));
  } catch (const StudioCancelled&) {
    {
      std::lock_guard lock(mu_);
      item->status = "cancelled";
    }
    _set(Json{{"state", "cancelled"}, {"pct", 0}, {"name", name}, {"queue", _qmeta(item)}});
  } catch (const std::exception& e) {
    if (!dynamic_cast<const StudioError*>(&e)) _log().exception("studio: задача упала");
    {
      std::lock_guard lock(mu_);
      item->status = "error";
      item->error = e.what();
    }
    _set(Json{{"state", "error"}, {"pct", 0}, {"name", name}, {"error", e.what()}, {"queue", _qmeta(item)}});
  }
}

std::pair<std::string, std::string> StudioJobs::_download_url(const Item& item, const std::string& name) {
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
  if (!res.ok) throw StudioError(res.error.empty() ? std::string("не удалось скачать по ссылке") : res.error);
  return {res.path, res.title};
}

void StudioJobs::_ensure_diar(const Item& item, const std::string& name) {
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

// ---- results and editing -----------------------------------------------------------------

Json StudioJobs::queue_status() const {
  std::lock_guard lock(mu_);
  Json items = Json::array();
  for (const Item& it : batch_) {
    items.push_back(Json{{"name", it->name},
                         {"status", it->status},
                         {"is_url", it->is_url},
                         {"out", it->out},
                         {"segments", it->segments ? Json(*it->segments) : Json(nullptr)},
                         {"error", it->error},
                         {"result_index", it->result_index}});
  }
  return Json{{"items", std::move(items)}, {"active", active_idx_}};
}

void StudioJobs::_reset_summary_locked() {
  protocol_.reset();
  summary_state_ = Json{{"state", "idle"}, {"pct", 0}};
}

Json StudioJobs::select_result(const Json& index_value) {
  const std::optional<std::int64_t> index = _whole(index_value);
  if (!index) return Json{{"ok", false}, {"error", "неверный индекс"}};
  std::lock_guard lock(mu_);
  if (*index < 0 || *index >= static_cast<std::int64_t>(results_.size()))
    return Json{{"ok", false}, {"error", "нет такого результата"}};
  active_idx_ = *index;
  result_ = results_[static_cast<std::size_t>(*index)];
  _reset_summary_locked();
  return Json{{"ok", true}, {"index", *index}, {"name", _file_name(result_->path)}};
}

Json StudioJobs::result_full() const {
  Transcript t;
  {
    std::lock_guard lock(mu_);
    t = result_;
  }
  if (!t) return Json{{"available", false}};
  std::vector<int> speakers;
  for (const Segment& s : t->segments)
    if (s.speaker) speakers.push_back(*s.speaker);
  std::sort(speakers.begin(), speakers.end());
  speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());
  Json names = Json::object();
  for (const auto& [k, v] : t->speaker_names) names[std::to_string(k)] = v;
  Json segs = Json::array();
  for (std::size_t i = 0; i < t->segments.size(); ++i) {
    const Segment& s = t->segments[i];
    segs.push_back(Json{{"i", i},
                        {"start", s.start},
                        {"end", s.end},
                        {"text", s.text},
                        {"speaker", s.speaker ? Json(*s.speaker) : Json(nullptr)}});
  }
  return Json{{"available", true},          {"name", _file_name(t->path)}, {"diarized", !speakers.empty()},
              {"speakers", speakers},       {"speaker_names", std::move(names)},
              {"segments", std::move(segs)}};
}

Json StudioJobs::apply_edits(const Json& edits) {
  std::lock_guard lock(mu_);
  if (!result_) return Json{{"ok", false}, {"error", "нет результата для правки"}};
  StudioTranscript& t = *result_;
  auto list_of = [&edits](const char* key) -> Json {
    if (!edits.is_object() || !edits.contains(key)) return Json::array();
    const Json& v = edits.at(key);
    if (!truthy(v)) return Json::array();
    if (!v.is_array()) throw std::invalid_argument(std::string("правки: ") + key + " должен быть списком");
    return v;
  };
  for (const Json& m : list_of("merge")) {
    if (!m.is_object()) throw std::invalid_argument("правки: элемент merge должен быть объектом");
    const auto from = _whole(m.value("from", Json()));
    const auto into = _whole(m.value("into", Json()));
    if (!from || !into || *from == *into) continue;
    for (Segment& s : t.segments)
      if (s.speaker && *s.speaker == *from) s.speaker = static_cast<int>(*into);
    t.speaker_names.erase(*from);
  }
  for (const Json& e : list_of("segments")) {
    if (!e.is_object()) throw std::invalid_argument("правки: элемент segments должен быть объектом");
    const auto i = _whole(e.value("i", Json()));
    if (!i || *i < 0 || *i >= static_cast<std::int64_t>(t.segments.size())) continue;
    Segment& s = t.segments[static_cast<std::size_t>(*i)];
    if (e.contains("text")) s.text = text::strip(_text_value(e.at("text")));
    if (e.contains("speaker")) {
      const Json& sp = e.at("speaker");
      if (sp.is_null() || (sp.is_string() && sp.get<std::string>().empty())) {
        s.speaker.reset();
      } else {
        const auto n = _whole(sp);
        if (!n) throw std::invalid_argument("правки: спикер " + py_repr(sp) + " — не целое число");
        s.speaker = static_cast<int>(*n);
      }
    }
  }
  if (edits.is_object() && edits.contains("speaker_names") && edits.at("speaker_names").is_object()) {
    std::map<long long, std::string> names;
    for (auto it = edits.at("speaker_names").begin(); it != edits.at("speaker_names").end(); ++it) {
      const std::string value = text::strip(_text_value(it.value()));
      if (value.empty()) continue;
      const auto key = try_parse_int(it.key());
      if (!key) throw std::invalid_argument("правки: номер спикера " + text::repr(it.key()) + " — не целое число");
      names[*key] = value;
    }
    t.speaker_names = std::move(names);
  }
  return Json{{"ok", true}, {"segments", t.segments.size()}};
}

Json StudioJobs::export_result(const std::string& fmt_in, const std::string& out_path) {
  Transcript t;
  {
    std::lock_guard lock(mu_);
    t = result_;
  }
  if (!t) return Json{{"ok", false}, {"error", "нет результата — сначала транскрибируйте файл"}};
  const std::string fmt = text::lower(fmt_in.empty() ? opt_.default_format : fmt_in);
  if (!out_path.empty() && opt_.check_out)
    if (auto refused = opt_.check_out(out_path, t->path)) return Json{{"ok", false}, {"error", *refused}};
  try {
    const fs::path out = engine_->write(
        *t, fmt, out_path.empty() ? std::nullopt : std::optional<fs::path>(path_from_utf8(out_path)));
    return Json{{"ok", true}, {"out", path_utf8(out)}, {"fmt", fmt}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// ---- protocol ---------------------------------------------------------------------------------

Json StudioJobs::summarize() {
  if (!opt_.summarizer) return Json{{"ok", false}, {"error", "AI-протокол недоступен (LLM не настроен)"}};
  Transcript t;
  std::vector<Segment> segments;
  std::map<long long, std::string> names;
  {
    std::lock_guard lock(mu_);
    if (!result_) return Json{{"ok", false}, {"error", "нет транскрипта — сначала транскрибируйте файл"}};
    if (summary_state_.value("state", "") == "summarizing")
      return Json{{"ok", false}, {"error", "протокол уже готовится"}};
    t = result_;
    // The job works on its own copy: the editor may change the transcript meanwhile.
    segments = t->segments;
    names = t->speaker_names;
  }
  const std::string name = _file_name(t->path);
  _set_summary_if_active(Json{{"state", "summarizing"}, {"pct", 0}, {"name", name}}, t);
  if (opt_.run_async) {
    std::lock_guard lock(mu_);
    std::erase_if(summary_threads_, [](const NamedThread& th) { return th.finished(); });
    summary_threads_.emplace_back("orvel-studio-summary",
                                  [this, t, segments = std::move(segments), names = std::move(names), name]() mutable {
                                    _run_summary(t, std::move(segments), std::move(names), name);
                                  });
  } else {
    _run_summary(t, std::move(segments), std::move(names), name);
  }
  return Json{{"ok", true}, {"started", true}};
}

bool StudioJobs::_set_summary_if_active(const Json& record, const Transcript& t) {
  {
    std::lock_guard lock(mu_);
    // A protocol stays with its transcript: once another result is active, nothing is shown.
    if (result_ != t) return false;
    summary_state_ = record;
  }
  Json msg{{"type", "studio_summary"}};
  for (auto it = record.begin(); it != record.end(); ++it) msg[it.key()] = it.value();
  _push(std::move(msg));
  return true;
}

void StudioJobs::_run_summary(const Transcript& t, std::vector<Segment> segments,
                              std::map<long long, std::string> names, const std::string& name) {
  try {
    auto progress = [&](double p) {
      _set_summary_if_active(
          Json{{"state", "summarizing"}, {"pct", static_cast<long long>(p * 100.0)}, {"name", name}}, t);
    };
    summarize::MeetingProtocol p = opt_.summarizer->summarize(segments, names, progress);
    {
      std::lock_guard lock(mu_);
      if (result_ != t) {
        _log().info("studio: протокол для %s не сохранён — активен другой результат", name);
        return;
      }
      protocol_ = p;
    }
    if (p.ok) {
      Json rec{{"state", "done"}, {"pct", 100}, {"name", name}};
      const Json d = p.to_dict();
      for (auto it = d.begin(); it != d.end(); ++it) rec[it.key()] = it.value();
      _set_summary_if_active(rec, t);
    } else {
      _set_summary_if_active(
          Json{{"state", "error"},
               {"pct", 0},
               {"name", name},
               {"error", p.error.empty() ? std::string("не удалось построить протокол") : p.error}},
          t);
    }
  } catch (const std::exception& e) {
    _log().exception("studio: протокол упал");
    _set_summary_if_active(Json{{"state", "error"}, {"pct", 0}, {"name", name}, {"error", e.what()}}, t);
  }
}

Json StudioJobs::summary_result() const {
  std::lock_guard lock(mu_);
  if (!protocol_) return Json{{"available", false}};
  Json r{{"available", true}};
  const Json d = protocol_->to_dict();
  for (auto it = d.begin(); it != d.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json StudioJobs::summary_status() const {
  std::lock_guard lock(mu_);
  return summary_state_;
}

Json StudioJobs::export_summary(const std::string& fmt_in, const std::string& out_path) {
  Transcript t;
  std::optional<summarize::MeetingProtocol> p;
  {
    std::lock_guard lock(mu_);
    t = result_;
    p = protocol_;
  }
  if (!p || !p->ok) return Json{{"ok", false}, {"error", "протокол ещё не готов — сначала постройте его"}};
  std::string fmt = text::lower(fmt_in.empty() ? std::string("md") : fmt_in);
  if (fmt != "md" && fmt != "txt") fmt = "md";
  const std::string source = t ? t->path : std::string("protocol");
  if (!out_path.empty() && opt_.check_out)
    if (auto refused = opt_.check_out(out_path, source)) return Json{{"ok", false}, {"error", *refused}};
  try {
    const std::string title = _stem(source);
    const fs::path target = out_path.empty()
                                ? path_from_utf8(source).parent_path() / path_from_utf8(title + ".protocol." + fmt)
                                : path_from_utf8(out_path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_file(target, summarize::render_protocol(*p, title));
    return Json{{"ok", true}, {"out", path_utf8(target)}, {"fmt", fmt}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace core::studio
