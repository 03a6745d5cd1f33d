// The application built by the real wiring with the IPC overlay: the window bridge answers
// a page on the overlay's server and reaches the application's callbacks and live setters.
#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "main/wiring.hpp"
#include "support/alsa_file_mic.hpp"
#include "support/ws_page.hpp"
#include "support/http_server.hpp"
#include "support/latch.hpp"
#include "downloads/zip_maker.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "base/log.hpp"
#include "main/run.hpp"
#include <chrono>
#include <thread>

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
    cfg.asr.model_mirror_url = "";
    cfg.runtime.manifest_url = "http://127.0.0.1:1/runtime.json";  // nothing listens there
    app = orvel::make_orvel(cfg, data.path(), data.path());
    app->components().page_server->start();
    app->components().overlay->start();
    port = app->components().page_server->bound_port();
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
    EXPECT_FALSE(app->page_bridge().attached()) << backend;
    EXPECT_FALSE(app->components().mic_monitor) << backend;
    EXPECT_FALSE(app->components().serve_pages) << backend;
  }
  cfg.overlay.backend = "ipc";
  cfg.overlay.ipc_port = 0;
  auto app = orvel::make_orvel(cfg, data.path(), data.path());
  EXPECT_TRUE(app->page_bridge().attached());
  EXPECT_TRUE(app->components().mic_monitor);
  EXPECT_TRUE(app->components().serve_pages);
}

/// A start-up on a machine with an NVIDIA card that no interrupt stops.
orvel::RunHooks nvidia_start_up() {
  orvel::RunHooks hooks;
  hooks.detect = [] {
    core::HardwareInfo hw;
    hw.gpu_name = "NVIDIA GeForce RTX 4070";
    hw.gpu_vram_gb = 12.0;
    return hw;
  };
  hooks.interrupted = [] { return false; };
  return hooks;
}

// The application starts the pages' server at the start-up's first step, and only when the
// pages are served (the IPC overlay switched on); its shutdown stops it.
TEST(OrvelBridge, StartUpServesThePagesOnlyWithTheIpcOverlay) {
  struct Case {
    const char* backend;
    bool enabled;
    bool served;
  };
  for (const Case& c : {Case{"ipc", true, true}, Case{"ipc", false, false}, Case{"none", true, false}}) {
    SCOPED_TRACE(std::string(c.backend) + (c.enabled ? "" : ", switched off"));
    core::TempDir data;
    core::Config cfg = core::Config::defaults();
    cfg.overlay.enabled = c.enabled;
    cfg.overlay.backend = c.backend;
    cfg.overlay.ipc_port = 0;
    cfg.overlay.ipc_token = "tok-life";
    cfg.storage.history_path = (data / "history.jsonl").string();
    cfg.asr.model_mirror_url = "";
    cfg.runtime.manifest_url = "http://127.0.0.1:1/runtime.json";  // nothing listens there
    orvel::Components deps = orvel::make_components(std::make_shared<core::LiveConfig>(cfg), data.path());
    const std::shared_ptr<core::IpcServer> server = deps.page_server;
    ASSERT_TRUE(server);
    orvel::RunState state;
    // The runtime probe, the step after the first: what the first left, then the stop.
    std::optional<bool> served;
    deps.cuda_runtime_available = [&] {
      served = server->serving();
      state.shutdown.set();
      return true;
    };
    auto app = std::make_unique<orvel::Orvel>(cfg, data.path(), data.path(), std::move(deps));
    orvel::RunHooks hooks = nvidia_start_up();
    orvel::run_app(*app, state, hooks);
    EXPECT_EQ(served, std::optional<bool>(c.served));
    EXPECT_FALSE(server->serving());
  }
}

