// env.hpp: loads KEY=VALUE lines from a .env file into the process environment.
// A variable that is already set is never overwritten: the environment wins over the
// file. Values are never logged; the values of credential-like names (…KEY, …TOKEN,
// …SECRET, …PASSWORD) are registered as secrets so no log line or crash report shows them.
// Call once at start-up, before other threads read the environment. Never throws.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace core {

/// Reads `path` and returns every pair read (also those whose variable was already set;
/// a later line with the same name replaces the earlier value here). A missing file gives
/// an empty map silently; an unreadable or non-UTF-8 file an empty map and a warning.
std::map<std::string, std::string> load_dotenv(const std::filesystem::path& path);

/// True for a name that looks like it holds a credential.
bool is_secret_name(std::string_view name);

}  // namespace core
