// hotkeys.hpp: the engine's global hotkeys. Push-to-talk (one key, a chord of up to three
// keys, or a mouse button), cancel, paste-last, paste-raw and one combination per
// transform preset, turned into calls of the orchestrator's callbacks. While push-to-talk
// is CapsLock with suppression the key never switches the letter case; CapsLock is forced
// off before the hooks go in and after they come out, and a lone tap can still switch the
// case on request (toggle_caps_passthrough). On macOS the listen-only event tap of
// platform/mac_input.hpp (thread "orvel-hotkeys-mac") serves the same callbacks; this class
// keeps what its events mean.
//
// Threads: start/stop on the caller's thread; every callback runs on the hook facility's
// event thread (the mouse facility's for mouse push-to-talk, orvel-hotkeys-mac on macOS),
// always through one guard that logs and swallows what it throws. stop (and destruction)
// waits for orvel-hotkeys-mac to end, so no thread outlives the object; destruction after a
// start removes every hook first, so none calls into a destroyed object.
// Failures: start throws HotkeysError when a hook facility is missing; a setting that names
// no key is logged and replaced by that binding's default. stop never throws for a handle
// that is gone. The object keeps its own copy of the configuration section.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/config.hpp"
#include "platform/desktop.hpp"
#include "platform/mac_input.hpp"

namespace core {

class HotkeysError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kMousePrefix = "mouse:";
inline constexpr std::size_t kMaxComboKeys = 3;

/// What one Hotkeys object is made of: its configuration section, the orchestrator's
/// callbacks and the facilities it hooks.
struct HotkeysSetup {
  using Callback = std::function<void()>;
  using TransformCallback = std::function<void(const std::string& transform_id)>;
  using TransformHotkeys = std::vector<std::pair<std::string, std::string>>;  // (preset id, combination)

  // Every member has an initializer, so a designated initializer names only what it sets.
  HotkeysCfg cfg{};
  Callback on_ptt_down{}, on_ptt_up{}, on_cancel{};
  Callback on_paste_last{}, on_paste_raw{};  // empty: that combination is not registered
  Callback on_cmd_down{}, on_cmd_up{};
  std::string command_modifier{};    // "alt" …; empty: no command mode
  TransformCallback on_transform{};  // empty: no transform combination is registered
  TransformHotkeys transform_hotkeys{};
  platform::Services services = platform::system_services();
};

class Hotkeys {
 public:
  using Callback = HotkeysSetup::Callback;
  using TransformCallback = HotkeysSetup::TransformCallback;
  using TransformHotkeys = HotkeysSetup::TransformHotkeys;

  /// Touches no facility until start.
  explicit Hotkeys(HotkeysSetup setup);
  virtual ~Hotkeys();  // after a start: stop (failures logged), then waits for the event threads
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  /// Installs the hooks. Throws HotkeysError when the keyboard (or, for mouse push-to-talk,
  /// the mouse) hook facility is missing; on macOS when the Quartz binding is missing.
  virtual void start();
  /// Removes every hook and forces CapsLock off; may run any number of times.
  virtual void stop();
  /// One real CapsLock case switch past the suppressing push-to-talk hook. Returns at once:
  /// the work is handed to the hook facility's event thread. Never throws.
  virtual void toggle_caps_passthrough();

  /// True from a start that installed the keyboard hook (on macOS: created the event tap)
  /// until the next stop.
  virtual bool running() const;
  /// True after a start that found a hook facility missing (this system gives no global
  /// hooks, so the hotkeys do nothing), until a start succeeds. Safe from any thread.
  virtual bool unavailable() const { return _unavailable.load(); }

  /// The push-to-talk text in effect after start (the configured one, or the default when
  /// the configured one names no key).
  std::string effective_push_to_talk() const;


 private:
  // Handlers of the facilities' events.
  void _on_ptt_event(const platform::KeyEvent& event);
  void _on_cancel_event(const platform::KeyEvent& event);
  void _on_combo_key(const std::string& token, const platform::KeyEvent& event);
  bool _modifier_pressed();
  void _mac_on_event(const platform::mac::HotkeyTap::Event& event);  // an event of the macOS tap
  static void _safe(const Callback& fn, const std::string& name);
  std::shared_ptr<platform::Keyboard> _kb_now() const;
  std::optional<bool> _caps_led_on(platform::Keyboard* kb);
  void _send_caps_toggle(platform::Keyboard* kb);
  void _force_caps_off(platform::Keyboard* kb);
  void _caps_passthrough_on_event_thread(const std::shared_ptr<platform::Keyboard>& kb);
  void _start_combo_ptt(const std::vector<std::string>& tokens);
  void _start_mouse_ptt(const std::string& button);
  void _start_single_ptt(const std::string& spec);
  void _start();
  void _install_ptt();
  void _reset_fields();
  void _start_macos();
  void _stop_macos();
  void _mac_on_started(bool tap_created);
  std::string _mac_ptt_name() const;
  void _mac_add_combo(platform::mac::Quartz& q, const std::string& combo, Callback cb, const std::string& label);

  const HotkeysCfg _cfg;
  Callback _on_ptt_down, _on_ptt_up, _on_cancel, _on_paste_last, _on_paste_raw, _on_cmd_down, _on_cmd_up;
  std::string _command_modifier;
  TransformCallback _on_transform;
  TransformHotkeys _transform_hotkeys;
  std::vector<platform::HookHandle> _transform_hooks;
  platform::Services _services;

  mutable std::mutex _mu;  // guards the facility pointers and the chord sets
  std::shared_ptr<platform::Keyboard> _kb;
  std::shared_ptr<platform::Mouse> _mouse;
  std::atomic<platform::HookHandle> _ptt_hook{0};  // 0: none
  platform::HookHandle _mouse_ptt_down_hook = 0, _mouse_ptt_up_hook = 0;
  std::vector<platform::HookHandle> _combo_hooks;
  std::set<std::string> _combo_required, _combo_held;
  std::atomic<bool> _combo_active{false};
  platform::HookHandle _cancel_hook = 0, _paste_hook = 0, _paste_raw_hook = 0;
  std::atomic<bool> _ptt_active{false}, _cmd_active{false}, _synthetic{false};
  std::atomic<bool> _started{false};
  std::atomic<bool> _unavailable{false};
  bool _start_attempted = false;  // from a start (even a failed one) until the next stop
  std::string _ptt_note;  // the start line's note on the push-to-talk form
  std::string _ptt_spec, _cancel_spec, _paste_last_spec, _paste_raw_spec;

  // macOS
  std::int64_t _mac_ptt_keycode = -1;
  std::uint64_t _mac_ptt_mask = 0, _mac_cmd_mask = 0;
  std::string _mac_cmd_group;
  std::atomic<bool> _mac_ptt_held{false};
  struct MacComboEntry {
    Callback callback;
    std::uint64_t required;
    int keycode;
  };
  std::vector<MacComboEntry> _mac_combos;
  std::int64_t _mac_cancel_keycode = platform::mac::kKeyEscape;
  platform::mac::HotkeyTap _mac_tap;  // last: its thread uses the fields above until stopped
};

}  // namespace core
