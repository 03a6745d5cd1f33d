// Tests of the usage statistics: outcome counts, percentiles, days and streaks, speed, the
// activity grid and the text report.
#include "core/history/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/pyval.hpp"
#include "base/text.hpp"
#include "support/stats_reference.hpp"
#include "support/varied_history.hpp"

namespace {

using core::CivilDate;
using core::Json;
using core::UsageStats;
namespace stats = core::stats;

constexpr CivilDate kToday{2025, 3, 14};  // a Friday

// The text has two words and no cleaned form, and the word totals below rest on this: six such
// entries give 12. Passing an empty ts makes an entry without a day.
Json entry(std::string status, std::string ts = "2025-03-14T09:26:53+03:00", std::string mode = "raw") {
  return {{"raw_text", "один два"}, {"cleaned_text", nullptr}, {"mode", mode}, {"status", status}, {"ts", ts}};
}

// Takes the entry by value, so the caller's one stays as it was. A field is replaced as a whole: a
// new latency_ms map does not merge with an old one.
Json with(Json e, const Json& fields) {
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

// One inserted entry for each date in the order given. A repeated date gives another entry of the
// same day, which the tests of daily counts and of active days use.
std::vector<Json> on_days(std::initializer_list<const char*> days) {
  std::vector<Json> out;
  for (const char* d : days) out.push_back(entry("inserted", std::string(d) + "T10:00:00+03:00"));
  return out;
}

TEST(StatsSummary, NoEntries) {
  const UsageStats s = stats::summarize({}, kToday);
  EXPECT_EQ(s, UsageStats{});
  EXPECT_EQ(stats::format_report(s), "Диктовок пока нет.");
  EXPECT_EQ(stats::current_streak({}, kToday), 0);
  EXPECT_EQ(stats::longest_streak({}), 0);
  // No measured speech gives no value rather than a speed of 0, and the speed summary writes it as
  // null.
  EXPECT_FALSE(stats::voice_wpm({}));
  EXPECT_EQ(core::dumps(stats::speed_summary({})),
            "{\"voice_wpm\": null, \"typing_wpm\": 40, \"multiplier\": null, \"time_saved_min\": null}");
  const Json grid = stats::heatmap({}, 13, kToday);
  EXPECT_EQ(grid["max"], 0);
  EXPECT_EQ(grid["days"].size(), 89u);  // Friday: 12 full weeks and five days
  for (const auto& d : grid["days"]) {
    EXPECT_EQ(d["count"], 0);
    EXPECT_EQ(d["level"], 0);
  }
}

TEST(StatsSummary, OutcomesAndSuccessRate) {
  struct Case {
    int inserted, failed, cancelled;
    double rate;
  };
  // The rate is inserted / (inserted + failed) to three decimals: 2 / 3 gives 0.667 and 7 / 8
  // gives 0.875. Cancelled entries stay out of it, and with nothing but cancelled ones the rate is
  // 0.0 instead of a division by zero.
  for (const Case& c : {Case{2, 1, 3, 0.667}, Case{0, 0, 3, 0.0}, Case{7, 1, 0, 0.875}, Case{1, 0, 0, 1.0}}) {
    std::vector<Json> es;
    for (int i = 0; i < c.inserted; ++i) es.push_back(entry("inserted"));
    for (int i = 0; i < c.failed; ++i) es.push_back(entry("failed"));
    for (int i = 0; i < c.cancelled; ++i) es.push_back(entry("cancelled"));
    es.push_back(entry("weird"));  // counts in total only
    const UsageStats s = stats::summarize(es, kToday);
    EXPECT_EQ(s.total, c.inserted + c.failed + c.cancelled + 1);
    EXPECT_EQ(s.inserted, c.inserted);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.cancelled, c.cancelled);
    EXPECT_EQ(s.success_rate, c.rate) << c.inserted << "/" << c.failed;
  }
}

TEST(StatsSummary, CommandsAndFallbackToRaw) {
  struct Case {
    const char* name;
    Json entry;
    int fallback, command;
  };
  // An entry counts as a fallback when it was not cancelled, its mode is normal or minimal and its
  // cleaned text is null or empty. Modes are compared by exact case, so "Normal" is no fallback
  // and "Command" no command, while a backend after "command:" still makes a command.
  const std::vector<Case> cases = {
      {"normal failed without cleaned text", entry("failed", "", "normal"), 1, 0},
      {"minimal inserted with empty cleaned text", with(entry("inserted", "", "minimal"), {{"cleaned_text", ""}}), 1, 0},
      {"cancelled", entry("cancelled", "", "normal"), 0, 0},
      {"with cleaned text", with(entry("failed", "", "normal"), {{"cleaned_text", "Текст."}}), 0, 0},
      {"capital mode", entry("failed", "", "Normal"), 0, 0},
      {"baseline", entry("failed", "", "baseline"), 0, 0},
      {"blank mode is raw", with(entry("failed"), {{"mode", nullptr}}), 0, 0},
      {"command", entry("failed", "", "command"), 0, 1},
      {"command with backend", entry("inserted", "", "command:ollama"), 0, 1},
      {"Command is no command", entry("inserted", "", "Command"), 0, 0},
  };
  for (const auto& c : cases) {
    const UsageStats s = stats::summarize({c.entry}, kToday);
    EXPECT_EQ(s.fallback_to_raw, c.fallback) << c.name;
    EXPECT_EQ(s.command_total, c.command) << c.name;
  }
}

TEST(StatsSummary, DaysAndTheLastSevenDays) {
  // The seven days include today, so the window runs from 2025-03-08 to 2025-03-14. Three entries
  // fall into it on two different days.
  const std::vector<Json> es = {
      entry("inserted", "2025-03-08T23:59:59+03:00"),  // six days before: inside
      entry("inserted", "2025-03-07T23:59:59+03:00"),  // seven days before: outside
      entry("inserted", "2025-03-15T00:30:00+03:00"),  // after today
      entry("inserted", "2025-03-14T01:00:00-10:00"),  // the day as written, offset ignored
      entry("inserted", "2025-03-14 02:00:00"),
      entry("inserted", "not a date"),
      entry("inserted", ""),
  };
  const UsageStats s = stats::summarize(es, kToday);
  // Entries without a readable day still count in the total; they are missing only from the
  // figures about days.
  EXPECT_EQ(s.total, 7);
  EXPECT_EQ(s.active_days, 4);
  EXPECT_EQ(s.first_day, "2025-03-07");
  // The first and last day come from all dated entries, so a day after today can be the last one
  // although the window above leaves it out.
  EXPECT_EQ(s.last_day, "2025-03-15");
  EXPECT_EQ(s.last7_total, 3);
  EXPECT_EQ(s.last7_active_days, 2);
}

TEST(StatsSummary, LatencyPercentiles) {
  std::vector<Json> es;
  const double totals[] = {900, 0, 1200, 1000, 1100};
  // The asr value is half of the total, so its percentiles must come out as half of the others:
  // 500 against 1000 and 600 against 1200. Mixing up the two lists would show at once.
  for (double t : totals) es.push_back(with(entry("inserted"), {{"latency_ms", {{"asr", t / 2}, {"total", t}}}}));
  es.push_back(with(entry("cancelled"), {{"latency_ms", "broken"}}));  // not a map: ignored
  es.push_back(with(entry("failed"), {{"latency_ms", nullptr}}));
  const UsageStats s = stats::summarize(es, kToday);
  EXPECT_EQ(s.p50_total_ms, 1000.0);
  EXPECT_EQ(s.p95_total_ms, 1200.0);
  EXPECT_EQ(s.p50_asr_ms, 500.0);
  EXPECT_EQ(s.p95_asr_ms, 600.0);

  // Percentiles are rounded to one decimal in the summary: 412.7329 becomes 412.7.
  const std::vector<Json> rounded = {with(entry("inserted"), {{"latency_ms", {{"total", 412.73291015625}}}})};
  EXPECT_EQ(stats::summarize(rounded, kToday).p50_total_ms, 412.7);
}

TEST(StatsSummary, LatencyOfTheWrongTypeReachesTheCaller) {
  // A latency_ms that is no map is passed over, as in the test above, but a map holding a total
  // that is no number raises an error and the summary gives no figures at all.
  const std::vector<Json> es = {with(entry("inserted"), {{"latency_ms", {{"total", "fast"}}}})};
  EXPECT_THROW(stats::summarize(es, kToday), core::PyValueError);
}

TEST(StatsPercentile, NearestRank) {
  auto upto = [](int n) {
    std::vector<double> v;
    for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
  };
  struct Case {
    int n;
    double p50, p95;
  };
  // The rank is p * n / 100 rounded up, and the value at that rank is taken without interpolation.
  // For n = 20 the ranks are 10 and 19; for n = 4 they are 2 and 3.8, rounded up to 4; for n = 3
  // they are 1.5, which gives 2, and 2.85, which gives 3.
  for (const Case& c : {Case{1, 1, 1}, Case{4, 2, 4}, Case{10, 5, 10}, Case{20, 10, 19}, Case{3, 2, 3}}) {
    EXPECT_EQ(stats::percentile(upto(c.n), 50), c.p50) << c.n;
    EXPECT_EQ(stats::percentile(upto(c.n), 95), c.p95) << c.n;
  }
  EXPECT_EQ(stats::percentile({}, 50), 0.0);
}

// Long lists take the selection by bits, lists with a NaN or a zero the sort: either way the
// values of percentile(). Each list is also built in three pieces appended to each other (block
// boundaries falling anywhere) and grown after that.
TEST(StatsPercentile, SamplesAgreeWithTheSort) {
  // The fixed seed makes a failing list come out the same on the next run.
  std::mt19937_64 rng(16);
  std::uniform_real_distribution<double> ms(500.0, 2500.0);
  const auto uniform = [&](std::size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = ms(rng);
    return v;
  };
  std::vector<std::pair<std::string, std::vector<double>>> lists;
  lists.emplace_back("uniform", uniform(200001));
  {
    std::vector<double> v;  // all share their top 40 bits and more
    // Doubles near 1000 lie 2^-43 apart, so a step of 2^-40 is exact and spans eight of them. The
    // largest offset is 90000 * 8 = 720000 such units, below 2^20, so the numbers differ only in
    // their lowest 20 bits. The remainder by 90001 makes 59999 of the values occur twice.
    for (int k = 0; k < 150000; ++k) v.push_back(1000.0 + std::ldexp(static_cast<double>(k % 90001), -40));
    std::shuffle(v.begin(), v.end(), rng);
    lists.emplace_back("close together", v);
  }
  {
    // Only three of the 100005 values are smaller than 1234.5, so the ranks 50003 and 95005 both
    // fall among its copies.
    std::vector<double> v(100000, 1234.5);
    for (double x : {1.0, 2.0, 99999.0, 5000.25, 1234.25}) v.push_back(x);
    std::shuffle(v.begin(), v.end(), rng);
    lists.emplace_back("one number", v);
  }
  {
    std::vector<double> v = uniform(120000);
    // Negative doubles are ordered the other way round when their bits are read as plain integers,
    // so a selection by bits has to treat the sign separately.
    for (std::size_t i = 0; i < v.size(); i += 3) v[i] = -v[i];
    v[7] = std::numeric_limits<double>::infinity();
    v[8] = -std::numeric_limits<double>::infinity();
    // The smallest positive double lies next to zero without being one, so it must not be taken
    // for a zero.
    v[9] = std::numeric_limits<double>::denorm_min();
    lists.emplace_back("signs and infinities", v);
  }
  {
    std::vector<double> v = uniform(80000);
    // The two zeros compare as equal but differ in their bits, so an order by bits would separate
    // what a sort leaves together.
    v[100] = 0.0;
    v[200] = -0.0;
    lists.emplace_back("zeros", v);
  }
  {
    // Failed and cancelled dictations record 0.0: here enough that the median is one.
    std::vector<double> v = uniform(90000);
    // With 60000 zeros among 90000 values the median, at rank 45000, is a zero, while the 95th
    // percentile, at rank 85500, is an ordinary number.
    for (std::size_t i = 0; i < 60000; ++i) v[i] = 0.0;
    std::shuffle(v.begin(), v.end(), rng);
    lists.emplace_back("many zeros of one sign", v);
    for (double& x : v)
      if (x == 0.0) x = -0.0;
    // The list added before holds its own copy, so changing the signs in v leaves it alone. Here
    // the median must be -0.0, which only a comparison by bits tells from 0.0.
    lists.emplace_back("many negative zeros", v);
  }
  {
    std::vector<double> v = uniform(70000);
    v[5000] = std::nan("");
    lists.emplace_back("NaN", v);
  }
  for (std::size_t n : {1, 2, 3, 10, 8193}) lists.emplace_back("short " + std::to_string(n), uniform(n));

  for (const auto& [name, values] : lists) {
    SCOPED_TRACE(name);
    const std::size_t n = values.size();
    // For tiny lists some pieces stay empty, so appending nothing is covered too: n = 1 splits
    // into 1, 0, 0 and n = 10 into 4, 6, 0, while n = 8193 gives 2732, 2735 and 2726.
    const std::size_t cut1 = n / 3 + 1, cut2 = std::min(n, 2 * n / 3 + 5);
    stats::Samples pieces[3];
    for (std::size_t i = 0; i < n; ++i) pieces[i < cut1 ? 0 : i < cut2 ? 1 : 2].push_back(values[i]);
    stats::Samples whole;
    for (std::size_t i = 0; i < n; ++i) whole.push_back(values[i]);
    // The pieces are handed over by move and must be appended in their original order, because the
    // check below expects the values in the order they were pushed.
    pieces[0].append(std::move(pieces[1]));
    pieces[0].append(std::move(pieces[2]));
    std::vector<double> in_order;
    pieces[0].for_each([&](double v) { in_order.push_back(v); });
    EXPECT_EQ(pieces[0].size(), n);
    // Comparing bytes makes a NaN equal to itself, which == would not, and keeps 0.0 apart from
    // -0.0, which == would not either.
    EXPECT_EQ(std::memcmp(in_order.data(), values.data(), n * sizeof(double)), 0);
    const auto expect_percentiles = [](const stats::Samples& samples, const std::vector<double>& of) {
      const auto [p50, p95] = samples.median_and_p95();
      // The percentiles are compared by their bits for the same reason: one of them may be a NaN
      // or a zero with a sign.
      const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
      EXPECT_PRED2(same, p50, stats::percentile(of, 50));
      EXPECT_PRED2(same, p95, stats::percentile(of, 95));
    };
    expect_percentiles(whole, values);
    expect_percentiles(pieces[0], values);
    std::vector<double> grown = values;
    // These values arrive after the pieces were joined and after the percentiles were asked for
    // once. They must land behind the appended ones, and the second answer must take them in
    // instead of repeating the first.
    for (int k = 0; k < 9000; ++k) {
      grown.push_back(3000.0 + k);
      pieces[0].push_back(3000.0 + k);
    }
    expect_percentiles(pieces[0], grown);
  }
  // With no values both results are 0.0, the same as percentile() gives for an empty list.
  EXPECT_EQ(stats::Samples().median_and_p95(), std::make_pair(0.0, 0.0));
}

TEST(StatsDays, ParseDay) {
  struct Case {
    Json ts;
    std::optional<CivilDate> day;
  };
  // Only the day is returned, yet the whole text must be valid: hour 25, a bare "T" or trailing
  // text leaves the entry without a day. The offset is not applied, so 23:30 at -11:00 stays on
  // the 14th although it is already the 15th in UTC. Values that are no text give no day instead
  // of an error.
  const std::vector<Case> cases = {
      {"2025-03-14T09:26:53+03:00", CivilDate{2025, 3, 14}},
      {"2025-03-14", CivilDate{2025, 3, 14}},
      {"2025-03-14T09", CivilDate{2025, 3, 14}},
      {"2025-03-14T09:26", CivilDate{2025, 3, 14}},
      {"2025-03-14 09:26:53.123456", CivilDate{2025, 3, 14}},
      {"2025-03-14T09:26:53Z", CivilDate{2025, 3, 14}},
      {"2025-03-14T23:30:00-11:00", CivilDate{2025, 3, 14}},
      {"2024-02-29T00:00:00+00:00", CivilDate{2024, 2, 29}},
      {"2025-02-30", std::nullopt},
      {"2025-02-29T00:00:00", std::nullopt},
      {"2025-03-14T25:00:00", std::nullopt},
      {"2025-3-14", std::nullopt},
      {"2025-03-14T09:26:53+03:00 extra", std::nullopt},
      {"2025-03-14T", std::nullopt},
      {"вчера", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stats::parse_day(c.ts), c.day) << core::dumps(c.ts);
}

TEST(StatsDays, DailyCountsKeepFirstOccurrenceOrder) {
  const auto counts = stats::daily_counts(on_days({"2025-03-05", "2025-03-01", "2025-03-05", "2025-03-03"}));
  ASSERT_EQ(counts.size(), 3u);
  // The second entry of the 5th raises the count in the pair made by the first and does not move
  // it, so the order is neither by date nor by count.
  EXPECT_EQ(counts[0], std::make_pair(CivilDate{2025, 3, 5}, 2));
  EXPECT_EQ(counts[1], std::make_pair(CivilDate{2025, 3, 1}, 1));
  EXPECT_EQ(counts[2], std::make_pair(CivilDate{2025, 3, 3}, 1));
}

TEST(StatsDays, Streaks) {
  // Two runs, the 1st to the 3rd and the 5th to the 6th, with the 4th missing.
  const auto es = on_days({"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-05", "2025-03-06"});
  struct Case {
    int today_day;
    int current;
  };
  // With an entry on today the run is counted back from today: the 3rd gives 3, and the 5th gives
  // 1 because the 6th is still ahead. Without one it is counted back from the latest day of the
  // history, so both the 8th and the 4th give the run that ends on the 6th, which is 2.
  for (const Case& c : {Case{8, 2}, Case{6, 2}, Case{3, 3}, Case{5, 1}, Case{4, 2}}) {
    EXPECT_EQ(stats::current_streak(es, CivilDate{2025, 3, c.today_day}), c.current) << c.today_day;
  }
  EXPECT_EQ(stats::longest_streak(es), 3);
  // Entries dated after today: the run ending on the latest day.
  EXPECT_EQ(stats::current_streak(on_days({"2025-04-01", "2025-04-02"}), CivilDate{2025, 3, 1}), 2);
  // Across a month and a year end.
  EXPECT_EQ(stats::longest_streak(on_days({"2024-12-30", "2024-12-31", "2025-01-01", "2024-02-28", "2024-02-29"})), 3);
}

TEST(StatsWords, CleanedTextElseRaw) {
  struct Case {
    Json cleaned, raw;
    int words;
  };
  // The raw text is used only when the cleaned one is null or empty. A cleaned text of blanks
  // alone is still a text, so it counts as 0 words and the five raw ones are ignored.
  const std::vector<Case> cases = {
      {"   ", "раз два три четыре пять", 0},
      {nullptr, "раз два три четыре пять", 5},
      {"", " раз\u00a0два\u2003три\nчетыре\u3000пять ", 5},
      {"один", "раз два", 1},
      {nullptr, nullptr, 0},
      {nullptr, "word\u200bjoined", 1},  // U+200B is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(stats::words_of({{"cleaned_text", c.cleaned}, {"raw_text", c.raw}}), c.words);
  // Word boundaries agree with the text kernel's split for every character.
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    // Surrogates are no characters of their own and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Between two letters the character either joins them into one word or separates them into
    // two, so the count shows directly whether it is taken for a blank.
    const std::string t = "a" + core::text::encode_utf8(cp) + "b";
    ASSERT_EQ(stats::words_of({{"raw_text", t}}), static_cast<int>(core::text::split(t).size())) << static_cast<unsigned>(cp);
  }
  // Words are counted whatever the outcome or the mode: the cancelled entry and the command bring
  // two words each.
  EXPECT_EQ(stats::total_words({entry("cancelled"), entry("inserted", "", "command")}), 4);
}

TEST(StatsWords, EveryShortMixOfLettersAndBlanks) {
  // Texts of up to four characters from one-, two- and three-byte letters and blanks: the
  // start and the end of a text are where a byte-wise count goes wrong first.
  const std::vector<std::string> chars = {"a", "ж", "«", " ", "\t", "\u00a0", "\u0085", "\u3000", "—", "\x1f"};
  std::vector<std::string> texts = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : texts) {
      // texts holds all shorter texts as well, and only those of the previous length are extended;
      // otherwise the same texts would be built again in each round.
      if (core::text::length(t) != static_cast<std::size_t>(len - 1)) continue;
      for (const auto& c : chars) longer.push_back(t + c);
    }
    // The new texts are gathered apart first, since adding to texts while walking it would
    // invalidate the loop's iterators.
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  // Ten characters give 1 + 10 + 100 + 1000 + 10000 = 11111 texts, so a smaller number means that
  // the building above went wrong.
  ASSERT_GT(texts.size(), 10000u);
  for (const auto& t : texts) {
    ASSERT_EQ(stats::words_of({{"raw_text", t}}), static_cast<int>(core::text::split(t).size())) << core::text::repr(t);
  }
}

TEST(StatsSpeed, VoiceWpm) {
  // Makes an entry with a chosen number of words and length of speech. With the default 120 words,
  // 60000 ms is a speed of exactly 120 words a minute.
  auto timed = [](std::string status, double speech_ms, std::string mode = "raw", int words = 120) {
    std::string text;
    for (int i = 0; i < words; ++i) text += "слово ";
    return with(entry(std::move(status), "", std::move(mode)), {{"raw_text", text}, {"speech_ms", speech_ms}});
  };
  EXPECT_EQ(stats::voice_wpm({timed("inserted", 60000)}), 120.0);
  // Words and times are added up before dividing: 240 words in 120000 ms give 120. The mean of the
  // two single speeds, 240 and 80, would be 160. Failed entries count here like inserted ones.
  EXPECT_EQ(stats::voice_wpm({timed("inserted", 30000), timed("failed", 90000)}), 120.0);
  // 100 words in 70 seconds are 85.714 a minute, rounded to one decimal.
  EXPECT_EQ(stats::voice_wpm({timed("inserted", 70000, "raw", 100)}), 85.7);
  // Each entry lacks one condition: speech longer than zero, at least one word, a mode that is no
  // command, an outcome other than cancelled, a speech length that is not null.
  const std::vector<Json> left_out = {timed("inserted", 0), timed("inserted", 60000, "raw", 0),
                                      timed("inserted", 60000, "command"), timed("cancelled", 60000),
                                      with(timed("inserted", 1), {{"speech_ms", nullptr}})};
  EXPECT_FALSE(stats::voice_wpm(left_out));
  auto mixed = left_out;
  // One valid entry among the excluded ones must give its own speed. If the 60000 ms of the entry
  // without words were added, the result would be 60.
  mixed.push_back(timed("inserted", 60000));
  EXPECT_EQ(stats::voice_wpm(mixed), 120.0);
}

TEST(StatsSpeed, SpeedSummary) {
  // 1000 words in all entries, voice speed 80 wpm.
  auto words = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "w ";
    return t;
  };
  // Only the first entry has a speech length and sets the speed, but the words of the cancelled
  // one count for the time saved: 1000 / 40 - 1000 / 80 = 25 - 12.5 = 12.5 minutes.
  const std::vector<Json> es = {
      with(entry("inserted"), {{"raw_text", words(80)}, {"speech_ms", 60000.0}}),
      with(entry("cancelled"), {{"raw_text", words(920)}}),
  };
  EXPECT_EQ(core::dumps(stats::speed_summary(es, 40)),
            "{\"voice_wpm\": 80.0, \"typing_wpm\": 40, \"multiplier\": 2.0, \"time_saved_min\": 12.5}");
  // A typing speed that is zero, negative, null or false is replaced by 40, which also keeps the
  // multiplier from dividing by zero.
  for (const Json& tw : {Json(0), Json(-5), Json(nullptr), Json(false)}) {
    EXPECT_EQ(stats::speed_summary(es, tw)["typing_wpm"], 40) << core::dumps(tw);
  }
  EXPECT_EQ(stats::speed_summary(es, 55.5)["typing_wpm"], 55.5);
  // Typing at 160 is faster than speaking at 80, so the multiplier drops to 0.5. The time saved
  // would be 6.25 - 12.5 minutes and is held at 0.0 instead of going negative.
  const Json slow = stats::speed_summary(es, 160);
  EXPECT_EQ(slow["multiplier"], 0.5);
  EXPECT_EQ(slow["time_saved_min"], 0.0);
}

