// win32/platform_os_win32.cpp: PlatformOS on Win32. The engine starts with CreateProcessW
// without a console; its two output handles are the only handles it inherits (an attribute
// list names them), so a file or pipe the shell opens at the same moment never leaks into it.
// The engine runs in a job object that kills it when the job's last handle closes, which
// happens however the shell ends; it starts suspended so it cannot run before it is in the job.
#include "platform/win32/platform_os_win32.hpp"

#include <bcrypt.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cwctype>
#include <stdexcept>
#include <vector>

namespace shell {

namespace fs = std::filesystem;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string path_text(const fs::path& path) { return narrow(path.native()); }

std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');  // they stand before the closing quote
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  return out + L"\"";
}

namespace {

OsError system_error(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return OsError{static_cast<int>(code), os_error_text(text.empty() ? "код " + std::to_string(code) : narrow(text),
                                                       static_cast<int>(code))};
}

OsError last_error() { return system_error(GetLastError()); }

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h) CloseHandle(h);
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

class Win32Child final : public Child {
 public:
  Win32Child(Handle process, Handle job, DWORD pid) : process_(std::move(process)), job_(std::move(job)), pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }

  std::variant<ChildStatus, OsError> try_wait() override {
    const DWORD r = WaitForSingleObject(process_.h, 0);
    if (r == WAIT_TIMEOUT) return ChildStatus{false, 0};
    if (r != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.h, &code)) return last_error();
    return ChildStatus{true, static_cast<std::int32_t>(code)};
  }

  std::optional<OsError> terminate(std::int32_t exit_code) override {
    if (WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) return std::nullopt;  // already ended
    if (!TerminateProcess(process_.h, static_cast<UINT>(exit_code))) {
      const OsError e = last_error();
      if (WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) return std::nullopt;
      return e;
    }
    return std::nullopt;
  }

  std::optional<OsError> wait() override {
    if (WaitForSingleObject(process_.h, INFINITE) != WAIT_OBJECT_0) return last_error();
    return std::nullopt;
  }

 private:
  Handle process_;
  Handle job_;  // closing it ends the child (kill on close)
  DWORD pid_;
};

bool iequal(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

/// The shell's environment with `extra` set on top, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // name, "name=value"
  auto set = [&](std::wstring name, std::wstring entry) {
    for (auto& [n, e] : vars)
      if (iequal(n, name)) {
        e = std::move(entry);
        return;
      }
    vars.emplace_back(std::move(name), std::move(entry));
  };
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      set(eq == std::wstring::npos ? entry : entry.substr(0, eq), entry);
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : extra) set(widen(name), widen(name) + L"=" + widen(value));
  std::wstring block;
  for (const auto& [name, entry] : vars) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(n, L'\0');
  }
  return std::nullopt;
}

bool valid_utf16(const std::wstring& s) {
  return s.empty() || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr,
                                          0, nullptr, nullptr) > 0;
}

class Win32PlatformOS final : public PlatformOS {
 public:
  explicit Win32PlatformOS(CreateProcessFn create) : create_(create) {}

