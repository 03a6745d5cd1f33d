// stats_reference.cpp: see the header. Written for clarity, not speed.
#include "stats_reference.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "base/pyval.hpp"
#include "base/text.hpp"

namespace stats_reference {

namespace {

// Gives null only when the value is not an object or lacks the key; a key holding JSON null still
// gives a pointer. The pointer leads into `e`, so it must not outlive it.
const Json* member(const Json& e, const char* key) {
  if (!e.is_object()) return nullptr;
  const auto it = e.find(key);
  return it == e.end() ? nullptr : &*it;
}

// A missing key and a value that core::truthy rejects count the same.
bool blank(const Json* v) { return !v || !core::truthy(*v); }

// `if_blank` replaces blank values as well as missing keys. Values that are not strings go through
// core::py_str.
std::string text_of(const Json& e, const char* key, const std::string& if_blank = "") {
  const Json* v = member(e, key);
  if (blank(v)) return if_blank;
  return v->is_string() ? v->get<std::string>() : core::py_str(*v);
}

// The first of the two texts that is not blank decides alone, even if the split finds no words in
// it.
long long words_of(const Json& e) {
  for (const char* key : {"cleaned_text", "raw_text"}) {
    if (!blank(member(e, key))) return static_cast<long long>(core::text::split(text_of(e, key)).size());
  }
  return 0;
}

// A day number, so that callers can subtract days and test neighbours; nullopt when `ts` is
// missing or does not parse.
std::optional<long long> day_of(const Json& e) {
  const Json* ts = member(e, "ts");
  if (!ts) return std::nullopt;
  const auto d = core::stats::parse_day(*ts);
  if (!d) return std::nullopt;
  return d->days();
}

// Takes `v` by value, so the sort leaves the caller's samples in their order. With 4 samples, q =
// 50 gives ceil(2) - 1 = 1, the second smallest, and q = 95 gives ceil(3.8) - 1 = 3, the largest.
double nearest_rank(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto n = static_cast<long long>(v.size());
  // The clamp needs n of at least 1, which the empty check above ensures; it turns the -1 that q =
  // 0 would give into 0.
  const long long idx = std::clamp(static_cast<long long>(std::ceil(q / 100.0 * static_cast<double>(n))) - 1, 0LL, n - 1);
  return v[static_cast<std::size_t>(idx)];
}

double round_to(double x, int digits) { return core::round_half_even(x, digits); }

}  // namespace

core::UsageStats summarize(const Entries& entries, CivilDate today) {
  core::UsageStats s;
  s.total = static_cast<int>(entries.size());
  if (entries.empty()) return s;
  std::set<long long> days, last7;
  std::vector<double> totals, asrs;
  for (const Json& e : entries) {
    const std::string status = text_of(e, "status");
    const std::string mode = text_of(e, "mode", "raw");
    // A prefix test: "command:ollama" counts as a command, and so does "commander".
    const bool command = mode.rfind("command", 0) == 0;
    if (command) ++s.command_total;
    if (status == "inserted") ++s.inserted;
    else if (status == "failed") ++s.failed;
    else if (status == "cancelled") ++s.cancelled;
    // The mode must match exactly, so "Normal" is no fallback. Cancelled entries are left out,
    // whatever their text.
    if (!command && (mode == "minimal" || mode == "normal") && blank(member(e, "cleaned_text")) &&
        status != "cancelled") {
      ++s.fallback_to_raw;
    }
    if (const auto d = day_of(e)) {
      days.insert(*d);
      // The window is today and the six days before it. An entry dated tomorrow gives -1 and stays
      // out of it, but its day still counts in `days`.
      const long long ago = today.days() - *d;
      if (ago >= 0 && ago < 7) {
        last7.insert(*d);
        ++s.last7_total;
      }
    }
    const Json* lat = member(e, "latency_ms");
    if (!blank(lat) && lat->is_object()) {
      // Blank figures are left out of the samples; counted as zeros they would pull the
      // percentiles down.
      if (const Json* t = member(*lat, "total"); !blank(t)) totals.push_back(core::to_float(*t));
      if (const Json* a = member(*lat, "asr"); !blank(a)) asrs.push_back(core::to_float(*a));
    }
  }
  // Cancelled entries and unknown statuses do not touch the rate: 2 inserted and 1 failed give
  // 0.667 however many were cancelled.
  const int attempted = s.inserted + s.failed;
  s.success_rate = attempted ? round_to(static_cast<double>(s.inserted) / attempted, 3) : 0.0;
  s.active_days = static_cast<int>(days.size());
  s.last7_active_days = static_cast<int>(last7.size());
  // The set is ordered, so its ends are the earliest and latest day; an empty one has no element
  // to read.
  if (!days.empty()) {
    s.first_day = CivilDate::from_days(*days.begin()).iso();
    s.last_day = CivilDate::from_days(*days.rbegin()).iso();
  }
  s.p50_total_ms = round_to(nearest_rank(totals, 50), 1);
  s.p95_total_ms = round_to(nearest_rank(totals, 95), 1);
  s.p50_asr_ms = round_to(nearest_rank(asrs, 50), 1);
  s.p95_asr_ms = round_to(nearest_rank(asrs, 95), 1);
  return s;
}

// Days come out in the order they first appear in the entries, not by date, so callers that need
// date order sort them. Entries without a valid day are skipped.
std::vector<std::pair<CivilDate, int>> daily_counts(const Entries& entries) {
  std::vector<std::pair<CivilDate, int>> out;
  for (const Json& e : entries) {
    const auto d = day_of(e);
    if (!d) continue;
    const CivilDate day = CivilDate::from_days(*d);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == day; });
    if (it == out.end()) out.emplace_back(day, 1);
    else ++it->second;
  }
  return out;
}

