// sidecar.hpp: the speech engine as the shell's child process: its start, what the shell
// knows about it (`core_status`), the tails of its log files, and its stop at exit.
// The shell never talks to the engine and never restarts it.
//
// Threading: `Sidecar` and `SpawnState` each have their own lock because `core_status` runs
// in the page-command dispatch; no code holds both, and none holds one while reading files.
// Failure: nothing here throws; every failure becomes its empty value or `spawn_error`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/endpoint.hpp"
#include "platform/platform_os.hpp"

namespace shell {

using Json = nlohmann::ordered_json;

inline constexpr const char* kEngineFolder = "sidecar";
inline constexpr const char* kEngineLog = "sidecar.log";
inline constexpr const char* kCrashLog = "sidecar-crash.log";
inline constexpr const char* kLocalConfig = "config.local.toml";
inline constexpr std::string_view kOnboardingMarker = "onboarding_done = true";
inline constexpr std::size_t kTailBytes = 6000;
// How much of the end of sidecar.log is searched for the engine's own lines.
inline constexpr std::size_t kLogWindowBytes = 256 * 1024;
inline constexpr int kVirusErrorCode = 225;  // ERROR_VIRUS_INFECTED
inline constexpr std::int32_t kEngineStopCode = 1;

/// The engine process, once started; the exit handler takes it out.
struct Sidecar {
  std::mutex lock;
  std::unique_ptr<Child> child;
};

/// The outcome of the engine start.
struct SpawnState {
  std::mutex lock;
  std::optional<std::string> spawn_error;
  bool av_suspected = false;
  /// When the running engine was started; a crash report older than that is a past run's.
  std::optional<std::filesystem::file_time_type> started;
};

/// Where the shell writes its diagnostic lines (standard output and error in the program).
struct Diagnostics {
  std::ostream& out;
  std::ostream& err;
};

/// Starts the engine: `sidecar/<engine>` of the resource folder, "--overlay-backend" "ipc",
/// that folder as working folder, the port and token in its environment, both output streams
/// into `sidecar.log` of the data folder. In manual mode only writes the manual-mode line.
void spawn_sidecar(PlatformOS& os, const IpcEndpoint& endpoint, Sidecar& sidecar, SpawnState& spawn,
                   const Diagnostics& diag);

/// Takes the engine out of `sidecar`, terminates it with exit code 1 and waits for it, all
/// failures ignored. Nothing happens when there is no engine.
void stop_sidecar(Sidecar& sidecar);

/// The last 6000 bytes of the file (the whole file when shorter) decoded as UTF-8 with each
/// maximal invalid subpart replaced by U+FFFD; "" when the file cannot be read. Seeks to the
/// tail, so the file's size does not matter.
std::string read_tail(const std::filesystem::path& path, std::size_t bytes = kTailBytes);

/// The engine's output as the engine-down report shows it: the failures of the engine's own
/// logger ("12:34:56 ERROR   orvel: …" and CRITICAL, with the lines that continue a record,
/// such as a traceback) first, then what else the process wrote (the sound libraries'
/// probing), each part its latest lines, at most 6000 bytes in all; the logger's lower levels
/// are left out. A text of one kind only is its tail.
std::string engine_log_report(std::string_view text);

/// True when `config.local.toml` in `folder` is valid UTF-8 and contains the onboarding marker
/// anywhere (the file is not parsed).
bool is_onboarding_done(const std::filesystem::path& folder);

/// What the shell knows about the engine, keys in the page's order: spawned, alive, exit_code,
/// sidecar_log, crash_log, data_dir, sidecar_present, spawn_error, av_suspected. The engine's
/// output and the crash report are each left out when older than the engine the shell
/// started, or when the start failed: then they tell of an earlier run.
Json core_status(PlatformOS& os, Sidecar& sidecar, SpawnState& spawn);

/// Opens the data folder in the file manager when its variable is set and valid Unicode.
void open_data_folder(PlatformOS& os);

/// The engine folder, or the reason the resource folder cannot be found.
std::variant<std::filesystem::path, std::string> engine_folder(PlatformOS& os);

}  // namespace shell
