// mac_input.hpp: the macOS keyboard as the hotkeys and the inserter use it, built on the
// Quartz binding of mac.hpp: the key codes and modifier groups of the keys the settings can
// name, the listen-only event tap with its own thread and run loop, and synthetic key
// presses and typing. Implemented in platform/mac/ over the binding alone, so it runs (with a
// fake binding) on any system.
//
// Modifier groups are "alt" (Option), "cmd" (Command), "ctrl" (Control), "shift" and "fn".
// Key codes are the macOS virtual key codes of the keys at those places on the US layout.
// Thread-safety: the tables are constant; HotkeyTap as documented below.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "platform/mac.hpp"

namespace platform::mac {

inline constexpr int kKeyC = 8, kKeyV = 9, kKeyReturn = 36, kKeyEscape = 53;

/// A modifier key that can serve as the push-to-talk key.
struct ModifierKey {
  std::string_view name;  // "right_option", "left_command", "fn", …
  int keycode;
  std::string_view group;
};

/// The modifier key of a push-to-talk name (as written, lower case); none for other names.
std::optional<ModifierKey> modifier_key(std::string_view name);
/// The group of a modifier word of a combination: "alt", "option", "opt" → alt; "cmd",
/// "command", "win", "meta", "super" → cmd; "ctrl", "control" → ctrl; "shift"; "fn".
std::optional<std::string> group_of_word(std::string_view word);
/// The group of a modifier key's key code (left or right key); none for other keys.
std::optional<std::string_view> group_of_keycode(std::int64_t keycode);
/// The key codes of a group's keys.
std::span<const int> keycodes_of_group(std::string_view group);
/// The group's bit in event flags, as the binding's flag constant gives it; 0 when the
/// binding lacks the constant.
std::uint64_t flag_mask(Quartz& quartz, std::string_view group);

/// A key combination: its modifier groups and its base key code (none when no piece names
/// a base key: letters, digits, esc/escape, space, tab, return/enter).
struct Combo {
  std::set<std::string> groups;
  std::optional<int> keycode;
};
/// Lower-cases the text, drops blanks and splits it at "+"; unknown pieces are ignored and
/// a later base key replaces an earlier one.
Combo parse_combo(std::string_view combo);

/// Event flags of Command (kCGEventFlagMaskCommand), its documented value when the binding
/// lacks the constant.
std::uint64_t command_flag(Quartz& quartz);
/// One key press: key-down then key-up of `keycode`, the flags set to exactly `flag_mask`
/// when it is not 0 (left as created otherwise). Throws what the binding throws.
void post_key_press(Quartz& quartz, int keycode, std::uint64_t flag_mask = 0);
/// Types UTF-8 text one character at a time: a key-down and a key-up on key code 0 carrying
/// the character (its surrogate pair beyond the BMP). No flags, no waits; a line feed is a
/// character like any other. Throws what the binding throws.
void post_text(Quartz& quartz, std::string_view utf8);

/// The listen-only event tap of the global hotkeys: key-down and flags-changed events of the
/// whole session, on the thread "orvel-hotkeys-mac" that runs the tap's run loop. It never
/// swallows or changes an event, re-enables itself when the system disabled it, and keeps
/// which modifier keys are held. Its own failures go to the logger "orvel.hotkeys".
///
/// Threads: start and stop on one caller thread; handlers, and modifier_held, on the tap
/// thread; running from any thread. stop (and destruction) returns only once the tap thread
/// has ended.
class HotkeyTap {
 public:
  enum class Kind { KeyDown, FlagsChanged };
  struct Event {
    Kind kind;
    std::int64_t keycode;
    std::uint64_t flags;
  };
  struct Handlers {
    /// Each key-down and flags-changed event, one at a time. What it throws is logged.
    std::function<void(const Event&)> on_event;
    /// Once: false when the system refused the tap (the thread then ends), true once the tap
    /// is enabled in the run loop, before the loop runs.
    std::function<void(bool created)> on_started;
  };

  HotkeyTap() = default;
  ~HotkeyTap();
  HotkeyTap(const HotkeyTap&) = delete;
  HotkeyTap& operator=(const HotkeyTap&) = delete;

  /// Starts the tap thread and returns at once; it does not learn whether the tap was created.
  void start(std::shared_ptr<Quartz> quartz, Handlers handlers);
  /// Stops the run loop until the thread has ended, then disables the tap. A failing call is
  /// logged at debug level; may run any number of times.
  void stop();
  /// A tap was created and not stopped since.
  bool running() const { return tap_.load() != 0; }
  /// Whether the modifier key is held, as far as the flags-changed events have shown.
  bool modifier_held(std::int64_t keycode) const { return held_.count(keycode) > 0; }

 private:
  void run_(const std::stop_token& stop);
  void on_tap_(std::int64_t event_type, std::int64_t keycode, std::uint64_t flags);
  void track_modifier_(std::int64_t keycode, std::uint64_t flags);

  std::shared_ptr<Quartz> quartz_;
  Handlers handlers_;
  std::int64_t key_down_ = -1, flags_changed_ = -1;
  std::uint64_t event_mask_ = 0;
  std::set<std::int64_t> held_;  // modifier key codes held, tap thread only
  std::atomic<std::uintptr_t> tap_{0}, run_loop_{0};
  core::NamedThread thread_;  // last: it uses every member above
};

}  // namespace platform::mac
