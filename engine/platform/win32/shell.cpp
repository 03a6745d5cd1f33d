// win32/shell.cpp: the Downloads entry of the user's Shell Folders key (wide-character
// registry calls, expanded by the system) and ShellExecuteW for links.
#include "platform/shell.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

#include "platform/win32/win32.hpp"

namespace platform {

namespace {

constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const wchar_t* kDownloads = L"{374DE290-123F-4565-9164-39C4925E467B}";

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (h_) RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

/// A text value as stored (an expandable one unexpanded); none when missing or not text.
std::optional<std::wstring> _query_text(HKEY key, const wchar_t* name) {
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, name, flags, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {  // another program may grow it between the calls
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    const LSTATUS rc = RegGetValueW(key, nullptr, name, flags, nullptr, buf.data(), &got);
    if (rc == ERROR_MORE_DATA) {
      size = got;
      continue;
    }
    if (rc != ERROR_SUCCESS) return std::nullopt;
    buf.resize(wcsnlen(buf.c_str(), got / sizeof(wchar_t)));  // the text ends at its first NUL
    return buf;
  }
  return std::nullopt;
}

/// %NAME% references replaced by the system's rule; the stored text when expansion fails.
std::wstring _expand(const std::wstring& text) {
  if (text.find(L'%') == std::wstring::npos) return text;
  DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  for (int attempt = 0; need && attempt < 4; ++attempt) {  // the environment may change meanwhile
    std::wstring out(need, L'\0');
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), out.data(), need);
    if (n == 0) break;
    if (n <= need) {
      out.resize(n - 1);  // n counts the terminating NUL
      return out;
    }
    need = n;
  }
  return text;
}

}  // namespace

std::optional<std::string> read_downloads_shell_folder() {
  RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::wstring> value = _query_text(key.get(), kDownloads);
  if (!value) return std::nullopt;
  return win32::narrow(_expand(*value));
}

namespace win32 {

std::intptr_t shell_execute(std::wstring_view verb, std::wstring_view target) {
  // Handlers behind ShellExecute may be shell extensions that need COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring v(verb);
  const std::wstring t(target);
  const HINSTANCE r = ShellExecuteW(nullptr, v.c_str(), t.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<std::intptr_t>(r);
}

}  // namespace win32

bool open_link(const std::string& target) {
  // An empty target would open the current folder, and a NUL would cut the target short.
  if (target.empty() || target.find('\0') != std::string::npos) return false;
  try {
    return win32::shell_execute(L"open", win32::widen(target)) > 32;
  } catch (...) {
    // The target could not be widened or opened: the caller hears "not opened".
    return false;
  }
}

}  // namespace platform
