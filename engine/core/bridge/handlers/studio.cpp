// studio.cpp: the studio's requests, forwarded to the job queue.
#include "core/bridge/handlers/studio.hpp"

#include "base/pyval.hpp"
#include "base/text.hpp"
#include "core/bridge/detail/studio.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/studio/studio_jobs.hpp"

namespace core {

namespace {
// Turns the studio page's requests into calls on the shared job queue and hands its answers back.
// Each method checks the queue pointer first: without a queue, commands get a failure reply and
// the get: requests get a record with `available` false. Options that may be left unset travel as
// raw JSON and become optionals just before the call, so the queue can tell "not chosen" from a
// definite value. The handlers keep no job state of their own; progress, results and summaries are
// asked from the queue on each request.
Json unavailable() { return reply::fail("студия недоступна"); }
Json unavailable_start() { return reply::fail("студия недоступна (ядро без IPC)"); }

/// null: the window made no choice; anything else by its truth.
std::optional<bool> _tri_state(const Json& v) {
  // A JSON false gives an optional that holds false, which is not the same as nullopt. Merging the
  // two would turn "no choice made" into "switched off".
  if (v.is_null()) return std::nullopt;
  return truthy(v);
}
}  // namespace

void StudioHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  // vad, diarize and num_speakers are passed as sent, because reading them as plain flags here
  // would lose the null that _tri_state looks for.
  router.route("cmd:studio_transcribe", [this](const Json& r) {
    return studio_transcribe(f::text(r, "path"), f::text(r, "format"), f::as_sent(r, "vad"), f::as_sent(r, "diarize"),
                             f::as_sent(r, "num_speakers"));
  });
  router.route("cmd:studio_transcribe_batch", [this](const Json& r) {
    return studio_transcribe_batch(f::list(r, "paths"), f::text(r, "format"), f::as_sent(r, "vad"),
                                   f::as_sent(r, "diarize"), f::as_sent(r, "num_speakers"));
  });
  router.route("get:studio_queue", [this](const Json&) { return studio_queue(); });
  router.route("cmd:studio_select", [this](const Json& r) { return studio_select(f::as_sent(r, "index")); });
  router.route("get:studio_status", [this](const Json&) { return studio_status(); });
  router.route("cmd:studio_cancel", [this](const Json&) { return studio_cancel(); });
  router.route("cmd:studio_export",
               [this](const Json& r) { return studio_export(f::text(r, "format"), f::text(r, "out")); });
  router.route("get:studio_result", [this](const Json&) { return studio_result(); });
  router.route("cmd:studio_edit", [this](const Json& r) { return studio_edit(f::object(r, "edits")); });
  router.route("cmd:studio_summarize", [this](const Json&) { return studio_summarize(); });
  router.route("get:studio_summary", [this](const Json&) { return studio_summary(); });
  router.route("cmd:studio_export_summary",
               [this](const Json& r) { return studio_export_summary(f::text(r, "format"), f::text(r, "out")); });
}

namespace ipc_app_detail {

// Yields a count only when it is positive: 3 stays 3, while 0, -2, a list or a value that is no
// number gives nullopt, meaning no count was given.
std::optional<long long> num_speakers(const Json& value) {
  std::optional<std::int64_t> n = value.is_array() || value.is_object() ? std::nullopt : try_to_int(value);
  // The emptiness test has to come first, since reading an empty optional is undefined.
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

}  // namespace ipc_app_detail

Json StudioHandlers::studio_transcribe(const std::string& path, const std::string& fmt, const Json& vad,
                                       const Json& diarize, const Json& num_speakers) {
  auto& jobs = opt_.studio_jobs;
  if (!jobs) return unavailable_start();
  // Stripped before the test, so a path made only of spaces is refused here and never reaches the
  // queue.
  const std::string p = text::strip(path);
  if (p.empty()) return reply::fail("не указан путь к файлу");
  return jobs->start(p, fmt, _tri_state(vad), _tri_state(diarize), ipc_app_detail::num_speakers(num_speakers));
}

// Accepts a list or a single text. Other kinds of value leave `sources` empty and end in the
// failure reply below.
Json StudioHandlers::studio_transcribe_batch(const Json& paths, const std::string& fmt, const Json& vad,
                                             const Json& diarize, const Json& num_speakers) {
  auto& jobs = opt_.studio_jobs;
  if (!jobs) return unavailable_start();
  std::vector<std::string> sources;
  // A single text is taken as a list of one.
  const Json list = paths.is_string() ? Json::array({paths}) : paths;
  if (list.is_array())
    for (const Json& p : list) {
      // Text is taken as it is, other truthy items are converted to text, and falsy ones become
      // empty and are dropped. [" a.wav ", "   "] therefore gives just "a.wav". Order and
      // duplicates are kept.
      const std::string s = text::strip(p.is_string() ? p.get<std::string>() : (truthy(p) ? to_text(p) : ""));
      if (!s.empty()) sources.push_back(s);
    }
  if (sources.empty()) return reply::fail("не указаны файлы или ссылки");
  return jobs->start_batch(sources, fmt, _tri_state(vad), _tri_state(diarize),
                           ipc_app_detail::num_speakers(num_speakers));
}

Json StudioHandlers::studio_queue() const {
  auto& jobs = opt_.studio_jobs;
  // Carries the same `items` and `active` fields a page reads from a working queue, so it need not
  // treat the absent studio separately.
  if (!jobs) return Json{{"available", false}, {"items", Json::array()}, {"active", -1}};
  Json r{{"available", true}};
  const Json q = jobs->queue_status();
  // The queue's fields are copied over the starting object, so a field named `available` in its
  // answer would replace the true set above.
  for (auto it = q.begin(); it != q.end(); ++it) r[it.key()] = it.value();
  return r;
}

// The index is not checked or converted here; select_result receives whatever the page sent.
Json StudioHandlers::studio_select(const Json& index) {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->select_result(index) : unavailable();
}

Json StudioHandlers::studio_status() const {
  auto& jobs = opt_.studio_jobs;
  // Reports an idle studio at zero percent, so a page polling for progress sees nothing running.
  if (!jobs) return Json{{"available", false}, {"state", "idle"}, {"pct", 0}};
  Json r{{"available", true}};
  const Json s = jobs->status();
  for (auto it = s.begin(); it != s.end(); ++it) r[it.key()] = it.value();
  return r;
}

Json StudioHandlers::studio_cancel() {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->cancel() : unavailable();
}

Json StudioHandlers::studio_export(const std::string& fmt, const std::string& out) {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->export_result(fmt, out) : unavailable();
}

// Unlike studio_status, this passes the queue's answer on untouched: `available` is added here
// only when there is no queue.
Json StudioHandlers::studio_result() const {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->result_full() : Json{{"available", false}};
}

Json StudioHandlers::studio_edit(const Json& edits) {
  auto& jobs = opt_.studio_jobs;
  if (!jobs) return unavailable();
  // Checked before the queue is called, so apply_edits is only ever given an object from here.
  if (!edits.is_object()) return reply::fail("неверный формат правок");
  return jobs->apply_edits(edits);
}

Json StudioHandlers::studio_summarize() {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->summarize() : unavailable();
}

Json StudioHandlers::studio_summary() const {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->summary_result() : Json{{"available", false}};
}

// The format and the target path go to the queue as received; any checking of them is up to
// export_summary.
Json StudioHandlers::studio_export_summary(const std::string& fmt, const std::string& out) {
  auto& jobs = opt_.studio_jobs;
  return jobs ? jobs->export_summary(fmt, out) : unavailable();
}

}  // namespace core
