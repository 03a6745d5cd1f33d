// platform.hpp: the engine's one place for operating-system specifics: the platform flags,
// the application name, the per-user data folder and its sub-paths, the Downloads folder.
//
// The flags are run-time values that start as the build's system; tests switch them
// (ScopedOs) to run the Windows and macOS rules on any machine. Paths are computed afresh
// on every call from the environment and the home folder; nothing is cached and nothing
// but ensure_app_data_dir touches the disk. Not meant to be switched while other threads
// compute paths.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/version.hpp"

namespace core {

enum class Os { Windows, MacOS, Linux };

/// The system this engine was built for.
Os build_os();
/// The system whose rules the path functions follow (build_os() unless a test changed it).
Os current_os();
void set_current_os(Os os);
bool is_windows();
bool is_macos();
bool is_linux();

/// Switches current_os() for one scope (tests).
class ScopedOs {
 public:
  explicit ScopedOs(Os os) : saved_(current_os()) { set_current_os(os); }
  ~ScopedOs() { set_current_os(saved_); }
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os saved_;
};

/// Name of the data folder and of the start-with-Windows registry value.
inline constexpr std::string_view APP_NAME = "Orvel";

/// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
/// The process environment.
std::optional<std::string> process_env(std::string_view name);

/// The current user's home folder (HOME, or USERPROFILE on Windows, else the account's
/// home directory).
std::filesystem::path home_dir();

/// The data folder's rule, as a pure function of the system, the environment and the home
/// folder. Windows paths are joined with backslashes whatever the build.
std::filesystem::path app_data_dir_for(Os os, const EnvLookup& env, const std::filesystem::path& home);

/// Joins path parts with the separator of current_os().
std::filesystem::path join_path(const std::filesystem::path& base, std::initializer_list<std::string_view> parts);

/// The data folder. Creates nothing.
std::filesystem::path app_data_dir();
/// The data folder, created with its parents. Throws std::filesystem::filesystem_error.
std::filesystem::path ensure_app_data_dir();

// Parts of the data folder; none of them creates anything.
std::filesystem::path cuda_runtime_dir();      // D/runtime/nvidia
std::filesystem::path models_dir();            // D/models
std::filesystem::path llm_models_dir();        // D/models/llm
std::filesystem::path diar_models_dir();       // D/models/diar
std::filesystem::path audio_dir();             // D/audio
std::filesystem::path studio_downloads_dir();  // D/studio-downloads
std::filesystem::path bin_dir();               // D/bin
std::filesystem::path analytics_path();        // D/analytics.json

/// Expands %NAME% references as Windows does; an unknown variable stays as written.
std::string expand_windows_env(std::string_view text, const EnvLookup& env);

/// Reads the Downloads entry of the user's Shell Folders registry key; none when the key or
/// value is missing or unreadable. Only the Windows build installs a real reader.
using ShellFolderReader = std::function<std::optional<std::string>()>;
void set_shell_folder_reader(ShellFolderReader reader);

/// The Downloads rule as a pure function: on Windows the Shell Folders value (expanded)
/// when it is not empty, else USERPROFILE (or home) joined with Downloads; elsewhere
/// home/Downloads.
std::filesystem::path downloads_dir_for(Os os, const EnvLookup& env, const std::filesystem::path& home,
                                        const ShellFolderReader& shell_folder);

/// The user's Downloads folder. Creates nothing.
std::filesystem::path downloads_dir();

}  // namespace core
