// win32/console_win32.cpp: the console's UTF-8 code page, the console control handler and
// the parent's console for a window-subsystem program.
#include "platform/console.hpp"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "platform/win32/win32.hpp"

namespace platform {

namespace {

// The system allows a close handler about five seconds before it ends the process anyway.
constexpr DWORD kCloseWait_ms = 4500;

std::atomic<bool> g_interrupted{false};

HANDLE _shutdown_done_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
// Set with the flag, for waiters; the handler runs on a thread of its own.
HANDLE _interrupt_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI _on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted.store(true);
      SetEvent(_interrupt_event());
      return TRUE;  // handled: the system does not end the process for a Ctrl+C
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_interrupted.store(true);
      SetEvent(_interrupt_event());
      // The process ends when this returns: let the main thread take the hooks out first.
      WaitForSingleObject(_shutdown_done_event(), kCloseWait_ms);
      return TRUE;
    default:
      return FALSE;
  }
}

/// True when the standard handle already leads somewhere (a file or a pipe the parent set
/// up): attaching must not take it away.
bool _redirected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

void use_utf8_console() {
  // Both fail harmlessly without a console.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

std::vector<std::string> utf8_arguments(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wide) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

bool attach_parent_console() {
  if (GetConsoleWindow() != nullptr) return false;
  const bool out_redirected = _redirected(STD_OUTPUT_HANDLE);
  const bool err_redirected = _redirected(STD_ERROR_HANDLE);
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  FILE* ignored = nullptr;
  if (!out_redirected) freopen_s(&ignored, "CONOUT$", "w", stdout);
  if (!err_redirected) freopen_s(&ignored, "CONOUT$", "w", stderr);
  return true;
}

void install_interrupt_handler() {
  _interrupt_event();  // made before any handler can run
  _shutdown_done_event();
  SetConsoleCtrlHandler(_on_console_event, TRUE);
}

bool interrupted() { return g_interrupted.load(); }

void reset_interrupted() {
  g_interrupted.store(false);
  ResetEvent(_interrupt_event());
}

bool wait_interrupted(std::chrono::milliseconds timeout) {
  if (interrupted()) return true;
  WaitForSingleObject(_interrupt_event(), static_cast<DWORD>(timeout.count()));
  return interrupted();
}

void shutdown_finished() { SetEvent(_shutdown_done_event()); }

}  // namespace platform
