// win32/cuda_dll_path.cpp: AddDllDirectory and the process PATH through the wide-character
// calls, so folders under a non-ASCII user profile work.
#include "core/asr_cuda.hpp"

#include <windows.h>

#include <cstdlib>
#include <vector>

namespace core::detail {

namespace {

// Passes UTF-8 text to the wide Windows calls and brings their results back as UTF-8. Both
// converters call the API twice, first for the length and then to fill a string of that size; the
// source length is passed explicitly, so no terminating NUL is counted. A refused directory comes
// back as false with the system's message in the caller's error string.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast; LocalFree must release it. A code without a message leaves only the "[WinError n] "
  // prefix.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return "[WinError " + std::to_string(code) + "] " + narrow(text);
}

}  // namespace

bool os_add_dll_directory(const std::string& folder, std::string& error) {
  // The cookie is not kept: the folders stay for the life of the process.
  if (AddDllDirectory(widen(folder).c_str()) != nullptr) return true;
  error = system_error_text(GetLastError());
  return false;
}

std::string os_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so 260 characters grow to 520
    // and the call is repeated.
    if (n < buffer.size()) return narrow(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> os_get_path() {
  const wchar_t* value = _wgetenv(L"PATH");
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

// An empty value removes the variable, after which os_get_path returns nullopt.
void os_set_path(const std::string& value) { _wputenv_s(L"PATH", widen(value).c_str()); }

}  // namespace core::detail