  std::variant<std::unique_ptr<Child>, OsError> spawn(const SpawnSpec& spec) override {
    std::wstring command_line = quote_argument(spec.program.native());
    for (const std::string& a : spec.args) command_line += L" " + quote_argument(widen(a));
    std::wstring env = environment_block(spec.env);

    Handle out, err;
    if (spec.output_file) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      out = Handle(CreateFileW(spec.output_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      HANDLE dup = nullptr;
      if (out.h && DuplicateHandle(GetCurrentProcess(), out.h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        err = Handle(dup);
      } else {
        out = Handle();  // no capture at all rather than half of it
      }
    }
    const bool capture = out.h && err.h;

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    std::vector<char> attr_buf;
    HANDLE inherited[2] = {out.h, err.h};
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (spec.die_with_shell ? CREATE_SUSPENDED : 0);
    if (capture) {
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attr_buf.resize(size);
      si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
      if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
          !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        return last_error();
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = nullptr;  // a windowed shell has no standard input to pass on
      si.StartupInfo.hStdOutput = out.h;
      si.StartupInfo.hStdError = err.h;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = spec.cwd.native();
    const BOOL created = create_(spec.program.c_str(), command_line.data(), nullptr, nullptr, capture ? TRUE : FALSE,
                                 flags, env.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                 reinterpret_cast<STARTUPINFOW*>(&si), &pi);
    const DWORD create_error = GetLastError();
    if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!created) return system_error(create_error);
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    Handle job;
    if (spec.die_with_shell) {
      job = Handle(CreateJobObjectW(nullptr, nullptr));
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!job.h || !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
          !AssignProcessToJobObject(job.h, process.h)) {
        // Better no engine than one that outlives the shell.
        const OsError e = last_error();
        TerminateProcess(process.h, 1);
        return e;
      }
      ResumeThread(thread.h);
    }
    return std::unique_ptr<Child>(std::make_unique<Win32Child>(std::move(process), std::move(job), pi.dwProcessId));
  }

  std::array<std::uint8_t, 32> random32() override {
    std::array<std::uint8_t, 32> out{};
    if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("BCryptGenRandom: системный генератор случайных чисел недоступен");
    return out;
  }

  std::variant<std::uint16_t, OsError> free_loopback_port() override {
    WSADATA wsa;
    if (const int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return system_error(static_cast<DWORD>(rc));
    struct Cleanup {
      ~Cleanup() { WSACleanup(); }
    } cleanup;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return system_error(static_cast<DWORD>(WSAGetLastError()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      const OsError e = system_error(static_cast<DWORD>(WSAGetLastError()));
      closesocket(s);
      return e;
    }
    closesocket(s);
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
  }

  std::variant<fs::path, std::string> resource_dir() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "не удалось определить папку программы: " + last_error().message;
      if (n < buf.size()) {
        buf.resize(n);
        return fs::path(buf).parent_path();
      }
      buf.resize(buf.size() * 2);
    }
  }

  std::optional<DataDir> data_dir() override {
    auto appdata = wide_env(L"APPDATA");
    if (!appdata) return std::nullopt;
    DataDir d;
    d.path = fs::path(*appdata) / L"Orvel";
    d.text = path_text(d.path);
    d.unicode = valid_utf16(*appdata);
    return d;
  }

  std::string engine_file_name() const override { return "quillory.exe"; }

  std::optional<std::string> env(const std::string& name) override {
    auto v = wide_env(widen(name).c_str());
    if (!v) return std::nullopt;
    return narrow(*v);
  }

  void open_folder(const fs::path& folder) override {
    std::wstring windir = wide_env(L"WINDIR").value_or(L"C:\\Windows");
    const std::wstring explorer = windir + L"\\explorer.exe";
    std::wstring command_line = quote_argument(explorer) + L" " + quote_argument(folder.native());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (create_(explorer.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }

  std::optional<std::string> install_update(const fs::path& package) override {
    std::wstring ext = package.extension().native();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(towlower(c));
    std::wstring program, command_line;
    if (ext == L".msi") {
      program = wide_env(L"WINDIR").value_or(L"C:\\Windows") + L"\\System32\\msiexec.exe";
      command_line = quote_argument(program) + L" /i " + quote_argument(package.native()) + L" /passive";
    } else {
      program = package.native();
      command_line = quote_argument(program) + L" /P";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!create_(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return "установщик не запустился: " + last_error().message;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return std::nullopt;
  }

 private:
  CreateProcessFn create_;
};

}  // namespace

std::unique_ptr<PlatformOS> make_win32_platform_os(CreateProcessFn create_process) {
  return std::make_unique<Win32PlatformOS>(create_process);
}

std::unique_ptr<PlatformOS> make_platform_os() { return make_win32_platform_os(); }

}  // namespace shell
