// autostart.hpp: start with Windows. One string value under the current user's Run key
// starts the desktop application at sign-in; nothing is stored elsewhere and the state is
// read back from the key at every question.
//
// Threading: no lock, no thread; each call is one short key access on the caller's thread.
// Failure: off Windows `enable`/`disable` throw AutostartError and `current` is none; a
// missing key or value is no error for `disable`/`current`; other key errors reach the
// caller unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/run_key.hpp"

namespace core::autostart {

inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view VALUE_NAME = "Orvel";
inline constexpr std::string_view INSTALLED_EXE_NAME = "Quillory.exe";
/// The engine's windowless twin beside it (runs without a console) outside the installed layout.
inline constexpr std::string_view WINDOWLESS_TWIN_NAME = "quillory-w.exe";
inline constexpr std::string_view kOnlyOnWindows = "Автозапуск доступен только на Windows";

class AutostartError : public std::runtime_error {
 public:
  AutostartError() : std::runtime_error(std::string(kOnlyOnWindows)) {}
};

/// What the module reads of the system; tests pose as another one.
struct Host {
  std::function<bool()> is_windows;
  std::shared_ptr<platform::RunKey> run_key;  // the registry's Run key (null: none)
  std::filesystem::path executable;            // the running engine program
};

/// The real system.
Host system_host();
/// Replaces the host (nullopt: back to the real system). For tests.
void set_host(std::optional<Host> host);

/// The command written to the Run key: the installed shell in quotes; else the engine program
/// (its windowless twin when present, or `interpreter`) in quotes, followed by " \"script\""
/// only when a script is given.
std::string command_line(const std::optional<std::filesystem::path>& interpreter = std::nullopt,
                         const std::optional<std::filesystem::path>& script = std::nullopt);
void enable(const std::optional<std::string>& command = std::nullopt);
void disable();
std::optional<std::string> current();
bool is_enabled();

namespace detail {
/// The installed shell two levels above the engine program, when it exists.
std::optional<std::filesystem::path> installed_exe();
}

}  // namespace core::autostart
