// dashboard.cpp: the overview's figures from one walk over the history, and the milestones.
#include "core/bridge/handlers/dashboard.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/bridge/reply.hpp"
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
  auto it = entry.find("ts");
  return it == entry.end() ? none : *it;
}

}  // namespace

DashboardHandlers::DashboardHandlers(BridgeContext& ctx) : ctx_(ctx) {
  if (const auto& path = ctx_.opt.milestones_path) {
    achieved_ = milestones::load_achieved(*path);
    milestones_seeded_ = milestones::state_exists(*path);
  }
}

void DashboardHandlers::register_keys(AppBridge& router) {
  router.route("get:overview", [this](const Json&) { return overview(); });
  router.route("cmd:eval_correct",
               [this](const Json& r) { return eval_correct(ipc_fields::text(r, "reference")); });
}

int DashboardHandlers::_today_count(const std::vector<Json>& entries) const {
  stats::Tally tally;
  for (const Json& e : entries) tally.add(stats::facts_of(e));
  return tally.count_on(today_of(ctx_.clock()));
}

Json DashboardHandlers::_recent(const std::vector<Json>& entries) const {
  Json rows = Json::array();
  const std::size_t limit = static_cast<std::size_t>(std::max(ctx_.opt.recent_limit, 0));
  const std::size_t first = entries.size() > limit ? entries.size() - limit : 0;
  for (std::size_t i = entries.size(); i-- > first;) {
    const Json& e = entries[i];
    std::string words = member_text(e, "cleaned_text");
    if (words.empty()) words = member_text(e, "raw_text");
    rows.push_back(Json{{"time", _hhmm(ts_of(e))},
                        {"app", member_text(e, "target_window_title")},
                        {"words", text::count_words(words)},
                        {"status", status_row(e)}});
  }
  return rows;
}

// Without a state file the first check records everything already reached and announces
// nothing; afterwards each newly reached milestone is announced once (the most significant
// when several arrive together) and all of them are recorded.
Json DashboardHandlers::_check_milestone(long long streak, long long total) {
  const auto& path = ctx_.opt.milestones_path;
  if (!path) return nullptr;
  const std::vector<Milestone> reached = milestones::reached(streak, total);
  std::set<std::string> keys;
  for (const Milestone& m : reached) keys.insert(m.key);
  if (!milestones_seeded_) {
    achieved_ = keys;
    milestones::save_achieved(*path, achieved_);
    milestones_seeded_ = true;
    return nullptr;
  }
  const Milestone* newest = nullptr;
  for (const Milestone& m : reached)
    if (!achieved_.count(m.key)) newest = &m;
  if (!newest) return nullptr;
  achieved_.insert(keys.begin(), keys.end());
  milestones::save_achieved(*path, achieved_);
  return newest->as_dict();
}

bool DashboardHandlers::_asr_ready_now() const {
  if (!ctx_.opt.asr_ready) return true;
  try {
    return ctx_.opt.asr_ready();
  } catch (...) {
    // A failing probe reports ready, so the dashboard never shows a false alarm.
    return true;
  }
}

Json DashboardHandlers::overview() {
  const std::shared_ptr<const Config> snapshot = ctx_.cfg();
  const Config& cfg = *snapshot;
  const auto& terms_all = ctx_.glossary_terms;
  const CivilDate today = today_of(ctx_.clock());
  // The figures come from the history's tally (the file is read once, then only what is
  // appended); the recent rows from the file's tail.
  const long long recent_limit = ctx_.opt.recent_limit;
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
  const bool asr_ready = _asr_ready_now();
  Json out = {
      {"version", ctx_.opt.version},
      // Ready means dictation works: not paused, and the recogniser loaded.
      {"status", {{"ready", !ctx_.paused && asr_ready}, {"privacy", "local"}}},
      {"stats",
       {{"today", today_count},
        {"streak", streak},
        {"avg_latency_s", round_half_even(usage.p50_total_ms / 1000.0, 1)}}},
      {"insights", std::move(insights)},
      {"speed", std::move(figures.speed)},
      {"recent", _recent(recent_limit > 0 ? ctx_.history->tail(recent_limit) : std::vector<Json>{})},
      {"quick",
       {{"cleaning_mode", cfg.cleanup.mode},
        {"strict_local", cfg.cloud.strict_local},
        {"paused", ctx_.paused},
        {"asr_ready", asr_ready}}},
      {"glossary",
       {{"terms", terms},
        {"more", more},
        {"enabled", cfg.glossary.enabled},
        {"hits", ctx_.opt.glossary ? ctx_.opt.glossary->hits_total() : 0}}},
      {"eval", {{"enabled", cfg.eval.enabled}}},
  };
  // Last: the check may write the milestones file.
  out["milestone"] = _check_milestone(streak, usage.total);
  return out;
}

Json DashboardHandlers::eval_correct(const std::string& reference) {
  if (!ctx_.opt.eval_correct) return reply::fail("eval выключен");
  try {
    return ctx_.opt.eval_correct(reference);
  } catch (const std::exception& e) {
    logger().warning("eval_correct: %s", std::string(e.what()));
    return reply::fail("сбой");
  }
}

}  // namespace core
