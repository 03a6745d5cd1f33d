// feedback.cpp: feedback reports and their local fallback, the complaint about one dictation,
// and the data wipe.
#include "core/bridge/handlers/feedback.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/value_error.hpp"
#include "core/bridge/detail/feedback.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/foundation/paths.hpp"
#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"
#include "core/history/history.hpp"
#include "core/services/feedback_report.hpp"
#include "core/services/usage_report.hpp"
#include "core/system/diagnostics.hpp"

namespace core {

using ipc_app_detail::logger;
using ipc_app_detail::member_text;

namespace {

// The local save builds names from this prefix and suffix and the wipe recognises files by them,
// so both must change together; files saved under an older pair would no longer be found by the
// wipe.
constexpr std::string_view kFeedbackPrefix = "feedback-";
constexpr std::string_view kFeedbackSuffix = ".json";

// The shortest name accepted is "feedback-.json", 14 characters; whatever stands between prefix
// and suffix is not checked, so numbered names such as "feedback-…-2.json" match too.
bool is_feedback_file_name(const std::string& name) {
  return name.size() >= kFeedbackPrefix.size() + kFeedbackSuffix.size() && text::starts_with(name, kFeedbackPrefix) &&
         text::ends_with(name, kFeedbackSuffix);
}

// "feedback-<ts with '-' for ':'>.json"; a name already taken gets "-2", "-3" … so that a
// second report within the same second never replaces an unsent one.
std::filesystem::path free_feedback_path(const std::filesystem::path& dir, const std::string& ts) {
  std::string stem = std::string(kFeedbackPrefix) + ts;
  // A colon is not allowed in Windows file names: "10:20:30" becomes "10-20-30". Only the name
  // changes, the `ts` inside the payload keeps its colons.
  std::replace(stem.begin(), stem.end(), ':', '-');
  std::filesystem::path candidate = dir / path_from_utf8(stem + std::string(kFeedbackSuffix));
  // This form of `exists` throws when the path cannot be queried; the caller's try block turns
  // that into "not saved".
  for (int n = 2; std::filesystem::exists(candidate); ++n)
    candidate = dir / path_from_utf8(stem + "-" + std::to_string(n) + std::string(kFeedbackSuffix));
  return candidate;
}

// Indented by two, one member per line, lines ended as the platform ends text lines, no final
// line end. Line breaks inside texts are escaped, so every line end is the layout's own.
std::string feedback_file_text(const Json& payload) {
  std::string out = dumps(payload, DumpOptions::indented(2));
  return is_windows() ? with_line_ends(std::move(out), kCrLf) : out;
}

}  // namespace

// The routes capture `this`, so the group must outlive every request the router passes on.
void FeedbackHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("cmd:report_history_entry", [this](const Json& r) { return report_history_entry(f::text(r, "entry")); });
  router.route("cmd:send_feedback", [this](const Json& r) {
    return send_feedback(f::text(r, "kind"), f::text(r, "text"), f::flag(r, "with_diag"));
  });
  router.route("cmd:wipe_data", [this](const Json&) { return wipe_data(); });
}

bool FeedbackHandlers::copy_to_clipboard(const std::string& text) const {
  try {
    return opt_.clipboard ? opt_.clipboard(text) : diagnostics::copy_to_clipboard(text);
  } catch (...) {
    // Not copied is what the reply then says (`copied` false); the report itself is kept.
    return false;
  }
}

// Returns the saved file's path as text, empty when no file was written, and whether the text was
// copied. The two attempts are independent: a failed save still leads to the copy.
std::pair<std::string, bool> FeedbackHandlers::_save_feedback_locally(const Json& payload) {
  // The first folder that is set wins: config, then data, then project. There is no retry in the
  // next one when writing fails.
  std::optional<std::filesystem::path> dir = ctx_.opt.config_dir;
  if (!dir) dir = ctx_.data_dir();
  if (!dir) dir = ctx_.opt.project_dir;
  std::string saved;
  if (dir) {
    try {
      std::filesystem::create_directories(*dir);
      std::filesystem::path file = free_feedback_path(*dir, payload.value("ts", ""));
      write_file(file, feedback_file_text(payload));
      // Set only after the write, so an exception in any earlier step leaves `saved` empty.
      saved = path_utf8(file.make_preferred());
    } catch (const std::exception& e) {
      logger().warning("ipc_app: отзыв не сохранён файлом: %s", std::string(e.what()));
    }
  }
  // Only the report's text goes to the clipboard; diagnostics and the other members are in the
  // file alone.
  const bool copied = copy_to_clipboard(payload.value("text", ""));
  return {saved, copied};
}

