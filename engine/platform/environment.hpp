// environment.hpp: the process environment and the account's home folder, as UTF-8 text.
// On Windows the wide calls are used, since getenv gives the ANSI code page's rendering.
// Safe from any thread; never throws except std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The value of the environment variable `name`; none when it is not set.
std::optional<std::string> env_value(std::string_view name);

/// Removes the variable `name` from the process environment, so no child started later
/// inherits it (on Windows from both the system's block and the C runtime's copy).
void remove_env(std::string_view name);

/// Sets `name` to `value` in the process environment; with `overwrite` false a variable that
/// is already set keeps its value. Returns false when the system refuses.
bool set_env_value(std::string_view name, std::string_view value, bool overwrite);

/// The home folder of the account running the process, from the system's user database;
/// none where there is no such database (Windows) or no entry.
std::optional<std::string> account_home();

}  // namespace platform
