/*
 * Runs the whole shell application against a fake window host, with a real child process as the
 * engine. `ShellApp::run` hands its callbacks to the host, which calls setup, then the test's
 * `loop`, then the exit callback, so anything that needs a living engine must be checked inside
 * `loop`. Afterwards the tests read the host's call list, the window addresses, the recorded
 * spawns and the two output streams.
 */
#include "app/shell_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/window_table.hpp"
#include "support/fake_web_host.hpp"
#include "support/test_os.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeWebHost;
using testing::TempDir;
using testing::TestOS;
using testing::write_file;

// The order of the members matters: `app` works on the ones above it, so it is built last and
// destroyed first, and the temporary folder goes after everything that uses it.
struct AppFixture {
  TempDir tmp;
  TestOS os;
  FakeWebHost host;
  std::ostringstream out, err;
  ShellApp app{os, host, Diagnostics{out, err}, [](const std::string&) { return std::nullopt; }};

  // The mode is set to "sleep" because the fake engine otherwise exits at once with code 0, and
  // tests that look at a running engine would fail. It lives in the environment of the whole test
  // process, so the destructor takes it out again.
  AppFixture() {
    os.resource = testing::install_fake_engine(tmp.path / "app");
    // The folder is only named, not created; `write_file` makes it when a test needs a file there.
    const fs::path data = tmp.path / "data" / "Orvel";
    os.data = DataDir{data, data.string(), true};
    ::setenv("FAKE_ENGINE_MODE", "sleep", 1);
    ::unsetenv("FAKE_ENGINE_REPORT");
  }
  ~AppFixture() { ::unsetenv("FAKE_ENGINE_MODE"); }

