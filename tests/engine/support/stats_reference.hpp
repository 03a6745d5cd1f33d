// stats_reference.hpp: the usage statistics computed the plain way, one map lookup at a time
// and every figure on its own pass, with the text kernel's split for words. Tests compare the
// module's single-pass code against it over generated histories.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/history/stats.hpp"

namespace stats_reference {

using core::CivilDate;
using core::Json;
using Entries = std::vector<Json>;

core::UsageStats summarize(const Entries& entries, CivilDate today);
std::vector<std::pair<CivilDate, int>> daily_counts(const Entries& entries);
int current_streak(const Entries& entries, CivilDate today);
int longest_streak(const Entries& entries);
long long total_words(const Entries& entries);
std::optional<double> voice_wpm(const Entries& entries);
Json speed_summary(const Entries& entries, const Json& typing_wpm);
Json heatmap(const Entries& entries, long long weeks, CivilDate today);
Json insights(const Entries& entries, long long weeks, CivilDate today);

/// History::search read plainly: every entry parsed, newest first, the joined texts lower-cased.
std::vector<Json> search(const Entries& all_entries, std::string_view query, long long limit);

}  // namespace stats_reference
