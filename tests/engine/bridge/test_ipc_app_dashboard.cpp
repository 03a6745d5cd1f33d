// The dashboard overview, its counts and milestones, and the evaluation reference.
#include <gtest/gtest.h>

#include "core/bridge/detail/dashboard.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/milestones.hpp"
#include "support/bridge_fixture.hpp"

using core::Json;
using testsupport::Bridge;

namespace {

// The fixture's clock reads 2025-12-17T22:33:20+03:00.
constexpr const char* kToday = "2025-12-17";

// Builds one history record. An empty ts leaves the key out altogether, so entry("") stands for a
// record with no date. The default cleaned text has two words, which is where the word counts of 2
// below come from.
Json entry(const std::string& ts, const std::string& status = "inserted", const std::string& cleaned = "раз два",
           const std::string& raw = "раз два") {
  Json e = {{"raw_text", raw}, {"cleaned_text", cleaned}, {"status", status}, {"target_window_title", "Блокнот"}};
  if (!ts.empty()) e["ts"] = ts;
  return e;
}

TEST(AppBridgeDashboard, TodayCountsByTheWrittenDate) {
  Bridge b;
  // Three of the seven match: the second, third and fourth. The -08:00 record would fall on 18
  // December at 10:30 if converted to the clock's +03:00, so counting it shows that the date is
  // compared as written. A bare date counts; a missing, null or unreadable ts is passed over
  // without an error.
  std::vector<Json> entries = {
      entry("2025-12-16T23:59:59+03:00"), entry(std::string(kToday) + "T00:00:01+03:00"),
      entry(std::string(kToday) + "T23:30:00-08:00"),  // another offset, same written date
      entry(kToday), entry(""), entry("вчера"), Json{{"ts", nullptr}},
  };
  EXPECT_EQ(core::ipc_app_detail::today_count(entries, b.build().context().clock()), 3);
  // The overview counts the same from the history file's tally.
  for (const Json& e : entries) b.add_line(e);
  // The bridge was built before these lines were added, so the tally has to be current when
  // overview() is called, not when the bridge is built.
  EXPECT_EQ(b.bridge->dashboard().overview()["stats"]["today"], 3);
}

TEST(AppBridgeDashboard, RecentRowsNewestFirstWithoutText) {
  Bridge b;
  b.opt.dashboard.recent_limit = 6;
  // Reads the limit from the options at each call, so the cases below run under the same limit of
  // 6.
  const auto recent = [&](const std::vector<Json>& entries) {
    return core::ipc_app_detail::recent_rows(entries, b.opt.dashboard.recent_limit);
  };
  std::vector<Json> ten;
  // Minutes run from 10:00 to 10:09, oldest first as in a history. With a limit of 6, the rows
  // kept are 10:09 down to 10:04.
  for (int i = 0; i < 10; ++i) ten.push_back(entry("2025-12-17T10:0" + std::to_string(i) + ":00+03:00"));
  Json rows = recent(ten);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0]["time"], "10:09");
  EXPECT_EQ(rows[5]["time"], "10:04");
  EXPECT_EQ(rows[0], (Json{{"time", "10:09"}, {"app", "Блокнот"}, {"words", 2}, {"status", "done"}}));
  EXPECT_EQ(recent(std::vector<Json>(ten.begin(), ten.begin() + 3)).size(), 3u);

  // Words come from the cleaned text, and from the raw text only when the cleaned one is empty:
  // "один  два три" gives 3 despite the double space, while "одно" gives 1 although its raw text
  // has two words. A bare date shows as 00:00 and an unreadable ts as an empty time. An unknown or
  // absent status falls back to "done".
  struct Case {
    Json e;
    Json row;
  } cases[] = {
      {entry("2025-03-14T09:26:53+03:00", "failed", "", "один  два три"),
       Json{{"time", "09:26"}, {"app", "Блокнот"}, {"words", 3}, {"status", "error"}}},
      {entry("2025-03-14", "cancelled", "", ""), Json{{"time", "00:00"}, {"app", "Блокнот"}, {"words", 0}, {"status", "cancel"}}},
      {entry("2025-03-14T09:26:53", "weird", "одно", "два слова"),
       Json{{"time", "09:26"}, {"app", "Блокнот"}, {"words", 1}, {"status", "done"}}},
      {Json{{"ts", "никогда"}}, Json{{"time", ""}, {"app", ""}, {"words", 0}, {"status", "done"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(recent({c.e}), Json::array({c.row})) << c.e.dump();
}

TEST(AppBridgeDashboard, MilestonesSeedSilentlyThenAnnounceOnce) {
  using core::ipc_app_detail::MilestoneLog;
  Bridge b;
  const auto path = b.data() / "milestones.json";
  b.opt.dashboard.milestones_path = path;
  MilestoneLog log(b.opt.dashboard.milestones_path);
  // The arguments are the streak in days, then the total count. With no state file yet, whatever
  // is already reached is recorded but not announced: 7 days give streak_3 and streak_7, 60
  // dictations give count_10 and count_50.
  EXPECT_EQ(log.check(7, 60), nullptr);
  EXPECT_EQ(core::milestones::load_achieved(path),
            (std::set<std::string>{"count_10", "count_50", "streak_3", "streak_7"}));
  // A threshold is met at its exact value, so 100 is enough for count_100.
  Json m = log.check(7, 100);
  EXPECT_EQ(m["key"], "count_100");
  EXPECT_TRUE(core::milestones::load_achieved(path).count("count_100"));
  EXPECT_EQ(log.check(7, 100), nullptr);
  // Two at once: the most significant is announced, both are recorded.
  EXPECT_EQ(log.check(14, 500)["key"], "count_500");
  // streak_14 was reached in the same check but not announced. Recording it is what keeps the next
  // check from bringing it up late.
  EXPECT_TRUE(core::milestones::load_achieved(path).count("streak_14"));
  EXPECT_EQ(log.check(14, 500), nullptr);

  // A later run with the state file announces at once.
  Bridge next;
  next.opt.dashboard.milestones_path = path;
  // count_500 is already in the file, so only streak_30 is new.
  EXPECT_EQ(MilestoneLog(next.opt.dashboard.milestones_path).check(30, 500)["key"], "streak_30");

  Bridge damaged;
  // A damaged file is not the same as an absent one: nothing is known to be achieved, yet the
  // check does not seed silently. Both streak_3 and count_10 are new here, and count_10 wins.
  damaged.dir.write("m.json", "{not json");
  damaged.opt.dashboard.milestones_path = damaged.dir / "m.json";
  EXPECT_EQ(MilestoneLog(damaged.opt.dashboard.milestones_path).check(3, 10)["key"], "count_10");

  Bridge off;
  // Without a path there is nowhere to record, so even figures past many thresholds announce
  // nothing. An empty path behaves like the default.
  EXPECT_EQ(MilestoneLog(off.opt.dashboard.milestones_path).check(30, 1000), nullptr);
  Bridge blank;
  blank.opt.dashboard.milestones_path = std::filesystem::path();
  EXPECT_EQ(MilestoneLog(blank.opt.dashboard.milestones_path).check(30, 1000), nullptr);
}

TEST(AppBridgeDashboard, OverviewOfAnEmptyHistory) {
  Bridge b;
  b.opt.dashboard.milestones_path = b.data() / "milestones.json";
  Json o = b.build().dashboard().overview();
  std::vector<std::string> keys;
  // The keys are compared in sequence, so this pins their order as well as their names.
  for (auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "stats", "insights", "speed", "recent", "quick",
                                            "glossary", "eval", "milestone"}));
  EXPECT_EQ(o["version"], "0.5.0");
  EXPECT_EQ(o["status"], (Json{{"ready", true}, {"privacy", "local"}}));
  // Compared as text because a JSON integer 0 equals 0.0 by value; the dump also pins that the
  // latency is written as a fraction.
  EXPECT_EQ(o["stats"].dump(), R"({"today":0,"streak":0,"avg_latency_s":0.0})");
  EXPECT_EQ(o["recent"], Json::array());
  EXPECT_EQ(o["speed"]["voice_wpm"], nullptr);
  EXPECT_EQ(o["quick"], (Json{{"cleaning_mode", "baseline"}, {"strict_local", false}, {"paused", false},
                              {"asr_ready", true}, {"hotkeys_available", true}}));
  EXPECT_EQ(o["glossary"], (Json{{"terms", Json::array()}, {"more", 0}, {"enabled", true}, {"hits", 0}}));
  EXPECT_EQ(o["eval"], (Json{{"enabled", false}}));
  EXPECT_EQ(o["milestone"], nullptr);
}

TEST(AppBridgeDashboard, OverviewFigures) {
  Bridge b;
  b.opt.dashboard.milestones_path = b.data() / "milestones.json";
  // Ten terms, of which the overview lists the first three and reports the other 7 as "more".
  b.opt.shared.glossary_terms = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  b.cfg.eval.enabled = true;
  // The expected 1.2 s is the median, 1234 ms rounded to one decimal; the mean would be 2411 ms,
  // or 2.4.
  for (double ms : {1000.0, 1234.0, 5000.0}) {
    Json e = entry(std::string(kToday) + "T09:00:00+03:00");
    e["latency_ms"] = Json{{"total", ms}};
    b.add_line(e);
  }
  // Extends the streak to 2 days and the total to 4 but leaves today at 3. It has no latency and
  // is left out of that figure: taken as zero, it would pull the median down to 1117 ms, or 1.1.
  b.add_line(entry("2025-12-16T09:00:00+03:00"));
  auto& bridge = b.build();
  // Pausing alone makes status.ready false, since no readiness probe is set here.
  bridge.settings().set_paused(true);
  Json o = bridge.dashboard().overview();
  EXPECT_EQ(o["stats"]["today"], 3);
  EXPECT_EQ(o["stats"]["streak"], 2);
  EXPECT_EQ(o["stats"]["avg_latency_s"], 1.2);
  EXPECT_EQ(o["status"]["ready"], false);
  EXPECT_EQ(o["quick"]["paused"], true);
  EXPECT_EQ(o["recent"].size(), 4u);
  EXPECT_EQ(o["recent"][0]["time"], "09:00");
  EXPECT_EQ(o["glossary"]["terms"], (Json{"a", "b", "c"}));
  EXPECT_EQ(o["glossary"]["more"], 7);
  EXPECT_EQ(o["eval"]["enabled"], true);
  EXPECT_EQ(o["insights"]["total_dictations"], 4);
  EXPECT_EQ(o["milestone"], nullptr);  // first check of a fresh install seeds
  // The file is written even though 4 dictations and a 2-day streak reach no milestone. Its
  // presence is what lets the next check announce.
  EXPECT_TRUE(std::filesystem::exists(b.data() / "milestones.json"));
  // Six more bring the total from 4 to 10, exactly the count_10 threshold.
  for (int i = 0; i < 6; ++i) b.add_line(entry(std::string(kToday) + "T10:00:00+03:00"));
  EXPECT_EQ(bridge.dashboard().overview()["milestone"]["key"], "count_10");
  // Building an overview uses up the announcement, so a second call with the same history returns
  // null.
  EXPECT_EQ(bridge.dashboard().overview()["milestone"], nullptr);
}

TEST(AppBridgeDashboard, ReadinessProbe) {
  // Only a probe that returns false counts as not ready. A missing probe and one that throws both
  // leave the recogniser reported as ready, and the exception does not escape overview().
  struct Case {
    const char* name;
    std::function<bool()> probe;
    bool ready;
  } cases[] = {
      {"none", nullptr, true},
      {"ready", [] { return true; }, true},
      {"loading", [] { return false; }, false},
      {"raises", []() -> bool { throw std::runtime_error("x"); }, true},
  };
  for (const auto& c : cases) {
    Bridge b;
    b.opt.dashboard.asr_ready = c.probe;
    const Json o = b.build().dashboard().overview();
    EXPECT_EQ(o["quick"]["asr_ready"], c.ready) << c.name;
    EXPECT_EQ(o["status"]["ready"], c.ready) << c.name << ": a recogniser that is not loaded is not ready";
  }
}

// The overview's quick record and the settings snapshot's dictation group say the same.
TEST(AppBridgeDashboard, HotkeysProbe) {
  struct Case {
    const char* name;
    std::function<bool()> probe;
    bool available;
  } cases[] = {
      {"none", nullptr, true},
      {"hooked", [] { return true; }, true},
      {"no hook facility", [] { return false; }, false},
      {"raises", []() -> bool { throw std::runtime_error("x"); }, true},
  };
  for (const auto& c : cases) {
    Bridge b;
    // This probe sits in the shared options, unlike asr_ready, because both the dashboard and the
    // settings read it.
    b.opt.shared.hotkeys_available = c.probe;
    auto& bridge = b.build();
    const Json o = bridge.dashboard().overview();
    EXPECT_EQ(o["quick"]["hotkeys_available"], c.available) << c.name;
    // Missing hotkeys lower only their own flag, whereas an unready recogniser also lowers the
    // overall status.
    EXPECT_EQ(o["status"]["ready"], true) << c.name << ": the studio and the pages still work";
    EXPECT_EQ(bridge.settings().settings()["dictation"]["hotkeys_available"], c.available) << c.name;
  }
}

TEST(AppBridgeDashboard, GlossaryHitsAndTermsComeFromTheGlossary) {
  // Overrides just the two calls whose results are checked; the rest comes from the base class.
  struct Counting : core::Glossary {
    std::vector<std::string> canonical_terms() const override { return {"SERP", "NavBoost"}; }
    long long hits_total() const override { return 42; }
  };
  Bridge b;
  b.opt.shared.glossary = std::make_shared<Counting>();
  // The plain term list gives way once a glossary object is set. Two terms fit within the three
  // shown, so "more" is 0.
  b.opt.shared.glossary_terms = {"ignored"};
  Json g = b.build().dashboard().overview()["glossary"];
  EXPECT_EQ(g, (Json{{"terms", {"SERP", "NavBoost"}}, {"more", 0}, {"enabled", true}, {"hits", 42}}));
}

TEST(AppBridgeDashboard, EvaluationReference) {
  Bridge none;
  // With no handler set, the call answers with an error record instead of throwing.
  EXPECT_EQ(none.build().dashboard().eval_correct("текст"), (Json{{"ok", false}, {"error", "eval выключен"}}));

  Bridge given;
  std::vector<std::string> refs;
  given.opt.dashboard.eval_correct = [&](const std::string& r) {
    refs.push_back(r);
    return Json{{"ok", true}};
  };
  EXPECT_EQ(given.build().dashboard().eval_correct(" что сказал "), (Json{{"ok", true}}));
  // The text reaches the handler untouched, outer spaces included, and the handler's reply is
  // returned as it is.
  EXPECT_EQ(refs, (std::vector<std::string>{" что сказал "}));

  Bridge failing;
  failing.opt.dashboard.eval_correct = [](const std::string&) -> Json { throw std::runtime_error("сеть"); };
  // The capture has to be in place before the call, as the exception's text appears only in the
  // log; the caller gets a fixed error string.
  core::log::ScopedCapture cap("orvel.ipc_app");
  EXPECT_EQ(failing.build().dashboard().eval_correct("x"), (Json{{"ok", false}, {"error", "сбой"}}));
  EXPECT_EQ(cap->messages_at(core::log::WARNING), (std::vector<std::string>{"eval_correct: сеть"}));
}

}  // namespace
