// The application built by the real wiring with the IPC overlay: the window bridge answers
// a page on the overlay's server and reaches the application's callbacks and live setters.
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/bridge/ipc_overlay.hpp"
#include "main/wiring.hpp"
#include "support/alsa_file_mic.hpp"
#include "support/ws_page.hpp"

namespace {

using orvel::Json;
using Page = testsupport::WsPage;

struct EngineRig {
  core::TempDir data;
  core::Config cfg = core::Config::defaults();
  std::unique_ptr<orvel::Orvel> app;
  int port = 0;

  EngineRig() {
    cfg.overlay.enabled = true;
    cfg.overlay.backend = "ipc";
    cfg.overlay.ipc_port = 0;  // any free port
    cfg.overlay.ipc_token = "tok-bridge";
    cfg.storage.history_path = (data / "history.jsonl").string();
    app = orvel::make_orvel(cfg, data.path(), data.path());
    app->components().overlay->start();
    port = std::dynamic_pointer_cast<core::IpcOverlay>(app->components().overlay)->server().bound_port();
  }
  ~EngineRig() { app->shutdown(); }
};

TEST(OrvelBridge, LinkOpenerWithoutAnOpenerAnswersFalse) {
  core::TempDir empty;
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  setenv("PATH", empty.path().c_str(), 1);  // no xdg-open to be found
  EXPECT_FALSE(orvel::open_url("https://example.org"));
  setenv("PATH", path.c_str(), 1);
}

TEST(OrvelBridge, BuiltOnlyWithTheIpcOverlay) {
  core::TempDir data;
  core::Config cfg = core::Config::defaults();
  cfg.storage.history_path = (data / "history.jsonl").string();
  for (const char* backend : {"none", "tk"}) {
    cfg.overlay.backend = backend;
    auto app = orvel::make_orvel(cfg, data.path(), data.path());
    EXPECT_FALSE(app->components().app_bridge) << backend;
    EXPECT_FALSE(app->components().mic_monitor) << backend;
  }
  cfg.overlay.backend = "ipc";
  cfg.overlay.ipc_port = 0;
  auto app = orvel::make_orvel(cfg, data.path(), data.path());
  EXPECT_TRUE(app->components().app_bridge);
  EXPECT_TRUE(app->components().mic_monitor);
}

TEST(OrvelBridge, PageRequestsReachTheApplication) {
  EngineRig r;
  ASSERT_GT(r.port, 0);
  auto page = std::make_unique<Page>(r.port, "/main?token=tok-bridge");

  // The pause from the main page is the application's own flag.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_paused"}, {"value", true}})["data"], (Json{{"paused", true}}));
  EXPECT_TRUE(r.app->paused());
  page->call({{"type", "cmd"}, {"name", "set_paused"}, {"value", false}});
  EXPECT_FALSE(r.app->paused());

  // A saved setting lands in the user's file and in the live configuration.
  Json reply = page->call({{"type", "cmd"}, {"name", "set_config"}, {"section", "ui"}, {"key", "typing_wpm"}, {"value", "55"}});
  EXPECT_EQ(reply["data"]["value"], 55) << reply.dump();
  EXPECT_NE(core::try_read_file(r.data / "config.local.toml").value_or("").find("typing_wpm = 55"), std::string::npos);
  EXPECT_EQ(page->call({{"type", "get"}, {"name", "settings"}})["data"]["general"]["typing_wpm"], 55);

  // The microphone choice is stored and applied (the idle monitor opens nothing).
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_audio_device"}, {"value", "3"}})["data"],
            (Json{{"device", "3"}, {"ok", true}}));
  EXPECT_EQ(r.app->components().live_cfg->get()->audio.device, "3");

  // No recognition library in this build: the retry starts, fails, and the failure record
  // becomes the runtime status the pages read back.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "retry_asr"}})["data"], (Json{{"ok", true}, {"started", true}}));
  Json failed = page->push("runtime");
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["asr_failed"], true);
  failed.erase("type");
  EXPECT_EQ(page->call({{"type", "get"}, {"name", "runtime_status"}})["data"], failed);

  // The GPU runtime retry: no runtime here, and no pack downloader in this build.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "retry_runtime"}})["data"], (Json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(page->push("runtime")["state"], "checking");
  EXPECT_EQ(page->push("runtime")["fallback"], "cpu");

  // The live report names the application's own state and never the token.
  const std::string report = page->call({{"type", "get"}, {"name", "diagnostics"}})["data"]["report"];
  EXPECT_NE(report.find("ASR загружена: нет"), std::string::npos) << report;
  EXPECT_NE(report.find("Хоткей-хук: —"), std::string::npos) << report;
  EXPECT_EQ(report.find("tok-bridge"), std::string::npos);
  // The dashboard reads the readiness flag through the application.
  EXPECT_EQ(page->call({{"type", "get"}, {"name", "overview"}})["data"]["quick"]["asr_ready"], false);

  page.reset();  // the page leaves before the server stops
}

TEST(OrvelBridge, LevelMeterReachesThePageFromTheMicrophone) {
  // A file of loud samples is the default microphone: every block meters at the cap, 1.0.
  core::TempDir mic;
  std::vector<std::int16_t> loud(16000);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 16384 : -16384;
  ASSERT_FALSE(testsupport::use_alsa_file_mic(mic, loud).empty()) << "ALSA's configuration is not installed";

  EngineRig r;
  auto page = std::make_unique<Page>(r.port, "/settings?token=tok-bridge");
  const Json devices = page->call({{"type", "get"}, {"name", "audio_devices"}})["data"]["devices"];
  ASSERT_FALSE(devices.empty());
  int defaults = 0;
  for (const Json& d : devices) defaults += d["default"].get<bool>() ? 1 : 0;
  EXPECT_EQ(defaults, 1) << devices.dump();

  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "mic_monitor"}, {"value", true}})["data"],
            (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(page->push("level")["rms"], 1.0);
  // A microphone picked while the meter runs restarts it there.
  const std::string index = std::to_string(devices[0]["index"].get<int>());
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_audio_device"}, {"value", index}})["data"],
            (Json{{"device", index}, {"ok", true}}));
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "mic_monitor"}, {"value", false}})["data"],
            (Json{{"monitor", false}, {"ok", true}}));
  page.reset();
}

}  // namespace
