// detail/dashboard.hpp: the dashboard group's parts that its tests reach on their own: the
// count of today's dictations, the recent rows and the log of announced milestones. Private
// to the bridge; runs on the server thread like the group.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace core {

class Clock;

namespace ipc_app_detail {

/// Entries whose `ts` is dated today by `clock` (the local calendar date, as written in the
/// stamp), as the history's tally counts them.
int today_count(const std::vector<Json>& entries, const Clock& clock);
/// The last `limit` entries, newest first, as {time, app, words, status}; no text.
Json recent_rows(const std::vector<Json>& entries, int limit);

/// The milestones already announced, kept in milestones.json. Without a file (none, or an
/// empty path) nothing is announced and nothing is written.
class MilestoneLog {
 public:
  /// Reads the achieved milestones when a file is given.
  explicit MilestoneLog(std::optional<std::filesystem::path> path);
  /// The milestone to announce now ({key, title, detail}) or null; records what was reached.
  Json check(long long streak, long long total);

 private:
  std::optional<std::filesystem::path> path_;
  std::set<std::string> achieved_;  // milestone keys already announced
  bool seeded_ = false;
};

}  // namespace ipc_app_detail
}  // namespace core
