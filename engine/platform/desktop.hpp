// desktop.hpp: the window functions and the clipboard, and the loaders through which the
// engine reaches every desktop facility (hooks, windows, clipboard, the macOS bindings).
//
// A loader returns the facility or throws FacilityUnavailable naming what is missing; the
// components turn that into their own error. system_services() gives the loaders of this
// build (win32/ on Windows, posix/ elsewhere); tests hand in the simulated desktop's.
// Thread-safety: the facilities may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/hooks.hpp"

namespace platform {

namespace mac {
class Quartz;
class AppKit;
}  // namespace mac

/// A facility that this system or build does not have.
class FacilityUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A window call that failed (the text says which and why).
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The clipboard could not be opened or read or written.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using WindowHandle = std::int64_t;  // 0: no window

/// GetForegroundWindow, GetWindowTextW, IsWindow, SetForegroundWindow.
class WindowFunctions {
 public:
  virtual ~WindowFunctions() = default;
  /// The foreground window, 0 when there is none.
  virtual WindowHandle foreground_window() = 0;
  /// The window's title in UTF-8. Throws WindowError.
  virtual std::string window_text(WindowHandle hwnd) = 0;
  virtual bool is_window(WindowHandle hwnd) = 0;
  /// Throws WindowError when the system refuses.
  virtual void set_foreground_window(WindowHandle hwnd) = 0;
};

/// The clipboard's Unicode text form only; other forms are neither read nor kept.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// The text on the clipboard, empty when it holds no text. Throws ClipboardError.
  virtual std::string get_text() = 0;
  /// Empties the clipboard and, for a non-empty text, puts the text on it. `transient`
  /// text (dictations, captured selections) is marked so that clipboard history, cloud
  /// clipboard and clipboard managers do not keep it. Throws ClipboardError.
  virtual void set_text(std::string_view text, bool transient) = 0;
};

/// How long the clipboard is retried while another program holds it open.
inline constexpr double kClipboardRetryEvery_s = 0.01;
inline constexpr double kClipboardRetryFor_s = 0.5;

/// The loaders of every desktop facility. Each may throw FacilityUnavailable.
struct Services {
  std::function<std::shared_ptr<Keyboard>()> keyboard;
  std::function<std::shared_ptr<Mouse>()> mouse;
  std::function<std::shared_ptr<WindowFunctions>()> windows;
  std::function<std::shared_ptr<Clipboard>()> clipboard;
  std::function<std::shared_ptr<mac::Quartz>()> quartz;
  std::function<std::shared_ptr<mac::AppKit>()> appkit;
};

/// This build's facilities. Each loader returns one process-wide instance, so the hotkeys
/// and the inserter share the keyboard hook.
Services system_services();

/// Calls a loader; an empty loader counts as an unavailable facility.
template <typename T>
std::shared_ptr<T> load(const std::function<std::shared_ptr<T>()>& loader, std::string_view what) {
  if (!loader) throw FacilityUnavailable(std::string(what) + ": нет на этой системе");
  auto p = loader();
  if (!p) throw FacilityUnavailable(std::string(what) + ": нет на этой системе");
  return p;
}

}  // namespace platform