  std::vector<std::string> calls_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : host.calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

TEST(ShellApp, StartGivesEveryPageItsAddressThenShowsOnboarding) {
  AppFixture f;
  bool alive_in_loop = false;
  f.host.loop = [&](FakeWebHost&) {
    alive_in_loop = f.app.command("core_status").value()["alive"] == true;
  };
  EXPECT_EQ(f.app.run({}), 0);
  EXPECT_TRUE(alive_in_loop);
  const IpcEndpoint& e = f.app.endpoint();
  ASSERT_TRUE(e.token);
  const std::string q = "?ws=127.0.0.1:" + std::to_string(e.port) + "&token=" + *e.token;
  // Every page is first loaded with its address; none is left to a later navigation.
  for (const char* page : {"overlay", "main", "settings", "onboarding", "studio"})
    EXPECT_EQ(f.host.windows[page].url, "quillory://app/" + std::string(page) + ".html" + q) << page;
  // The address is already in the page given to the host at creation, so no window has to load
  // twice.
  EXPECT_THAT(f.calls_starting("navigate"), ::testing::IsEmpty());
  EXPECT_THAT(f.host.calls, Contains("show onboarding"));
  EXPECT_THAT(f.host.calls, Contains("focus onboarding"));
  // A first start shows and focuses the window without unminimizing it, unlike the second start
  // tested below.
  EXPECT_THAT(f.host.calls, Not(Contains("unminimize onboarding")));
  EXPECT_THAT(f.host.calls, Not(Contains("show main")));
  // The order of the set-up step: overlay, tray, then the engine.
  EXPECT_EQ(f.host.calls[0], "ignore_pointer on overlay");
  EXPECT_THAT(f.host.calls, Contains("build_tray"));
  // The exit event stopped the engine.
  EXPECT_FALSE(f.app.sidecar().child);
  EXPECT_EQ(f.app.command("core_status").value()["spawned"], false);
}

// A marker in one folder is enough. The engine's file has no `[app]` heading, so the key counts
// with or without it. Each case has its own fixture, and with it a new folder, so no marker
// carries over to the next.
TEST(ShellApp, FirstWindowFromTheOnboardingMarkerInEitherFolder) {
  struct Case {
    bool in_data, in_engine;
    const char* first;
  } cases[] = {{false, false, "onboarding"}, {true, false, "main"}, {false, true, "main"}, {true, true, "main"}};
  for (const auto& c : cases) {
    AppFixture f;
    if (c.in_data) write_file(f.os.data->path / "config.local.toml", "[app]\nonboarding_done = true\n");
    if (c.in_engine) write_file(f.tmp.path / "app" / "sidecar" / "config.local.toml", "onboarding_done = true");
    f.app.run({});
    EXPECT_THAT(f.calls_starting("show"), ElementsAre(std::string("show ") + c.first));
  }
}

TEST(ShellApp, AddressesKeepAboutPagesAndReportFailedNavigation) {
  AppFixture f;
  // Windows set beforehand keep the fake from creating them with the address already in place, so
  // the app has to navigate them itself.
  f.host.windows = {{"overlay", {"about:blank"}},
                    {"main", {"quillory://app/main.html?old=1"}},
                    {"settings", {"quillory://app/settings.html"}}};
  f.host.failing = {"navigate settings"};
  f.app.run({});
  auto nav = f.calls_starting("navigate");
  // Main and settings: the failed attempt is recorded too, while the about page isn't tried.
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_THAT(nav[0], HasSubstr("navigate main quillory://app/main.html?ws=127.0.0.1:"));
  EXPECT_THAT(nav[0], Not(HasSubstr("old=1")));
  EXPECT_EQ(f.host.windows["overlay"].url, "about:blank");
  EXPECT_EQ(f.host.windows["settings"].url, "quillory://app/settings.html");
  // The whole text is compared, so skipping the about page must not be reported as a failure.
  EXPECT_EQ(f.err.str(), "quillory: IPC-эндпоинт не передан окну settings: навигация не удалась\n");
}

TEST(ShellApp, AWindowWhoseAddressIsNotReadableYetStillGetsItsPageWithTheAddress) {
  AppFixture f;
  f.host.windows = {{"studio", {""}}};
  // Only reading the address fails, navigation still works. The app then has to build the address
  // from the window's own page, studio.html.
  f.host.failing = {"url studio"};
  f.app.run({});
  const IpcEndpoint& e = f.app.endpoint();
  ASSERT_TRUE(e.token);
  const std::string q = "?ws=127.0.0.1:" + std::to_string(e.port) + "&token=" + *e.token;
  EXPECT_EQ(f.host.windows["studio"].url, "quillory://app/studio.html" + q);
}

// Without a token the pages get no query at all, not even the port. With a token in the
// environment they get both, and the engine stays unstarted either way.
TEST(ShellApp, ManualModeLeavesAddressesWithoutATokenAndStartsNoEngine) {
  AppFixture f;
  f.os.env_override["QUILLORY_NO_SIDECAR"] = "1";
  f.app.run({});
  EXPECT_TRUE(f.calls_starting("navigate").empty());
  EXPECT_EQ(f.host.windows["main"].url, "quillory://app/main.html");
  EXPECT_TRUE(f.os.spawned.empty());
  EXPECT_EQ(f.app.endpoint().port, 8765);

  // A second fixture, because the first one's app and output streams already carry the earlier
  // run.
  AppFixture g;
  g.os.env_override["QUILLORY_NO_SIDECAR"] = "";
  g.os.env_override["QUILLORY_IPC_TOKEN"] = "devtoken";
  g.app.run({});
  EXPECT_EQ(g.host.windows["main"].url, "quillory://app/main.html?ws=127.0.0.1:8765&token=devtoken");
  EXPECT_TRUE(g.os.spawned.empty());
  EXPECT_EQ(g.out.str(), "quillory: QUILLORY_NO_SIDECAR — сайдкар не спавним (ручной режим)\n");
}

// Setup builds the tray before it starts the engine, so a tray error leaves no process behind. The
// error text travels through setup's return value, and the host turns it into code 1.
TEST(ShellApp, AFailedTrayStopsTheStartBeforeTheEngine) {
  AppFixture f;
  f.host.tray_error = "нет области уведомлений";
  EXPECT_EQ(f.app.run({}), 1);
  EXPECT_TRUE(f.os.spawned.empty());
  EXPECT_THAT(f.host.calls, Contains("setup failed: нет области уведомлений"));
}

// The handover is the only call: no window, tray or engine work has happened by the time `run`
// returns 0.
TEST(ShellApp, ASecondInstanceHandsOverBeforeSetUp) {
  AppFixture f;
  f.host.another_instance = true;
  EXPECT_EQ(f.app.run({"--x"}), 0);
  EXPECT_THAT(f.host.calls, ElementsAre(std::string("handover ") + kAppId));
  EXPECT_TRUE(f.os.spawned.empty());
}

TEST(ShellApp, RunningInstanceBringsMainForwardOnASecondStartAndHidesOnClose) {
  AppFixture f;
  f.host.loop = [](FakeWebHost& h) {
    // Drops the lines of the start-up, so the exact list below holds just what follows.
    h.take_calls();
    h.callbacks.second_instance({"--whatever"}, "/tmp");
    h.close("settings");
    h.close("overlay");
  };
  f.app.run({});
  // "hide settings" right after "close settings" comes from the app's close handler, which hides
  // the window and keeps it alive. The list is read after `run`, so it also shows that the exit
  // callback makes no recorded host call.
  EXPECT_THAT(f.host.calls, ElementsAre("unminimize main", "show main", "focus main", "close settings", "hide settings",
                                        "close overlay"));
  EXPECT_TRUE(f.host.exists("settings"));
  EXPECT_FALSE(f.host.exists("overlay"));  // the overlay has no close handler
}

TEST(ShellApp, TrayQuitEndsWithCodeZeroAndStopsTheEngine) {
  AppFixture f;
  pid_t pid = 0;
  f.host.loop = [&](FakeWebHost& h) {
    // Taken while the loop runs, since the app lets go of the child on exit.
    pid = static_cast<pid_t>(f.app.sidecar().child->pid());
    h.tray->on_menu("quit");
  };
  EXPECT_EQ(f.app.run({}), 0);
  EXPECT_THAT(f.host.calls, Contains("exit 0"));
  // Guards the probe below: `kill` with pid 0 would address the test's own process group and
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // exists, so this also proves that the app collected it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ShellApp, CommandsOutsideTheShellsTwoAreNotHandled) {
  AppFixture f;
  // Names must match in full; a known command with something appended is not handled, shown by an
  // empty result.
  EXPECT_FALSE(f.app.command("core_status_x"));
  // A null Json is a handled command without data, not the same as the empty result above.
  EXPECT_EQ(f.app.command("open_data_folder"), Json(nullptr));
  ASSERT_EQ(f.os.opened.size(), 1u);
  EXPECT_EQ(f.os.opened[0], f.os.data->path);
}

}  // namespace
}  // namespace shell
