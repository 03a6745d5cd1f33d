// stats.cpp: each operation walks the entries once. The entries are nlohmann maps spread over
// the heap, so the walk is bound by memory, not by arithmetic: members are found by their place
// in a stored line, texts are read in place (no copies), a day is parsed once per run of
// entries of the same date, and insights and speed_summary count each entry's words once for
// all the figures they hold; long histories are walked in parts on a few threads (_in_parts).
// The results are the same as computing every figure on its own in one plain walk.
#include "core/history/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/history/detail/summary_parts.hpp"
#include "core/history/entry_schema.hpp"

namespace core {

Json UsageStats::as_dict() const {
  Json j = Json::object();
  j["total"] = total;
  j["inserted"] = inserted;
  j["failed"] = failed;
  j["cancelled"] = cancelled;
  j["command_total"] = command_total;
  j["fallback_to_raw"] = fallback_to_raw;
  j["active_days"] = active_days;
  j["first_day"] = first_day;
  j["last_day"] = last_day;
  j["last7_total"] = last7_total;
  j["last7_active_days"] = last7_active_days;
  j["success_rate"] = success_rate;
  j["p50_total_ms"] = p50_total_ms;
  j["p95_total_ms"] = p95_total_ms;
  j["p50_asr_ms"] = p50_asr_ms;
  j["p95_asr_ms"] = p95_asr_ms;
  return j;
}

namespace stats {

namespace {

// Places of the members in a stored line.
constexpr std::size_t kAtRaw = place_of(EntryKey::RawText), kAtCleaned = place_of(EntryKey::CleanedText),
                      kAtMode = place_of(EntryKey::Mode), kAtStatus = place_of(EntryKey::Status),
                      kAtLatency = place_of(EntryKey::LatencyMs), kAtSpeech = place_of(EntryKey::SpeechMs),
                      kAtTs = place_of(EntryKey::Ts);

/// Whether a value is blank (missing, null, false, 0, empty text, list or map).
inline bool _blank(const Json* v) {
  if (!v) return true;
  if (const auto* s = v->get_ptr<const std::string*>()) return s->empty();
  return !truthy(*v);
}

/// The text form of a member, read in place for texts; other values are formatted into `own`.
/// Blank values give `blank`.
std::string_view _text(const Json& entry, EntryKey key, std::string& own, std::string_view blank = {}) {
  const Json* v = entry_member(entry, key);
  if (_blank(v)) return blank;
  if (const auto* s = v->get_ptr<const std::string*>()) return *s;
  own = py_str(*v);
  return own;
}

/// Days since 1970 of an entry's `ts`, or absent. Entries come in runs of one date, so the
/// date of the previous timestamp is remembered; the time of day is checked every time.
class DayOf {
 public:
  std::optional<long long> operator()(const Json& entry) {
    const Json* ts = entry_member(entry, EntryKey::Ts);
    if (_blank(ts)) return std::nullopt;
    if (!ts->is_string()) {
      const auto d = parse_day(*ts);
      return d ? std::optional<long long>(d->days()) : std::nullopt;
    }
    const std::string_view s = ts->get_ref<const std::string&>();
    if (!(have_ && s.size() >= 10 && s.compare(0, 10, date_, 0, 10) == 0)) {
      const auto d = iso_date_prefix(s);
      if (!d) return std::nullopt;
      date_.assign(s.substr(0, 10));
      days_ = d->days();
      have_ = true;
    }
    if (!iso_time_suffix_ok(s)) return std::nullopt;
    return days_;
  }

 private:
  bool have_ = false;
  std::string date_;
  long long days_ = 0;
};

// --- Walking the entries ------------------------------------------------------------------
// An entry is a map object, its member array, member values (texts, the latency map) and the
// texts' characters, each in a heap block of its own; 100,000 entries spread over a few
// hundred megabytes, so a plain walk waits on memory at every level. Ahead asks for each
// level some entries before the walk reads it: the map four steps ahead, its members three,
// the values two, their contents one (a step being kAheadStep entries). Prefetches are only
// hints; nothing is read that the entry does not have.

constexpr std::size_t kAheadStep = 4;

/// Which members of an entry a walk reads (bits are places in a stored line), and which of
/// them it reads into: the characters of a text, the members of the latency map.
struct Reads {
  unsigned members = 0;
  unsigned contents = 0;
  bool words = false;  // the text whose words are counted (cleaned, else raw)
};

constexpr unsigned _bit(std::size_t at) { return 1u << at; }

class Ahead {
 public:
  Ahead(const Entries& entries, Reads reads) : entries_(entries), reads_(reads) {}

