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
std::string read_tail(const std::filesystem::path& path);

/// True when `config.local.toml` in `folder` is valid UTF-8 and contains the onboarding marker
/// anywhere (the file is not parsed).
bool is_onboarding_done(const std::filesystem::path& folder);

/// What the shell knows about the engine, keys in the page's order: spawned, alive, exit_code,
/// sidecar_log, crash_log, data_dir, sidecar_present, spawn_error, av_suspected.
Json core_status(PlatformOS& os, Sidecar& sidecar, SpawnState& spawn);

/// Opens the data folder in the file manager when its variable is set and valid Unicode.
void open_data_folder(PlatformOS& os);

/// The engine folder, or the reason the resource folder cannot be found.
std::variant<std::filesystem::path, std::string> engine_folder(PlatformOS& os);

}  // namespace shell
