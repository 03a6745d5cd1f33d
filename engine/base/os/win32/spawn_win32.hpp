// spawn_win32.hpp (Windows): the one CreateProcessW path of the engine's process runner and
// the shell's engine start. It quotes for the C runtime (base/windows_quote.hpp), builds the
// environment block with variables set on top of the caller's own, and lets the child inherit
// only the handles named (an attribute list), so a handle another thread opens at the same
// moment never leaks into it. Handles are owned from the moment they exist.
// Threads: any thread; each call owns what it creates.
// Failures: spawn never throws (except std::bad_alloc); a refusal comes back as the system's
// error code, which each caller words in its own way.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core::win32 {

/// One kernel handle, closed when the object goes; INVALID_HANDLE_VALUE counts as none.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h) CloseHandle(h);
    h = v == INVALID_HANDLE_VALUE ? nullptr : v;
  }
  explicit operator bool() const { return h != nullptr; }
};

/// One argument quoted for the C runtime's parser.
std::wstring quote_argument(std::wstring_view arg);

/// The caller's environment with `extra` ("NAME=value", UTF-8) set on top, as a block for
/// CREATE_UNICODE_ENVIRONMENT. Names compare without case, as Windows does.
std::wstring environment_block(const std::vector<std::string>& extra);

/// CreateProcessW's signature, so a test can make the call fail with a chosen error.
using CreateProcessFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                      LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);

struct SpawnRequest {
  std::wstring program;       // the file to start, as CreateProcessW's application name
  std::wstring command_line;  // the whole line, program first
  DWORD flags = 0;            // creation flags (CREATE_NO_WINDOW …)
  const wchar_t* environment = nullptr;  // a block from environment_block, or none: the caller's own
  const wchar_t* cwd = nullptr;          // none: the caller's current folder
  /// Given (not empty): the child's standard handles are the three below, and these are the
  /// only handles it inherits. Empty: it inherits nothing and keeps the default handles.
  std::vector<HANDLE> inherit;
  HANDLE std_input = nullptr, std_output = nullptr, std_error = nullptr;
  /// When the system cannot limit inheritance to `inherit`: true starts the child inheriting
  /// every inheritable handle, false refuses with the system's error.
  bool inherit_all_without_list = false;
};

struct Spawned {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

/// Starts the request's program; the system's error code when it cannot.
[[nodiscard]] std::variant<Spawned, DWORD> spawn(const SpawnRequest& request, CreateProcessFn create_process = &CreateProcessW);

}  // namespace core::win32
