// dashboard.hpp: the bridge's dashboard group: the main page's overview (today's count, the
// streak, latency, insights, speed, the recent rows, the quick switches, the glossary, the
// milestone to announce) and the evaluation reference. The recent rows carry no dictation text.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class DashboardHandlers {
 public:
  /// Reads the achieved milestones when a milestones file is given.
  explicit DashboardHandlers(BridgeContext& ctx);

  /// get:overview cmd:eval_correct
  void register_keys(AppBridge& router);

  Json overview();
  Json eval_correct(const std::string& reference);

  /// Entries whose `ts` is dated today (the local calendar date, as written in the stamp), as
  /// the history's tally counts them.
  int _today_count(const std::vector<Json>& entries) const;
  /// The last `recent_limit` entries, newest first, as {time, app, words, status}; no text.
  Json _recent(const std::vector<Json>& entries) const;
  /// The milestone to announce now ({key, title, detail}) or null; records what was reached.
  Json _check_milestone(long long streak, long long total);
  bool _asr_ready_now() const;

 private:
  BridgeContext& ctx_;
  std::set<std::string> achieved_;  // milestone keys already announced
  bool milestones_seeded_ = false;
};

}  // namespace core
