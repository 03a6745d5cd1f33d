// own_folder.hpp: the folder of the running test program, where the programs it starts are
// built beside it.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring own_folder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L"\\/"));
}