// Tries to submit the report first and falls back to a local file and the clipboard only when that
// fails. A blank text throws before anything is sent or stored.
Json FeedbackHandlers::send_feedback(const std::string& kind_in, const std::string& text_in, bool with_diag) {
  const std::string body = text::strip(text_in);
  if (body.empty()) throw ValueError("отзыв пустой");
  // Any kind other than "idea" or "issue" is filed as "idea" rather than refused.
  const std::string kind = kind_in == "idea" || kind_in == "issue" ? kind_in : "idea";
  Json payload = {{"kind", kind}, {"text", body}, {"version", ctx_.opt.version}, {"ts", ctx_.clock().now_iso()}};
  // Diagnostics are an extra: if collecting them fails, the report goes out without that member.
  if (with_diag) {
    try {
      payload["diagnostics"] = ipc_app_detail::report_text(ctx_);
    } catch (...) {
      logger().exception("ipc_app: диагностику к отзыву не приложили");
    }
  }
  const feedback_report::SubmitResult res = feedback_report::submit(
      ctx_.cfg()->feedback.report_url, payload, feedback_report::kSubmitTimeoutS, opt_.feedback_opener);
  if (res.ok) {
    logger().info("feedback: отзыв (%s) отправлен", kind);
    return reply::ok({{"sent", true}});
  }
  const auto [saved, copied] = _save_feedback_locally(payload);
  logger().info("feedback: отзыв (%s) не отправлен (%s) — локально: %s", kind, res.error,
                saved.empty() ? std::string("—") : saved);
  // The reply counts as a success when at least one fallback worked; `sent` stays false and
  // `error` carries the reason the submission failed.
  return reply::outcome(!saved.empty() || copied,
                        {{"sent", false}, {"saved", saved}, {"copied", copied}, {"error", res.error}});
}

// Builds the complaint from the stored entry and hands it to send_feedback, so the reply has the
// same shape and the same fallback applies. The fixed heading keeps the text from ever being blank
// there.
Json FeedbackHandlers::report_history_entry(const std::string& entry_id) {
  std::optional<Json> entry;
  if (!entry_id.empty()) entry = ctx_.history->get(entry_id);
  if (!entry) return reply::fail("запись не найдена");
  const std::string raw = member_text(*entry, EntryKey::RawText);
  const std::string cleaned = member_text(*entry, EntryKey::CleanedText);
  std::string complaint = "Жалоба на распознавание.\n\nРаспознано (raw):\n" + raw;
  // The cleaned text is added only when it differs from the raw one, so the report does not repeat
  // itself.
  if (!cleaned.empty() && cleaned != raw) complaint += "\n\nПосле чистки:\n" + cleaned;
  return send_feedback("issue", complaint, true);
}

namespace ipc_app_detail {

int wipe_feedback_files(const BridgeContext& ctx) {
  std::vector<std::filesystem::path> dirs;
  if (ctx.opt.config_dir) dirs.push_back(*ctx.opt.config_dir);
  if (auto data = ctx.data_dir()) dirs.push_back(*data);
  std::vector<std::string> cleaned;
  int removed = 0;
  for (const std::filesystem::path& dir : dirs) {
    // Folders are compared by their text, so when config and data are the same path the second
    // pass is skipped.
    if (std::find(cleaned.begin(), cleaned.end(), path_utf8(dir)) != cleaned.end()) continue;
    cleaned.push_back(path_utf8(dir));
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) {
      // A folder that does not exist simply holds no reports, so it is not logged.
      if (ec != std::errc::no_such_file_or_directory)
        logger().debug("ipc_app: не удалось перечислить отзывы в %s: %s", dir, ec.message());
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        logger().debug("ipc_app: не удалось перечислить отзывы в %s: %s", dir, ec.message());
        break;
      }
      std::error_code kind_ec;
      // A directory with a matching name is left alone.
      if (!is_feedback_file_name(path_utf8(it->path().filename())) || it->is_directory(kind_ec)) continue;
      std::error_code rm;
      // `remove` returns false for a file that is already gone, so only files deleted here are
      // counted.
      if (std::filesystem::remove(it->path(), rm) && !rm) ++removed;
    }
  }
  return removed;
}

}  // namespace ipc_app_detail

// The history goes first, and its failure propagates: glossary, reports, outbox and usage state
// then stay untouched. The reply gives the count removed at each step.
Json FeedbackHandlers::wipe_data() {
  // Recordings go once the history no longer points at them.
  const int history_removed = ipc_app_detail::erase_history(ctx_);
  int terms = 0, candidates = 0;
  // Without a glossary both counts stay 0 and no "glossary" push goes out.
  if (ctx_.opt.glossary) {
    const ClearedUser cleared = ctx_.opt.glossary->clear_user();
    terms = cleared.terms;
    candidates = cleared.candidates;
    ipc_app_detail::after_glossary_change(ctx_);
  }
  const int feedback_removed = ipc_app_detail::wipe_feedback_files(ctx_);
  const long long contrib_cleared = ctx_.opt.contributor ? ctx_.opt.contributor->clear_outbox() : 0;
  // A failed reset is only logged, because the data is already deleted by now and the reply must
  // still report the counts.
  if (opt_.usage_reporter) {
    try {
      opt_.usage_reporter->reset();  // after the wipe the installation counts as new
    } catch (...) {
      logger().exception("ipc_app: сброс usage-аналитики не удался");
    }
  }
  return reply::ok({{"history_removed", history_removed},
                    {"glossary_terms", terms},
                    {"glossary_candidates", candidates},
                    {"contrib_cleared", contrib_cleared},
                    {"feedback_removed", feedback_removed}});
}

}  // namespace core