TEST(StatsHeatmap, GridShape) {
  const CivilDate wednesday{2025, 3, 12};
  // Weekdays count from Monday as 0. The sizes below depend on this day being a Wednesday, hence
  // the stop if it is not.
  ASSERT_EQ(wednesday.weekday(), 2);
  struct Case {
    long long weeks;
    std::size_t days;
    const char* first;
  };
  // The grid starts on a Monday and ends on today, so the last week is usually a part of one: 13
  // weeks are 12 * 7 + 3 = 87 days. Zero and negative numbers of weeks give the current week
  // alone, as 1 does.
  for (const Case& c : {Case{13, 87, "2024-12-16"}, Case{1, 3, "2025-03-10"}, Case{0, 3, "2025-03-10"},
                        Case{-4, 3, "2025-03-10"}, Case{2, 10, "2025-03-03"}}) {
    const Json g = stats::heatmap({}, c.weeks, wednesday);
    // The number of weeks is reported as it was asked for, even when it is 0 or -4 and the grid
    // still shows one week.
    EXPECT_EQ(g["weeks"], c.weeks);
    ASSERT_EQ(g["days"].size(), c.days) << c.weeks;
    EXPECT_EQ(g["days"].front()["date"], c.first);
    EXPECT_EQ(g["days"].back()["date"], "2025-03-12");
  }
  // Mondays and Sundays as today.
  EXPECT_EQ(stats::heatmap({}, 13, CivilDate{2025, 3, 10})["days"].size(), 85u);
  EXPECT_EQ(stats::heatmap({}, 13, CivilDate{2025, 3, 16})["days"].size(), 91u);
}

