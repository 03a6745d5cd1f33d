// sim/desktop.hpp: an in-process simulated desktop for tests of the whole dictation road.
// Windows with titles and text, a focus, a clipboard with its Unicode text and the
// history-exclusion mark, a keyboard whose hooks see both the user's key presses and the
// engine's injected input, and a mouse. Input that the hooks do not suppress reaches the
// "system": CapsLock switches its light, Ctrl+V pastes the clipboard into the focused
// window (which marks offered text as read; a window may ignore it), Ctrl+C copies its
// selection, typed characters, Enter and Backspace edit its text. The clipboard's forms are
// its text and an image (saved and restored as CF_UNICODETEXT and CF_DIB).
//
// Hook handlers run inline on the thread that produced the event unless the desktop is
// built with threaded events (then on the facilities' event threads, as on Windows).
// Failure switches make the window and clipboard calls fail on demand.
// Thread-safety: every call locks the desktop; handlers run without the lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace platform::sim {

class Desktop;

class SimKeyboard final : public Keyboard {
 public:
  SimKeyboard(Desktop& desk, bool threaded);
  std::int16_t key_state(int vk) override;
  void keybd_event(int vk, unsigned scan, unsigned flags) override;
  void send_input(std::span<const KeyInput> events) override;
  void user_key(int vk, bool down);

 private:
  void _deliver(int vk, bool down, bool injected, char16_t unit);
  Desktop& desk_;
};

class SimMouse final : public Mouse {
 public:
  explicit SimMouse(bool threaded) : Mouse(!threaded) {}
  void user_button(std::string_view button, bool down) { process_button(button, down); }
};

struct Window {
  std::string title;
  std::string text;       // what the window's edit field holds
  std::string selection;  // what Ctrl+C copies
  bool alive = true;
  bool serves_copy = true;   // false: the application ignores Ctrl+C
  bool serves_paste = true;  // false: the application ignores Ctrl+V
};

class Desktop {
 public:
  explicit Desktop(bool threaded_events = false);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // ---- windows ----
  WindowHandle open_window(std::string title, std::string text = "");
  void close_window(WindowHandle hwnd);
  void focus(WindowHandle hwnd);  // 0: no foreground window
  WindowHandle focused() const;
  std::string text_of(WindowHandle hwnd) const;
  void set_selection(WindowHandle hwnd, std::string selection);
  void set_serves_copy(WindowHandle hwnd, bool serves);
  void set_serves_paste(WindowHandle hwnd, bool serves);

  // ---- clipboard ----
  /// The clipboard's text; none when it holds no text (empty, or only an image).
  std::optional<std::string> clipboard_text() const;
  void set_clipboard_text(std::optional<std::string> text);
  /// Puts a non-text form (an image) on the clipboard; it has no text then.
  void set_clipboard_image();
  bool clipboard_has_image() const;
  /// The engine marked the current content as kept out of clipboard history.
  bool clipboard_transient() const;
  /// The current text was offered for delayed rendering and no paste has read it yet.
  bool clipboard_offer_pending() const;

  // ---- user input ----
  void key_down(std::string_view name);
  void key_up(std::string_view name);
  void tap(std::string_view name);
  void mouse_down(std::string_view button);
  void mouse_up(std::string_view button);
  bool caps_lock_on() const;
  void set_caps_lock(bool on);

  /// Every injected key event in order: "down ctrl", "up v", "char П", "down enter" …
  std::vector<std::string> injected() const;
  void clear_injected();

  // ---- failure switches ----
  bool fail_window_text = false;      // GetWindowText fails
  bool refuse_foreground = false;     // SetForegroundWindow fails
  bool ignore_foreground = false;     // SetForegroundWindow "succeeds" but the focus stays
  bool fail_foreground_query = false; // GetForegroundWindow fails
  int clipboard_busy = 0;             // the next N clipboard calls fail (held by another program)
  int clipboard_fail_call = 0;        // only the Nth clipboard call from now fails (1: the next)
  bool fail_key_state = false;        // GetKeyState fails
  bool fail_keybd_event = false;      // keybd_event/SendInput fail

  /// Loaders of the simulated facilities (one instance each per desktop).
  Services services();
  std::shared_ptr<SimKeyboard> keyboard();
  std::shared_ptr<SimMouse> mouse();

 private:
  friend class SimKeyboard;
  friend class SimWindows;
  friend class SimClipboard;
  void _system_key(int vk, bool down, bool injected, char16_t unit);
  void _insert_text(const std::string& s);

  mutable std::recursive_mutex mu_;
  bool threaded_;
  std::map<WindowHandle, Window> windows_;
  WindowHandle next_hwnd_ = 0x1000;
  WindowHandle focus_ = 0;
  std::optional<std::string> clip_text_;
  bool clip_image_ = false;
  bool clip_transient_ = false;
  bool clip_offered_ = false;  // offer_text's text, not yet read by a paste
  bool clip_taken_ = false;    // a paste read the offered text
  bool caps_ = false;
  std::set<int> sys_held_;
  char16_t pending_high_[2] = {0, 0};  // a high surrogate waiting for its low one: up, down
  std::vector<std::string> injected_;
  std::shared_ptr<SimKeyboard> kb_;
  std::shared_ptr<SimMouse> mouse_;
  std::shared_ptr<WindowFunctions> win_;
  std::shared_ptr<Clipboard> clip_;
};

}  // namespace platform::sim
