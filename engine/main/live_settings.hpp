// live_settings.hpp: what the windows change or read of the running application: the live
// setters (cleaning mode, pause, start with Windows, microphone, level monitor, strict local
// operation) and the diagnostic report of the running engine.
//
// Threading: the setters and the report run on the bridge thread (the report also on the
// main thread for the diagnostics command); `paused` is read on the keyboard-hook thread.
// Failure: a setter's error reaches the bridge, which answers the page with it; an error
// while reading the history reaches the report's caller.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/audio/recorder.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"
#include "core/history/history.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "main/ports.hpp"

namespace orvel {

/// A live setter of the window bridge: takes the new value, gives its result (none: nothing).
using LiveSetter = std::function<std::optional<Json>(const Json& value)>;

class LiveSettings {
 public:
  struct Deps {
    const core::Config& cfg;  // what the report shows without a running configuration
    std::filesystem::path config_dir;
    std::shared_ptr<core::Cleanup> cleanup;
    std::shared_ptr<core::Recorder> recorder;
    std::shared_ptr<core::MicMonitor> mic_monitor;  // optional
    std::shared_ptr<core::History> history;         // optional
    std::function<void(bool on)> set_strict_local;  // optional
    std::shared_ptr<core::LiveConfig> live_cfg;     // optional
    std::shared_ptr<const core::diagnostics::Probes> diagnostics_probes;  // optional
    std::function<std::filesystem::path()> downloads_dir;                 // empty: the system's
    /// The start-up hardware check's record; the recogniser's and the hotkeys' state (none:
    /// not known).
    std::function<std::optional<core::HardwareInfo>()> hw;
    std::function<std::optional<bool>()> asr_loaded;
    std::function<std::optional<bool>()> hotkeys_running;
  };

  explicit LiveSettings(Deps deps);
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  /// The live-apply table handed to the window bridge.
  std::map<std::string, LiveSetter> apply_table();
  /// The microphone of the next recording ("" = system default); a running level monitor
  /// moves to it and its restart's result is given; otherwise none.
  std::optional<bool> apply_audio_device(const std::string& name);
  /// Starts (on the recorder's device) or stops the level monitor; false without one.
  bool apply_mic_monitor(bool on);
  /// Whether dictation is paused (the hotkeys then start nothing).
  bool paused() const { return paused_.load(); }

  /// The diagnostic report of the running engine (no dictation text, token or key).
  /// An error while reading the history reaches the caller.
  std::string diagnostic_report();
  /// Builds, copies and saves the report; gives a one-line status for a notification.
  std::string make_diagnostics();

 private:
  Deps deps_;
  std::atomic<bool> paused_{false};
};

}  // namespace orvel