TEST(StatsHeatmap, CountsAndLevels) {
  std::vector<Json> es;
  const int per_day[] = {1, 2, 3, 4};  // 2025-03-10 .. 2025-03-13
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < per_day[i]; ++k) es.push_back(entry("inserted", "2025-03-1" + std::to_string(i) + "T10:00:00+03:00"));
  }
  es.push_back(entry("inserted", "2024-01-01T10:00:00+03:00"));  // outside the grid
  for (int k = 0; k < 9; ++k) es.push_back(entry("inserted", "2025-03-20T10:00:00+03:00"));  // after today: outside
  // One week with a Thursday as today is the 10th to the 13th. The maximum is taken from these
  // days only; with the nine entries of the 20th included it would be 9, and the levels would
  // sink.
  const Json g = stats::heatmap(es, 1, CivilDate{2025, 3, 13});
  EXPECT_EQ(core::dumps(g),
            "{\"weeks\": 1, \"max\": 4, \"days\": [{\"date\": \"2025-03-10\", \"count\": 1, \"level\": 1}, "
            "{\"date\": \"2025-03-11\", \"count\": 2, \"level\": 2}, {\"date\": \"2025-03-12\", \"count\": 3, "
            "\"level\": 3}, {\"date\": \"2025-03-13\", \"count\": 4, \"level\": 4}]}");
  struct Case {
    long long count, mx;
    int level;
  };
  // The level is 4 * count / max rounded up, so a day with entries never looks empty: 1 of 8 is
  // 0.5 and gives 1, 3 of 8 is 1.5 and gives 2, 7 of 8 is 3.5 and gives 4. A maximum of zero or a
  // negative count gives level 0.
  for (const Case& c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{2, 8, 1}, Case{3, 8, 2}, Case{4, 8, 2}, Case{5, 8, 3},
                        Case{6, 8, 3}, Case{7, 8, 4}, Case{8, 8, 4}, Case{3, 0, 0}, Case{-1, 4, 0}}) {
    EXPECT_EQ(stats::heat_level(c.count, c.mx), c.level) << c.count << "/" << c.mx;
  }
}

