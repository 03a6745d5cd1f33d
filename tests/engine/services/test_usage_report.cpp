/*
 * Checks the daily usage ping: its state file, the once-a-day limit and the payload. The
 * constructor reads or creates the state file with the installation id, and flush() builds the
 * payload, sends it and records the date only after success. Date and time are injected and fixed,
 * so every flush in a test falls on the same day. Each reporter keeps its file in a temporary
 * folder, which has to outlive it.
 */
#include "core/services/usage_report.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "support/http_server.hpp"

namespace ur = core::usage_report;
using core::Json;

namespace {

ur::UsageReporter::Options options(const core::TempDir& dir, bool enabled, std::string today = "2026-12-26") {
  ur::UsageReporter::Options o;
  o.version = "0.5.0";
  o.enabled = enabled;
  o.state_path = dir / "analytics.json";
  // Copies the date into the closure, since the parameter is gone when the reporter calls it.
  o.today_fn = [today] { return today; };
  o.now_fn = [] { return std::string("2026-12-26T10:00:00+00:00"); };
  return o;
}

const Json kSnapshot = {{"os", "Windows 11"},
                        {"profile", "standard"},
                        {"metrics", {{"dictations_total", 3}}},
                        {"features", {{"cleaning_mode", "умный"}}}};

}  // namespace

TEST(UsageReport, TheStateFileIsCreatedEvenWhenDisabled) {
  core::TempDir dir;
  ur::UsageReporter r("https://x/usage", options(dir, false));
  const auto state = core::read_file(dir / "analytics.json");
  // An empty last_date means no ping has been sent yet.
  EXPECT_EQ(state, "{\n  \"version\": 1,\n  \"install_id\": \"" + r.install_id() + "\",\n  \"last_date\": \"\"\n}");
  EXPECT_EQ(r.install_id().size(), 32u);
  // The id is a UUID as 32 hex digits without dashes; in that form index 12 holds the version
  // digit, 4 for a random one.
  EXPECT_EQ(r.install_id()[12], '4');
  EXPECT_EQ(r.flush(kSnapshot).reason, "disabled");
  EXPECT_EQ(ur::UsageReporter("", options(dir, true)).flush(kSnapshot).error, "no-url");
}

TEST(UsageReport, OnePingPerDayThroughTheSubmitter) {
  core::TempDir dir;
  int status = 200;
  testsupport::HttpServer server([&](const testsupport::HttpRequest&) { return testsupport::RawReply::full(status, "", {}, "X"); });
  ur::UsageReporter r(server.url("/usage"), options(dir, true));
  // Taken after construction, which has already written the file.
  const std::string before = core::read_file(dir / "analytics.json");
  status = 500;
  auto failed = r.flush(kSnapshot);
  EXPECT_EQ(failed.reason, "net");
  EXPECT_EQ(failed.error, "HTTP Error 500");
  // A failed ping must leave the file unchanged. Had it stored today's date, the retry below would
  // be throttled.
  EXPECT_EQ(core::read_file(dir / "analytics.json"), before);
  status = 200;
  auto sent = r.flush(kSnapshot);
  EXPECT_TRUE(sent.sent);
  const auto req = server.requests().back();
  // The feedback user agent shows that the ping goes out through the shared submit function.
  EXPECT_EQ(req.header("user-agent"), "Quillory-feedback");
  EXPECT_EQ(req.body, "{\"schema\": 1, \"install_id\": \"" + r.install_id() +
                          "\", \"version\": \"0.5.0\", \"ts\": \"2026-12-26T10:00:00+00:00\", \"os\": \"Windows 11\", "
                          "\"profile\": \"standard\", \"metrics\": {\"dictations_total\": 3}, \"features\": "
                          "{\"cleaning_mode\": \"умный\"}}");
  EXPECT_NE(core::read_file(dir / "analytics.json").find("\"last_date\": \"2026-12-26\""), std::string::npos);
  // last_date now equals the fixed today, so a second ping is held back.
  EXPECT_EQ(r.flush(kSnapshot).reason, "throttled");
  const std::string old_id = r.install_id();
  r.reset();
  EXPECT_NE(r.install_id(), old_id);
  EXPECT_EQ(r.flush(kSnapshot).reason, "sent");  // a wiped installation counts as new the same day
}

TEST(UsageReport, PayloadCutsAndDefaults) {
  core::TempDir dir;
  ur::UsageReporter r("https://x/usage", options(dir, true));
  // Overlong values are cut, 100 characters to 64 and 40 to 32, and absent metrics become an empty
  // object.
  const auto p = r.build_payload(Json{{"os", std::string(100, 'o')}, {"profile", std::string(40, 'p')}});
  EXPECT_EQ(p["os"].get<std::string>().size(), 64u);
  EXPECT_EQ(p["profile"].get<std::string>().size(), 32u);
  EXPECT_EQ(p["metrics"], Json::object());
}

TEST(UsageReport, ABrokenStateFileGivesANewId) {
  // In turn: JSON of the wrong type, an empty id, bytes that are not UTF-8, and broken JSON.
  for (const std::string content : {"[]", "{\"install_id\": \"\"}", "\xff\xfe", "{bad"}) {
    core::TempDir dir;
    dir.write("analytics.json", content);
    ur::UsageReporter r("https://x/usage", options(dir, false));
    EXPECT_EQ(r.install_id().size(), 32u) << content;
    // The new id must also be written back, or every start would look like another installation.
    EXPECT_NE(core::read_file(dir / "analytics.json").find(r.install_id()), std::string::npos) << content;
  }
}
