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

// The first call only counts the UTF-16 units, the second fills a string of exactly that length.
// The source length is passed explicitly, so no terminator is counted or written: the four bytes
// of one emoji give 2 units. Empty text returns early because the conversion call treats a zero
// length as an error.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Works like widen in the other direction, counting bytes first and then filling. An unpaired
// surrogate is replaced rather than refused, so a caller who must know about the loss checks with
// valid_utf16 beforehand.
std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string path_text(const fs::path& path) { return narrow(path.native()); }

namespace {

// Windows allocates the message buffer, so it is copied into a string and then released with
// LocalFree. System messages end in a line break, which is trimmed so the text can stand inside a
// sentence. A code without a message still gives readable text: 225 would become "код 225".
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

// Call this straight after the failed call: the next Windows call on the thread may overwrite the
// stored code.
OsError last_error() { return system_error(GetLastError()); }

using core::win32::Handle;

// Owns the process and, if it was started to die with the shell, its job. Destroying the object
// then ends a running child; with an empty job handle the child simply runs on.
class Win32Child final : public Child {
 public:
  Win32Child(Handle process, Handle job, DWORD pid) : process_(std::move(process)), job_(std::move(job)), pid_(pid) {}
  std::uint32_t pid() const override { return pid_; }

  // A zero timeout makes this a poll. The exit code is read only once the process is signaled,
  // because a running process reports 259 (STILL_ACTIVE), which is also a value a program may exit
  // with.
  std::variant<ChildStatus, OsError> try_wait() override {
    const DWORD r = WaitForSingleObject(process_.h, 0);
    if (r == WAIT_TIMEOUT) return ChildStatus{false, 0};
    if (r != WAIT_OBJECT_0) return last_error();
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.h, &code)) return last_error();
    // The cast keeps the bits, so a crash code such as 0xC0000005 comes back as the negative
    // number -1073741819.
    return ChildStatus{true, static_cast<std::int32_t>(code)};
  }

  // Success means the child has ended or its end has been requested. TerminateProcess does not
  // wait for the process to be gone, so a caller who needs that calls wait() afterwards.
  std::optional<OsError> terminate(std::int32_t exit_code) override {
    if (WaitForSingleObject(process_.h, 0) == WAIT_OBJECT_0) return std::nullopt;  // already ended
    if (!TerminateProcess(process_.h, static_cast<UINT>(exit_code))) {
      // The child may end by itself between the check above and the request, which then fails. The
      // error is saved before the second wait can disturb it, and is returned only if the child
      // still runs.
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

/// The spec's variables as "NAME=value" entries for the environment block.
std::vector<std::string> env_entries(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// Gives none for a variable that is not set and an empty string for one that is set but empty.
std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    // A length of 0 can mean either case, and only the last error tells them apart, so an old code
    // must not linger here.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // A value that fits returns its length without the terminator; one that does not returns the
    // size needed with it. For 300 characters the first call gives 301, the buffer grows to 301
    // and the second call gives 300. The variable may grow between calls, hence the few attempts.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.assign(n, L'\0');
  }
  return std::nullopt;
}

// With WC_ERR_INVALID_CHARS an unpaired surrogate makes the call return 0 instead of being
// replaced. Only the size is asked for; nothing is converted.
bool valid_utf16(const std::wstring& s) {
  return s.empty() || WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr,
                                          0, nullptr, nullptr) > 0;
}

class Win32PlatformOS final : public PlatformOS {
 public:
  explicit Win32PlatformOS(CreateProcessFn create) : create_(create) {}