TEST(StatsInsights, PanelAgreesWithTheOperations) {
  // Six entries on five days with two words each. Today, the 8th, has none, so the current streak
  // is the run ending on the 6th.
  const auto es = on_days({"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-05", "2025-03-06", "2025-03-06"});
  const CivilDate today{2025, 3, 8};
  const Json p = stats::insights(es, 13, today);
  // The order of the keys is part of the result, as it decides the order in the dumped text, so
  // they are gathered in sequence and not looked up.
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("total_words", "total_dictations", "active_days", "current_streak",
                                           "longest_streak", "heatmap"));
  EXPECT_EQ(p["total_words"], 12);
  EXPECT_EQ(p["total_dictations"], 6);
  EXPECT_EQ(p["active_days"], 5);
  EXPECT_EQ(p["current_streak"], 2);
  EXPECT_EQ(p["longest_streak"], 3);
  EXPECT_EQ(p["heatmap"], stats::heatmap(es, 13, today));
}

TEST(StatsReport, SixLines) {
  // Filled by hand, so the report is checked apart from summarize and can be given numbers that
  // lie exactly between two whole ones.
  UsageStats s;
  s.total = 12;
  s.command_total = 2;
  s.inserted = 7;
  s.failed = 1;
  s.cancelled = 4;
  // Halves are rounded to the even neighbour in the report: 87.5 becomes 88 here and 62.5 becomes
  // 62 further down, and among the latencies 1234.5 becomes 1234 and 1235.5 becomes 1236.
  s.success_rate = 0.875;
  s.fallback_to_raw = 1;
  s.active_days = 3;
  s.last7_active_days = 2;
  s.last7_total = 5;
  s.first_day = "2025-03-01";
  s.last_day = "2025-03-14";
  s.p50_total_ms = 1234.5;
  s.p95_total_ms = 1235.5;
  s.p50_asr_ms = 412.7;
  s.p95_asr_ms = 999.5;
  EXPECT_EQ(stats::format_report(s),
            "Всего диктовок: 12 (команд: 2)\n"
            "Удачно вставлено: 7 · не вставлено: 1 · отменено: 4\n"
            "Доля успеха вставки: 88% · fallback на raw: 1\n"
            "Активных дней: 3 (за 7 дней: 2, диктовок: 5)\n"
            "Период: 2025-03-01 … 2025-03-14\n"
            "Латентность total p50/p95: 1234/1236 мс · ASR p50/p95: 413/1000 мс");

  // Without a first and a last day the period shows dashes, while the latencies are still printed
  // as zeros.
  UsageStats no_days;
  no_days.total = 1;
  no_days.cancelled = 1;
  no_days.success_rate = 0.625;
  EXPECT_EQ(stats::format_report(no_days),
            "Всего диктовок: 1 (команд: 0)\n"
            "Удачно вставлено: 0 · не вставлено: 0 · отменено: 1\n"
            "Доля успеха вставки: 62% · fallback на raw: 0\n"
            "Активных дней: 0 (за 7 дней: 0, диктовок: 0)\n"
            "Период: — … —\n"
            "Латентность total p50/p95: 0/0 мс · ASR p50/p95: 0/0 мс");
}

