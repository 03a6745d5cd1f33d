// edit_window.hpp: a real top-level window with an edit control for the Win32 tests, on a UI
// thread of its own; it asks for the foreground when it opens and closes with the object.
#pragma once

#include <windows.h>

#include <string>

#include "platform/win32/win32.hpp"
#include "support/window_thread.hpp"

/// A top-level window with an edit control, on a UI thread of its own.
class EditWindow {
 public:
  explicit EditWindow(const std::wstring& title) {
    hwnd_ = ui_.start(
        [&] {
          HWND top = CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 200,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
          edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 380, 160, top, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
          SetForegroundWindow(top);
          SetFocus(edit_);
          return top;
        },
        [this](const MSG& msg) {
          if (msg.message != kAskForeground) return false;
          SetForegroundWindow(hwnd_);
          SetFocus(edit_);
          return true;
        });
  }
  HWND hwnd() const { return hwnd_; }
  std::string text() const {
    wchar_t buf[512] = {};
    SendMessageW(edit_, WM_GETTEXT, 511, reinterpret_cast<LPARAM>(buf));
    return platform::win32::narrow(buf);
  }
  bool focused() const { return GetForegroundWindow() == hwnd_; }

  /// Waits until the window is the foreground window, asking for it again from its own thread
  /// every 100 ms: the first request can go to Wine while the window of an earlier test is
  /// still being torn down. False only when the foreground never came (at most `timeout_ms`).
  bool wait_focused(int timeout_ms = 10000) const {
    for (int waited = 0; !focused(); waited += 100) {
      if (waited >= timeout_ms) return false;
      PostThreadMessageW(GetWindowThreadProcessId(hwnd_, nullptr), kAskForeground, 0, 0);
      Sleep(100);
    }
    return true;
  }

 private:
  static constexpr UINT kAskForeground = WindowThread::kFirstFree;
  HWND hwnd_ = nullptr, edit_ = nullptr;
  WindowThread ui_;  // last: its thread ends before the handles above go
};