int current_streak(const Entries& entries, CivilDate today) {
  std::set<long long> active;
  for (const auto& [d, _] : daily_counts(entries)) active.insert(d.days());
  if (active.empty()) return 0;
  // Without an entry today the count starts from the latest active day, however far back: days 10,
  // 11 and 12 with today 14 give a streak of 3.
  long long anchor = active.count(today.days()) ? today.days() : *active.rbegin();
  int n = 0;
  while (active.count(anchor--)) ++n;
  return n;
}

// daily_counts lists each day once, so after sorting a streak goes on exactly where the step is 1.
// Days 3, 4, 5 and 9 give runs 1, 2, 3, 1, and the result is 3.
int longest_streak(const Entries& entries) {
  std::vector<long long> days;
  for (const auto& [d, _] : daily_counts(entries)) days.push_back(d.days());
  if (days.empty()) return 0;
  std::sort(days.begin(), days.end());
  int best = 1, run = 1;
  for (std::size_t i = 1; i < days.size(); ++i) {
    run = days[i] == days[i - 1] + 1 ? run + 1 : 1;
    best = std::max(best, run);
  }
  return best;
}

// Counts every entry whatever its mode or status, unlike voice_wpm.
long long total_words(const Entries& entries) {
  long long n = 0;
  for (const Json& e : entries) n += words_of(e);
  return n;
}

// Divides the summed words by the summed time instead of averaging the speeds: 30 words in 10000
// ms and 60 in 20000 ms give 90 / 0.5 = 180.0.
std::optional<double> voice_wpm(const Entries& entries) {
  long long words = 0;
  double speech = 0.0;
  for (const Json& e : entries) {
    if (text_of(e, "mode").rfind("command", 0) == 0) continue;
    const std::string status = text_of(e, "status");
    if (status != "inserted" && status != "failed") continue;
    const Json* sp = member(e, "speech_ms");
    const double ms = blank(sp) ? 0.0 : core::to_float(*sp);
    const long long w = words_of(e);
    // Words and time go in together or not at all, since either one alone would bend the ratio.
    if (ms > 0 && w > 0) {
      words += w;
      speech += ms;
    }
  }
  if (speech <= 0) return std::nullopt;
  return round_to(static_cast<double>(words) / (speech / 60000.0), 1);
}