TEST(StatsReport, SummaryOfARealisticHistory) {
  const std::vector<Json> es = {
      with(entry("inserted", "2025-03-10T09:00:00+03:00", "baseline"),
           {{"cleaned_text", "Один два."}, {"latency_ms", {{"asr", 300.0}, {"total", 800.0}}}}),
      with(entry("failed", "2025-03-12T09:00:00+03:00", "normal"), {{"latency_ms", {{"asr", 500.0}, {"total", 0.0}}}}),
      with(entry("cancelled", "2025-03-13T09:00:00+03:00"), {{"latency_ms", {{"asr", 250.0}}}}),
      with(entry("inserted", "2025-03-14T09:00:00+03:00", "command:neuraldeep"),
           {{"latency_ms", {{"asr", 200.0}, {"total", 2000.0}}}}),
  };
  // The command counts among the inserted entries as well as on its own, so the rate is 2 / 3.
  // Only the failed "normal" entry is a fallback. The four asr values in order are 200, 250, 300
  // and 500, so ranks 2 and 4 give 250 and 500.
  const UsageStats s = stats::summarize(es, kToday);
  EXPECT_EQ(core::dumps(s.as_dict()),
            "{\"total\": 4, \"inserted\": 2, \"failed\": 1, \"cancelled\": 1, \"command_total\": 1, "
            "\"fallback_to_raw\": 1, \"active_days\": 4, \"first_day\": \"2025-03-10\", \"last_day\": "
            "\"2025-03-14\", \"last7_total\": 4, \"last7_active_days\": 4, \"success_rate\": 0.667, "
            "\"p50_total_ms\": 800.0, \"p95_total_ms\": 2000.0, \"p50_asr_ms\": 250.0, \"p95_asr_ms\": 500.0}");
  EXPECT_EQ(stats::format_report(s),
            "Всего диктовок: 4 (команд: 1)\n"
            "Удачно вставлено: 2 · не вставлено: 1 · отменено: 1\n"
            "Доля успеха вставки: 67% · fallback на raw: 1\n"
            "Активных дней: 4 (за 7 дней: 4, диктовок: 4)\n"
            "Период: 2025-03-10 … 2025-03-14\n"
            "Латентность total p50/p95: 800/2000 мс · ASR p50/p95: 250/500 мс");
}

