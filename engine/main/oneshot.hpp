// oneshot.hpp: the console commands that answer and end without the dictation application.
// Each writes its answer to `out` and returns the exit status; an error of a service it
// calls is not caught here (the entry turns it into status 1).
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/foundation/config.hpp"
#include "base/json.hpp"
#include "core/audio/audio_backend.hpp"
#include "core/audio/recorder.hpp"
#include "ui/settings_window.hpp"

namespace orvel {

/// The history listing: two lines per entry, or "История пуста.".
void print_history(std::ostream& out, const std::vector<core::Json>& entries);

/// The history file the commands read: `storage.history_path`, or the default file.
std::filesystem::path history_file(const core::Config& cfg);

int cmd_list_devices(std::ostream& out);
int cmd_hardware(std::ostream& out);
int cmd_stats(std::ostream& out, const core::Config& cfg);
int cmd_diagnostics(std::ostream& out, const core::Config& cfg);
int cmd_history(std::ostream& out, const core::Config& cfg, long long n);
int cmd_search(std::ostream& out, const core::Config& cfg, const std::string& query);
/// Microphone names for the settings window: every PortAudio device with an input, once per
/// host API, in the library's order; empty (debug line) when the library is missing.
std::vector<std::string> settings_microphones(const core::AudioBackendLoader& audio);
/// What the settings window reaches of the engine. It saves into the per-user data folder's
/// config.local.toml, the file the configuration loader reads first.
ui::SettingsServices settings_services(const core::Config& cfg,
                                       core::AudioBackendLoader audio = core::load_portaudio_backend);
/// Opens the settings window until it is closed (or prints why it cannot).
int cmd_settings(std::ostream& out, const core::Config& cfg);
int cmd_transcribe(std::ostream& out, const core::Config& cfg, const std::string& source,
                   const std::optional<std::string>& format, const std::optional<std::string>& out_path);

}  // namespace orvel
