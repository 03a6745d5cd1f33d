// milestones.hpp: the usage milestones the dashboard celebrates (runs of active days and
// totals of dictations) and the set already announced, kept in milestones.json.
// Pure functions apart from the state file; no locking (the window bridge calls them from one
// thread). Failures: reading gives the empty set for any problem with the file; saving logs
// the warning "milestones: не сохранил состояние: %s" and returns normally.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace core {

struct Milestone {
  std::string key;  // "streak_7", "count_100"
  std::string title;
  std::string detail;

  /// {key, title, detail} for the pages.
  Json as_dict() const;
  friend bool operator==(const Milestone&, const Milestone&) = default;
  friend auto operator<=>(const Milestone&, const Milestone&) = default;
};

namespace milestones {

/// The state file's name in the data folder.
inline constexpr std::string_view kStateFileName = "milestones.json";

/// Every milestone reached: streak ones by ascending threshold, then count ones; the last
/// is the most significant.
std::vector<Milestone> reached(long long streak, long long total);
/// The milestones of `reached` whose key is not in `achieved`, in the same order.
std::vector<Milestone> evaluate(long long streak, long long total, const std::set<std::string>& achieved);
/// The announced keys of the state file; empty for a blank path or a missing or damaged file.
std::set<std::string> load_achieved(const std::filesystem::path& path);
/// Writes {"achieved": [sorted keys]} (creating the folder); a blank path does nothing.
void save_achieved(const std::filesystem::path& path, const std::set<std::string>& keys);
/// Whether anything exists at the path (false for a blank path or an error).
bool state_exists(const std::filesystem::path& path);

}  // namespace milestones

}  // namespace core
