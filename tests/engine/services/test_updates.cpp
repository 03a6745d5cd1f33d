/*
 * Checks how a version manifest is fetched, compared with the running version and turned into a
 * result. Versions are split into digit strings and compared number by number; check() then offers
 * an update only when the manifest's version is greater. The loopback handler reads body and
 * status by reference, so each step sets them before calling check().
 */
#include "core/services/updates.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/http_server.hpp"

namespace up = core::updates;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::RawReply;

// Missing parts count as zero, so 0.5.0 equals 0.5, and 10 beats 9 because parts are numbers. Text
// without digits adds nothing: 1.0.0-beta equals 1.0.0, while beta2 adds a fourth part, 2, and so
// ranks higher.
TEST(Updates, VersionsCompareByNumbers) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  } cases[] = {
      {"0.5.0", "0.5", false},       {"0.5.1", "0.5.0", true},       {"0.10.0", "0.9.9", true},
      {"1.0.0-beta", "1.0.0", false}, {"1.0.0-beta2", "1.0.0", true}, {"nightly", "0.1", false},
      {"0.6.0", "0.5.0", true},      {"007.1", "7.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(up::is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  EXPECT_EQ(up::parse_version("1.0.0-rc2"), (std::vector<std::string>{"1", "0", "0", "2"}));
  EXPECT_EQ(up::parse_version(""), std::vector<std::string>{"0"});
  // Ten thousand digits fit no integer type, which is why parts stay strings. In the second check
  // 10000 nines lose to a 1 with 10000 zeros, the longer number.
  const std::string huge(10000, '9');
  EXPECT_TRUE(up::is_newer(huge + ".1", huge + ".0"));
  EXPECT_FALSE(up::is_newer(huge, "1" + std::string(10000, '0')));
}

TEST(Updates, CheckAgainstALoopbackManifest) {
  core::log::ScopedCapture cap("orvel.updates", core::log::INFO);
  std::string body;
  int status = 200;
  HttpServer server([&](const HttpRequest&) { return RawReply::full(status, body, {}, status == 200 ? "OK" : "Not Found"); });
  const auto url = server.url("/version.json");
  body = R"({"version": "0.6.0", "url": "https://example/setup.exe", "notes": "Новое"})";
  auto newer = up::check(url, "0.5.0");
  EXPECT_TRUE(newer.available);
  EXPECT_EQ(newer.as_dict().dump(),
            R"({"available":true,"latest":"0.6.0","url":"https://example/setup.exe","notes":"Новое","error":"","checked":true})");
  EXPECT_EQ(server.requests().back().header("user-agent"), "Quillory-updater");
  EXPECT_EQ(server.requests().back().header("accept"), "");
  EXPECT_EQ(cap->messages().back(), "updates: доступна версия 0.6.0 (текущая 0.5.0)");

  body = R"({"version": "0.5.0", "url": "u", "notes": "n"})";
  auto same = up::check(url, "0.5.0");
  EXPECT_FALSE(same.available);
  EXPECT_EQ(same.latest, "0.5.0");
  // The manifest does carry a url, but it is left out when there is nothing newer to install.
  EXPECT_EQ(same.url, "");
  // The second body is a UTF-8 byte order mark before valid JSON, which is refused as well.
  // checked stays true because the server did answer.
  for (const std::string bad : {"not json", "\xEF\xBB\xBF{}"}) {
    body = bad;
    auto r = up::check(url, "0.5.0");
    EXPECT_FALSE(r.available);
    EXPECT_TRUE(r.checked);
    EXPECT_FALSE(r.error.empty());
  }
  status = 404;
  EXPECT_FALSE(up::check(url, "0.5.0").error.empty());
  status = 200;
  body = "[]";
  // Valid JSON that is not an object throws instead of filling error, so callers need to handle
  // both.
  EXPECT_THROW(up::check(url, "0.5.0"), std::invalid_argument);
  // With no address set nothing is checked, and that is not an error.
  EXPECT_EQ(up::check("", "0.5.0").as_dict().dump(),
            R"({"available":false,"latest":"","url":"","notes":"","error":"","checked":false})");
  double seen_timeout = 0;
  up::check("https://x/version.json", "0.5.0", up::kCheckTimeoutS, [&](const std::string&, double t) {
    seen_timeout = t;
    return std::string(R"({"version": "9"})");
  });
  EXPECT_EQ(seen_timeout, 6.0);
}
