// dashboard.cpp: the overview's figures from one walk over the history, and the milestones.
#include "core/bridge/handlers/dashboard.hpp"

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/history/milestones.hpp"
#include "core/history/stats.hpp"
#include "core/history/tally.hpp"

namespace core {

using ipc_app_detail::logger;
using ipc_app_detail::member_text;
using ipc_app_detail::status_row;

namespace {

CivilDate today_of(const Clock& clock) { return clock.now_local().date(); }

const Json& ts_of(const Json& entry) {
  static const Json none;
  const Json* ts = entry_member(entry, EntryKey::Ts);
  return ts ? *ts : none;
}

}  // namespace

namespace ipc_app_detail {

int today_count(const std::vector<Json>& entries, const Clock& clock) {
  stats::Tally tally;
  for (const Json& e : entries) tally.add(stats::facts_of(e));
  return tally.count_on(today_of(clock));
}

Json recent_rows(const std::vector<Json>& entries, int limit_in) {
  Json rows = Json::array();
  const std::size_t limit = static_cast<std::size_t>(std::max(limit_in, 0));
  const std::size_t first = entries.size() > limit ? entries.size() - limit : 0;
  for (std::size_t i = entries.size(); i-- > first;) {
    const Json& e = entries[i];
    std::string words = member_text(e, EntryKey::CleanedText);
    if (words.empty()) words = member_text(e, EntryKey::RawText);
    rows.push_back(Json{{"time", stamp_hhmm(ts_of(e))},
                        {"app", member_text(e, EntryKey::TargetWindowTitle)},
                        {"words", text::count_words(words)},
                        {"status", status_row(e)}});
  }
  return rows;
}

MilestoneLog::MilestoneLog(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
  if (path_ && path_->empty()) path_.reset();  // an empty path counts as none given
  if (path_) {
    achieved_ = milestones::load_achieved(*path_);
    seeded_ = milestones::state_exists(*path_);
  }
}

// Without a state file the first check records everything already reached and announces
// nothing; afterwards each newly reached milestone is announced once (the most significant
// when several arrive together) and all of them are recorded.
Json MilestoneLog::check(long long streak, long long total) {
  if (!path_) return nullptr;
  const std::vector<Milestone> reached = milestones::reached(streak, total);
  std::set<std::string> keys;
  for (const Milestone& m : reached) keys.insert(m.key);
  if (!seeded_) {
    achieved_ = keys;
    milestones::save_achieved(*path_, achieved_);
    seeded_ = true;
    return nullptr;
  }
  const Milestone* newest = nullptr;
  for (const Milestone& m : reached)
    if (!achieved_.count(m.key)) newest = &m;
  if (!newest) return nullptr;
  achieved_.insert(keys.begin(), keys.end());
  milestones::save_achieved(*path_, achieved_);
  return newest->as_dict();
}

}  // namespace ipc_app_detail

DashboardHandlers::DashboardHandlers(BridgeContext& ctx, DashboardOptions options)
    : ctx_(ctx), opt_(std::move(options)), milestones_(opt_.milestones_path) {}

void DashboardHandlers::register_keys(AppBridge& router) {
  router.route("get:overview", [this](const Json&) { return overview(); });
  router.route("cmd:eval_correct",
               [this](const Json& r) { return eval_correct(ipc_fields::text(r, "reference")); });
}

bool DashboardHandlers::asr_ready_now() const {
  if (!opt_.asr_ready) return true;
  try {
    return opt_.asr_ready();
  } catch (...) {
    // A failing probe reports ready, so the dashboard never shows a false alarm.
    return true;
  }
}

Json DashboardHandlers::overview() {
  const std::shared_ptr<const Config> snapshot = ctx_.cfg();
  const Config& cfg = *snapshot;
  const auto terms_snapshot = ctx_.glossary_terms();
  const bool paused = ctx_.paused.load();
  const std::vector<std::string>& terms_all = *terms_snapshot;
  const CivilDate today = today_of(ctx_.clock());
  // The figures come from the history's tally (the file is read once, then only what is
  // appended); the recent rows from the file's tail.
  const long long recent_limit = opt_.recent_limit;
  stats::Dashboard figures;
  int today_count = 0;
  ctx_.history->with_tally([&](const stats::Tally& tally) {
    figures = tally.dashboard(cfg.ui.typing_wpm, stats::kDefaultHeatmapWeeks, today);
    today_count = tally.count_on(today);
  });
  const UsageStats& usage = figures.summary;
  Json insights = std::move(figures.insights);
  const long long streak = insights.value("current_streak", 0LL);
  Json terms = Json::array();
  for (std::size_t i = 0; i < terms_all.size() && i < 3; ++i) terms.push_back(terms_all[i]);
  const long long more = std::max<long long>(static_cast<long long>(terms_all.size()) - 3, 0);
  const bool asr_ready = asr_ready_now();
  Json out = {
      {"version", ctx_.opt.version},
      // Ready means dictation works: not paused, and the recogniser loaded.
      {"status", {{"ready", !paused && asr_ready}, {"privacy", "local"}}},
      {"stats",
       {{"today", today_count},
        {"streak", streak},
        {"avg_latency_s", round_half_even(usage.p50_total_ms / 1000.0, 1)}}},
      {"insights", std::move(insights)},
      {"speed", std::move(figures.speed)},
      {"recent", ipc_app_detail::recent_rows(recent_limit > 0 ? ctx_.history->tail(recent_limit) : std::vector<Json>{},
                                             opt_.recent_limit)},
      {"quick",
       {{"cleaning_mode", cfg.cleanup.mode},
        {"strict_local", cfg.cloud.strict_local},
        {"paused", paused},
        {"asr_ready", asr_ready},
        {"hotkeys_available", ctx_.hotkeys_available()}}},
      {"glossary",
       {{"terms", terms},
        {"more", more},
        {"enabled", cfg.glossary.enabled},
        {"hits", ctx_.opt.glossary ? ctx_.opt.glossary->hits_total() : 0}}},
      {"eval", {{"enabled", cfg.eval.enabled}}},
  };
  // Last: the check may write the milestones file.
  out["milestone"] = milestones_.check(streak, usage.total);
  return out;
}

Json DashboardHandlers::eval_correct(const std::string& reference) {
  if (!opt_.eval_correct) return reply::fail("eval выключен");
  try {
    return opt_.eval_correct(reference);
  } catch (const std::exception& e) {
    logger().warning("eval_correct: %s", std::string(e.what()));
    return reply::fail("сбой");
  }
}

}  // namespace core