TEST(OrvelBridge, PageRequestsReachTheApplication) {
  EngineRig r;
  ASSERT_GT(r.port, 0);
  auto page = std::make_unique<Page>(r.port, "/main?token=tok-bridge");

  // The pause from the main page is the application's own flag.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_paused"}, {"value", true}})["data"], (Json{{"paused", true}}));
  EXPECT_TRUE(r.app->live_settings().paused());
  page->call({{"type", "cmd"}, {"name", "set_paused"}, {"value", false}});
  EXPECT_FALSE(r.app->live_settings().paused());

  // A saved setting lands in the user's file and in the live configuration.
  Json reply = page->call({{"type", "cmd"}, {"name", "set_config"}, {"section", "ui"}, {"key", "typing_wpm"}, {"value", "55"}});
  EXPECT_EQ(reply["data"]["value"], 55) << reply.dump();
  EXPECT_NE(core::try_read_file(r.data / "config.local.toml").value_or("").find("typing_wpm = 55"), std::string::npos);
  EXPECT_EQ(page->call({{"type", "get"}, {"name", "settings"}})["data"]["general"]["typing_wpm"], 55);

  // The microphone choice is stored and applied (the idle monitor opens nothing).
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_audio_device"}, {"value", "3"}})["data"],
            (Json{{"device", "3"}, {"ok", true}}));
  EXPECT_EQ(r.app->components().live_cfg->get()->audio.device, "3");

  // No model here: the retry starts, shows itself, fails with the start-up's cause, and the
  // failure record becomes the runtime status the pages read back.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "retry_asr"}})["data"], (Json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(page->push("runtime")["state"], "checking");
  Json failed = page->push("runtime");
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["asr_failed"], true);
  EXPECT_EQ(failed["attempt"], 1);  // this rig loads recognition only when asked
  EXPECT_EQ(failed["error"].get<std::string>().rfind("Модели распознавания нет: зеркало моделей не задано", 0), 0u)
      << failed.dump();
  failed.erase("type");
  EXPECT_EQ(page->call({{"type", "get"}, {"name", "runtime_status"}})["data"], failed);

  // The GPU runtime retry: no runtime here, and its mirror does not answer.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "retry_runtime"}})["data"], (Json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(page->push("runtime")["state"], "checking");
  Json retry_failed = page->push("runtime");
  EXPECT_EQ(retry_failed["fallback"], "cpu");
  EXPECT_EQ(retry_failed["error"], "манифест рантайма недоступен или пуст");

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

  const auto metering = std::chrono::steady_clock::now();
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "mic_monitor"}, {"value", true}})["data"],
            (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(page->push("level")["rms"], 1.0);
  // The file has no clock and gives thousands of blocks a second; the page gets a paced meter.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  page->call({{"type", "get"}, {"name", "theme"}});
  const auto metered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - metering);
  EXPECT_LE(page->count("level"), static_cast<std::size_t>(metered.count() / 25 + 2)) << metered.count() << " ms";
  // A microphone picked while the meter runs restarts it there.
  const std::string index = std::to_string(devices[0]["index"].get<int>());
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "set_audio_device"}, {"value", index}})["data"],
            (Json{{"device", index}, {"ok", true}}));
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "mic_monitor"}, {"value", false}})["data"],
            (Json{{"monitor", false}, {"ok", true}}));
  page.reset();
}

// The whole start-up on the real wiring, an NVIDIA record injected and no GPU runtime: a page
// on the running bridge follows the runtime download from a loopback mirror.
struct StartUp {
  std::vector<Json> pushes;  // "runtime" pushes up to recognition's own outcome
  std::vector<std::string> log;
};

