// win32/dll_search_win32.cpp: AddDllDirectory and the process PATH through the wide-character
// calls, so folders under a non-ASCII user profile work.
#include "platform/dll_search.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "base/os/win32/utf16.hpp"

namespace platform {

namespace {

using core::narrow;
using core::widen;

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return "[WinError " + std::to_string(code) + "] " + narrow(text);
}

}  // namespace

bool add_dll_directory(const std::string& folder, std::string& error) {
  // The cookie is not kept: the folders stay for the life of the process.
  if (AddDllDirectory(widen(folder).c_str()) != nullptr) return true;
  error = system_error_text(GetLastError());
  return false;
}

std::optional<std::string> path_variable() {
  const wchar_t* value = _wgetenv(L"PATH");
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

void set_path_variable(const std::string& value) { _wputenv_s(L"PATH", widen(value).c_str()); }

}  // namespace platform
