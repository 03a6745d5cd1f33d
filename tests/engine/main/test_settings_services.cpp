// What the --settings window reaches of the engine: it saves into the per-user data folder's
// config.local.toml (the file the loader reads first, not the engine folder's), its report
// holds no access token, and its microphone list is PortAudio's input devices, one per host
// API, or empty when the library is missing.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/system/autostart.hpp"
#include "main/oneshot.hpp"
#include "support/scripted_audio.hpp"

namespace {

// XDG_DATA_HOME pointed at a temporary folder: the data folder is <it>/Orvel.
struct ScopedDataHome {
  core::TempDir dir;
  std::optional<std::string> old;
  ScopedDataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) old = v;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  }
  ~ScopedDataHome() {
    if (old) {
      ::setenv("XDG_DATA_HOME", old->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  std::filesystem::path data() const { return dir / "Orvel"; }
};

std::shared_ptr<testsupport::ScriptedBackend> three_devices() {
  auto backend = std::make_shared<testsupport::ScriptedBackend>();
  backend->host_apis = {{"MME", core::HostApiKind::mme}, {"WASAPI", core::HostApiKind::wasapi}};
  auto device = [](std::string name, int host, int in) {
    testsupport::ScriptedDevice d;
    d.info.name = std::move(name);
    d.info.host_api = host;
    d.info.max_input_channels = in;
    d.info.max_output_channels = in == 0 ? 2 : 0;
    return d;
  };
  backend->devices = {device("Микрофон (USB)", 0, 1), device("Динамики", 0, 0), device("Микрофон (USB)", 1, 2)};
  return backend;
}

TEST(SettingsServices, SavesIntoTheDataFoldersLocalFile) {
  ScopedDataHome home;
  auto cfg = core::Config::defaults();
  cfg.storage.history_path = (home.dir / "history.jsonl").string();
  ui::SettingsForm form(cfg, orvel::settings_services(cfg, [] { return three_devices(); }));
  form.values[11].second = "77";
  form.on_save();
  EXPECT_EQ(form.status, "Сохранено: config.local.toml. Перезапустите Quillory.");
  const std::string written = core::read_file(home.data() / "config.local.toml");
  EXPECT_NE(written.find("fuzzy_threshold = 77"), std::string::npos);
}

TEST(SettingsServices, TheReportHoldsNoAccessToken) {
  ScopedDataHome home;
  auto cfg = core::Config::defaults();
  cfg.storage.history_path = (home.dir / "history.jsonl").string();
  cfg.overlay.ipc_token = "5f2b8c1d9e0a7f3b6c4d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b";
  ui::SettingsForm form(cfg, orvel::settings_services(cfg, [] { return three_devices(); }));
  form.on_diagnostics();
  const std::string report = core::read_file(home.data() / "diagnostics.txt");
  EXPECT_NE(report.find("Quillory"), std::string::npos);
  EXPECT_EQ(report.find(cfg.overlay.ipc_token), std::string::npos);
  EXPECT_NE(form.status.find("diagnostics.txt"), std::string::npos) << form.status;
}

TEST(SettingsServices, MicrophonesPerHostApiOrNoneWithoutTheLibrary) {
  EXPECT_EQ(orvel::settings_microphones([] { return three_devices(); }),
            (std::vector<std::string>{"Микрофон (USB)", "Микрофон (USB)"}));
  EXPECT_TRUE(orvel::settings_microphones([]() -> std::shared_ptr<core::AudioBackend> {
                throw std::runtime_error("PortAudio не загружен");
              }).empty());
}

// A Windows without a Run key to read: the box starts clear instead of the window failing,
// and ticking it reports the refusal on save.
TEST(SettingsServices, AutostartThatTheSystemCannotProvideStartsClear) {
  ScopedDataHome home;
  core::autostart::Host host = core::autostart::system_host();
  host.is_windows = [] { return true; };
  host.run_key = nullptr;
  core::autostart::set_host(host);
  auto cfg = core::Config::defaults();
  cfg.storage.history_path = (home.dir / "history.jsonl").string();
  ui::SettingsForm form(cfg, orvel::settings_services(cfg, [] { return three_devices(); }));
  EXPECT_FALSE(form.autostart);
  form.autostart = true;
  form.on_save();
  core::autostart::set_host(std::nullopt);
  EXPECT_EQ(form.status, "Сохранено: config.local.toml. Перезапустите Quillory. Автозапуск: Автозапуск доступен только на Windows");
}

}  // namespace