TEST(StatsDates, CivilDateArithmetic) {
  struct Case {
    CivilDate d;
    long long days;
    int weekday;
  };
  // Days are counted from 1970-01-01 as 0 and go negative before it. Each row is checked in both
  // directions, so days() and from_days() must undo each other there too, down to the first day of
  // year 1.
  for (const Case& c : {Case{{1970, 1, 1}, 0, 3}, Case{{2000, 2, 29}, 11016, 1}, Case{{1969, 12, 31}, -1, 2},
                        Case{{2025, 3, 14}, 20161, 4}, Case{{1, 1, 1}, -719162, 0}}) {
    EXPECT_EQ(c.d.days(), c.days) << c.d.iso();
    EXPECT_EQ(CivilDate::from_days(c.days), c.d);
    EXPECT_EQ(c.d.weekday(), c.weekday) << c.d.iso();
  }
  EXPECT_EQ(CivilDate({2024, 12, 31}).plus_days(1).iso(), "2025-01-01");
}


// --- The single-pass code against the plain reading ---------------------------------------------

TEST(StatsAgreement, OnePassCodeMatchesThePlainReading) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const auto all = varied::history(seed, 500, kToday);
    {  // the fixture reaches every branch
      // Guards the comparisons below: if the generated history had no fallbacks or no latencies,
      // both sides could agree on zeros and prove nothing. The total above the sum of the three
      // outcomes shows that entries with some other status are present.
      const UsageStats s = stats::summarize(all, kToday);
      EXPECT_TRUE(s.inserted && s.failed && s.cancelled && s.command_total && s.fallback_to_raw && s.last7_total &&
                  s.p50_total_ms > 0 && s.p95_asr_ms > 0 && s.active_days > 40 && s.total > s.inserted + s.failed + s.cancelled)
          << core::dumps(s.as_dict());
      EXPECT_GT(stats::current_streak(all, kToday), 5);
      EXPECT_TRUE(stats::voice_wpm(all));
    }
    // Prefixes cover the small cases (no latencies yet, a single entry) as well.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9}, std::size_t{60}, all.size()}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", entries " << n);
      // A prefix is a copy, so each size starts from the same first entries of its seed.
      const std::vector<Json> es(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      // A Friday, the Sunday after it and a day more than a year earlier, which moves the edge of
      // the last seven days, the start of the streak and the shape of the grid.
      for (const CivilDate today : {kToday, CivilDate{2025, 3, 16}, CivilDate{2024, 1, 1}}) {
        // Comparing the dumped text also checks the order of the keys and the form of the numbers,
        // where 40 and 40.0 differ.
        EXPECT_EQ(core::dumps(stats::summarize(es, today).as_dict()),
                  core::dumps(stats_reference::summarize(es, today).as_dict()));
        EXPECT_EQ(stats::format_report(stats::summarize(es, today)),
                  stats::format_report(stats_reference::summarize(es, today)));
        EXPECT_EQ(stats::current_streak(es, today), stats_reference::current_streak(es, today));
        for (long long weeks : {13LL, 1LL, 0LL, -2LL, 30LL}) {
          EXPECT_EQ(core::dumps(stats::insights(es, weeks, today)),
                    core::dumps(stats_reference::insights(es, weeks, today)));
        }
        EXPECT_EQ(core::dumps(stats::heatmap(es, 13, today)), core::dumps(stats_reference::heatmap(es, 13, today)));
        for (const Json& typing : {Json(40), Json(nullptr), Json(55.5)}) {
          // The dashboard gathers all three results in one walk, so each part must equal what its
          // own operation gives for the same entries.
          const stats::Dashboard d = stats::dashboard(es, typing, 13, today);
          EXPECT_EQ(core::dumps(d.summary.as_dict()), core::dumps(stats_reference::summarize(es, today).as_dict()));
          EXPECT_EQ(core::dumps(d.insights), core::dumps(stats_reference::insights(es, 13, today)));
          EXPECT_EQ(core::dumps(d.speed), core::dumps(stats_reference::speed_summary(es, typing)));
        }
      }
      EXPECT_EQ(stats::daily_counts(es), stats_reference::daily_counts(es));
      EXPECT_EQ(stats::longest_streak(es), stats_reference::longest_streak(es));
      EXPECT_EQ(stats::total_words(es), stats_reference::total_words(es));
      EXPECT_EQ(stats::voice_wpm(es), stats_reference::voice_wpm(es));
      // Besides the usual speeds these are values that need the fallback to 40 or a conversion,
      // and the code must treat them exactly as the plain reading does.
      for (const Json& typing : {Json(40), Json(0), Json(-5), Json(nullptr), Json(55.5), Json("60"), Json(true)}) {
        EXPECT_EQ(core::dumps(stats::speed_summary(es, typing)),
                  core::dumps(stats_reference::speed_summary(es, typing)));
      }
    }
  }
}

