// The evaluation records and the reporter's gates against a loopback server.
#include "core/services/eval_report.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/http_server.hpp"

namespace er = core::eval_report;
using core::Json;

namespace {

// Leaves the times, cleaned text, reason and shadow at their defaults, because the tests below
// check what build_record puts in for them.
er::RecordFields fields() {
  er::RecordFields f;
  f.rec_id = "m-1-1";
  f.machine = "m";
  f.model = "whisper:small";
  f.raw = "сырой";
  f.mode = "raw";
  return f;
}

// A fixed clock lets the throttle test step through time without sleeping.
er::ReporterOptions throttled(double s, std::function<double()> time_fn = nullptr) {
  er::ReporterOptions o;
  o.throttle_s = s;
  o.time_fn = std::move(time_fn);
  return o;
}

TEST(EvalReport, RecordFieldsAndRounding) {
  struct Case {
    double asr_ms;
    long long sent;
  };
  // Halves go to the even neighbour: 412.5 gives 412 but 413.5 gives 414. A small negative time
  // must come out as 0.
  for (const Case& c : std::vector<Case>{{412.5, 412}, {413.5, 414}, {0.0, 0}, {-0.4, 0}, {1e-9, 0}, {99.51, 100}}) {
    er::RecordFields f = fields();
    f.asr_ms = c.asr_ms;
    EXPECT_EQ(er::build_record(f)["asr_ms"], c.sent) << c.asr_ms;
  }
  er::RecordFields f = fields();
  f.mode = "normal";
  f.clean_ms = 2.5;
  f.reason = "snippet";
  // Comparing dumps checks the key order too. With no cleaned text set the raw text is repeated,
  // and 2.5 ms rounds to the even 2.
  EXPECT_EQ(er::build_record(f).dump(),
            Json({{"kind", "dictation"}, {"id", "m-1-1"}, {"machine", "m"}, {"model", "whisper:small"},
                  {"raw", "сырой"}, {"cleaned", "сырой"}, {"mode", "normal"}, {"asr_ms", 0}, {"clean_ms", 2},
                  {"reason", "snippet"}, {"shadow", Json::object()}})
                .dump());
  f.cleaned = "чистый";
  f.shadow = Json{{"gigaam", "текст"}};
  EXPECT_EQ(er::build_record(f)["cleaned"], "чистый");
  EXPECT_EQ(er::build_record(f)["shadow"], (Json{{"gigaam", "текст"}}));
}

TEST(EvalReport, ThrottleAndCorrections) {
  int status = 200;
  // The handler reads status by reference at each request, so assigning it below changes the next
  // reply.
  testsupport::HttpServer server([&](const testsupport::HttpRequest&) { return testsupport::RawReply::full(status, ""); });
  std::atomic<double> now{100.0};
  er::EvalReporter r(server.url("/eval"), "стенд", throttled(30.0, [&] { return now.load(); }));
  EXPECT_TRUE(r.admit());  // the first record is never throttled
  EXPECT_FALSE(r.admit());
  // 130 - 100 is exactly the 30 s interval, so the limit itself already lets a record through.
  now = 130.0;
  // Asking must not use up the slot, or the admit on the next line, at the same clock time, would
  // be refused.
  EXPECT_TRUE(r.should_send());
  EXPECT_TRUE(r.admit());
  status = 500;
  EXPECT_EQ(r.send(Json{{"kind", "dictation"}}).error, "HTTP Error 500");
  // Only 20 s have passed since 130, less than the interval.
  now = 150.0;
  EXPECT_FALSE(r.should_send());  // a failed POST starts the interval too

  // A missing id, a blank reference and a missing address share one error text.
  EXPECT_EQ(r.send_correction("", "x").error, "empty");
  EXPECT_EQ(r.send_correction("id", "  ").error, "empty");
  EXPECT_EQ(er::EvalReporter("", "m").send_correction("id", "x").error, "empty");
  status = 200;
  EXPECT_TRUE(r.send_correction("id-1", "  эталон ").ok);
  EXPECT_EQ(server.requests().back().body,
            "{\"kind\": \"correction\", \"id\": \"id-1\", \"machine\": \"стенд\", \"reference\": \"эталон\"}");
  EXPECT_FALSE(r.should_send());  // a correction is not throttled and moves nothing

  // A zero or negative interval turns throttling off, so two records in a row pass.
  for (double t : {0.0, -3.0}) {
    er::EvalReporter free(server.url("/eval"), "m", throttled(t));
    EXPECT_TRUE(free.admit());
    EXPECT_TRUE(free.admit());
  }
  EXPECT_FALSE(er::EvalReporter("", "m").admit());  // no address: nothing is captured
}

}  // namespace
