// win32/run_key_registry.cpp: the current user's Run key in the registry
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run). Each call opens the key
// with the access it needs and closes it again; the key is never created.
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/run_key.hpp"
#include "platform/win32/win32.hpp"

namespace platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// "[WinError 5] <the system's text>", as the error reads on Windows.
RunKeyError reg_error(LSTATUS code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  std::string what = "[WinError " + std::to_string(code) + "]";
  if (!text.empty()) what += " " + win32::narrow(text);
  return RunKeyError(what, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
}

/// The opened key, closed when it goes.
class OpenKey {
 public:
  explicit OpenKey(REGSAM access) {
    const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key_);
    if (rc != ERROR_SUCCESS) throw reg_error(rc);
  }
  ~OpenKey() { RegCloseKey(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

/// The data of a value as text: strings as they are (without their terminating zeros),
/// numbers in decimal, anything else as the UTF-16 its bytes hold.
std::string value_text(DWORD type, const std::wstring& raw, DWORD bytes) {
  if (type == REG_DWORD && bytes >= 4) {
    DWORD v = 0;
    memcpy(&v, raw.data(), 4);
    return std::to_string(v);
  }
  if (type == REG_QWORD && bytes >= 8) {
    unsigned long long v = 0;
    memcpy(&v, raw.data(), 8);
    return std::to_string(v);
  }
  std::wstring s = raw.substr(0, bytes / sizeof(wchar_t));
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return win32::narrow(s);
}

class RegistryRunKey : public RunKey {
 public:
  std::optional<std::string> query(const std::string& name) override {
    std::optional<OpenKey> key;
    try {
      key.emplace(KEY_QUERY_VALUE);
    } catch (const RunKeyError& e) {
      if (e.not_found) return std::nullopt;
      throw;
    }
    const std::wstring wname = win32::widen(name);
    for (;;) {
      DWORD type = 0, bytes = 0;
      LSTATUS rc = RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type, nullptr, &bytes);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc != ERROR_SUCCESS) throw reg_error(rc);
      std::wstring raw((bytes + sizeof(wchar_t) - 1) / sizeof(wchar_t) + 1, L'\0');
      DWORD got = bytes;
      rc = RegQueryValueExW(key->get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(raw.data()), &got);
      if (rc == ERROR_MORE_DATA) continue;  // grew in between: ask again
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc != ERROR_SUCCESS) throw reg_error(rc);
      return value_text(type, raw, got);
    }
  }

  void set(const std::string& name, const std::string& data) override {
    OpenKey key(KEY_SET_VALUE);
    const std::wstring wdata = win32::widen(data);
    const LSTATUS rc = RegSetValueExW(key.get(), win32::widen(name).c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(wdata.c_str()),
                                      static_cast<DWORD>((wdata.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw reg_error(rc);
  }

  void remove(const std::string& name) override {
    OpenKey key(KEY_SET_VALUE);
    const LSTATUS rc = RegDeleteValueW(key.get(), win32::widen(name).c_str());
    if (rc != ERROR_SUCCESS) throw reg_error(rc);
  }
};

}  // namespace

std::shared_ptr<RunKey> system_run_key() { return std::make_shared<RegistryRunKey>(); }

}  // namespace platform
