// ipc_app_feedback.cpp: feedback reports (sent to the maker's endpoint, else kept as a file in
// the data folder and copied to the clipboard), the complaint about one dictation, and the
// erasure of the user's personal data. Log lines name the kind and the error, never the text.
#include <algorithm>

#include "base/clock.hpp"
#include "core/system/diagnostics.hpp"
#include "core/services/feedback_report.hpp"
#include "base/fsutil.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"

namespace core {

using ipc_app_detail::logger;
using ipc_app_detail::member_text;

namespace {

constexpr std::string_view kFeedbackPrefix = "feedback-";
constexpr std::string_view kFeedbackSuffix = ".json";

bool is_feedback_file_name(const std::string& name) {
  return name.size() >= kFeedbackPrefix.size() + kFeedbackSuffix.size() && text::starts_with(name, kFeedbackPrefix) &&
         text::ends_with(name, kFeedbackSuffix);
}

// "feedback-<ts with '-' for ':'>.json"; a name already taken gets "-2", "-3" … so that a
// second report within the same second never replaces an unsent one.
std::filesystem::path free_feedback_path(const std::filesystem::path& dir, const std::string& ts) {
  std::string stem = std::string(kFeedbackPrefix) + ts;
  std::replace(stem.begin(), stem.end(), ':', '-');
  std::filesystem::path candidate = dir / (stem + std::string(kFeedbackSuffix));
  for (int n = 2; std::filesystem::exists(candidate); ++n)
    candidate = dir / (stem + "-" + std::to_string(n) + std::string(kFeedbackSuffix));
  return candidate;
}

// Indented by two, one member per line, lines ended as the platform ends text lines, no final
// line end. Line breaks inside texts are escaped, so every line end is the layout's own.
std::string feedback_file_text(const Json& payload) {
  std::string out = dumps(payload, DumpOptions::indented(2));
  if (!is_windows()) return out;
  std::string crlf;
  crlf.reserve(out.size() + out.size() / 16);
  for (char c : out) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

}  // namespace

bool AppBridge::copy_to_clipboard_(const std::string& text) const {
  try {
    return opt_.clipboard ? opt_.clipboard(text) : diagnostics::copy_to_clipboard(text);
  } catch (...) {
    return false;
  }
}

std::pair<std::string, bool> AppBridge::_save_feedback_locally(const Json& payload) {
  std::optional<std::filesystem::path> dir = opt_.config_dir;
  if (!dir) dir = data_dir_();
  if (!dir) dir = opt_.project_dir;
  std::string saved;
  if (dir) {
    try {
      std::filesystem::create_directories(*dir);
      std::filesystem::path file = free_feedback_path(*dir, payload.value("ts", ""));
      write_file(file, feedback_file_text(payload));
      saved = file.make_preferred().string();
    } catch (const std::exception& e) {
      logger().warning("ipc_app: отзыв не сохранён файлом: %s", std::string(e.what()));
    }
  }
  const bool copied = copy_to_clipboard_(payload.value("text", ""));
  return {saved, copied};
}

Json AppBridge::send_feedback(const std::string& kind_in, const std::string& text_in, bool with_diag) {
  const std::string body = text::strip(text_in);
  if (body.empty()) throw std::invalid_argument("отзыв пустой");
  const std::string kind = kind_in == "idea" || kind_in == "issue" ? kind_in : "idea";
  Json payload = {{"kind", kind}, {"text", body}, {"version", opt_.version}, {"ts", clock_().now_iso()}};
  if (with_diag) {
    try {
      payload["diagnostics"] = _report_text();
    } catch (...) {
      logger().exception("ipc_app: диагностику к отзыву не приложили");
    }
  }
  const feedback_report::SubmitResult res = feedback_report::submit(
      cfg_.feedback.report_url, payload, feedback_report::kSubmitTimeoutS, opt_.feedback_opener);
  if (res.ok) {
    logger().info("feedback: отзыв (%s) отправлен", kind);
    return Json{{"ok", true}, {"sent", true}};
  }
  const auto [saved, copied] = _save_feedback_locally(payload);
  logger().info("feedback: отзыв (%s) не отправлен (%s) — локально: %s", kind, res.error,
                saved.empty() ? std::string("—") : saved);
  return Json{{"ok", !saved.empty() || copied}, {"sent", false}, {"saved", saved}, {"copied", copied},
              {"error", res.error}};
}

Json AppBridge::report_history_entry(const std::string& entry_id) {
  std::optional<Json> entry;
  if (!entry_id.empty()) entry = history_->get(entry_id);
  if (!entry) return Json{{"ok", false}, {"error", "запись не найдена"}};
  const std::string raw = member_text(*entry, "raw_text");
  const std::string cleaned = member_text(*entry, "cleaned_text");
  std::string complaint = "Жалоба на распознавание.\n\nРаспознано (raw):\n" + raw;
  if (!cleaned.empty() && cleaned != raw) complaint += "\n\nПосле чистки:\n" + cleaned;
  return send_feedback("issue", complaint, true);
}

int AppBridge::_wipe_feedback_files() {
  std::vector<std::filesystem::path> dirs;
  if (opt_.config_dir) dirs.push_back(*opt_.config_dir);
  if (auto data = data_dir_()) dirs.push_back(*data);
  std::vector<std::string> cleaned;
  int removed = 0;
  for (const std::filesystem::path& dir : dirs) {
    if (std::find(cleaned.begin(), cleaned.end(), dir.string()) != cleaned.end()) continue;
    cleaned.push_back(dir.string());
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory)
        logger().debug("ipc_app: не удалось перечислить отзывы в %s: %s", dir.string(), ec.message());
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) {
        logger().debug("ipc_app: не удалось перечислить отзывы в %s: %s", dir.string(), ec.message());
        break;
      }
      std::error_code kind_ec;
      if (!is_feedback_file_name(it->path().filename().string()) || it->is_directory(kind_ec)) continue;
      std::error_code rm;
      if (std::filesystem::remove(it->path(), rm) && !rm) ++removed;
    }
  }
  return removed;
}

// Each step that fails ends the request with its error: steps done stay done, the page is told.
Json AppBridge::wipe_data() {
  // Recordings go once the history no longer points at them.
  const int history_removed = erase_history_();
  int terms = 0, candidates = 0;
  if (opt_.glossary) {
    const ClearedUser cleared = opt_.glossary->clear_user();
    terms = cleared.terms;
    candidates = cleared.candidates;
    _after_glossary_change();
  }
  const int feedback_removed = _wipe_feedback_files();
  return Json{{"ok", true},
              {"history_removed", history_removed},
              {"glossary_terms", terms},
              {"glossary_candidates", candidates},
              {"contrib_cleared", 0},
              {"feedback_removed", feedback_removed}};
}

}  // namespace core
