// tally.hpp: the usage statistics gathered one entry at a time, as the history streams its
// file: what the statistics need of an entry (its facts, read from a map or from a stored line
// read in place) and the tally of those facts, which parts read on other threads merge into.
// Its figures are those of stats.hpp over the same entries, bit for bit. Not thread-safe: one
// tally per reader; const calls change nothing. Failures: an entry value of a type the history
// never writes is kept in its facts and thrown by the figure that reads it, as stats.hpp throws.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/history/entry_schema.hpp"
#include "core/history/stats.hpp"

namespace core::stats {

/// One member of an entry as the statistics read it: missing, null, a text (unescaped), a
/// number, or any other value (`json` then points at it; it may point at texts and numbers
/// too). Texts and numbers without `json` come from a stored line read in place.
struct FactField {
  enum class Kind : unsigned char { Missing, Null, Text, Number, Other };
  Kind kind = Kind::Missing;
  std::string_view text;
  double number = 0.0;
  const Json* json = nullptr;

  static FactField of(const Json* value);
};

/// The members of an entry the statistics read. `latency` tells whether latency_ms is a
/// non-empty map; `total` and `asr` are its members then.
struct FactFields {
  FactField raw, cleaned, mode, status, ts, speech, total, asr;
  bool latency = false;
};

/// What the statistics need of one entry, reduced to numbers. A value of a type the history
/// never writes keeps the error the figures would raise (the summary's, the speed's).
struct EntryFacts {
  EntryStatus status = EntryStatus::Other;
  bool command = false;
  bool fallback_to_raw = false;
  bool speech_counts = false;  // counts for the speaking speed
  std::optional<long long> day;
  std::optional<double> total_ms, asr_ms;
  int words = 0;
  double speech_ms = 0.0;
  std::exception_ptr summary_error, speech_error;
};

EntryFacts facts_of(const FactFields& fields);
EntryFacts facts_of(const Json& entry);

/// The figures of summarize, insights and speed_summary gathered one entry at a time, in
/// file order, so that a history is read as a stream and an appended entry costs one add.
/// The results are those of the functions of stats.hpp over the same entries. Not thread-safe while
/// entries are added or merged; the const calls change nothing.
class Tally {
 public:
  void add(const EntryFacts& f);
  std::size_t entries() const { return entries_; }
  /// summarize(entries, today); throws its error.
  UsageStats summary(CivilDate today) const;
  /// dashboard(entries, typing_wpm, weeks, today); throws its error.
  Dashboard dashboard(const Json& typing_wpm, long long weeks, CivilDate today) const;
  /// Entries whose timestamp is on `day`.
  int count_on(CivilDate day) const;

  /// A tally of a later stretch of the entries, read on its own (on another thread) and then
  /// merged into the tally of the stretch before it: it keeps its speech lengths one by one,
  /// so that the merged sum is added in entry order, as one walk adds it.
  static Tally later_part();
  /// Takes over the tally of the stretch that follows this one (made by later_part).
  void merge(Tally&& later);

 private:
  std::size_t entries_ = 0;
  int inserted_ = 0, failed_ = 0, cancelled_ = 0, command_total_ = 0, fallback_to_raw_ = 0;
  std::unordered_map<long long, int> by_day_;
  Samples totals_, asrs_;
  long long words_ = 0, speech_words_ = 0;
  double speech_ms_ = 0.0;
  bool keep_speech_ = false;
  Samples speech_values_;  // with keep_speech_: summed by merge instead
  std::exception_ptr summary_error_, speech_error_;
};

}  // namespace core::stats
