// posix/environment.cpp: getenv and the passwd entry.
#include "platform/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::optional<std::string> env_value(std::string_view name) {
  // A string_view need not end in a zero byte, so the name is copied into a string for getenv.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void remove_env(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

// With overwrite false, a variable that exists keeps its value and the call still returns true.
bool set_env_value(std::string_view name, std::string_view value, bool overwrite) {
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), overwrite ? 1 : 0) == 0;
}

std::optional<std::string> account_home() {
  // The home comes from the user database, whatever HOME says.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace platform
