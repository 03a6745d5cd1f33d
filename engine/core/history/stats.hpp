// stats.hpp: usage statistics over history entries: outcome counts, success rate, latency
// percentiles, active days and streaks, speaking speed and time saved, the activity grid of
// the dashboard and the short text report. Only numbers and dates come out, never text.
// Pure functions of the entries (maps as History reads them) and, where given, of `today`;
// thread-safe. Histories of 32,768 entries and more are walked in parts on up to four threads
// that end before the call returns. Failures: an entry value of a type the history never
// writes (a latency that is text) throws core::PyTypeError / PyValueError to the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace core {

/// The usage summary of a list of history entries.
struct UsageStats {
  int total = 0;
  int inserted = 0;
  int failed = 0;
  int cancelled = 0;
  int command_total = 0;
  int fallback_to_raw = 0;
  int active_days = 0;
  std::string first_day;  // YYYY-MM-DD, empty without active days
  std::string last_day;
  int last7_total = 0;
  int last7_active_days = 0;
  double success_rate = 0.0;  // to 3 decimals
  double p50_total_ms = 0.0;  // nearest-rank percentiles, to 1 decimal
  double p95_total_ms = 0.0;
  double p50_asr_ms = 0.0;
  double p95_asr_ms = 0.0;

  /// The fields in order, for the pages.
  Json as_dict() const;
  friend bool operator==(const UsageStats&, const UsageStats&) = default;
};

namespace stats {

using Entries = std::vector<Json>;

inline constexpr int kDefaultTypingWpm = 40;
inline constexpr int kDefaultHeatmapWeeks = 13;

/// The calendar day written in a timestamp (ISO 8601 date, optionally with a time and an
/// offset, which is not applied); absent for a blank or invalid value.
std::optional<CivilDate> parse_day(const Json& ts);
/// Nearest-rank percentile (q in percent) of the values; 0.0 without values.
double percentile(std::vector<double> values, double q);
/// Words of the entry's text (cleaned text when non-blank, else raw text).
int words_of(const Json& entry);
/// Activity level 0..4 of a day's count against the grid's maximum.
int heat_level(long long count, long long mx);

UsageStats summarize(const Entries& entries, std::optional<CivilDate> today = std::nullopt);
/// (day, count) for every day with entries, in order of first occurrence.
std::vector<std::pair<CivilDate, int>> daily_counts(const Entries& entries);
int current_streak(const Entries& entries, std::optional<CivilDate> today = std::nullopt);
int longest_streak(const Entries& entries);
long long total_words(const Entries& entries);
/// Words per minute of speech over dictations that were inserted or failed; absent when none.
std::optional<double> voice_wpm(const Entries& entries);
/// {voice_wpm, typing_wpm, multiplier, time_saved_min}; a blank or non-positive typing speed
/// uses 40.
Json speed_summary(const Entries& entries, const Json& typing_wpm = kDefaultTypingWpm);
/// {weeks, max, days: [{date, count, level}]} from the Monday (weeks - 1) weeks before this
/// week's Monday up to today; `weeks` is echoed as passed, a value below 1 counts as 1.
Json heatmap(const Entries& entries, long long weeks = kDefaultHeatmapWeeks,
             std::optional<CivilDate> today = std::nullopt);
/// {total_words, total_dictations, active_days, current_streak, longest_streak, heatmap}.
Json insights(const Entries& entries, long long weeks = kDefaultHeatmapWeeks,
              std::optional<CivilDate> today = std::nullopt);
/// What the dashboard shows of the history, from one walk over the entries.
struct Dashboard {
  UsageStats summary;
  Json insights;
  Json speed;
};
/// The same values as summarize(entries, today), insights(entries, weeks, today) and
/// speed_summary(entries, typing_wpm) called one after another (and the same error first),
/// in about the time of one of them. `today` is read once.
Dashboard dashboard(const Entries& entries, const Json& typing_wpm = kDefaultTypingWpm,
                    long long weeks = kDefaultHeatmapWeeks, std::optional<CivilDate> today = std::nullopt);
/// Numbers kept in the order added (the latencies of a summary or a tally, for their
/// percentiles), in blocks of at most 64 KiB: a long history's values are never copied into a
/// larger block, and a merge moves the later list's blocks.
class Samples {
 public:
  void push_back(double v);
  /// Adds the values of `later` after these, emptying it.
  void append(Samples&& later);
  std::size_t size() const { return size_; }
  /// Calls f(value) for each value in order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& block : blocks_) {
      for (double v : block) f(v);
    }
  }
  /// percentile(values, 50) and percentile(values, 95), without reordering the values: a
  /// selection on one copy of a few, by their bits over many; the sort of a copy when they hold
  /// a NaN, or both 0.0 and -0.0, whose order among equals only the sort decides.
  std::pair<double, double> median_and_p95() const;

 private:
  static constexpr std::size_t kBlock = 8192;
  static constexpr std::size_t kFew = 1 << 16;  // up to this many values are selected on a copy
  double _select(std::size_t rank) const;

  std::vector<std::vector<double>> blocks_;
  std::size_t size_ = 0;
  int zero_signs_ = 0;        // 1: a 0.0 among the values, 2: a -0.0
  bool sort_needed_ = false;  // a NaN, or zeros of both signs
};

/// The six-line Russian report, or "Диктовок пока нет." without entries.
std::string format_report(const UsageStats& s);

}  // namespace stats

}  // namespace core
