// mac.hpp: the Quartz Event Services, Core Foundation and AppKit calls of the macOS paths, and
// the privacy-permission probes (AVFoundation, ApplicationServices, Quartz, `open`),
// as an interface of plain values (key codes, flag masks, event types, process ids), so the
// decisions built on them run and are tested on any system. No binding exists in this
// build: system_services() has no loader for them, and a test hands in a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mac {

/// Quartz Event Services and Core Foundation run loops, as the event tap uses them.
class Quartz {
 public:
  virtual ~Quartz() = default;

  /// The value of a named constant ("kCGEventKeyDown", "kCGEventFlagMaskAlternate", …);
  /// none when the binding lacks it.
  virtual std::optional<std::int64_t> constant(std::string_view name) = 0;
  virtual std::uint64_t event_mask_bit(std::int64_t event_type) = 0;

  /// The tap callback's view of an event: its type, key code and flags.
  using TapCallback = std::function<void(std::int64_t event_type, std::int64_t keycode, std::uint64_t flags)>;
  /// CGEventTapCreate at kCGSessionEventTap, head insert, listen-only. 0: refused.
  virtual std::uintptr_t tap_create(std::uint64_t event_mask, TapCallback callback) = 0;
  /// CFMachPortCreateRunLoopSource + CFRunLoopAddSource(current, kCFRunLoopCommonModes).
  virtual void add_tap_to_current_run_loop(std::uintptr_t tap) = 0;
  virtual std::uintptr_t run_loop_get_current() = 0;
  virtual void tap_enable(std::uintptr_t tap, bool enabled) = 0;
  /// CFRunLoopRun: blocks until run_loop_stop.
  virtual void run_loop_run() = 0;
  virtual void run_loop_stop(std::uintptr_t run_loop) = 0;

  // Synthetic keyboard events (CGEventCreateKeyboardEvent, CGEventSetFlags,
  // CGEventKeyboardSetUnicodeString, CGEventPost at kCGHIDEventTap). Each throws on failure.
  /// Posts one key event; `flags` set exactly when given.
  virtual void post_key(int keycode, bool down, std::optional<std::uint64_t> flags) = 0;
  /// Posts one key event on key code 0 carrying `utf16` as its Unicode string.
  virtual void post_unicode(std::u16string_view utf16, bool down) = 0;
};

/// The frontmost application as NSWorkspace reports it.
struct RunningApp {
  std::int64_t pid = 0;
  std::string localized_name;
};

/// NSWorkspace, NSRunningApplication and the general NSPasteboard. Each throws on failure.
class AppKit {
 public:
  virtual ~AppKit() = default;
  virtual std::optional<RunningApp> frontmost_application() = 0;
  /// runningApplicationWithProcessIdentifier found an application.
  virtual bool application_running(std::int64_t pid) = 0;
  /// activateWithOptions(NSApplicationActivateIgnoringOtherApps); false when no application
  /// runs with that pid.
  virtual bool activate(std::int64_t pid) = 0;
  /// stringForType(NSPasteboardTypeString); none when the pasteboard holds no string.
  virtual std::optional<std::string> pasteboard_string() = 0;
  /// clearContents, then setString:forType:.
  virtual void pasteboard_set_string(std::string_view text) = 0;
};

/// The calls behind the privacy permissions. Each throws on failure, a framework that cannot
/// be bound included.
class Privacy {
 public:
  virtual ~Privacy() = default;
  /// [AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio] as an integer
  /// (3 authorized, 2 denied, 1 restricted, 0 not determined).
  virtual long long microphone_authorization() = 0;
  /// requestAccessForMediaType:AVMediaTypeAudio with a completion handler that does nothing;
  /// returns at once, before the user answers.
  virtual void request_microphone_access() = 0;
  /// AXIsProcessTrusted().
  virtual bool accessibility_trusted() = 0;
  /// CGPreflightListenEventAccess().
  virtual bool listen_event_access() = 0;
  /// CGRequestListenEventAccess(), its answer ignored.
  virtual void request_listen_event_access() = 0;
  /// Starts the system's `open` with `link` as its one argument, output discarded, neither
  /// waited for nor tracked.
  virtual void start_open(const std::string& link) = 0;
};

}  // namespace platform::mac
