// summary.cpp: the protocol job over the active result, and its export.
#include "core/studio/summary.hpp"

#include <filesystem>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/outcome.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/studio/detail/studio_detail.hpp"

namespace core::studio {

namespace fs = std::filesystem;

namespace {

// Removes the last extension alone: "talk.part1.mp4" gives "talk.part1".
std::string _stem(const std::string& path) { return path_utf8(path_from_utf8(path).stem()); }

}  // namespace

// `mu` must be the mutex the session uses, since active_locked is read under it here. The session
// is held by reference and must outlive the job.
SummaryJob::SummaryJob(StudioSession& session, std::mutex& mu, SummaryJobOptions options)
    : session_(session), mu_(mu), opt_(std::move(options)) {
  summary_state_ = Json{{"state", "idle"}, {"pct", 0}};
}

SummaryJob::~SummaryJob() { join(); }

// Call it without holding mu_: a running protocol thread needs that mutex to finish, so the join
// would wait forever.
void SummaryJob::join() { summary_threads_.clear(); }

// A running thread is not stopped. It compares its transcript with the active one before storing,
// so its protocol is dropped unless that transcript is active again by then.
void SummaryJob::reset_locked() {
  protocol_.reset();
  summary_state_ = Json{{"state", "idle"}, {"pct", 0}};
}

bool SummaryJob::idle_locked() const {
  for (const NamedThread& t : summary_threads_)
    if (!t.finished()) return false;
  return true;
}

// Refusals come back at once; after that the reply says merely that the work started. How it ended
// is told by the pushed messages and summary_status, even when run_async is false and the work is
// already over on return.
Json SummaryJob::summarize() {
  if (!opt_.summarizer) return reply::fail("AI-протокол недоступен (LLM не настроен)");
  Transcript t;
  std::vector<Segment> segments;
  std::map<long long, std::string> names;
  {
    std::lock_guard lock(mu_);
    t = session_.active_locked();
    if (!t) return reply::fail("нет транскрипта — сначала транскрибируйте файл");
    if (summary_state_.value("state", "") == "summarizing") return reply::fail("протокол уже готовится");
    // The job works on its own copy: the editor may change the transcript meanwhile.
    segments = t->segments;
    names = t->speaker_names;
  }
  const std::string name = _file_name(t->path);
  // _set_summary_if_active locks mu_ itself, so the block above must have released it.
  _set_summary_if_active(Json{{"state", "summarizing"}, {"pct", 0}, {"name", name}}, t);
  if (opt_.run_async) {
    std::lock_guard lock(mu_);
    // Only finished threads may be erased here: destroying a running one would join it while
    // holding the mutex it needs.
    std::erase_if(summary_threads_, [](const NamedThread& th) { return th.finished(); });
    summary_threads_.emplace_back("orvel-studio-summary",
                                  [this, t, segments = std::move(segments), names = std::move(names), name]() mutable {
                                    _run_summary(t, std::move(segments), std::move(names), name);
                                  });
  } else {
    _run_summary(t, std::move(segments), std::move(names), name);
  }
  return reply::ok({{"started", true}});
}

// Results are compared by pointer, so two transcripts of the same file count as different. The
// state is stored under the lock and the message pushed after its release. False means nothing was
// stored or pushed.
bool SummaryJob::_set_summary_if_active(const Json& record, const Transcript& t) {
  {
    std::lock_guard lock(mu_);
    // A protocol stays with its transcript: once another result is active, nothing is shown.
    if (session_.active_locked() != t) return false;
    summary_state_ = record;
  }
  Json msg{{"type", "studio_summary"}};
  for (auto it = record.begin(); it != record.end(); ++it) msg[it.key()] = it.value();
  _push(opt_.broadcast, msg);
  return true;
}

void SummaryJob::_run_summary(const Transcript& t, std::vector<Segment> segments,
                              std::map<long long, std::string> names, const std::string& name) {
  try {
    auto progress = [&](double p) {
      // The fraction is cut to a whole percent: 0.275 shows as 27.
      _set_summary_if_active(
          Json{{"state", "summarizing"}, {"pct", static_cast<long long>(p * 100.0)}, {"name", name}}, t);
    };
    summarize::MeetingProtocol p = opt_.summarizer->summarize(segments, names, progress);
    {
      // The comparison and the store share one lock, so the active result cannot change between
      // them.
      std::lock_guard lock(mu_);
      if (session_.active_locked() != t) {
        _log().info("studio: протокол для %s не сохранён — активен другой результат", name);
        return;
      }
      // A protocol with ok false is stored too and replaces an earlier one; export_summary then
      // refuses it.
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

// `available` says that a run has stored a protocol; whether it succeeded is told by `ok`.
Json SummaryJob::summary_result() const {
  std::lock_guard lock(mu_);
  if (!protocol_) return Json{{"available", false}};
  Json r{{"available", true}};
  const Json d = protocol_->to_dict();
  for (auto it = d.begin(); it != d.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json SummaryJob::summary_status() const {
  std::lock_guard lock(mu_);
  return summary_state_;
}

// Works on a copy taken under the lock, so the file is written without it. An unknown format such
// as "pdf" falls back to md. Both formats hold the same Markdown text, and `fmt` affects the
// automatic name alone, not a path given by the caller.
Json SummaryJob::export_summary(const std::string& fmt_in, const std::string& out_path) {
  Transcript t;
  std::optional<summarize::MeetingProtocol> p;
  {
    std::lock_guard lock(mu_);
    t = session_.active_locked();
    p = protocol_;
  }
  if (!p || !p->ok) return reply::fail("протокол ещё не готов — сначала постройте его");
  std::string fmt = text::lower(fmt_in.empty() ? std::string("md") : fmt_in);
  if (fmt != "md" && fmt != "txt") fmt = "md";
  const std::string source = t ? t->path : std::string("protocol");
  if (!out_path.empty() && opt_.check_out)
    if (auto refused = opt_.check_out(out_path, source)) return reply::fail(*refused);
  try {
    const std::string title = _stem(source);
    const bool automatic = out_path.empty();
    // Without a given path, "video/talk.mp4" leads to "video/talk.protocol.md".
    fs::path target = automatic ? path_from_utf8(source).parent_path() / path_from_utf8(title + ".protocol." + fmt)
                                : path_from_utf8(out_path);
    // A bare file name has no folder to create.
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    // Beside the source, as the transcript's own output: never over a file of the user's.
    if (automatic) target = session_.engine().ledger().choose(target, source);
    atomic_write(target, summarize::render_protocol(*p, title));
    // Noted after the write, so a failed write leaves no entry in the ledger.
    if (automatic) session_.engine().ledger().note(target, source);
    return reply::ok({{"out", path_utf8(target)}, {"fmt", fmt}});
  } catch (const std::exception& e) {
    return reply::fail(e.what());
  }
}

}  // namespace core::studio
