// win32/win32.hpp: the Windows implementations of the desktop facilities (low-level hooks,
// keybd_event/SendInput, window functions, the clipboard) and the shell's open action.
// Built only for Windows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "base/os/win32/utf16.hpp"
#include "base/thread.hpp"
#include "platform/desktop.hpp"

namespace platform::win32 {

/// A thread with a message loop that holds one low-level hook (WH_KEYBOARD_LL or
/// WH_MOUSE_LL) from construction to destruction. Throws FacilityUnavailable when the
/// system refuses the hook.
class HookThread {
 public:
  HookThread(int hook_id, std::string name);
  ~HookThread();
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

 private:
  core::NamedThread thread_;
  unsigned long thread_id_ = 0;
  unsigned long error_ = 0;
};

class Win32Keyboard final : public Keyboard {
 public:
  Win32Keyboard();
  ~Win32Keyboard() override;
  std::int16_t key_state(int vk) override;
  void keybd_event(int vk, unsigned scan, unsigned flags) override;
  void send_input(std::span<const KeyInput> events) override;
  /// Called by the hook procedure; true: suppress.
  bool on_hook_event(int vk, bool down, bool injected);

 private:
  std::unique_ptr<HookThread> hook_;
};

class Win32Mouse final : public Mouse {
 public:
  Win32Mouse();
  ~Win32Mouse() override;
  void on_hook_event(const char* button, bool down);
  /// Button events the hook procedure has seen so far.
  std::uint64_t events_seen() const { return seen_; }

 private:
  std::unique_ptr<HookThread> hook_;
  std::atomic<std::uint64_t> seen_{0};
};

class Win32Windows final : public WindowFunctions {
 public:
  WindowHandle foreground_window() override;
  std::string window_text(WindowHandle hwnd) override;
  bool is_window(WindowHandle hwnd) override;
  void set_foreground_window(WindowHandle hwnd) override;
};

/// The clipboard through a hidden owner window on a thread of its own (the clipboard's owner
/// must answer the messages other programs send it). Saving copies every form held in global
/// memory (bitmaps through their CF_DIB form); other GDI handles and private formats cannot be
/// copied and are left out; the text is saved first, and a slow owner's remaining forms are
/// left out once the time for saving has run out. Offered text is announced without data and
/// rendered on WM_RENDERFORMAT for the paste's read (the target window's process, after
/// paste_sent; the reading window is the one that holds the clipboard open); every other
/// read gets nothing, so the offer stays for the paste. wait_taken waits for that read.
/// A withdrawn offer renders nothing; the content to put back follows the target's late read
/// (posted to the owner window) or the owner window's timer.
class Win32Clipboard final : public Clipboard {
 public:
  Win32Clipboard();
  ~Win32Clipboard() override;
  std::string get_text() override;
  void set_text(std::string_view text, bool transient) override;
  ClipboardContent save(double within_s) override;
  void restore(const ClipboardContent& content) override;
  void offer_text(std::string_view text, WindowHandle reader) override;
  void paste_sent() override;
  bool wait_taken(double timeout_s) override;
  void withdraw_offer(std::optional<ClipboardContent> then, double restore_within_s) override;

  /// The owner window's messages (on its thread).
  std::intptr_t on_message(void* hwnd, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam);

 private:
  core::NamedThread thread_;
  unsigned long thread_id_ = 0;
  void* hwnd_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  /// Puts back what a withdrawn offer is waiting to put back, if anything. On the owner
  /// window's thread (`from_owner`) a clipboard held by another program is tried again later
  /// instead of waited for.
  void settle_withdrawn_(bool from_owner = false);

  std::wstring offered_text_;  // rendered on WM_RENDERFORMAT while `offered_`
  bool offered_ = false;       // our delayed text is on the clipboard
  bool taken_ = false;         // the paste read it since the last offer
  bool sent_ = false;          // the paste chord went out: reads may be the paste
  unsigned long reader_pid_ = 0;  // the target window's process; 0: any
  bool withdrawn_ = false;     // the offer was given up: reads get nothing
  std::optional<ClipboardContent> then_;  // what a withdrawn offer gives way to
  bool then_is_text_ = false;  // ... or the offered text itself, for good
  std::uintptr_t withdraw_timer_ = 0;  // the id of the current withdrawal's timer
};

using core::narrow;
using core::widen;

/// ShellExecuteW(verb, target) shown normally, COM set up on the calling thread for it; the
/// shell's result (above 32: accepted, else an SE_ERR_* code).
std::intptr_t shell_execute(std::wstring_view verb, std::wstring_view target);

}  // namespace platform::win32
