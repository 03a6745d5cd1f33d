// bridge_fixture.hpp: the one fixture of the window bridge's tests: a bridge on an unstarted
// server over a temporary folder (the data and config folder is data/, Downloads and the
// history file beside it), with every outside facility (folders, clipboard, manifest fetch,
// hardware, clock, feedback POST) replaced, so no test touches the user's folders or the
// network. Tests change `cfg` and `opt` first, then `build()`; what the bridge made of the
// configuration since is `running()`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "core/system/hardware.hpp"
#include "core/history/history.hpp"
#include "core/bridge/bridge_options.hpp"
#include "core/bridge/handlers/glossary.hpp"
#include "core/bridge/ipc_app.hpp"
#include "base/log.hpp"

namespace testsupport {

/// The message of what `fn` throws; "" when it throws nothing.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Bridge {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string("t")};
  std::shared_ptr<core::History> history;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(1'766'000'000.0, 3 * 3600);
  std::vector<std::string> clipboard;  // texts put on the clipboard
  bool clipboard_works = true;
  std::vector<std::string> fetched;  // manifest URLs asked for
  std::string manifest;              // the manifest body served
  std::vector<std::pair<std::string, std::string>> posted;  // (url, body) of feedback POSTs
  std::function<void()> post_fails;  // throws to fail a POST
  core::HardwareInfo hardware;
  core::AppBridgeOptions opt;
  std::shared_ptr<core::LiveConfig> live;  // the running configuration, from `cfg` at build()
  std::unique_ptr<core::AppBridge> bridge;

  Bridge() {
    history = std::make_shared<core::History>(dir / "history.jsonl", clock.get());
    opt.shared.config_dir = dir / "data";
    opt.shared.version = "0.5.0";
    opt.shared.clock = clock;
    opt.shared.audio_dir = [this] { return std::optional(dir / "data" / "audio"); };
    opt.shared.downloads_dir = [this] { return dir / "Downloads"; };
    opt.shared.data_dir = [this] {
      std::filesystem::create_directories(dir / "data");
      return dir / "data";
    };
    opt.system.llm_models_dir = [this] { return dir / "data" / "models" / "llm"; };
    opt.feedback.clipboard = [this](const std::string& text) {
      if (!clipboard_works) return false;
      clipboard.push_back(text);
      return true;
    };
    opt.system.manifest_fetch = [this](const std::string& url, double) {
      fetched.push_back(url);
      return manifest;
    };
    opt.feedback.feedback_opener = [this](const std::string& url, const std::string& body, double) {
      if (post_fails) post_fails();
      posted.emplace_back(url, body);
      return std::string("{}");
    };
    opt.shared.detect_hardware = [this] { return hardware; };
  }

  /// Builds the bridge with the options as they stand.
  core::AppBridge& build() {
    live = std::make_shared<core::LiveConfig>(cfg);
    bridge = std::make_unique<core::AppBridge>(server, history, live, opt);
    return *bridge;
  }
  /// The running configuration as the bridge left it.
  std::shared_ptr<const core::Config> running() const { return live->get(); }
  /// Appends one raw line to the history file.
  void add_line(const core::Json& entry) { core::append_file(dir / "history.jsonl", core::dumps(entry) + "\n"); }
  /// Appends a dictation through the history, with a kept recording when `audio`; its id.
  std::string add(const std::string& raw, const std::string& cleaned, const std::string& status, bool audio) {
    core::HistoryEntry e;
    e.raw_text = raw;
    e.cleaned_text = cleaned;
    e.status = core::status_of(status);
    e.mode = core::EntryMode(core::CleanupMode::BASELINE);
    e.ts = "2026-12-19T09:05:30+03:00";
    history->append(e);
    if (audio) {
      dir.write("data/audio/" + e.id + ".wav", "RIFF");
      history->update(e.id, core::Json{{"audio_file", e.id + ".wav"}});
    }
    return e.id;
  }
  std::filesystem::path data() const { return dir / "data"; }
  /// Creates the data folder, as the engine's start-up does before it builds the bridge
  /// (settings are written into it; feedback and reports create it when they need it).
  void make_data_folder() const { std::filesystem::create_directories(data()); }
  std::filesystem::path downloads() const { return dir / "Downloads"; }
  /// The config.local.toml the bridge wrote ("" before the first write).
  std::string local_file() const { return core::try_read_file(data() / "config.local.toml").value_or(""); }
};

}  // namespace testsupport
