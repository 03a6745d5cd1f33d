// scoped_var.hpp: sets (or removes) one environment variable of this process for a scope,
// through the wide-character calls, and puts the old value back.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

struct ScopedVar {
  std::wstring name;
  std::optional<std::wstring> old;
  /// `value` none removes the variable for the scope.
  ScopedVar(std::wstring n, const std::optional<std::wstring>& value) : name(std::move(n)) {
    wchar_t buf[32767];
    SetLastError(ERROR_SUCCESS);
    const DWORD len = GetEnvironmentVariableW(name.c_str(), buf, 32767);
    if (len > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old.emplace(buf, len);
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedVar() { SetEnvironmentVariableW(name.c_str(), old ? old->c_str() : nullptr); }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;
};