  /// Call before reading entry i.
  void operator()(std::size_t i) const {
    const std::size_t n = entries_.size();
    if (i + 4 * kAheadStep < n) {
      if (const auto* o = _object(entries_[i + 4 * kAheadStep])) __builtin_prefetch(o);
    }
    if (i + 3 * kAheadStep < n) {
      if (const auto* o = _object(entries_[i + 3 * kAheadStep])) {
        for_each(reads_.members | _text_bits(), o, [](const auto& m) {
          __builtin_prefetch(&m.first);  // the key is compared first
          __builtin_prefetch(&m.second);
        });
      }
    }
    if (i + 2 * kAheadStep < n) {
      if (const auto* o = _object(entries_[i + 2 * kAheadStep])) {
        for_each(reads_.members | _text_bits(), o, [](const auto& m) { __builtin_prefetch(_block(m.second)); });
      }
    }
    if (i + kAheadStep < n) {
      if (const auto* o = _object(entries_[i + kAheadStep])) {
        for_each(reads_.contents, o, [](const auto& m) { _contents(m.second, 64); });
        if (reads_.words) _words_text(o);
      }
    }
  }

 private:
  static const Json::object_t* _object(const Json& j) { return j.get_ptr<const Json::object_t*>(); }
  unsigned _text_bits() const { return reads_.words ? _bit(kAtRaw) | _bit(kAtCleaned) : 0u; }

  template <typename F>
  static void for_each(unsigned bits, const Json::object_t* o, F&& f) {
    for (std::size_t at = 0; bits != 0 && at < o->size(); ++at, bits >>= 1) {
      if (bits & 1u) f(*(o->begin() + static_cast<std::ptrdiff_t>(at)));
    }
  }
  /// The heap block of a text or map value, or the value itself.
  static const void* _block(const Json& v) {
    if (const auto* s = v.get_ptr<const std::string*>()) return s;
    if (const auto* o = v.get_ptr<const Json::object_t*>()) return o;
    return &v;
  }
  /// The first `bytes` of a text's characters, or a map's members.
  static void _contents(const Json& v, std::size_t bytes) {
    if (const auto* s = v.get_ptr<const std::string*>()) {
      for (std::size_t at = 0; at < std::min(bytes, s->size()); at += 64) __builtin_prefetch(s->data() + at);
    } else if (const auto* o = v.get_ptr<const Json::object_t*>()) {
      if (!o->empty()) __builtin_prefetch(o->data());
      constexpr auto kAtTotal = static_cast<std::ptrdiff_t>(place_of(LatencyKey::Total));  // the last latency
      if (o->size() > kAtTotal) {
        __builtin_prefetch(&(o->begin() + kAtTotal)->first);
        __builtin_prefetch(&(o->begin() + kAtTotal)->second);
      }
    }
  }
  void _words_text(const Json::object_t* o) const {
    const auto at = [&](std::size_t k) -> const Json* {
      return k < o->size() ? &(o->begin() + static_cast<std::ptrdiff_t>(k))->second : nullptr;
    };
    const Json* cleaned = at(kAtCleaned);
    const auto* cleaned_text = cleaned ? cleaned->get_ptr<const std::string*>() : nullptr;
    if (cleaned_text && !cleaned_text->empty()) {
      _contents(*cleaned, 512);
    } else if (const Json* raw = at(kAtRaw)) {
      _contents(*raw, 512);
    }
  }