TEST(StatsAgreement, LongHistoriesWalkedInPartsGiveTheSameValues) {
  // Long histories are walked in parts on several threads and merged; the values and the
  // error that comes first must be those of one walk.
  auto es = varied::history(11, 36000, kToday);  // at least two parts
  // Thirds of 1000.3 have no exact binary form, so their sum depends on the order of addition.
  // Adding up the parts separately and then joining their sums could give a slightly different
  // speed than one walk.
  for (std::size_t i = 0; i < es.size(); i += 3) es[i]["speech_ms"] = 1000.3 * static_cast<double>(i % 7 + 1) / 3;
  // The expected texts are taken now, because es gets wrong values further down.
  const std::string summary = core::dumps(stats_reference::summarize(es, kToday).as_dict());
  const std::string panel = core::dumps(stats_reference::insights(es, 13, kToday));
  const std::string speed = core::dumps(stats_reference::speed_summary(es, 40));
  EXPECT_EQ(core::dumps(stats::summarize(es, kToday).as_dict()), summary);
  EXPECT_EQ(core::dumps(stats::insights(es, 13, kToday)), panel);
  EXPECT_EQ(core::dumps(stats::speed_summary(es, 40)), speed);
  EXPECT_EQ(stats::daily_counts(es), stats_reference::daily_counts(es));
  const stats::Dashboard d = stats::dashboard(es, 40, 13, kToday);
  EXPECT_EQ(core::dumps(d.summary.as_dict()), summary);
  EXPECT_EQ(core::dumps(d.insights), panel);
  EXPECT_EQ(core::dumps(d.speed), speed);
  // A wrong speech length early on and wrong latencies in two later places.
  es[100] = with(entry("inserted"), {{"speech_ms", "долго"}});
  es[20000] = with(entry("inserted"), {{"latency_ms", {{"asr", "быстро"}}}});
  es[35000] = with(entry("inserted"), {{"latency_ms", {{"total", Json::array({1})}}}});
  // The type of the exception shows which entry was reported: it must be the one at 20000, even if
  // the part holding 35000 is finished first.
  EXPECT_THROW(stats::summarize(es, kToday), core::PyValueError);
  EXPECT_THROW(stats::dashboard(es, 40, 13, kToday), core::PyValueError);
  // With the earlier latency mended, the one at 35000 is the first the summary meets, so the type
  // of the error changes.
  es[20000] = entry("inserted");
  EXPECT_THROW(stats::summarize(es, kToday), core::PyTypeError);
  EXPECT_THROW(stats::dashboard(es, 40, 13, kToday), core::PyTypeError);  // the summary's error comes first
  // The speed reads no latencies, so it stops at the speech length at 100 and does not reach the
  // type error of the summary.
  EXPECT_THROW(stats::speed_summary(es), core::PyValueError);
}