  std::variant<std::unique_ptr<Child>, OsError> spawn(const SpawnSpec& spec) override {
    // The program's own path opens the command line, since the child's runtime takes the first
    // item as argv[0].
    std::wstring command_line = quote_argument(spec.program.native());
    for (const std::string& a : spec.args) command_line += L" " + quote_argument(widen(a));
    // The request keeps only a pointer to this block, and to cwd below, so both strings must live
    // until the process is created.
    std::wstring env = core::win32::environment_block(env_entries(spec.env));

    Handle out, err;
    if (spec.output_file) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      out = Handle(CreateFileW(spec.output_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      // A duplicate refers to the same open file and shares its position, so output and error text
      // follow each other instead of overwriting. It also gives each Handle its own handle to
      // close.
      HANDLE dup = nullptr;
      if (out.h && DuplicateHandle(GetCurrentProcess(), out.h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        err = Handle(dup);
      } else {
        out = Handle();  // no capture at all rather than half of it
      }
    }
    // If the file cannot be opened or duplicated, the engine still starts, just without its output
    // being captured.
    const bool capture = out.h && err.h;

    core::win32::SpawnRequest request;
    request.program = spec.program.native();
    request.command_line = std::move(command_line);
    // The block is UTF-16, and without CREATE_UNICODE_ENVIRONMENT Windows would read it as ANSI
    // text. Suspension is asked for only when the job branch below will resume the thread.
    request.flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (spec.die_with_shell ? CREATE_SUSPENDED : 0);
    request.environment = env.c_str();
    const std::wstring cwd = spec.cwd.native();
    request.cwd = cwd.empty() ? nullptr : cwd.c_str();
    if (capture) {
      request.inherit = {out.h, err.h};
      request.std_input = nullptr;  // a windowed shell has no standard input to pass on
      request.std_output = out.h;
      request.std_error = err.h;
    }
    auto spawned = core::win32::spawn(request, create_);
    if (const DWORD* create_error = std::get_if<DWORD>(&spawned)) return system_error(*create_error);
    // Bound by reference, so the moves in the return statement take the handles out of the result
    // itself.
    auto& [process, thread, pid] = std::get<core::win32::Spawned>(spawned);
    Handle job;
    if (spec.die_with_shell) {
      job = Handle(CreateJobObjectW(nullptr, nullptr));
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      if (!job.h || !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
          !AssignProcessToJobObject(job.h, process.h)) {
        // Better no engine than one that outlives the shell.
        const OsError e = last_error();
        // The process is still suspended and may be in no job, so nothing else would end it. The
        // error was read first because this call could replace it.
        TerminateProcess(process.h, 1);
        return e;
      }
      ResumeThread(thread.h);
    }
    return std::unique_ptr<Child>(std::make_unique<Win32Child>(std::move(process), std::move(job), pid));
  }

  std::array<std::uint8_t, 32> random32() override {
    std::array<std::uint8_t, 32> out{};
    // A null algorithm handle is valid only together with the system-preferred flag. The result is
    // an NTSTATUS, where 0 is success.
    if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      throw std::runtime_error("BCryptGenRandom: системный генератор случайных чисел недоступен");
    return out;
  }

  // Binding to port 0 lets the system choose a free port, and getsockname reads back which one.
  // The socket is closed before returning, so the number is not reserved for the caller.
  std::variant<std::uint16_t, OsError> free_loopback_port() override {
    WSADATA wsa;
    if (const int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return system_error(static_cast<DWORD>(rc));
    // Pairs the successful WSAStartup with WSACleanup on each return below. It is declared after
    // the check, as a failed startup must not be cleaned up.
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
      // A path that does not fit is cut and the full buffer size is returned, so only a smaller
      // number proves the path whole. The buffer grows 260, 520, 1040 and so on until it is.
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
    // Checked on the wide value, because d.text has already had invalid units replaced; d.path
    // keeps them exactly.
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
    core::win32::SpawnRequest request;
    request.program = explorer;
    request.command_line = quote_argument(explorer) + L" " + quote_argument(folder.native());
    request.flags = CREATE_NO_WINDOW;
    // The handles close at once; a refusal shows nothing, as the folder simply does not open.
    static_cast<void>(core::win32::spawn(request, create_));
  }

  // Reports only whether the installer started; it runs on after this returns. An .msi is a
  // package, not a program, so msiexec opens it, while other files are started directly. The
  // extension is lowercased first, so "Setup.MSI" also goes to msiexec.
  std::optional<std::string> install_update(const fs::path& package) override {
    std::wstring ext = package.extension().native();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(towlower(c));
    core::win32::SpawnRequest request;
    if (ext == L".msi") {
      request.program = wide_env(L"WINDIR").value_or(L"C:\\Windows") + L"\\System32\\msiexec.exe";
      request.command_line =
          quote_argument(request.program) + L" /i " + quote_argument(package.native()) + L" /passive";
    } else {
      request.program = package.native();
      request.command_line = quote_argument(request.program) + L" /P";
    }
    auto spawned = core::win32::spawn(request, create_);
    if (const DWORD* error = std::get_if<DWORD>(&spawned))
      return "установщик не запустился: " + system_error(*error).message;
    return std::nullopt;
  }

 private:
  // Used for the engine, the folder window and the installer alike, so an injected function
  // decides the outcome of all three.
  CreateProcessFn create_;
};

}  // namespace

std::unique_ptr<PlatformOS> make_win32_platform_os(CreateProcessFn create_process) {
  return std::make_unique<Win32PlatformOS>(create_process);
}

std::unique_ptr<PlatformOS> make_platform_os() { return make_win32_platform_os(); }

}  // namespace shell