  const Entries& entries_;
  Reads reads_;
};

using DayCounts = std::vector<std::pair<CivilDate, int>>;

/// Counts per day in order of first occurrence; a run of entries of one day costs no lookup.
class DailyCounts {
 public:
  void add(long long day) {
    if (last_ != kNone && day == last_day_) {
      ++out_[last_].second;
      return;
    }
    const auto [it, fresh] = index_.try_emplace(day, out_.size());
    if (fresh) out_.emplace_back(CivilDate::from_days(day), 0);
    ++out_[it->second].second;
    last_ = it->second;
    last_day_ = day;
  }
  /// Adds the counts of the part that follows this one (its days in their order).
  void merge(DailyCounts&& later) {
    for (const auto& [day, count] : later.out_) {
      const long long d = day.days();
      const auto [it, fresh] = index_.try_emplace(d, out_.size());
      if (fresh) out_.emplace_back(day, 0);
      out_[it->second].second += count;
    }
    last_ = kNone;
  }
  DayCounts result() && { return std::move(out_); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  DayCounts out_;
  std::unordered_map<long long, std::size_t> index_;
  std::size_t last_ = kNone;
  long long last_day_ = 0;
};

void _sort_unique(std::vector<long long>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

/// The nearest-rank index of q percent among n values.
std::size_t _rank_index(std::size_t n, double q) {
  const auto count = static_cast<long long>(n);
  const long long idx = static_cast<long long>(std::ceil((q / 100.0) * static_cast<double>(count))) - 1;
  return static_cast<std::size_t>(std::clamp(idx, 0LL, count - 1));
}

/// Which zeros a list holds: 1 for 0.0, 2 for -0.0.
int _zero_sign(double x) { return x != 0.0 ? 0 : std::signbit(x) ? 2 : 1; }

/// A key of a number that orders as the number does (negative numbers below positive ones,
/// -0.0 just below 0.0) and gives it back.
std::uint64_t _order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return bits >> 63 ? ~bits : bits | (1ULL << 63);
}

double _from_order_key(std::uint64_t key) {
  return std::bit_cast<double>(key >> 63 ? key & ~(1ULL << 63) : ~key);
}

int _current_streak(const DayCounts& counts, CivilDate today) {
  if (counts.empty()) return 0;
  std::unordered_set<long long> active;
  long long latest = counts.front().first.days();
  for (const auto& [d, _] : counts) {
    active.insert(d.days());
    latest = std::max(latest, d.days());
  }
  long long anchor = active.count(today.days()) ? today.days() : latest;
  int streak = 0;
  while (active.count(anchor)) {
    ++streak;
    --anchor;
  }
  return streak;
}

int _longest_streak(const DayCounts& counts) {
  if (counts.empty()) return 0;
  std::vector<long long> days;
  days.reserve(counts.size());
  for (const auto& [d, _] : counts) days.push_back(d.days());
  std::sort(days.begin(), days.end());
  int best = 1, run = 1;
  for (std::size_t i = 1; i < days.size(); ++i) {
    run = days[i] == days[i - 1] + 1 ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

Json _heatmap(const DayCounts& counts, long long weeks, CivilDate today) {
  std::unordered_map<long long, int> by_day;
  by_day.reserve(counts.size());
  for (const auto& [d, c] : counts) by_day[d.days()] = c;
  const long long w = std::max(1LL, weeks);
  const long long monday = today.days() - today.weekday();
  const long long first = monday - (w - 1) * 7;
  std::vector<int> day_counts;
  long long mx = 0;
  for (long long d = first; d <= today.days(); ++d) {
    const auto it = by_day.find(d);
    day_counts.push_back(it == by_day.end() ? 0 : it->second);
    mx = std::max<long long>(mx, day_counts.back());
  }
  Json days = Json::array();
  for (long long d = first; d <= today.days(); ++d) {
    const int c = day_counts[static_cast<std::size_t>(d - first)];
    Json day = Json::object();
    day["date"] = CivilDate::from_days(d).iso();
    day["count"] = c;
    day["level"] = heat_level(c, mx);
    days.push_back(std::move(day));
  }
  Json out = Json::object();
  out["weeks"] = weeks;
  out["max"] = mx;
  out["days"] = std::move(days);
  return out;
}

/// The number written without decimals, rounded half to even.
std::string _whole(double x) { return std::to_string(static_cast<long long>(round_half_even(x, 0))); }

}  // namespace

std::optional<CivilDate> parse_day(const Json& ts) {
  if (!truthy(ts)) return std::nullopt;
  if (ts.is_string()) return parse_iso_day(ts.get_ref<const std::string&>());
  return parse_iso_day(py_str(ts));
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[_rank_index(values.size(), q)];
}

int words_of(const Json& entry) {
  std::string own;
  const std::string_view cleaned = _text(entry, EntryKey::CleanedText, own);
  if (!cleaned.empty()) return static_cast<int>(text::count_words(cleaned));
  return static_cast<int>(text::count_words(_text(entry, EntryKey::RawText, own)));
}

int heat_level(long long count, long long mx) {
  if (count <= 0 || mx <= 0) return 0;
  const double r = static_cast<double>(count) / static_cast<double>(mx);
  if (r <= 0.25) return 1;
  if (r <= 0.5) return 2;
  if (r <= 0.75) return 3;
  return 4;
}

namespace {

// --- Walking in parts ------------------------------------------------------------------------
// The walks wait on memory, not on arithmetic, so long histories are walked in consecutive
// parts on a few threads at once; each part is a pass of its own, and the parts are merged in
// entry order, which gives the values of one walk. A part that meets an error stops there and
// keeps it; the error of the earliest part is the one a single walk would have met first.

constexpr std::size_t kEntriesPerPart = 16384;  // below this a thread costs more than it saves
constexpr unsigned kMaxParts = 4;

/// Runs `walk(begin, end, part)` over consecutive ranges of n entries, the first on the calling
/// thread and the others on threads joined before returning; the parts come back in order.
/// An error that escapes `walk` is raised after every part has ended (the earliest part's).
template <typename Part, typename Walk>
std::vector<Part> _in_parts(std::size_t n, Walk&& walk) {
  const std::size_t cores = cores_for_parts();
  const std::size_t parts = std::clamp<std::size_t>(n / kEntriesPerPart, 1, std::min<std::size_t>(kMaxParts, cores));
  std::vector<Part> out(parts);
  std::vector<std::exception_ptr> escaped(parts);
  const auto range = [&](std::size_t k) {
    try {
      walk(k * n / parts, (k + 1) * n / parts, out[k]);
    } catch (...) {
      escaped[k] = std::current_exception();
    }
  };
  std::vector<NamedThread> threads;
  threads.reserve(parts);
  std::size_t started = 1;
  try {
    for (; started < parts; ++started) threads.emplace_back("orvel-stats", [&range, started] {
      lower_thread_priority();
      range(started);
    });
  } catch (...) {
    // No thread to be had: the remaining parts run here.
  }
  range(0);
  for (std::size_t k = started; k < parts; ++k) range(k);
  for (auto& t : threads) t.join();
  for (const auto& e : escaped) {
    if (e) std::rethrow_exception(e);
  }
  return out;
}

/// Runs `f`, keeping its error in `error` instead of throwing.
template <typename F>
void _keeping_error(std::exception_ptr& error, F&& f) {
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
}

}  // namespace

namespace {

// What each walk reads of an entry (see Ahead).
constexpr Reads kSummaryReads = {_bit(kAtCleaned) | _bit(kAtMode) | _bit(kAtStatus) | _bit(kAtLatency) | _bit(kAtTs),
                                  _bit(kAtLatency) | _bit(kAtTs)};
constexpr Reads kDayReads = {_bit(kAtTs), _bit(kAtTs)};
constexpr Reads kWordReads = {0, 0, true};
constexpr Reads kSpeechReads = {_bit(kAtMode) | _bit(kAtStatus) | _bit(kAtSpeech), 0, true};
constexpr Reads kInsightReads = {_bit(kAtTs), _bit(kAtTs), true};
constexpr Reads kDashboardReads = {kSummaryReads.members | kSpeechReads.members, kSummaryReads.contents, true};

/// summarize, one entry at a time.
class SummaryPass {
 public:
  SummaryPass() = default;
  explicit SummaryPass(long long today) : today_(today) {}

  /// Takes over the counts of the part that follows this one.
  void merge(SummaryPass&& later) {
    s_.inserted += later.s_.inserted;
    s_.failed += later.s_.failed;
    s_.cancelled += later.s_.cancelled;
    s_.command_total += later.s_.command_total;
    s_.fallback_to_raw += later.s_.fallback_to_raw;
    s_.last7_total += later.s_.last7_total;
    days_.insert(days_.end(), later.days_.begin(), later.days_.end());
    last7_.insert(last7_.end(), later.last7_.begin(), later.last7_.end());
    totals_.append(std::move(later.totals_));
    asrs_.append(std::move(later.asrs_));
  }

  void add(const Json& e, std::optional<long long> day) {
    const EntryStatus status = status_of(_text(e, EntryKey::Status, own_status_));
    const std::string_view mode = _text(e, EntryKey::Mode, own_mode_, EntryMode::kBlank);
    const bool command = EntryMode::counts_as_command(mode);
    if (command) ++s_.command_total;
    switch (status) {
      case EntryStatus::Inserted: ++s_.inserted; break;
      case EntryStatus::Failed: ++s_.failed; break;
      case EntryStatus::Cancelled: ++s_.cancelled; break;
      case EntryStatus::Other: break;
    }
    if (!command && EntryMode::names_model_cleaning(mode) && status != EntryStatus::Cancelled &&
        _blank(entry_member(e, EntryKey::CleanedText))) {
      ++s_.fallback_to_raw;
    }
    if (day) {
      if (days_.empty() || days_.back() != *day) days_.push_back(*day);
      const long long ago = today_ - *day;
      if (ago >= 0 && ago < 7) {
        if (last7_.empty() || last7_.back() != *day) last7_.push_back(*day);
        ++s_.last7_total;
      }
    }
    const Json* lat = entry_member(e, EntryKey::LatencyMs);
    if (lat && lat->is_object() && !lat->empty()) {
      const Json* total = latency_member(*lat, LatencyKey::Total);
      if (!_blank(total)) totals_.push_back(to_float(*total));
      if (const Json* asr = latency_member(*lat, LatencyKey::Asr); !_blank(asr)) asrs_.push_back(to_float(*asr));
    }
  }

  UsageStats finish(int total) && {
    s_.total = total;
    const int attempted = s_.inserted + s_.failed;
    if (attempted != 0) s_.success_rate = round_half_even(static_cast<double>(s_.inserted) / attempted, 3);
    // Distinct days were gathered run by run; made unique here.
    _sort_unique(days_);
    _sort_unique(last7_);
    s_.active_days = static_cast<int>(days_.size());
    s_.last7_active_days = static_cast<int>(last7_.size());
    if (!days_.empty()) {
      s_.first_day = CivilDate::from_days(days_.front()).iso();
      s_.last_day = CivilDate::from_days(days_.back()).iso();
    }
    stats_detail::set_latencies(s_, totals_.median_and_p95(), asrs_.median_and_p95());
    return std::move(s_);
  }

 private:
  UsageStats s_;
  long long today_ = 0;
  std::vector<long long> days_, last7_;
  Samples totals_, asrs_;
  std::string own_status_, own_mode_;
};

std::optional<double> _wpm(long long words, double speech) {
  if (speech <= 0) return std::nullopt;
  return round_half_even(static_cast<double>(words) / (speech / 60000.0), 1);
}

/// Words and speech of the dictations that count for the speaking speed, and the words of all
/// entries.
class SpeechPass {
 public:
  /// `words`: words_of(e).
  void add(const Json& e, int words) {
    all_words_ += words;
    if (EntryMode::counts_as_command(_text(e, EntryKey::Mode, own_))) return;
    const EntryStatus status = status_of(_text(e, EntryKey::Status, own_));
    if (status != EntryStatus::Inserted && status != EntryStatus::Failed) return;
    const Json* sp = entry_member(e, EntryKey::SpeechMs);
    const double ms = _blank(sp) ? 0.0 : to_float(*sp);
    if (ms > 0 && words > 0) {
      words_ += words;
      speech_ms_.push_back(ms);
    }
  }

  void merge(SpeechPass&& later) {
    words_ += later.words_;
    all_words_ += later.all_words_;
    speech_ms_.insert(speech_ms_.end(), later.speech_ms_.begin(), later.speech_ms_.end());
  }

  std::optional<double> wpm() const { return _wpm(words_, _speech_sum()); }

  Json summary(const Json& typing_wpm) const { return stats_detail::speed_summary(words_, _speech_sum(), all_words_, typing_wpm); }

 private:
  // Summed in entry order, so that parts give the sum of one walk to the last bit.
  double _speech_sum() const {
    double speech = 0.0;
    for (double ms : speech_ms_) speech += ms;
    return speech;
  }

  long long words_ = 0;
  std::vector<double> speech_ms_;
  long long all_words_ = 0;
  std::string own_;
};

}  // namespace

UsageStats summarize(const Entries& entries, std::optional<CivilDate> today_opt) {
  if (entries.empty()) return UsageStats{};
  const long long today = (today_opt ? *today_opt : CivilDate::today()).days();
  struct Part {
    SummaryPass pass;
    std::exception_ptr error;
  };
  auto parts = _in_parts<Part>(entries.size(), [&](std::size_t begin, std::size_t end, Part& part) {
    part.pass = SummaryPass(today);
    _keeping_error(part.error, [&] {
      DayOf day_of;
      const Ahead ahead(entries, kSummaryReads);
      for (std::size_t i = begin; i < end; ++i) {
        ahead(i);
        part.pass.add(entries[i], day_of(entries[i]));
      }
    });
  });
  for (auto& part : parts) {
    if (part.error) std::rethrow_exception(part.error);
  }
  for (std::size_t k = 1; k < parts.size(); ++k) parts[0].pass.merge(std::move(parts[k].pass));
  return std::move(parts[0].pass).finish(static_cast<int>(entries.size()));
}

namespace {

/// Words (when `with_words`) and day counts of all entries, in parts. Neither can fail.
struct WordsAndDays {
  long long words = 0;
  DailyCounts daily;
};

WordsAndDays _words_and_days(const Entries& entries, bool with_words, bool with_days) {
  const Reads reads = with_words && with_days ? kInsightReads : with_words ? kWordReads : kDayReads;
  auto parts = _in_parts<WordsAndDays>(entries.size(), [&](std::size_t begin, std::size_t end, WordsAndDays& part) {
    DayOf day_of;
    const Ahead ahead(entries, reads);
    for (std::size_t i = begin; i < end; ++i) {
      ahead(i);
      if (with_words) part.words += words_of(entries[i]);
      if (!with_days) continue;
      if (const auto d = day_of(entries[i])) part.daily.add(*d);
    }
  });
  for (std::size_t k = 1; k < parts.size(); ++k) {
    parts[0].words += parts[k].words;
    parts[0].daily.merge(std::move(parts[k].daily));
  }
  return std::move(parts[0]);
}

SpeechPass _speech(const Entries& entries) {
  struct Part {
    SpeechPass pass;
    std::exception_ptr error;
  };
  auto parts = _in_parts<Part>(entries.size(), [&](std::size_t begin, std::size_t end, Part& part) {
    _keeping_error(part.error, [&] {
      const Ahead ahead(entries, kSpeechReads);
      for (std::size_t i = begin; i < end; ++i) {
        ahead(i);
        part.pass.add(entries[i], words_of(entries[i]));
      }
    });
  });
  for (auto& part : parts) {
    if (part.error) std::rethrow_exception(part.error);
  }
  for (std::size_t k = 1; k < parts.size(); ++k) parts[0].pass.merge(std::move(parts[k].pass));
  return std::move(parts[0].pass);
}

}  // namespace

DayCounts daily_counts(const Entries& entries) { return std::move(_words_and_days(entries, false, true).daily).result(); }

int current_streak(const Entries& entries, std::optional<CivilDate> today) {
  return _current_streak(daily_counts(entries), today ? *today : CivilDate::today());
}

int longest_streak(const Entries& entries) { return _longest_streak(daily_counts(entries)); }

long long total_words(const Entries& entries) { return _words_and_days(entries, true, false).words; }

std::optional<double> voice_wpm(const Entries& entries) { return _speech(entries).wpm(); }

Json speed_summary(const Entries& entries, const Json& typing_wpm) { return _speech(entries).summary(typing_wpm); }

Json heatmap(const Entries& entries, long long weeks, std::optional<CivilDate> today) {
  return _heatmap(daily_counts(entries), weeks, today ? *today : CivilDate::today());
}

Json insights(const Entries& entries, long long weeks, std::optional<CivilDate> today_opt) {
  const CivilDate today = today_opt ? *today_opt : CivilDate::today();
  auto wd = _words_and_days(entries, true, true);
  return stats_detail::insights(wd.words, entries.size(), std::move(wd.daily).result(), weeks, today);
}

Dashboard dashboard(const Entries& entries, const Json& typing_wpm, long long weeks, std::optional<CivilDate> today_opt) {
  const CivilDate today = today_opt ? *today_opt : CivilDate::today();
  struct Part {
    SummaryPass summary;
    SpeechPass speech;
    WordsAndDays words_and_days;
    std::exception_ptr summary_error, speech_error;
  };
  auto parts = _in_parts<Part>(entries.size(), [&](std::size_t begin, std::size_t end, Part& part) {
    part.summary = SummaryPass(today.days());
    _keeping_error(part.summary_error, [&] {
      DayOf day_of;
      const Ahead ahead(entries, kDashboardReads);
      for (std::size_t i = begin; i < end; ++i) {
        ahead(i);
        const Json& e = entries[i];
        const auto day = day_of(e);
        part.summary.add(e, day);
        const int w = words_of(e);
        part.words_and_days.words += w;
        if (day) part.words_and_days.daily.add(*day);
        // speed_summary comes last in the sequence this stands for: its error (a speech length
        // that is no number) counts only when the summary has none.
        if (!part.speech_error) _keeping_error(part.speech_error, [&] { part.speech.add(e, w); });
      }
    });
  });
  for (auto& part : parts) {
    if (part.summary_error) std::rethrow_exception(part.summary_error);
  }
  for (auto& part : parts) {
    if (part.speech_error) std::rethrow_exception(part.speech_error);
  }
  for (std::size_t k = 1; k < parts.size(); ++k) {
    parts[0].summary.merge(std::move(parts[k].summary));
    parts[0].speech.merge(std::move(parts[k].speech));
    parts[0].words_and_days.words += parts[k].words_and_days.words;
    parts[0].words_and_days.daily.merge(std::move(parts[k].words_and_days.daily));
  }
  Part& all = parts[0];
  Dashboard out;
  if (!entries.empty()) out.summary = std::move(all.summary).finish(static_cast<int>(entries.size()));
  out.insights = stats_detail::insights(all.words_and_days.words, entries.size(), std::move(all.words_and_days.daily).result(),
                           weeks, today);
  out.speed = all.speech.summary(typing_wpm);
  return out;
}

// --- Samples -------------------------------------------------------------------------------

void Samples::push_back(double v) {
  if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
    blocks_.emplace_back();
    blocks_.back().reserve(kBlock);
  }
  blocks_.back().push_back(v);
  ++size_;
  zero_signs_ |= _zero_sign(v);
  if (std::isnan(v) || zero_signs_ == 3) sort_needed_ = true;
}

void Samples::append(Samples&& later) {
  // Moved, not copied: a block in the middle may then be part full, which only costs its room.
  for (auto& block : later.blocks_) blocks_.push_back(std::move(block));
  size_ += later.size_;
  zero_signs_ |= later.zero_signs_;
  sort_needed_ = sort_needed_ || later.sort_needed_ || zero_signs_ == 3;
  later = {};
}

std::pair<double, double> Samples::median_and_p95() const {
  if (size_ == 0) return {0.0, 0.0};
  const std::size_t i50 = _rank_index(size_, 50), i95 = _rank_index(size_, 95);
  if (!sort_needed_ && size_ > kFew) return {_select(i50), _select(i95)};
  std::vector<double> all;
  all.reserve(size_);
  for (const auto& block : blocks_) all.insert(all.end(), block.begin(), block.end());
  if (sort_needed_) {
    std::sort(all.begin(), all.end());
    return {all[i50], all[i95]};
  }
  // Few enough to copy once: two selections on the copy, the second among the values above the
  // median, which are all at least as large.
  const auto at50 = all.begin() + static_cast<std::ptrdiff_t>(i50);
  std::nth_element(all.begin(), at50, all.end());
  const double p50 = *at50;
  const auto at95 = all.begin() + static_cast<std::ptrdiff_t>(i95);
  if (i95 > i50) std::nth_element(at50 + 1, at95, all.end());
  return {p50, *at95};
}

// Without NaN and zeros of both signs, equal numbers have equal keys and the keys order as the numbers, so
// the value of rank r is found by its key, sixteen bits at a time: count the next sixteen bits
// of the keys that share the bits chosen so far, take the group that holds rank r, and once
// few enough values are left, select among a copy of those.
double Samples::_select(std::size_t rank) const {
  std::uint64_t chosen = 0;  // the top `known` bits of the key
  int known = 0;
  std::size_t left = size_;
  const auto shares = [&](std::uint64_t key) { return known == 0 || key >> (64 - known) == chosen; };
  std::vector<std::uint32_t> counts;
  while (left > kFew) {
    if (known == 64) return _from_order_key(chosen);  // all left are one number
    counts.assign(1 << 16, 0);
    for (const auto& block : blocks_) {
      for (double v : block) {
        const std::uint64_t key = _order_key(v);
        if (shares(key)) ++counts[(key >> (48 - known)) & 0xFFFF];
      }
    }
    std::size_t group = 0;
    while (rank >= counts[group]) rank -= counts[group++];
    left = counts[group];
    chosen = chosen << 16 | group;
    known += 16;
  }
  std::vector<double> few;
  few.reserve(left);
  for (const auto& block : blocks_) {
    for (double v : block) {
      if (shares(_order_key(v))) few.push_back(v);
    }
  }
  const auto at = few.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(few.begin(), at, few.end());
  return *at;
}

std::string format_report(const UsageStats& s) {
  if (s.total == 0) return "Диктовок пока нет.";
  const auto n = [](int v) { return std::to_string(v); };
  std::string r;
  r += "Всего диктовок: " + n(s.total) + " (команд: " + n(s.command_total) + ")\n";
  r += "Удачно вставлено: " + n(s.inserted) + " · не вставлено: " + n(s.failed) + " · отменено: " + n(s.cancelled) +
       "\n";
  r += "Доля успеха вставки: " + _whole(s.success_rate * 100) + "% · fallback на raw: " + n(s.fallback_to_raw) + "\n";
  r += "Активных дней: " + n(s.active_days) + " (за 7 дней: " + n(s.last7_active_days) +
       ", диктовок: " + n(s.last7_total) + ")\n";
  r += "Период: " + (s.first_day.empty() ? std::string("—") : s.first_day) + " … " +
       (s.last_day.empty() ? std::string("—") : s.last_day) + "\n";
  r += "Латентность total p50/p95: " + _whole(s.p50_total_ms) + "/" + _whole(s.p95_total_ms) +
       " мс · ASR p50/p95: " + _whole(s.p50_asr_ms) + "/" + _whole(s.p95_asr_ms) + " мс";
  return r;
}

}  // namespace stats

namespace stats_detail {

void set_latencies(UsageStats& s, std::pair<double, double> total, std::pair<double, double> asr) {
  s.p50_total_ms = round_half_even(total.first, 1);
  s.p95_total_ms = round_half_even(total.second, 1);
  s.p50_asr_ms = round_half_even(asr.first, 1);
  s.p95_asr_ms = round_half_even(asr.second, 1);
}

Json speed_summary(long long words, double speech, long long all_words, const Json& typing_wpm) {
  const auto vw = stats::_wpm(words, speech);
  const bool given = typing_wpm.is_number() && truthy(typing_wpm) && typing_wpm.get<double>() > 0;
  const Json tw = given ? typing_wpm : Json(stats::kDefaultTypingWpm);
  const double twd = tw.get<double>();
  Json out = Json::object();
  out["voice_wpm"] = vw ? Json(*vw) : Json(nullptr);
  out["typing_wpm"] = tw;
  out["multiplier"] = nullptr;
  out["time_saved_min"] = nullptr;
  if (vw && *vw > 0) {
    out["multiplier"] = round_half_even(*vw / twd, 1);
    const double saved = static_cast<double>(all_words) * (1.0 / twd - 1.0 / *vw);
    out["time_saved_min"] = saved > 0 ? round_half_even(saved, 1) : 0.0;
  }
  return out;
}

Json insights(long long words, std::size_t dictations, const DayCounts& counts, long long weeks, CivilDate today) {
  Json out = Json::object();
  out["total_words"] = words;
  out["total_dictations"] = dictations;
  out["active_days"] = counts.size();
  out["current_streak"] = stats::_current_streak(counts, today);
  out["longest_streak"] = stats::_longest_streak(counts);
  out["heatmap"] = stats::_heatmap(counts, weeks, today);
  return out;
}

}  // namespace stats_detail

}  // namespace core
