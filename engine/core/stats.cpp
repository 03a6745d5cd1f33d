// stats.cpp: one pass over the entries per figure; insights computes the day counts once and
// shares them between the streaks and the grid, which gives the same result as calling each
// operation on its own.
#include "core/stats.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/pyval.hpp"
#include "core/text.hpp"

namespace core {

// --- CivilDate -------------------------------------------------------------------------------

// Days from 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's algorithm).
long long CivilDate::days() const {
  // Years are counted from March, which puts the leap day at the end of the year. 1970-01-01
  // becomes y = 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
  // = 0.
  const long long y = year - (month <= 2 ? 1 : 0);
  // Integer division truncates towards zero, so negative years are shifted first to get the floor;
  // yoe then stays within 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (month + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May.
  const long long doy = (153 * mp + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilDate::from_days(long long z) {
  z += 719468;
  // The same floor division as in days(), now over the 146097 days of a 400-year era, so doe is
  // 0..146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // = 146096, they give 145999 / 365 = 399; without the last term the result would be 400, outside
  // the era.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  // mp 10 and 11 are January and February, which belong to the next calendar year; the line below
  // adds that year back.
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

int CivilDate::weekday() const {
  const long long d = days();  // 1970-01-01 was a Thursday (3)
  // Monday is 0. The + 7 keeps the remainder positive before 1970: day -1 gives (-1 + 7 + 3) % 7 =
  // 2, a Wednesday.
  return static_cast<int>(((d % 7) + 7 + 3) % 7);
}

std::string CivilDate::iso() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

CivilDate CivilDate::today() {
  const LocalTime t = system_clock().now_local();
  return {t.year, t.month, t.day};
}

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

/// The member `key`, or null. `hint` is the key's place in lines the store writes, checked
/// first: every entry is read several times per figure.
const Json* _member(const Json& entry, std::string_view key, std::size_t hint = 0) {
  // An entry that is not an object reads as one without members, so the figures skip its fields
  // instead of throwing.
  if (!entry.is_object()) return nullptr;
  const auto& members = entry.get_ref<const Json::object_t&>();
  if (hint < members.size()) {
    const auto& at = *(members.begin() + static_cast<std::ptrdiff_t>(hint));
    // The key is compared even at the hinted place, so a wrong hint costs a linear search but
    // cannot return another member.
    if (at.first == key) return &at.second;
  }
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Places of the members in a stored line (HistoryEntry's field order).
constexpr std::size_t kAtRaw = 0, kAtCleaned = 1, kAtMode = 2, kAtStatus = 4, kAtLatency = 5, kAtSpeech = 6,
                      kAtTs = 7;

/// The text form of a member; blank values give `blank`.
std::string _text(const Json& entry, std::string_view key, std::size_t hint, std::string_view blank = {}) {
  const Json* v = _member(entry, key, hint);
  if (!v || !truthy(*v)) return std::string(blank);
  if (v->is_string()) return v->get<std::string>();
  return py_str(*v);
}

bool _starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool _digits(std::string_view s, std::size_t at, std::size_t n) {
  // The length check makes this usable at any position, even past the end; the parsers below rely
  // on that instead of testing the size themselves.
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The caller must have checked the same range with _digits, since neither bounds nor characters
// are tested here.
int _num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int _days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  // m must be 1..12, or the index leaves the table; parse_day tests the month before it calls
  // this.
  return kDays[m - 1];
}

/// HH[:MM[:SS[.f…]]] starting at `at`; returns the position after it or npos.
std::size_t _time_end(std::string_view s, std::size_t at) {
  // Each part is optional, but once its separator is there it must be complete. "09:30:15.25Z"
  // read from 0 returns 11, the place of the Z, which _offset_ok then judges.
  if (!_digits(s, at, 2) || _num(s, at, 2) > 23) return std::string_view::npos;
  at += 2;
  if (at < s.size() && s[at] == ':') {
    if (!_digits(s, at + 1, 2) || _num(s, at + 1, 2) > 59) return std::string_view::npos;
    at += 3;
    if (at < s.size() && s[at] == ':') {
      if (!_digits(s, at + 1, 2) || _num(s, at + 1, 2) > 59) return std::string_view::npos;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        const std::size_t f = at + 1;
        at = f;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        // A decimal mark without a digit after it makes the whole time invalid.
        if (at == f) return std::string_view::npos;
      }
    }
  }
  return at;
}

/// Z, or ±HH:MM[:SS[.f…]], or ±HHMM, to the end of the text.
bool _offset_ok(std::string_view s, std::size_t at) {
  if (at == s.size()) return true;
  if (s[at] == 'Z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  ++at;
  // The compact form is tried first because _time_end would stop after the hours: for "0300" it
  // returns the position after "03", short of the end.
  if (_digits(s, at, 4) && at + 4 == s.size()) return _num(s, at, 2) <= 23 && _num(s, at + 2, 2) <= 59;
  const std::size_t end = _time_end(s, at);
  // The offset must use up the whole text; a bare hour such as "+03" passes too.
  return end == s.size() && (end == at + 2 || s[at + 2] == ':');
}

/// Words of a text as str.split() separates them. Outside ASCII, white space is U+0085,
/// U+00A0 and characters from U+1680 on (lead bytes E1..E3), so most letters are skipped
/// by their lead byte alone (checked against the text kernel by the tests).
int _count_words(std::string_view s) {
  int words = 0;
  bool in_word = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // A word is counted when its first character is met, so runs of blanks and blanks at either end
  // add nothing. A truncated last character may push i past n, which just ends the loop.
  while (i < n) {
    const unsigned char c = p[i];
    bool space;
    std::size_t len = 1;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
    } else if (c < 0xC0) {
      space = false;  // a stray continuation byte
    } else if (c < 0xE0) {
      len = 2;
      space = c == 0xC2 && i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0);
    } else if (c < 0xF0) {
      len = 3;
      // The bounds test comes before the two continuation bytes are read. As an example, E2 80 83
      // decodes to U+2003.
      space = c >= 0xE1 && c <= 0xE3 && i + 2 < n &&
              text::is_space(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
    } else {
      len = 4;
      space = false;  // no white space beyond the BMP
    }
    if (space) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
    i += len;
  }
  return words;
}

using DayCounts = std::vector<std::pair<CivilDate, int>>;

int _current_streak(const DayCounts& counts, CivilDate today) {
  if (counts.empty()) return 0;
  std::unordered_set<long long> active;
  long long latest = counts.front().first.days();
  for (const auto& [d, _] : counts) {
    active.insert(d.days());
    latest = std::max(latest, d.days());
  }
  // Without an entry today the run is counted back from the latest active day, however old it is.
  // With the 10th and 11th active and today the 12th, the streak is 2; with the 10th, 11th and
  // 13th active and today the 14th, it is 1.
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
    // Needs each day once, as daily_counts delivers them: a repeated day would reset the run to 1.
    // Days 1, 2, 3 and 5 give runs 1, 2, 3, 1 and a best of 3.
    run = days[i] == days[i - 1] + 1 ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

Json _heatmap(const DayCounts& counts, long long weeks, CivilDate today) {
  std::unordered_map<long long, int> by_day;
  by_day.reserve(counts.size());
  for (const auto& [d, c] : counts) by_day[d.days()] = c;
  // Zero or negative weeks still draw the current week.
  const long long w = std::max(1LL, weeks);
  // The grid starts on a Monday and stops at today, so its last week is usually partial: two weeks
  // seen on a Wednesday are 7 + 3 = 10 days.
  const long long monday = today.days() - today.weekday();
  const long long first = monday - (w - 1) * 7;
  std::vector<int> day_counts;
  long long mx = 0;
  // A first pass, because the levels below need the maximum. It covers the visible days only, so a
  // busier day before the grid does not lower the levels.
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
  // A string is viewed in place without a copy; other types are converted into owned, which has to
  // outlive the view s.
  const std::string owned = ts.is_string() ? std::string() : py_str(ts);
  const std::string_view s = ts.is_string() ? std::string_view(ts.get_ref<const std::string&>()) : owned;
  // The size test stands before the single characters are indexed, so a short text is rejected
  // without reading past its end.
  if (!_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !_digits(s, 5, 2) || s[7] != '-' || !_digits(s, 8, 2)) {
    return std::nullopt;
  }
  const CivilDate d{_num(s, 0, 4), _num(s, 5, 2), _num(s, 8, 2)};
  // The month range must be tested before _days_in_month, which uses it as an index. Year 0 is
  // refused although four digits can spell it.
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > _days_in_month(d.year, d.month)) {
    return std::nullopt;
  }
  if (s.size() == 10) return d;
  // One separator character (T, a blank or any other), then the time of day.
  std::size_t at = 10;
  const auto lead = static_cast<unsigned char>(s[at]);
  // The separator's length in bytes follows from its UTF-8 lead byte. If nothing follows it, as in
  // "2024-01-05T", _time_end finds no digits and the text is rejected.
  at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  const std::size_t end = _time_end(s, at);
  if (end == std::string_view::npos || !_offset_ok(s, end)) return std::nullopt;
  // The date is returned as written; the offset is checked for form but not applied, so no entry
  // moves to a neighbouring day.
  return d;
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto n = static_cast<long long>(values.size());
  // Nearest rank, without interpolation. For four values q = 50 gives ceil(2.0) - 1 = 1, the
  // second smallest, and q = 95 gives ceil(3.8) - 1 = 3, the largest. The clamp below handles q =
  // 0, which gives -1.
  long long idx = static_cast<long long>(std::ceil((q / 100.0) * static_cast<double>(n))) - 1;
  idx = std::clamp(idx, 0LL, n - 1);
  return values[static_cast<std::size_t>(idx)];
}

int words_of(const Json& entry) {
  // The cleaned text is tried first and the raw text only if the cleaned one is missing or falsy,
  // so an entry's words are not counted twice.
  for (const auto& [key, hint] : {std::pair<const char*, std::size_t>{"cleaned_text", kAtCleaned}, {"raw_text", kAtRaw}}) {
    const Json* v = _member(entry, key, hint);
    if (v && truthy(*v)) return _count_words(v->is_string() ? v->get_ref<const std::string&>() : py_str(*v));
  }
  return 0;
}

int heat_level(long long count, long long mx) {
  // Any positive count gets at least level 1, and the limits are inclusive: 5 of 10 is 0.5 and
  // gives level 2, 6 of 10 gives level 3.
  if (count <= 0 || mx <= 0) return 0;
  const double r = static_cast<double>(count) / static_cast<double>(mx);
  if (r <= 0.25) return 1;
  if (r <= 0.5) return 2;
  if (r <= 0.75) return 3;
  return 4;
}

UsageStats summarize(const Entries& entries, std::optional<CivilDate> today_opt) {
  UsageStats s;
  s.total = static_cast<int>(entries.size());
  if (entries.empty()) return s;
  const long long today = (today_opt ? *today_opt : CivilDate::today()).days();
  std::unordered_set<long long> days, last7;
  long long first = 0, last = 0;
  std::vector<double> totals, asrs;
  totals.reserve(entries.size());
  asrs.reserve(entries.size());
  for (const Json& e : entries) {
    const std::string status = _text(e, "status", kAtStatus);
    // An entry without a mode is taken as "raw", so it counts neither as a command nor as a
    // fallback.
    const std::string mode = _text(e, "mode", kAtMode, "raw");
    const bool command = _starts_with(mode, "command");
    if (command) ++s.command_total;
    if (status == "inserted") {
      ++s.inserted;
    } else if (status == "failed") {
      ++s.failed;
    } else if (status == "cancelled") {
      ++s.cancelled;
    }
    // These two modes are expected to leave a cleaned text; an entry that was not cancelled and
    // has none is counted as a fallback to the raw text.
    if (!command && (mode == "minimal" || mode == "normal") && status != "cancelled") {
      const Json* cleaned = _member(e, "cleaned_text", kAtCleaned);
      if (!cleaned || !truthy(*cleaned)) ++s.fallback_to_raw;
    }
    if (const Json* ts = _member(e, "ts", kAtTs)) {
      if (const auto day = parse_day(*ts)) {
        const long long d = day->days();
        if (days.insert(d).second) {
          // first and last start as placeholder zeros, so the first day seen must set both
          // whatever its value; size() == 1 right after an insert marks that moment.
          if (days.size() == 1 || d < first) first = d;
          if (days.size() == 1 || d > last) last = d;
        }
        const long long ago = today - d;
        // The window is today and the six days before it. A date in the future falls outside it
        // but still counts as an active day.
        if (ago >= 0 && ago < 7) {
          last7.insert(d);
          ++s.last7_total;
        }
      }
    }
    const Json* lat = _member(e, "latency_ms", kAtLatency);
    if (lat && truthy(*lat) && lat->is_object()) {
      // Missing and zero timings are left out, so they do not pull the percentiles down. The hints
      // 3 and 0 are places inside latency_ms, not in the entry.
      if (const Json* total = _member(*lat, "total", 3); total && truthy(*total)) totals.push_back(to_float(*total));
      if (const Json* asr = _member(*lat, "asr", 0); asr && truthy(*asr)) asrs.push_back(to_float(*asr));
    }
  }
  // Cancelled entries do not count as attempts: 9 inserted, 1 failed and 5 cancelled give 0.9.
  // Without attempts the rate keeps its initial value.
  const int attempted = s.inserted + s.failed;
  if (attempted != 0) s.success_rate = round_half_even(static_cast<double>(s.inserted) / attempted, 3);
  s.active_days = static_cast<int>(days.size());
  s.last7_active_days = static_cast<int>(last7.size());
  if (!days.empty()) {
    s.first_day = CivilDate::from_days(first).iso();
    s.last_day = CivilDate::from_days(last).iso();
  }
  s.p50_total_ms = round_half_even(percentile(totals, 50), 1);
  s.p95_total_ms = round_half_even(percentile(totals, 95), 1);
  s.p50_asr_ms = round_half_even(percentile(asrs, 50), 1);
  // percentile sorts its own copy; only this last call may move the vector, since nothing reads it
  // afterwards.
  s.p95_asr_ms = round_half_even(percentile(std::move(asrs), 95), 1);
  return s;
}

DayCounts daily_counts(const Entries& entries) {
  DayCounts out;
  std::unordered_map<long long, std::size_t> index;
  for (const Json& e : entries) {
    const Json* ts = _member(e, "ts", kAtTs);
    if (!ts) continue;
    const auto day = parse_day(*ts);
    if (!day) continue;
    // index maps a day to its place in out. out.size() is the place the next element will take,
    // and it is stored only if the day is new, so out keeps the order of first appearance.
    const auto [it, fresh] = index.try_emplace(day->days(), out.size());
    if (fresh) out.emplace_back(*day, 0);
    ++out[it->second].second;
  }
  return out;
}

int current_streak(const Entries& entries, std::optional<CivilDate> today) {
  return _current_streak(daily_counts(entries), today ? *today : CivilDate::today());
}

int longest_streak(const Entries& entries) { return _longest_streak(daily_counts(entries)); }

long long total_words(const Entries& entries) {
  long long n = 0;
  for (const Json& e : entries) n += words_of(e);
  return n;
}

std::optional<double> voice_wpm(const Entries& entries) {
  long long words = 0;
  double speech = 0.0;
  for (const Json& e : entries) {
    if (_starts_with(_text(e, "mode", kAtMode), "command")) continue;
    const std::string status = _text(e, "status", kAtStatus);
    // Failed insertions count as well as successful ones; cancelled entries and other statuses do
    // not.
    if (status != "inserted" && status != "failed") continue;
    const Json* sp = _member(e, "speech_ms", kAtSpeech);
    const double ms = sp && truthy(*sp) ? to_float(*sp) : 0.0;
    const int w = words_of(e);
    // Both figures are required together: words without a speech time would raise the speed, and
    // speech without words would lower it.
    if (ms > 0 && w > 0) {
      words += w;
      speech += ms;
    }
  }
  if (speech <= 0) return std::nullopt;
  // Milliseconds become minutes: 300 words in 120000 ms are 300 / 2 = 150.0.
  return round_half_even(static_cast<double>(words) / (speech / 60000.0), 1);
}

Json speed_summary(const Entries& entries, const Json& typing_wpm) {
  const auto vw = voice_wpm(entries);
  // Anything but a positive number gives way to the default, which also keeps zero out of the
  // divisions by twd below.
  const bool given = typing_wpm.is_number() && truthy(typing_wpm) && typing_wpm.get<double>() > 0;
  const Json tw = given ? typing_wpm : Json(kDefaultTypingWpm);
  const double twd = tw.get<double>();
  Json out = Json::object();
  out["voice_wpm"] = vw ? Json(*vw) : Json(nullptr);
  out["typing_wpm"] = tw;
  out["multiplier"] = nullptr;
  out["time_saved_min"] = nullptr;
  // When no voice speed can be computed, the multiplier and the saved time stay null rather than
  // 0.
  if (vw && *vw > 0) {
    out["multiplier"] = round_half_even(*vw / twd, 1);
    const double words = static_cast<double>(total_words(entries));
    // Minutes to type the words less minutes to speak them: 600 words at 40 and 120 wpm give 15 -
    // 5 = 10. total_words covers every entry, also those voice_wpm leaves out. A voice slower than
    // the typing gives a negative value, shown as 0.
    const double saved = words * (1.0 / twd - 1.0 / *vw);
    out["time_saved_min"] = saved > 0 ? round_half_even(saved, 1) : 0.0;
  }
  return out;
}

Json heatmap(const Entries& entries, long long weeks, std::optional<CivilDate> today) {
  return _heatmap(daily_counts(entries), weeks, today ? *today : CivilDate::today());
}

Json insights(const Entries& entries, long long weeks, std::optional<CivilDate> today_opt) {
  // Today is read once, so the streak and the heatmap agree even if midnight passes during the
  // call.
  const CivilDate today = today_opt ? *today_opt : CivilDate::today();
  const DayCounts counts = daily_counts(entries);
  Json out = Json::object();
  out["total_words"] = total_words(entries);
  out["total_dictations"] = entries.size();
  out["active_days"] = counts.size();
  out["current_streak"] = _current_streak(counts, today);
  out["longest_streak"] = _longest_streak(counts);
  out["heatmap"] = _heatmap(counts, weeks, today);
  return out;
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
  // Both dates are empty when no entry had a readable timestamp; a dash then stands in for each.
  r += "Период: " + (s.first_day.empty() ? std::string("—") : s.first_day) + " … " +
       (s.last_day.empty() ? std::string("—") : s.last_day) + "\n";
  r += "Латентность total p50/p95: " + _whole(s.p50_total_ms) + "/" + _whole(s.p95_total_ms) +
       " мс · ASR p50/p95: " + _whole(s.p50_asr_ms) + "/" + _whole(s.p95_asr_ms) + " мс";
  return r;
}

}  // namespace stats

}  // namespace core
