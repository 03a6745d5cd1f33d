// win32/process_win32.cpp: run_process on CreateProcessW (base/os/win32/spawn_win32). The
// argument vector becomes one command line quoted for the C runtime (platform/cmdline.hpp),
// so no argument is ever re-split and no shell sees it. The child gets no console window,
// reads NUL and writes into two overlapped pipes that one loop drains together (a child
// filling one pipe while the engine waits on the other would otherwise hang both). Only
// those three handles are inherited, so a child started at the same time on another thread
// cannot keep this child's pipes open. Past the time-out the child is ended with
// TerminateProcess.
#include "platform/process.hpp"

#include <windows.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "base/os/win32/spawn_win32.hpp"
#include "platform/cmdline.hpp"
#include "platform/win32/win32.hpp"

namespace platform {

namespace {

using win32::narrow;
using win32::widen;

using core::win32::Handle;

std::string _system_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return text.empty() ? "код " + std::to_string(code) : narrow(text);
}

std::string _start_error(DWORD code, const std::string& program) {
  return "[WinError " + std::to_string(code) + "] " + _system_text(code) + ": '" + program + "'";
}

/// A pipe whose read end is overlapped (waited on with an event) and whose write end the
/// child inherits.
bool _make_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\quillory-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  read_end.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
                                     nullptr));
  if (!read_end) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  write_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(write_end);
}

/// Drains one pipe with overlapped reads.
struct Reader {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char buf[8192];
  bool pending = false;
  bool done = false;

