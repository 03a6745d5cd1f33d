// The shell services on the real Win32 calls: the Downloads entry written into this prefix's
// registry (and put back afterwards), read through downloads_dir with the environment of the
// test; ShellExecuteW with targets that open nothing visible.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/foundation/paths.hpp"
#include "platform/shell.hpp"
#include "platform/win32/win32.hpp"
#include "support/scoped_var.hpp"

namespace {

using platform::win32::narrow;
using platform::win32::widen;

constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const wchar_t* kDownloads = L"{374DE290-123F-4565-9164-39C4925E467B}";

/// The Downloads entry of the current user's Shell Folders key, as it was before the test
/// and put back (or removed again) at the end.
class DownloadsEntry {
 public:
  DownloadsEntry() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kDownloads, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, kDownloads, nullptr, &type_, saved_->data(), &size);
      saved_->resize(size);
    }
  }
  ~DownloadsEntry() {
    if (saved_) {
      RegSetValueExW(key_, kDownloads, 0, type_, saved_->data(), static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, kDownloads);
    }
    RegCloseKey(key_);
  }
  DownloadsEntry(const DownloadsEntry&) = delete;
  DownloadsEntry& operator=(const DownloadsEntry&) = delete;

  /// Text stored with its NUL, or without it as some programs write values.
  void set_text(DWORD type, const std::wstring& text, bool with_nul = true) {
    const auto bytes = static_cast<DWORD>((text.size() + (with_nul ? 1 : 0)) * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key_, kDownloads, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), bytes),
              ERROR_SUCCESS);
  }
  void set_dword(DWORD value) {
    ASSERT_EQ(RegSetValueExW(key_, kDownloads, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
  }
  void remove() { RegDeleteValueW(key_, kDownloads); }

 private:
  HKEY key_ = nullptr;
  DWORD type_ = 0;
  std::optional<std::vector<BYTE>> saved_;
};

const std::wstring kProfile = L"C:\\users\\Пользователь Тест";
const std::wstring kLong(600, L'д');

struct EntryCase {
  const char* what;
  enum Kind { text, text_without_nul, dword, missing } kind;
  DWORD type;
  std::wstring stored;
  std::optional<std::wstring> read;  // what the reader gives
  std::wstring folder;               // what downloads_dir gives
};

std::vector<EntryCase> entry_cases() {
  const std::wstring fallback = kProfile + L"\\Downloads";
  return {
      {"a moved folder, Cyrillic", EntryCase::text, REG_SZ, L"D:\\Облако 😀\\Загрузки", L"D:\\Облако 😀\\Загрузки",
       L"D:\\Облако 😀\\Загрузки"},
      {"the profile variable", EntryCase::text, REG_SZ, L"%USERPROFILE%\\Downloads", fallback, fallback},
      {"an expandable value", EntryCase::text, REG_EXPAND_SZ, L"%QUILLORY_DL_CLOUD%\\Загрузки",
       L"E:\\Синхро\\Загрузки", L"E:\\Синхро\\Загрузки"},
      {"variable names ignore case", EntryCase::text, REG_SZ, L"%quillory_dl_cloud%", L"E:\\Синхро",
       L"E:\\Синхро"},
      {"an unknown variable stays", EntryCase::text, REG_SZ, L"%QUILLORY_DL_NONE%\\Downloads",
       L"%QUILLORY_DL_NONE%\\Downloads", L"%QUILLORY_DL_NONE%\\Downloads"},
      {"an expansion longer than MAX_PATH", EntryCase::text, REG_SZ, L"C:\\%QUILLORY_DL_LONG%\\Downloads",
       L"C:\\" + kLong + L"\\Downloads", L"C:\\" + kLong + L"\\Downloads"},
      {"stored without its NUL", EntryCase::text_without_nul, REG_SZ, L"D:\\Загрузки", L"D:\\Загрузки",
       L"D:\\Загрузки"},
      {"empty", EntryCase::text, REG_SZ, L"", L"", fallback},
      {"not text", EntryCase::dword, REG_DWORD, L"", std::nullopt, fallback},
      {"missing", EntryCase::missing, REG_SZ, L"", std::nullopt, fallback},
  };
}

TEST(Win32Shell, DownloadsFolderFromTheRegistry) {
  DownloadsEntry entry;
  ScopedVar profile(L"USERPROFILE", kProfile);
  ScopedVar cloud(L"QUILLORY_DL_CLOUD", std::wstring(L"E:\\Синхро"));
  ScopedVar none(L"QUILLORY_DL_NONE", std::nullopt);
  ScopedVar long_value(L"QUILLORY_DL_LONG", kLong);
  for (const EntryCase& c : entry_cases()) {
    SCOPED_TRACE(c.what);
    switch (c.kind) {
      case EntryCase::text: entry.set_text(c.type, c.stored); break;
      case EntryCase::text_without_nul: entry.set_text(c.type, c.stored, false); break;
      case EntryCase::dword: entry.set_dword(42); break;
      case EntryCase::missing: entry.remove(); break;
    }
    const std::optional<std::string> read = platform::read_downloads_shell_folder();
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(*read, narrow(*c.read));
    }
    // downloads_dir uses the system's reader unless a test replaced it.
    EXPECT_EQ(core::downloads_dir().wstring(), c.folder);
  }
}

