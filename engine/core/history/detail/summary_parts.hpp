// detail/summary_parts.hpp: the pieces of the usage summaries that the streaming tally
// finishes its figures with, so that both give the same numbers. Private to core/history.
// Pure functions; thread-safe; they do not throw.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/history/stats.hpp"

namespace core::stats_detail {

/// (day, count) for every day with entries.
using DayCounts = std::vector<std::pair<CivilDate, int>>;

/// The latency percentiles of a summary from (p50, p95) of the totals and of the recognitions.
void set_latencies(UsageStats& s, std::pair<double, double> total, std::pair<double, double> asr);
/// speed_summary from the words and speech of the dictations that count for the speed and
/// the words of all entries.
Json speed_summary(long long words, double speech_ms, long long all_words, const Json& typing_wpm);
/// insights from the words, the number of entries and the counts per day.
Json insights(long long words, std::size_t dictations, const DayCounts& counts, long long weeks, CivilDate today);

}  // namespace core::stats_detail
