// The privacy permissions over a fake macOS probe and on the systems where they do not apply.
#include "core/system/permissions.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/fake_mac.hpp"

namespace pm = core::permissions;
using core::Json;

namespace {

// Installs a host for the chosen system and removes it at the end of the scope. The host and the
// test share one probe, so a test can change the answers between two checks and read the calls
// afterwards.
struct Pose {
  explicit Pose(bool mac, bool windows = false) {
    // The probe is declared last but is ready here, since member initialisers run before the
    // constructor's body.
    pm::set_host(pm::Host{.is_macos = [mac] { return mac; }, .is_windows = [windows] { return windows; },
                          .privacy = probe});
  }
  ~Pose() { pm::set_host(std::nullopt); }
  std::shared_ptr<fake_mac::Privacy> probe = std::make_shared<fake_mac::Privacy>();
};

TEST(Permissions, OffMacosNothingApplies) {
  for (bool windows : {true, false}) {
    Pose pose(false, windows);
    EXPECT_EQ(pm::all_status(), (Json{{"platform", windows ? "windows" : "other"},
                                      {"needed", false},
                                      {"microphone", "n/a"},
                                      {"accessibility", "n/a"},
                                      {"input_monitoring", "n/a"},
                                      {"all_granted", true}}));
    EXPECT_TRUE(pm::request_permission("microphone"));  // such a request exists; it does nothing here
    EXPECT_TRUE(pm::request_permission("input_monitoring"));
    EXPECT_FALSE(pm::open_settings_pane("microphone"));
    // Off macOS the probe must not be asked at all, even by the requests that returned true.
    EXPECT_TRUE(pose.probe->calls.empty());
  }
  // The real host of this machine.
  EXPECT_EQ(pm::all_status()["platform"], "other");
  EXPECT_EQ(pm::all_status()["all_granted"], true);
}

TEST(Permissions, MicrophoneCodes) {
  Pose pose(true);
  // Only 3 grants, and 1 and 2 both deny. Codes outside the known range count as undetermined, so
  // an unexpected answer is reported neither as a grant nor as a refusal.
  for (const auto& [code, status] : std::vector<std::pair<long long, std::string>>{
           {3, "granted"}, {2, "denied"}, {1, "denied"}, {0, "undetermined"}, {7, "undetermined"}, {-1, "undetermined"}}) {
    pose.probe->mic_code = code;
    EXPECT_EQ(pm::check_microphone(), status) << code;
  }
}

TEST(Permissions, SummaryOnMacos) {
  Pose pose(true);
  Json s = pm::all_status();
  EXPECT_EQ(s["platform"], "macos");
  EXPECT_EQ(s["needed"], true);
  // The fake probe grants everything until told otherwise, so one changed field is enough to turn
  // the total.
  EXPECT_EQ(s["all_granted"], true);
  pose.probe->trusted = false;
  s = pm::all_status();
  EXPECT_EQ(s["accessibility"], "denied");
  EXPECT_EQ(s["all_granted"], false);
  EXPECT_EQ(pose.probe->calls.back(), "listen");  // all three are always read
}

TEST(Permissions, WithoutTheFrameworksEveryCallFailsQuietly) {
  core::log::ScopedCapture cap("orvel.permissions", core::log::DEBUG);
  Pose pose(true);
  // From here on each call to the probe fails as if the frameworks had not loaded.
  pose.probe->fail = true;
  const Json s = pm::all_status();
  EXPECT_EQ(s["microphone"], "undetermined");
  EXPECT_EQ(s["accessibility"], "undetermined");
  EXPECT_EQ(s["input_monitoring"], "undetermined");
  // Undetermined is not granted, so a failed reading cannot add up to a full set of permissions.
  EXPECT_EQ(s["all_granted"], false);
  // True says only that such a request exists, not that it worked. Opening a pane differs: it
  // returns false when the call fails.
  EXPECT_TRUE(pm::request_permission("microphone"));
  EXPECT_TRUE(pm::request_permission("input_monitoring"));
  EXPECT_FALSE(pm::open_settings_pane("accessibility"));
  // The order follows the calls: three readings by all_status, then the two requests, then the
  // pane. Each failure is logged once.
  EXPECT_EQ(cap->messages_at(core::log::DEBUG),
            (std::vector<std::string>{"permissions: mic-статус недоступен: фреймворк не загрузился",
                                      "permissions: accessibility-статус недоступен: фреймворк не загрузился",
                                      "permissions: input-monitoring-статус недоступен: фреймворк не загрузился",
                                      "permissions: запрос микрофона не удался: фреймворк не загрузился",
                                      "permissions: запрос input-monitoring не удался: фреймворк не загрузился",
                                      "permissions: open(accessibility): фреймворк не загрузился"}));
  // The real host of this build has no binding: the same failure, named.
  pm::Host bare = pm::system_host();
  // Only the answer about the system is replaced; the privacy binding stays the one this build
  // has.
  bare.is_macos = [] { return true; };
  // Takes the place of the host set by pose, whose destructor still resets it at the end.
  pm::set_host(bare);
  cap->clear();
  EXPECT_EQ(pm::check_microphone(), "undetermined");
  EXPECT_EQ(cap->messages_at(core::log::DEBUG),
            std::vector<std::string>{"permissions: mic-статус недоступен: нет привязки к фреймворкам macOS"});
}

TEST(Permissions, RequestsAndPanesByExactName) {
  Pose pose(true);
  EXPECT_TRUE(pm::request_permission("microphone"));
  EXPECT_TRUE(pm::request_permission("input_monitoring"));
  // Accessibility can be checked and has a pane, but it has no request of its own. Names must
  // match exactly, including case.
  for (const char* name : {"accessibility", "Microphone", ""}) EXPECT_FALSE(pm::request_permission(name)) << name;
  EXPECT_TRUE(pm::open_settings_pane("input_monitoring"));
  EXPECT_FALSE(pm::open_settings_pane("camera"));
  EXPECT_FALSE(pm::open_settings_pane(""));
  // The refused names left no trace, so they were turned away before the probe was reached. The
  // pane is opened under the system's own name for it, not the one passed in.
  EXPECT_EQ(pose.probe->calls,
            (std::vector<std::string>{"mic-request", "listen-request",
                                      "open x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}));
}

}  // namespace