StartUp run_start_up(const std::function<testsupport::RawReply(const testsupport::HttpRequest&)>& mirror_handler,
                     const std::function<std::string(const testsupport::HttpServer&)>& manifest_url) {
  testsupport::HttpServer mirror(mirror_handler);
  core::TempDir data;
  core::Config cfg = core::Config::defaults();
  cfg.overlay.enabled = true;
  cfg.overlay.backend = "ipc";
  cfg.overlay.ipc_port = 0;
  cfg.overlay.ipc_token = "tok-start";
  cfg.storage.history_path = (data / "history.jsonl").string();
  cfg.asr.model_mirror_url = "";
  cfg.runtime.manifest_url = manifest_url(mirror);
  // The runtime probe answers once the page is there, so the page sees every record. The
  // recogniser's choice is that of a build with every backend library.
  testsupport::Latch connected(1);
  std::string backend = "faster_whisper";
  orvel::Components deps = orvel::make_components(std::make_shared<core::LiveConfig>(cfg), data.path());
  deps.asr_backend = [&backend] { return backend; };
  deps.resolve_asr_backend = [&backend](bool cpu_only) {
    backend = cpu_only ? "sherpa" : "faster_whisper";
    return backend;
  };
  deps.cuda_runtime_available = [&connected] {
    connected.wait();
    return false;
  };
  auto app = std::make_unique<orvel::Orvel>(cfg, data.path(), data.path(), std::move(deps));
  core::log::ScopedCapture cap("orvel");
  orvel::RunState state;
  orvel::RunHooks hooks = nvidia_start_up();
  std::thread main_thread([&] { orvel::run_app(*app, state, hooks); });

  const std::shared_ptr<core::IpcServer> server = app->components().page_server;
  while (server->bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StartUp out;
  {
    auto page = std::make_unique<Page>(server->bound_port(), "/main?token=tok-start");
    page->call({{"type", "get"}, {"name", "runtime_status"}});
    connected.count_down();
    for (;;) {
      Json push = page->push("runtime");
      if (push.is_null()) break;
      push.erase("type");
      out.pushes.push_back(push);
      if (push.contains("asr_failed") || push.contains("asr_ready")) break;
    }
  }
  state.shutdown.set();
  main_thread.join();
  out.log = cap->messages();
  return out;
}

bool logged(const StartUp& s, const std::string& part) {
  for (const std::string& m : s.log)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

TEST(OrvelBridge, StartUpRuntimeDownloadReachesThePage) {
  std::string noise(3 << 20, '\0');
  unsigned x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string zip = testsupport::make_zip({{"cublas/bin/cublas64_12.dll", noise}, {"cudnn/bin/cudnn64_9.dll", "c"}});
  auto serving = [&](const testsupport::HttpRequest& req) {
    if (req.target == "/runtime.json") {
      const int port = std::stoi(req.header("host").substr(req.header("host").rfind(':') + 1));
      return testsupport::RawReply::full(
          200, Json{{"cuda_cu12",
                     {{"version", "4.8.0"},
                      {"url", "http://127.0.0.1:" + std::to_string(port) + "/pack.zip"},
                      {"sha256", core::runtime_fetch::sha256_of_bytes(zip)},
                      {"dlls", {"cublas/bin/cublas64_12.dll", "cudnn/bin/cudnn64_9.dll"}}}}}
                   .dump());
    }
    return testsupport::RawReply::full(200, zip);
  };
  const StartUp ok = run_start_up(serving, [](const testsupport::HttpServer& m) { return m.url("/runtime.json"); });
  ASSERT_GE(ok.pushes.size(), 4u);
  EXPECT_EQ(ok.pushes[0], (Json{{"state", "checking"}, {"pct", 0}}));
  std::vector<double> pcts;
  std::size_t i = 1;
  for (; i < ok.pushes.size() && ok.pushes[i]["state"] == "downloading"; ++i) pcts.push_back(ok.pushes[i]["pct"]);
  ASSERT_GE(pcts.size(), 2u);
  // 2 points apart, but for the last block, which reports the whole size.
  for (std::size_t k = 1; k + 1 < pcts.size(); ++k) EXPECT_GE(pcts[k] - pcts[k - 1], 2.0);
  EXPECT_EQ(pcts.back(), 100.0);
  ASSERT_LT(i, ok.pushes.size());
  EXPECT_EQ(ok.pushes[i], (Json{{"state", "done"}, {"pct", 100}}));
  EXPECT_TRUE(logged(ok, "runtime: GPU-движок готов (2 файла, v4.8.0)"));

  const StartUp missing = run_start_up([](const testsupport::HttpRequest&) { return testsupport::RawReply::full(404, "нет"); },
                                       [](const testsupport::HttpServer& m) { return m.url("/runtime.json"); });
  ASSERT_GE(missing.pushes.size(), 3u);
  EXPECT_EQ(missing.pushes[0]["state"], "checking");
  EXPECT_EQ(missing.pushes[1], (Json{{"state", "error"}, {"pct", 0}, {"error", "манифест рантайма недоступен или пуст"}}));
  EXPECT_EQ(missing.pushes[2]["fallback"], "cpu");
  EXPECT_TRUE(logged(missing, "откат на CPU (faster_whisper → sherpa)"));
}

}  // namespace