  /// Issues reads until one is pending or the pipe is closed.
  void next() {
    while (!done) {
      ResetEvent(event.h);
      ov = OVERLAPPED{};
      ov.hEvent = event.h;
      DWORD got = 0;
      if (ReadFile(pipe, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_MORE_DATA) {
        if (GetOverlappedResult(pipe, &ov, &got, TRUE)) sink->append(buf, got);
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      done = true;  // ERROR_BROKEN_PIPE: every writer has closed its end
    }
  }
  /// The pending read has finished (its event is set).
  void completed() {
    pending = false;
    DWORD got = 0;
    if (GetOverlappedResult(pipe, &ov, &got, FALSE) || GetLastError() == ERROR_MORE_DATA) {
      sink->append(buf, got);
      next();
    } else {
      done = true;
    }
  }
  /// A read still pending refers to `buf` and `ov`: end it before they go.
  void cancel() {
    if (!pending) return;
    CancelIoEx(pipe, &ov);
    DWORD got = 0;
    GetOverlappedResult(pipe, &ov, &got, TRUE);
    pending = false;
  }
  ~Reader() { cancel(); }
};

bool _is_file(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool _has_extension(const std::string& name) {
  const std::size_t slash = name.find_last_of("\\/");
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::optional<std::wstring> _find_file(const std::string& name, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    const char last = d.back();
    std::wstring base = widen(d) + (last == '\\' || last == '/' ? L"" : L"\\") + widen(name);
    if (_is_file(base)) return base;
    if (!_has_extension(name) && _is_file(base + L".exe")) return base + L".exe";
  }
  return std::nullopt;
}

/// The program to start: a path as given, a bare name from the PATH folders only (never
/// from the engine's or the current folder, which CreateProcess itself would search first).
std::optional<std::wstring> _resolve_program(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) {
    const std::wstring path = widen(program);
    if (_is_file(path)) return path;
    if (!_has_extension(program) && _is_file(path + L".exe")) return path + L".exe";
    return std::nullopt;
  }
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::vector<std::string> dirs;
  std::size_t start = 0;
  const std::string utf8 = narrow(path);
  while (start <= utf8.size()) {
    const std::size_t semi = utf8.find(';', start);
    std::string dir = utf8.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) dirs.push_back(dir);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return _find_file(program, dirs);
}

std::string _seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  std::wstring command_line;
  try {
    command_line = widen(windows_command_line(argv));
  } catch (const std::invalid_argument& e) {
    result.error = e.what();
    return result;
  }
  const std::optional<std::wstring> program = _resolve_program(argv[0]);
  if (!program) {
    result.error = _start_error(ERROR_FILE_NOT_FOUND, argv[0]);
    return result;
  }

  Handle out_r, out_w, err_r, err_w;
  if (!_make_pipe(out_r, out_w) || !_make_pipe(err_r, err_w)) {
    result.error = _start_error(GetLastError(), argv[0]);
    return result;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in) {
    result.error = _start_error(GetLastError(), argv[0]);
    return result;
  }

  std::wstring env_block;
  if (!options.env.empty()) env_block = core::win32::environment_block(options.env);
  const std::wstring cwd = options.cwd ? widen(*options.cwd) : std::wstring();
  core::win32::SpawnRequest request;
  request.program = *program;
  request.command_line = std::move(command_line);
  request.flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  request.environment = env_block.empty() ? nullptr : env_block.c_str();
  request.cwd = options.cwd ? cwd.c_str() : nullptr;
  request.inherit = {in.h, out_w.h, err_w.h};
  request.std_input = in.h;
  request.std_output = out_w.h;
  request.std_error = options.merge_stderr ? out_w.h : err_w.h;
  request.inherit_all_without_list = true;  // a system without the list still starts the child
  std::variant<core::win32::Spawned, DWORD> spawned = core::win32::spawn(request);
  // Only the child may hold the write ends now, so the reads end when it does.
  in.reset();
  out_w.reset();
  err_w.reset();
  if (const DWORD* create_error = std::get_if<DWORD>(&spawned)) {
    result.error = _start_error(*create_error, argv[0]);
    return result;
  }
  Handle process = std::move(std::get<core::win32::Spawned>(spawned).process);
  Handle thread = std::move(std::get<core::win32::Spawned>(spawned).thread);
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto left_ms = [&]() -> DWORD {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
  };
  Reader readers[2];
  readers[0].pipe = out_r.h;
  readers[0].sink = &result.out;
  readers[1].pipe = err_r.h;
  readers[1].sink = &result.err;
  // With a receiver, what arrived is handed over after every completed read.
  auto hand_over = [&] {
    if (!options.on_output || result.out.empty()) return;
    const std::string chunk = std::move(result.out);
    result.out.clear();
    options.on_output(chunk);
  };
  for (Reader& r : readers) r.next();
  hand_over();

  while (!readers[0].done || !readers[1].done) {
    HANDLE events[2];
    Reader* owners[2];
    DWORD n = 0;
    for (Reader& r : readers) {
      if (r.done) continue;
      events[n] = r.event.h;
      owners[n++] = &r;
    }
    const DWORD wait = left_ms();
    const DWORD w = wait ? WaitForMultipleObjects(n, events, FALSE, wait) : WAIT_TIMEOUT;
    if (w >= WAIT_OBJECT_0 && w < WAIT_OBJECT_0 + n) {
      owners[w - WAIT_OBJECT_0]->completed();
      hand_over();
      continue;
    }
    result.timed_out = true;
    break;
  }
  // Output closed: the child is ending; wait for it within what is left of the time-out.
  if (!result.timed_out && WaitForSingleObject(process.h, left_ms()) != WAIT_OBJECT_0) result.timed_out = true;
  if (result.timed_out) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 5000);
    for (Reader& r : readers) r.cancel();
    result.error = "Command '" + argv[0] + "' timed out after " + _seconds_text(options.timeout) + " seconds";
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

std::optional<std::string> find_in_dirs(const std::string& name, const std::vector<std::string>& dirs) {
  const std::optional<std::wstring> found = _find_file(name, dirs);
  if (!found) return std::nullopt;
  return narrow(*found);
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);  // cut off: the path is longer than the buffer
  }
}

}  // namespace platform