Json speed_summary(const Entries& entries, const Json& typing_wpm) {
  const auto vw = voice_wpm(entries);
  // Anything but a positive number gives way to 40, a numeric string included. This keeps the
  // divisions by `t` below off zero.
  const bool given = typing_wpm.is_number() && core::truthy(typing_wpm) && typing_wpm.get<double>() > 0;
  const Json tw = given ? typing_wpm : Json(40);
  Json out = Json::object();
  out["voice_wpm"] = vw ? Json(*vw) : Json(nullptr);
  out["typing_wpm"] = tw;
  // Both keys are set to null first, so they are present even when there is no voice speed.
  out["multiplier"] = nullptr;
  out["time_saved_min"] = nullptr;
  // The speed is already rounded and can be 0.0: one word in 1800000 ms is 0.033 a minute. The
  // check keeps 1.0 / *vw finite.
  if (vw && *vw > 0) {
    const double t = tw.get<double>();
    out["multiplier"] = round_to(*vw / t, 1);
    // Minutes to type all the words less minutes to speak them: 1200 words at 40 typed and 120
    // spoken give 30 - 10 = 20.
    const double saved = static_cast<double>(total_words(entries)) * (1.0 / t - 1.0 / *vw);
    out["time_saved_min"] = saved > 0 ? round_to(saved, 1) : 0.0;
  }
  return out;
}

Json heatmap(const Entries& entries, long long weeks, CivilDate today) {
  std::map<long long, int> counts;
  for (const auto& [d, c] : daily_counts(entries)) counts[d.days()] = c;
  const long long w = std::max(1LL, weeks);
  // Goes back to the day of this week whose weekday() is 0, then w - 1 whole weeks. With weekday 2
  // and w = 2 that is 9 days back, so the grid has 10 cells and ends today.
  const long long first = today.days() - today.weekday() - (w - 1) * 7;
  // The peak is taken over the shown days alone, and in a pass of its own, because each level
  // below needs the final value.
  long long mx = 0;
  for (long long d = first; d <= today.days(); ++d) mx = std::max<long long>(mx, counts.count(d) ? counts[d] : 0);
  Json days = Json::array();
  for (long long d = first; d <= today.days(); ++d) {
    const int c = counts.count(d) ? counts[d] : 0;
    days.push_back({{"date", CivilDate::from_days(d).iso()}, {"count", c}, {"level", core::stats::heat_level(c, mx)}});
  }
  return {{"weeks", weeks}, {"max", mx}, {"days", days}};
}

Json insights(const Entries& entries, long long weeks, CivilDate today) {
  Json out = Json::object();
  out["total_words"] = total_words(entries);
  out["total_dictations"] = entries.size();
  // Counts distinct valid days, while total_dictations above also includes entries whose `ts`
  // cannot be read.
  out["active_days"] = daily_counts(entries).size();
  out["current_streak"] = current_streak(entries, today);
  out["longest_streak"] = longest_streak(entries);
  out["heatmap"] = heatmap(entries, weeks, today);
  return out;
}

std::vector<Json> search(const Entries& all_entries, std::string_view query, long long limit) {
  const std::string q = core::text::lower(core::text::strip(query));
  std::vector<Json> out;
  // An empty needle would be found in every entry, so a blank query ends here.
  if (q.empty()) return out;
  for (auto it = all_entries.rbegin(); it != all_entries.rend(); ++it) {
    // The fields are joined with spaces, so a query can match across the end of one and the start
    // of the next.
    const std::string hay = text_of(*it, "raw_text") + " " + text_of(*it, "cleaned_text") + " " +
                            text_of(*it, "target_window_title");
    if (core::text::lower(hay).find(q) == std::string::npos) continue;
    out.push_back(*it);
    if (static_cast<long long>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace stats_reference
