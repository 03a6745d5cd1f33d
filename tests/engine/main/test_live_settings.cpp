// What the window bridge reaches of the running application: the live setters (microphone,
// level monitor, pause, strict local mode), the GPU runtime retry, the diagnostic report and
// its save, all over doubles.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "support/latch.hpp"
#include "support/orvel_doubles.hpp"

namespace {

using orvel::Json;
using testsupport::FakeMicMonitor;
using testsupport::Rig;
using Device = std::optional<std::string>;

// Meant for the setup callback given to Rig. The rig and the caller share the one fake, so a test
// can script it through the returned pointer and read it later through rig.mic_monitor. Its events
// go to the rig's own journal, where they can be compared in order with the recorder's.
std::shared_ptr<FakeMicMonitor> with_monitor(Rig& r) {
  r.mic_monitor = std::make_shared<FakeMicMonitor>(r.journal);
  return r.mic_monitor;
}

TEST(OrvelLive, AudioDeviceMovesTheRecorderAndARunningMonitor) {
  struct Case {
    const char* name;
    bool monitor, active, opens;
    // None when no running monitor had to be moved; otherwise whether the restarted monitor opened
    // its stream.
    std::optional<bool> result;
    std::vector<Device> starts;  // the devices the monitor was restarted on
    // Unset has two readings: the default device was chosen, or the row has no monitor and the
    // value is not compared.
    Device monitor_device;
  };
  // An idle monitor takes the new device but is not started: "USB Mic" leaves starts empty and
  // gives no result. When a running monitor cannot reopen, the answer is false, yet both it and
  // the recorder keep "3".
  const std::vector<Case> cases{
      {"3", false, false, true, std::nullopt, {}, std::nullopt},
      {"", false, false, true, std::nullopt, {}, std::nullopt},
      {"USB Mic", true, false, true, std::nullopt, {}, "USB Mic"},
      {"3", true, true, true, true, {"3"}, "3"},
      {"3", true, true, false, false, {"3"}, "3"},
      // Back to the system default: a running monitor restarts on it.
      {"", true, true, true, true, {std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("device '") + c.name + "' monitor=" + std::to_string(c.monitor) +
                 " active=" + std::to_string(c.active));
    Rig rig(core::Config::defaults(), [&](Rig& r) {
      if (!c.monitor) return;
      auto m = with_monitor(r);
      m->active = c.active;
      m->opens = c.opens;
      // Seeded with a device no row asks for, so a setter that leaves the old choice in place
      // fails the comparison, also in the row that expects no device at all.
      m->chosen_device = "old";
    });
    rig.recorder->chosen_device = "old";
    EXPECT_EQ(rig.app->live_settings().apply_audio_device(c.name), c.result);
    // The recorder keeps the name as given, even an empty one, while the monitor turns an empty
    // name into no device.
    EXPECT_EQ(rig.recorder->chosen_device, c.name);
    if (c.monitor) {
      EXPECT_EQ(rig.mic_monitor->starts, c.starts);
      EXPECT_EQ(rig.mic_monitor->chosen_device, c.monitor_device);
    }
  }
}

TEST(OrvelLive, MicMonitorStartsOnTheRecordersDeviceAndStops) {
  Rig bare;
  EXPECT_FALSE(bare.app->live_settings().apply_mic_monitor(true));  // no monitor without the IPC overlay
  // With no monitor even a stop answers false, unlike the stop of an idle monitor further down,
  // which answers true.
  EXPECT_FALSE(bare.app->live_settings().apply_mic_monitor(false));

  Rig rig(core::Config::defaults(), [](Rig& r) { with_monitor(r); });
  rig.recorder->chosen_device = "2";
  EXPECT_TRUE(rig.app->live_settings().apply_mic_monitor(true));
  rig.recorder->chosen_device = "";  // the default device: the monitor keeps its own
  rig.mic_monitor->opens = false;
  EXPECT_FALSE(rig.app->live_settings().apply_mic_monitor(true));
  // The first start took the recorder's "2"; the second passed no device because the recorder's
  // was empty. The start that failed to open is listed too.
  EXPECT_EQ(rig.mic_monitor->starts, (std::vector<Device>{"2", std::nullopt}));
  // Stopping answers true even when no stream was open.
  EXPECT_TRUE(rig.app->live_settings().apply_mic_monitor(false));
  EXPECT_TRUE(rig.app->live_settings().apply_mic_monitor(false));
  EXPECT_EQ(rig.mic_monitor->stops, 2);
}

TEST(OrvelLive, TableConvertsWhatThePagesSend) {
  // Declared before the rig because its callback holds references to both, and locals are
  // destroyed in reverse order. The count shows that each table call reaches the switch exactly
  // once.
  std::atomic<int> strict_calls{0};
  std::atomic<bool> strict{false};
  Rig rig(core::Config::defaults(), [&](Rig& r) {
    with_monitor(r);
    r.extend = [&](orvel::Components& p) {
      p.set_strict_local = [&](bool on) {
        strict = on;
        ++strict_calls;
      };
    };
  });
  // Maps a settings key to a function that takes the raw Json value and applies it. The function
  // returns a Json result, or none when there is nothing to report.
  auto apply = rig.app->live_settings().apply_table();
  for (const char* key : {"cleaning_mode", "paused", "autostart", "audio_device", "mic_monitor", "strict_local"})
    EXPECT_TRUE(apply.count(key)) << key;

  // The number 4 reaches the recorder as the text "4", and null below becomes the empty name, the
  // default device.
  EXPECT_EQ(apply["audio_device"](Json(4)), std::nullopt);  // monitor idle: no result
  EXPECT_EQ(rig.recorder->chosen_device, "4");
  EXPECT_EQ(apply["audio_device"](Json(nullptr)), std::nullopt);
  EXPECT_EQ(rig.recorder->chosen_device, "");
  // Non-boolean values are taken by truthiness: "yes" switches on, 0 and "" switch off. This call
  // also has to precede the next device change, which gives a result only while the monitor runs.
  EXPECT_EQ(apply["mic_monitor"](Json("yes")), Json(true));
  EXPECT_TRUE(rig.mic_monitor->active);
  EXPECT_EQ(apply["audio_device"](Json("1")), Json(true));  // running: restarted, its result
  // True here means the stop succeeded, not that the monitor is on.
  EXPECT_EQ(apply["mic_monitor"](Json(0)), Json(true));
  EXPECT_FALSE(rig.mic_monitor->active);

  EXPECT_EQ(apply["strict_local"](Json(true)), std::nullopt);
  EXPECT_TRUE(strict);
  apply["strict_local"](Json(""));
  EXPECT_FALSE(strict);
  EXPECT_EQ(strict_calls, 2);

  // Without a strict-local switch the table has no such entry.
  Rig plain;
  EXPECT_FALSE(plain.app->live_settings().apply_table().count("strict_local"));
}

TEST(OrvelLive, ShutdownStopsTheMonitorOnceAfterTheRecorder) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig(core::Config::defaults(), [](Rig& r) { with_monitor(r); });
  rig.app->live_settings().apply_mic_monitor(true);
  rig.app->shutdown();
  // The second call must not stop the monitor again, so the count below stays at 1.
  rig.app->shutdown();
  EXPECT_EQ(rig.mic_monitor->stops, 1);
  auto events = rig.journal.events();
  // Gives an event's position in the journal, or the journal's size when it is absent. A missing
  // "mic:stop" would therefore still sort last; the stop count above covers that case. Both
  // iterators must come from one container, hence the local copy of the events.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("rec:cancel"), at("mic:stop"));
}

TEST(OrvelLive, RuntimeRetryRefusesThenPublishesItsOutcome) {
  struct Case {
    bool enabled;
    const char* manifest;
    std::optional<bool> present;  // none: no runtime probe
    Json answer;
    // Expected bridge messages in order. An empty Json stands for the failure message, which is
    // spelled out once in the loop below.
    std::vector<Json> records;
  };
  // Says only that the background task was launched; its outcome arrives later as bridge messages.
  const Json started = {{"ok", true}, {"started", true}};
  const Json off = {{"ok", false}, {"error", "догрузка выключена"}};
  const Json checking = {{"type", "runtime"}, {"state", "checking"}, {"pct", 0}};
  // A disabled runtime or an empty manifest address is refused without a message, even if the
  // runtime is present. A present runtime goes straight to "done" at 100. With a false probe or
  // none, "checking" is published first, then the manifest is fetched and fails.
  const std::vector<Case> cases{
      {false, "http://127.0.0.1:1/runtime.json", true, off, {}},
      {true, "", true, off, {}},
      {true, "http://127.0.0.1:1/runtime.json", true, started, {{{"type", "runtime"}, {"state", "done"}, {"pct", 100}}}},
      {true, "http://127.0.0.1:1/runtime.json", std::nullopt, started, {checking, {}}},
      {true, "http://127.0.0.1:1/runtime.json", false, started, {checking, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump() + " present=" + (c.present ? std::to_string(*c.present) : "none"));
    core::log::ScopedCapture cap("orvel", core::log::DEBUG);
    core::Config cfg = core::Config::defaults();
    cfg.runtime.enabled = c.enabled;
    cfg.runtime.manifest_url = c.manifest;
    Rig rig(cfg, [&](Rig& r) {
      if (c.present) r.extend = [&](orvel::Components& p) { p.cuda_runtime_available = [&] { return *c.present; }; };
    });
    EXPECT_EQ(rig.app->provisioning().retry_cuda_runtime(), c.answer);
    // The retry works in the background, so its messages are complete only after this wait.
    rig.settle();
    auto messages = rig.bridge->messages();
    // Must stop the test on a mismatch, since the loop indexes the expected records by the message
    // count.
    ASSERT_EQ(messages.size(), c.records.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (!c.records[i].empty()) {
        EXPECT_EQ(messages[i], c.records[i]);
        continue;
      }
      // Nothing listens at the manifest's address: the failure takes the CPU fallback's form.
      EXPECT_EQ(messages[i], (Json{{"type", "runtime"},
                                   {"state", "error"},
                                   {"pct", 0},
                                   {"fallback", "cpu"},
                                   {"error", "манифест рантайма недоступен или пуст"}}));
      EXPECT_TRUE(cap->contains("runtime: повтор не удался: манифест рантайма недоступен или пуст"));
    }
    // Checked only for started rows: a refusal launches no retry, and back() needs at least one
    // name.
    if (c.answer == started) {
      EXPECT_EQ(rig.tasks->names().back(), "orvel-runtime-retry");
    }
  }
}

TEST(OrvelLive, RuntimeRetryRunsOneAtATime) {
  // A handshake with the probe: entered tells the test that the first retry is inside it, release
  // lets it go on. Both are declared before the rig so that they outlive the task using them.
  testsupport::Latch entered(1), release(1);
  Rig rig(core::Config::defaults(), [&](Rig& r) {
    r.extend = [&](orvel::Components& p) {
      p.cuda_runtime_available = [&] {
        entered.count_down();
        release.wait();
        return true;
      };
    };
  });
  EXPECT_EQ(rig.app->provisioning().retry_cuda_runtime()["started"], true);
  // Without this wait the second call could come before the first retry had reached the probe.
  entered.wait();
  EXPECT_EQ(rig.app->provisioning().retry_cuda_runtime(), (Json{{"ok", false}, {"error", "загрузка уже идёт"}}));
  // Has to come before settle(), which would otherwise wait for a probe that is still blocked.
  release.count_down();
  rig.settle();
  EXPECT_EQ(rig.app->provisioning().retry_cuda_runtime()["started"], true);  // free again once it ended
}

// The report of the running engine over doubles: nothing is probed for real.
struct ReportRig {
  core::TempDir dir;
  std::shared_ptr<core::LiveConfig> live = std::make_shared<core::LiveConfig>();
  Rig rig{core::Config::defaults(), [this](Rig& r) {
            r.extend = [this](orvel::Components& p) {
              auto probes = std::make_shared<core::diagnostics::Probes>();
              // The audio probe throws and every environment variable reads as unset, so the
              // report has to be put together despite a failing probe.
              probes->audio = []() -> std::shared_ptr<core::AudioBackend> { throw std::runtime_error("no audio"); };
              probes->getenv = [](const std::string&) { return std::optional<std::string>(); };
              p.diagnostics_probes = probes;
              // Shared with the test, so changes made through live reach the application without a
              // restart.
              p.live_cfg = live;
              p.downloads_dir = [this] { return dir / "Downloads"; };
            };
          }};
  ReportRig() {
    core::HardwareInfo hw;
    hw.os_name = "Linux";
    hw.cpu_model = "Test CPU";
    hw.cpu_cores = 4;
    hw.ram_total_gb = 16.0;
    rig.app->services().set_hw(hw);
  }
};

TEST(OrvelDiagnostics, ReportShowsTheRunningEngineWithoutDictationText) {
  ReportRig r;
  r.live->update([](core::Config& c) {  // a change the windows made in memory
    c.asr.model = "model-from-the-windows";
    // Planted so that the last check of this test has a real value to look for.
    c.overlay.ipc_token = "secret-token-123";
  });
  std::string before = r.rig.app->live_settings().diagnostic_report();
  EXPECT_NE(before.find("ASR загружена: нет"), std::string::npos) << before;
  EXPECT_NE(before.find("Хоткей-хук: —"), std::string::npos);
  // The name comes from the live configuration, not from the defaults the rig was built with.
  EXPECT_NE(before.find("ASR-модель: model-from-the-windows ("), std::string::npos);
  EXPECT_NE(before.find("Test CPU"), std::string::npos);  // the start-up's hardware record
  EXPECT_NE(before.find("Диктовок пока нет."), std::string::npos);

  r.rig.down(10.0);  // one dictation: "привет мир"
  r.rig.up(11.0);
  r.rig.settle();
  // Loading the model and starting the hotkeys flip the two status lines that read "нет" and "—"
  // in the first report.
  r.rig.app->recognition().init_asr();
  r.rig.app->start_hotkeys();
  std::string after = r.rig.app->live_settings().diagnostic_report();
  EXPECT_NE(after.find("ASR загружена: да"), std::string::npos) << after;
  EXPECT_NE(after.find("Хоткей-хук: запущен"), std::string::npos);
  EXPECT_NE(after.find("[Статистика использования]"), std::string::npos);
  EXPECT_EQ(after.find("Диктовок пока нет."), std::string::npos);
  // One dictation is now counted in the statistics, but neither its words nor the overlay token
  // may appear in the text.
  for (const char* secret : {"привет", "secret-token-123"}) EXPECT_EQ(after.find(secret), std::string::npos) << secret;
}

TEST(OrvelDiagnostics, ActionSavesTheReportAndSaysWhere) {
  core::log::ScopedCapture cap("orvel", core::log::INFO);
  ReportRig r;
  // Lies in the temporary directory, because ReportRig overrides downloads_dir.
  const std::filesystem::path file = r.dir / "Downloads" / "Quillory-диагностика.txt";
  const std::string status = r.rig.app->live_settings().make_diagnostics();
  // This build has no clipboard: the report is only saved.
  EXPECT_EQ(status, "Отчёт собран. Также сохранён: " + file.string());
  std::ifstream in(file, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  // rfind with position 0 can match only at the very start, so this checks that the saved file
  // begins with the title.
  EXPECT_EQ(saved.rfind("=== Quillory — диагностический отчёт ===", 0), 0u);
  EXPECT_TRUE(cap->contains("Диагностический отчёт готов (буфер: False, файл: " + file.string() + ")"));
}

}  // namespace
