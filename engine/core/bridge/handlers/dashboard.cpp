// ipc_app_dashboard.cpp: the main page's dashboard (get:overview) with today's count, the
// recent rows, the milestone check and the readiness probe, and the evaluation reference.
// The recent rows carry no dictation text.
#include <algorithm>

#include "base/clock.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/history/milestones.hpp"
#include "core/history/stats.hpp"
#include "base/text.hpp"

namespace core {

using ipc_app_detail::logger;
using ipc_app_detail::member_text;
using ipc_app_detail::status_row;

namespace {

CivilDate today_of(const Clock& clock) {
  const LocalTime t = clock.now_local();
  return CivilDate{t.year, t.month, t.day};
}

const Json& ts_of(const Json& entry) {
  static const Json none;
  auto it = entry.find("ts");
  return it == entry.end() ? none : *it;
}

}  // namespace

int AppBridge::_today_count(const std::vector<Json>& entries) const {
  const CivilDate today = today_of(clock_());
  int n = 0;
  for (const Json& e : entries) {
    const auto day = stats::parse_day(ts_of(e));
    if (day && *day == today) ++n;
  }
  return n;
}

Json AppBridge::_recent(const std::vector<Json>& entries) const {
  Json rows = Json::array();
  const std::size_t limit = static_cast<std::size_t>(std::max(opt_.recent_limit, 0));
  const std::size_t first = entries.size() > limit ? entries.size() - limit : 0;
  for (std::size_t i = entries.size(); i-- > first;) {
    const Json& e = entries[i];
    std::string words = member_text(e, "cleaned_text");
    if (words.empty()) words = member_text(e, "raw_text");
    rows.push_back(Json{{"time", _hhmm(ts_of(e))},
                        {"app", member_text(e, "target_window_title")},
                        {"words", text::split(words).size()},
                        {"status", status_row(e)}});
  }
  return rows;
}

// Without a state file the first check records everything already reached and announces
// nothing; afterwards each newly reached milestone is announced once (the most significant
// when several arrive together) and all of them are recorded.
Json AppBridge::_check_milestone(long long streak, long long total) {
  if (!opt_.milestones_path) return nullptr;
  const std::vector<Milestone> reached = milestones::reached(streak, total);
  std::set<std::string> keys;
  for (const Milestone& m : reached) keys.insert(m.key);
  if (!milestones_seeded_) {
    achieved_ = keys;
    milestones::save_achieved(*opt_.milestones_path, achieved_);
    milestones_seeded_ = true;
    return nullptr;
  }
  const Milestone* newest = nullptr;
  for (const Milestone& m : reached)
    if (!achieved_.count(m.key)) newest = &m;
  if (!newest) return nullptr;
  achieved_.insert(keys.begin(), keys.end());
  milestones::save_achieved(*opt_.milestones_path, achieved_);
  return newest->as_dict();
}

// A missing or failing probe reports ready, so the dashboard never shows a false alarm.
bool AppBridge::_asr_ready_now() const {
  if (!opt_.asr_ready) return true;
  try {
    return opt_.asr_ready();
  } catch (...) {
    return true;
  }
}

Json AppBridge::overview() {
  const std::vector<Json> entries = history_->all_entries();
  const CivilDate today = today_of(clock_());
  // One walk over the entries for the three figures.
  stats::Dashboard figures = stats::dashboard(entries, cfg_.ui.typing_wpm, stats::kDefaultHeatmapWeeks, today);
  const UsageStats& usage = figures.summary;
  Json insights = std::move(figures.insights);
  const long long streak = insights.value("current_streak", 0LL);
  Json terms = Json::array();
  for (std::size_t i = 0; i < glossary_terms_.size() && i < 3; ++i) terms.push_back(glossary_terms_[i]);
  const long long more = std::max<long long>(static_cast<long long>(glossary_terms_.size()) - 3, 0);
  Json out = {
      {"version", opt_.version},
      {"status", {{"ready", !paused_}, {"privacy", "local"}}},
      {"stats",
       {{"today", _today_count(entries)},
        {"streak", streak},
        {"avg_latency_s", round_half_even(usage.p50_total_ms / 1000.0, 1)}}},
      {"insights", std::move(insights)},
      {"speed", std::move(figures.speed)},
      {"recent", _recent(entries)},
      {"quick",
       {{"cleaning_mode", cfg_.cleanup.mode},
        {"strict_local", cfg_.cloud.strict_local},
        {"paused", paused_},
        {"asr_ready", _asr_ready_now()}}},
      {"glossary",
       {{"terms", terms},
        {"more", more},
        {"enabled", cfg_.glossary.enabled},
        {"hits", opt_.glossary ? opt_.glossary->hits_total() : 0}}},
      {"eval", {{"enabled", cfg_.eval.enabled}}},
  };
  // Last: the check may write the milestones file.
  out["milestone"] = _check_milestone(streak, usage.total);
  return out;
}

Json AppBridge::eval_correct(const std::string& reference) {
  if (!opt_.eval_correct) return Json{{"ok", false}, {"error", "eval выключен"}};
  try {
    return opt_.eval_correct(reference);
  } catch (const std::exception& e) {
    logger().warning("eval_correct: %s", std::string(e.what()));
    return Json{{"ok", false}, {"error", "сбой"}};
  }
}

}  // namespace core