TEST(StatsAgreement, ErrorsOfTheWrongValueTypeStillReachTheCaller) {
  // Latencies and speech lengths go through float(): a text that is no number fails, in
  // every operation that reads the value, whatever its place among the entries.
  auto es = varied::history(9, 300, kToday);
  // Inserted in the middle, so valid entries lie on both sides. The assignments to es[150] below
  // then replace this same entry.
  es.insert(es.begin() + 150, with(entry("inserted"), {{"latency_ms", {{"asr", "быстро"}}}}));
  EXPECT_THROW(stats::summarize(es, kToday), std::exception);
  es[150] = with(entry("inserted"), {{"latency_ms", {{"total", Json::array({1})}}}});
  EXPECT_THROW(stats::summarize(es, kToday), core::PyTypeError);
  es[150] = with(entry("failed"), {{"speech_ms", "долго"}});
  EXPECT_THROW(stats::voice_wpm(es), std::exception);
  EXPECT_THROW(stats::speed_summary(es), std::exception);
  // The summary and the insights never read the speech length: the same figures as without it.
  auto without = es;
  // The same entry without the speech length, so the two histories differ in nothing but the value
  // that these operations do not read.
  without[150] = entry("failed");
  EXPECT_EQ(stats::summarize(es, kToday), stats::summarize(without, kToday));
  EXPECT_EQ(stats::insights(es, 13, kToday), stats::insights(without, 13, kToday));
  // The one-walk dashboard fails as the three calls in a row do: with only the speech length
  // wrong, as speed_summary; with a wrong latency after it, as summarize, which comes first.
  EXPECT_THROW(stats::dashboard(es, 40, 13, kToday), core::PyValueError);
  // The wrong latency stands after the wrong speech length in the list, and still its error must
  // win. The dashboard therefore cannot throw at the first bad speech length it meets; it has to
  // finish the latencies first.
  es.push_back(with(entry("inserted"), {{"latency_ms", {{"total", Json::array({1})}}}}));
  EXPECT_THROW(stats::summarize(es, kToday), core::PyTypeError);
  EXPECT_THROW(stats::dashboard(es, 40, 13, kToday), core::PyTypeError);
}

}  // namespace
