// posix/dll_search_posix.cpp: no DLL search path here (the discovery never calls it, having
// no roots); PATH is the process environment's.
#include "platform/dll_search.hpp"

#include <cstdlib>

namespace platform {

bool add_dll_directory(const std::string&, std::string& error) {
  error = "AddDllDirectory есть только в Windows";
  return false;
}

std::optional<std::string> path_variable() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_path_variable(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

}  // namespace platform
