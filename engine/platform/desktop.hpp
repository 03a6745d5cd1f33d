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
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

/// One form of the clipboard's content as the system keeps it: its format number (on Windows
/// the CF_* value, or the registered format's number, valid for the whole session) and bytes.
struct ClipboardForm {
  std::uint32_t format = 0;
  std::string bytes;
  bool operator==(const ClipboardForm&) const = default;
};

/// What the clipboard held: every form that could be copied, in the order the system listed
/// them. `held` counts the forms it listed, copyable or not, so an empty clipboard (held 0)
/// tells apart from one whose forms could none be copied (held > 0, no forms).
struct ClipboardContent {
  std::vector<ClipboardForm> forms;
  std::size_t held = 0;
};

/// The clipboard: its text, all of its copyable forms, and text offered by delayed rendering.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  /// The text on the clipboard, empty when it holds no text. Throws ClipboardError.
  virtual std::string get_text() = 0;
  /// Empties the clipboard and, for a non-empty text, puts the text on it. `transient`
  /// text (dictations, captured selections) is marked so that clipboard history, cloud
  /// clipboard and clipboard managers do not keep it. Throws ClipboardError.
  virtual void set_text(std::string_view text, bool transient) = 0;

  /// Every form of the current content that can be copied: the text first, then the others
  /// in the system's order while less than `within_s` has passed since the start (a program
  /// that renders its forms only when asked may take long over each). Forms not copied by then
  /// are left out; the form being copied when the time runs out is finished. The default keeps
  /// the text only. Throws ClipboardError.
  virtual ClipboardContent save(double within_s);
  /// Empties the clipboard and puts back the saved forms. Throws ClipboardError.
  virtual void restore(const ClipboardContent& content);
  /// Puts `text` on the clipboard, marked transient, to be produced only when a program
  /// reads it, so that wait_taken can tell when the paste took it. Only a read after
  /// paste_sent, by the process of the window `reader` (by any program when `reader` is 0 or
  /// the reading window is not known), is the paste: any other program (a clipboard manager,
  /// a remote-desktop client) gets no text, and the offer stays for the paste. The default
  /// writes the text at once. Throws ClipboardError.
  virtual void offer_text(std::string_view text, WindowHandle reader);
  /// The paste chord is about to go out: reads from now on may be the paste.
  virtual void paste_sent();
  /// Waits up to `timeout_s` for the paste to read the text of the last offer_text; true
  /// once it was read. False too when other content replaced the offer first. The default
  /// cannot tell and answers true.
  virtual bool wait_taken(double timeout_s);
  /// Gives up the last offer, which the paste did not read in time: a later read of it gets
  /// no text, and right after the paste's late read (or after `restore_within_s` at the
  /// latest) the clipboard gets `then` back, or keeps the offered text for good when `then` is
  /// none. Content another program put on the clipboard meanwhile is left alone. The default
  /// puts `then` back at once. Never throws.
  virtual void withdraw_offer(std::optional<ClipboardContent> then, double restore_within_s);
};

/// The format number of Unicode text (CF_UNICODETEXT), used by the default save/restore.
inline constexpr std::uint32_t kClipboardUnicodeText = 13;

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
