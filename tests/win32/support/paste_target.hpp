// paste_target.hpp: a top-level window that handles Ctrl+V itself, as a busy or a frozen
// application would: it reads the clipboard's text a set time after the key, or never. On a
// UI thread of its own; it asks for the foreground when it opens and closes with the object.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/win32/win32.hpp"
#include "support/window_thread.hpp"

class PasteTarget {
 public:
  /// `read_after_ms` none: the window never reads the clipboard.
  PasteTarget(const std::wstring& title, std::optional<UINT> read_after_ms) : read_after_ms_(read_after_ms) {
    hwnd_ = ui_.start([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &PasteTarget::proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QuilloryPasteTarget";
      RegisterClassExW(&wc);  // a second target finds the class registered
      HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400,
                                  200, nullptr, nullptr, wc.hInstance, nullptr);
      hwnd_ = hwnd;  // read_clipboard opens the clipboard for it
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      SetForegroundWindow(hwnd);
      SetFocus(hwnd);
      return hwnd;
    });
  }
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;

  HWND hwnd() const { return hwnd_; }
  bool focused() const { return GetForegroundWindow() == hwnd_; }
  /// Ctrl+V presses seen, and the text pasted so far.
  int pastes_asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return platform::win32::narrow(text_);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<PasteTarget*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == WM_KEYDOWN && wp == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) {
      {
        std::lock_guard lock(self->mu_);
        ++self->asked_;
      }
      if (self->read_after_ms_) SetTimer(hwnd, 1, *self->read_after_ms_, nullptr);
      return 0;
    }
    if (msg == WM_TIMER) {
      KillTimer(hwnd, 1);
      self->read_clipboard();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  void read_clipboard() {
    if (!OpenClipboard(hwnd_)) return;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
        std::lock_guard lock(mu_);
        text_ += p;
        GlobalUnlock(h);
      }
    }
    CloseClipboard();
  }

  std::optional<UINT> read_after_ms_;
  HWND hwnd_ = nullptr;
  mutable std::mutex mu_;
  int asked_ = 0;
  std::wstring text_;
  WindowThread ui_;  // last: its thread ends before the state its window reads
};
