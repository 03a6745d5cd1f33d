// win32/environment.cpp: the wide environment block, read back as UTF-8.
#include "platform/environment.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/win32.hpp"

namespace platform {

std::optional<std::string> env_value(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {  // another thread may grow it meanwhile
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.assign(n, L'\0');  // n counts the terminating NUL here
  }
  return std::nullopt;
}

void remove_env(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  _wputenv_s(wname.c_str(), L"");  // an empty value removes the C runtime's entry
}

bool set_env_value(std::string_view name, std::string_view value, bool overwrite) {
  if (!overwrite && env_value(name)) return true;
  // The CRT keeps its own copy for getenv; _wputenv_s updates it and the process block.
  return _wputenv_s(win32::widen(name).c_str(), win32::widen(value).c_str()) == 0;
}

std::optional<std::string> account_home() { return std::nullopt; }

}  // namespace platform