TEST(Win32Shell, DownloadsFallbackWithoutAProfileVariable) {
  DownloadsEntry entry;
  entry.remove();
  ScopedVar profile(L"USERPROFILE", std::wstring());
  ScopedVar drive(L"HOMEDRIVE", std::wstring(L"C:"));
  ScopedVar path(L"HOMEPATH", std::wstring(L"\\users\\Домашняя"));
  EXPECT_EQ(core::downloads_dir().wstring(), L"C:\\users\\Домашняя\\Downloads");
}

TEST(Win32Shell, EnvironmentIsReadAsUtf8) {
  ScopedVar var(L"QUILLORY_ENV_TEXT", std::wstring(L"Пример 😀"));
  ScopedVar empty(L"QUILLORY_ENV_EMPTY", std::wstring());
  ScopedVar none(L"QUILLORY_ENV_NONE", std::nullopt);
  EXPECT_EQ(core::process_env("QUILLORY_ENV_TEXT"), std::optional<std::string>("Пример 😀"));
  EXPECT_EQ(core::process_env("quillory_env_text"), std::optional<std::string>("Пример 😀"));
  EXPECT_EQ(core::process_env("QUILLORY_ENV_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(core::process_env("QUILLORY_ENV_NONE"), std::nullopt);
  ScopedVar appdata(L"APPDATA", std::wstring(L"C:\\users\\Тест\\AppData\\Roaming"));
  EXPECT_EQ(core::app_data_dir().wstring(), L"C:\\users\\Тест\\AppData\\Roaming\\Orvel");
}

/// A scratch folder with a blank, Cyrillic letters and an astral character in its name.
struct LinkFolder {
  std::wstring path;
  explicit LinkFolder(const std::wstring& suffix = std::to_wstring(GetCurrentProcessId())) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path = std::wstring(tmp) + L"quillory ссылка 😀 " + suffix;
    CreateDirectoryW(path.c_str(), nullptr);
  }
  ~LinkFolder() {
    for (const wchar_t* name : {L"\\документ.quillory-none", L"\\child.exe"}) DeleteFileW((path + name).c_str());
    RemoveDirectoryW(path.c_str());
  }
  std::wstring file(const wchar_t* name, const std::string& bytes = "x") const {
    const std::wstring p = path + name;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return p;
  }
};

TEST(Win32Shell, ShellRefusalsReportFailure) {
  LinkFolder dir;
  const std::wstring document = dir.file(L"\\документ.quillory-none");
  struct Case {
    const char* what;
    std::wstring verb;
    std::wstring target;
  };
  const std::vector<Case> cases{
      {"a missing file", L"open", dir.path + L"\\нет такого.quillory-none"},
      {"a file nothing opens", L"open", document},
      {"a verb nothing knows", L"quillory-no-such-verb", document},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LE(platform::win32::shell_execute(c.verb, c.target), 32);
    if (c.verb == L"open") {
      EXPECT_FALSE(platform::open_link(narrow(c.target)));
    }
  }
  // The shell found the document under the non-ASCII folder (a garbled name would be "not
  // found"): the wide text reached it intact.
  const std::intptr_t missing = platform::win32::shell_execute(L"open", cases[0].target);
  const std::intptr_t found = platform::win32::shell_execute(L"open", document);
  EXPECT_TRUE(missing == SE_ERR_FNF || missing == SE_ERR_PNF) << missing;
  EXPECT_NE(found, SE_ERR_FNF);
  EXPECT_NE(found, SE_ERR_PNF);

  EXPECT_FALSE(platform::open_link(""));
  EXPECT_FALSE(platform::open_link(std::string("C:\\\0x", 5)));
}

TEST(Win32Shell, AcceptedTargetReportsSuccess) {
  // A program opens with no handler in between: the test program's child, which exits at
  // once without arguments, copied under the non-ASCII folder and named in UTF-8. The child
  // may still run when the folder is removed, so the folder's name is fixed: a copy left
  // behind is overwritten by the next run rather than piling up.
  LinkFolder dir(L"запуск");
  wchar_t own[MAX_PATH];
  std::wstring self(own, GetModuleFileNameW(nullptr, own, MAX_PATH));
  const std::wstring child = self.substr(0, self.find_last_of(L"\\/")) + L"\\quillory_win32_child.exe";
  const std::wstring copy = dir.path + L"\\child.exe";
  ASSERT_TRUE(CopyFileW(child.c_str(), copy.c_str(), FALSE));
  EXPECT_TRUE(platform::open_link(narrow(copy)));
}

}  // namespace
