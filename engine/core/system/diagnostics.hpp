// diagnostics.hpp: the diagnostic report: version, system, hardware and profile, a digest of
// the configuration, component states, usage statistics and recent log warnings, as plain
// text. Assembling is apart from gathering: every input is an argument.
//
// Privacy: no dictation text, key, token or server address enters the report; of the cloud
// key only whether its variable is set.
// Threading: stateless; the caller's thread. Failure: the probes turn their errors into
// status texts; `copy_to_clipboard` and `save_report` never throw.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/audio_backend.hpp"
#include "core/foundation/config.hpp"
#include "core/system/hardware.hpp"
#include "base/json.hpp"
#include "core/history/stats.hpp"
#include "platform/desktop.hpp"

namespace core::diagnostics {

inline constexpr std::string_view REPORT_FILENAME = "Quillory-диагностика.txt";

using Rows = std::vector<std::pair<std::string, std::string>>;

/// What the report reads of a running application (none: no live application).
struct LiveApp {
  std::optional<bool> asr_loaded;       // none: no recogniser
  std::optional<bool> hotkeys_running;  // none: not known
};

/// Loads the clipboard facility; throws when the system has none.
using ClipboardLoader = std::function<std::shared_ptr<platform::Clipboard>()>;

/// The facilities the component probes use; tests replace them.
struct Probes {
  AudioBackendLoader audio;                           // default: PortAudio
  std::function<bool()> clipboard_available;          // default: the platform's clipboard loads
  std::function<std::optional<std::string>(const std::string&)> getenv;  // default: process environment
  std::function<std::optional<std::string>()> autostart_command;          // Windows only
  bool is_windows = false;
};
Probes system_probes();

Rows cfg_summary(const Config& cfg);
Rows component_statuses(const Config& cfg, const std::optional<LiveApp>& app, const Probes& probes);

struct ReportInputs {
  std::optional<HardwareInfo> hw;  // none: detected afresh
  std::optional<LiveApp> app;
  std::optional<std::vector<std::string>> recent_errors;
  std::optional<UsageStats> usage;
  std::string generated_at;  // empty: local time now
};

std::string build_report(const Config& cfg, const std::string& version, const ReportInputs& in,
                         const Probes& probes);

/// True when the text went onto the clipboard (`clipboard` empty: the platform's).
bool copy_to_clipboard(const std::string& text, const ClipboardLoader& clipboard = {});

/// {copied, path, dir}: clipboard first, then the file in the first of `dirs` that can be written.
Json save_report(const std::string& text, const std::vector<std::filesystem::path>& dirs,
                 const ClipboardLoader& clipboard = {});

}  // namespace core::diagnostics
