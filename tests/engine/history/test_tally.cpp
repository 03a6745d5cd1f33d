// Tests of the streaming tally: one entry at a time it gives the plain reading's figures, and
// it keeps the errors of the figures in the order the functions raise them.
#include "core/history/tally.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyval.hpp"
#include "support/stats_reference.hpp"
#include "support/varied_history.hpp"

namespace {

using core::CivilDate;
using core::Json;
namespace stats = core::stats;

constexpr CivilDate kToday{2025, 3, 14};  // a Friday

// Only the status varies. Tests that need another field lay it over this base through with().
Json entry(std::string status) {
  return {{"raw_text", "один два"}, {"cleaned_text", nullptr}, {"mode", "raw"}, {"status", status},
          {"ts", "2025-03-14T09:26:53+03:00"}};
}

// The entry is taken by value, so the caller's object stays as it was. A field present in both is
// replaced whole; nested objects are not merged.
Json with(Json e, const Json& fields) {
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

stats::Tally tally_of(const std::vector<Json>& es) {
  stats::Tally t;
  for (const Json& e : es) t.add(stats::facts_of(e));
  return t;
}

// A missing ts is turned into null and still goes through parse_day, so such an entry is judged by
// the same rule as one that stores null.
int count_on(const std::vector<Json>& es, CivilDate day) {
  int n = 0;
  for (const Json& e : es) {
    const Json ts = e.contains("ts") ? e["ts"] : Json(nullptr);
    if (stats::parse_day(ts) == day) ++n;
  }
  return n;
}

TEST(StatsTally, OneEntryAtATimeGivesThePlainReading) {
  for (std::uint32_t seed : {1u, 2u, 5u}) {
    const auto all = varied::history(seed, 600, kToday);
    // Prefixes of one history: 0 covers the empty tally, 1 and 7 small ones, all.size() the full
    // run.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, all.size()}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", entries " << n);
      const std::vector<Json> es(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      const stats::Tally t = tally_of(es);
      EXPECT_EQ(t.entries(), es.size());
      // A Friday, the Sunday of the same week and a day in the year before. One tally answers for
      // all three, so nothing added to it may depend on today.
      for (const CivilDate today : {kToday, CivilDate{2025, 3, 16}, CivilDate{2024, 1, 1}}) {
        // The figures are compared as serialized text, so a number that changes its type, such as
        // 40 becoming 40.0, can show up as well.
        const std::string summary = core::dumps(stats_reference::summarize(es, today).as_dict());
        EXPECT_EQ(core::dumps(t.summary(today).as_dict()), summary);
        EXPECT_EQ(t.count_on(today), count_on(es, today));
        for (const Json& typing : {Json(40), Json(nullptr), Json(55.5), Json("60")}) {
          for (long long weeks : {13LL, 0LL}) {
            const stats::Dashboard d = t.dashboard(typing, weeks, today);
            EXPECT_EQ(core::dumps(d.summary.as_dict()), summary);
            EXPECT_EQ(core::dumps(d.insights), core::dumps(stats_reference::insights(es, weeks, today)));
            EXPECT_EQ(core::dumps(d.speed), core::dumps(stats_reference::speed_summary(es, typing)));
          }
        }
      }
    }
  }
}

TEST(StatsTally, KeepsTheErrorsOfTheFiguresInTheirOrder) {
  auto es = varied::history(9, 300, kToday);
  // Captures es by reference and builds a new tally on each call, so every bad entry inserted
  // below is seen by the next run().
  const auto run = [&] { return tally_of(es); };
  es.insert(es.begin() + 150, with(entry("failed"), {{"speech_ms", "долго"}}));
  EXPECT_EQ(run().summary(kToday), stats::summarize(es, kToday));
  EXPECT_THROW(run().dashboard(40, 13, kToday), core::PyValueError);  // only the speed fails
  // This entry stands after the one with the bad speech_ms, yet its error is the one the dashboard
  // must raise: the order of the figures decides before the order of the entries.
  es.push_back(with(entry("inserted"), {{"latency_ms", {{"total", Json::array({1})}}}}));
  EXPECT_THROW(run().summary(kToday), core::PyTypeError);
  EXPECT_THROW(run().dashboard(40, 13, kToday), core::PyTypeError);  // the summary's comes first
  // Both bad latencies belong to the summary, so here position decides: index 10 comes before the
  // entry pushed at the end, and the error changes from type to value.
  es.insert(es.begin() + 10, with(entry("inserted"), {{"latency_ms", {{"asr", "быстро"}}}}));
  EXPECT_THROW(run().summary(kToday), core::PyValueError);  // the earliest entry's
}

}  // namespace
