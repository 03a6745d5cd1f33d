// hotkeys.cpp: hooks, handlers and CapsLock handling of the global hotkeys.
#include "core/input/hotkeys.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>

#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"
#include "core/input/detail/hotkey_specs.hpp"

namespace core {
namespace {

log::Logger& _log() { return log::get("orvel.hotkeys"); }

std::string _lower_strip(std::string_view s) { return text::lower(text::strip(s)); }

const char* _py_bool(bool b) { return b ? "True" : "False"; }

// The wait for a real hook to have seen the two synthetic CapsLock events before the
// push-to-talk hook goes back in: hooks receive injected input asynchronously.
constexpr double kInjectedSeenTimeout_s = 0.25;

}  // namespace

// ---- module functions -------------------------------------------------------------------

namespace detail {

std::optional<std::string> mouse_button_from_spec(std::string_view value) {
  const std::string v = _lower_strip(value);
  // The prefix is compared after trimming and lower-casing, so " Mouse:X2 " gives "x2". A bare
  // prefix gives an empty button name, not an absent one.
  if (v.rfind(kMousePrefix, 0) != 0) return std::nullopt;
  return v.substr(kMousePrefix.size());
}

std::optional<std::vector<std::string>> combo_tokens(std::string_view value) {
  const std::string v = text::strip(value);
  if (v.empty() || mouse_button_from_spec(v)) return std::nullopt;
  std::vector<std::string> names;
  std::size_t pos = 0;
  // Splits at each plus sign; the last part ends at the text's end, and pos then passes v.size()
  // and ends the loop. Empty and repeated parts are dropped: "Ctrl + ctrl+A" gives ctrl and a.
  while (pos <= v.size()) {
    const std::size_t plus = std::min(v.find('+', pos), v.size());
    const std::string part = _lower_strip(std::string_view(v).substr(pos, plus - pos));
    pos = plus + 1;
    if (part.empty() || std::find(names.begin(), names.end(), part) != names.end()) continue;
    names.push_back(part);
  }
  if (names.size() > kMaxComboKeys) {
    _log().warning("hotkeys: PTT-сочетание %r длиннее %d клавиш — беру первые %d", v, kMaxComboKeys,
                   kMaxComboKeys);
    names.resize(kMaxComboKeys);
  }
  // One name left is not a chord, so "ctrl+ctrl" gives none as well, and _install_ptt then hands
  // the whole text to the single-key hook.
  if (names.size() <= 1) return std::nullopt;
  return names;
}

}  // namespace detail

// ---- construction -----------------------------------------------------------------------

Hotkeys::Hotkeys(HotkeysSetup setup)
    : _cfg(std::move(setup.cfg)),
      _on_ptt_down(std::move(setup.on_ptt_down)),
      _on_ptt_up(std::move(setup.on_ptt_up)),
      _on_cancel(std::move(setup.on_cancel)),
      _on_paste_last(std::move(setup.on_paste_last)),
      _on_paste_raw(std::move(setup.on_paste_raw)),
      _on_cmd_down(std::move(setup.on_cmd_down)),
      _on_cmd_up(std::move(setup.on_cmd_up)),
      _command_modifier(std::move(setup.command_modifier)),
      _on_transform(std::move(setup.on_transform)),
      _transform_hotkeys(std::move(setup.transform_hotkeys)),
      _services(std::move(setup.services)) {}

Hotkeys::~Hotkeys() {
  // A hook left installed would call into a destroyed object. Hotkeys::stop, not an
  // override: a derived object is already gone here.
  if (_start_attempted) {
    try {
      Hotkeys::stop();
    } catch (const std::exception& e) {
      _log().debug("hotkeys: stop: %s", e.what());
    }
  }
  // Jobs posted to the event thread (the tap toggle) refer to this object, and so does the
  // hotkey thread of macOS: both end before it does.
  if (auto kb = _kb_now()) kb->drain();
  _mac_tap.stop();
}

std::shared_ptr<platform::Keyboard> Hotkeys::_kb_now() const {
  // Returns a counted copy, so callers use the keyboard without holding _mu and it stays alive for
  // the length of their call.
  std::lock_guard lock(_mu);
  return _kb;
}

bool Hotkeys::running() const { return is_macos() ? _mac_tap.running() : _started.load(); }

std::string Hotkeys::effective_push_to_talk() const {
  std::lock_guard lock(_mu);
  return _ptt_spec;
}

void Hotkeys::_safe(const Callback& fn, const std::string& name) {
  try {
    // An empty callback takes the same way as a failing one: it is logged under its name and
    // nothing is thrown into the hook that called.
    if (!fn) throw std::bad_function_call();
    fn();
  } catch (const std::exception& e) {
    _log().exception("hotkeys: ошибка в колбэке %s: %s", name, e.what());
  } catch (...) {
    _log().exception("hotkeys: ошибка в колбэке %s: %s", name, "неизвестная ошибка");
  }
}

// ---- CapsLock -----------------------------------------------------------------------------

std::optional<bool> Hotkeys::_caps_led_on(platform::Keyboard* kb) {
  // No value means the state is unknown (another platform, no keyboard, a failed read).
  // _force_caps_off acts on a definite true only, since a toggle sent on a guess could switch
  // CapsLock on.
  if (!is_windows() || !kb) return std::nullopt;
  try {
    return kb->is_toggled("caps lock");
  } catch (const std::exception& e) {
    _log().debug("hotkeys: не удалось прочитать состояние CapsLock: %s", e.what());
    return std::nullopt;
  }
}

void Hotkeys::_send_caps_toggle(platform::Keyboard* kb) {
  if (!is_windows() || !kb) return;
  try {
    kb->send("caps lock");
  } catch (const std::exception& e) {
    _log().debug("hotkeys: keybd_event(CapsLock): %s", e.what());
  }
}

void Hotkeys::_force_caps_off(platform::Keyboard* kb) {
  if (!is_windows()) return;
  if (_caps_led_on(kb) == std::optional<bool>(true)) {
    _send_caps_toggle(kb);
    _log().info("hotkeys: принудительно снят залипший CapsLock");
  }
}

void Hotkeys::toggle_caps_passthrough() {
  auto kb = _kb_now();
  if (!kb || !is_windows() || !_started) return;
  // Asks for the key in effect, not the configured one, because _install_ptt may have fallen back
  // to the default. With any other key no hook of ours stands in CapsLock's way.
  if (_lower_strip(effective_push_to_talk()) != "caps lock") return;
  // Lifting and re-installing the hook happens on the hook facility's event thread, in
  // order with the key events, never on the caller's short-lived timer thread.
  try {
    // The job holds its own reference to the keyboard but only a plain pointer to this object,
    // which is why stop() and the destructor drain the queue.
    kb->post([this, kb] { _caps_passthrough_on_event_thread(kb); });
  } catch (const std::exception& e) {
    _log().error("hotkeys: не удалось вернуть PTT-хук после tap-toggle: %s", e.what());
  }
}

void Hotkeys::_caps_passthrough_on_event_thread(const std::shared_ptr<platform::Keyboard>& kb) {
  if (!_started) return;  // stopped meanwhile: no hook to lift or to put back
  // While this is set, _on_ptt_event drops what it gets, so the CapsLock press sent below cannot
  // start a dictation.
  _synthetic = true;
  bool leave = false;
  try {
    // The handle is taken out of the field before unhooking, so that if the hook cannot be put
    // back, stop() finds 0 and does not release a stale handle.
    if (const auto h = _ptt_hook.exchange(0)) {
      try {
        kb->unhook(h);
      } catch (const platform::HookArgumentError& e) {
        _log().debug("hotkeys: unhook для tap-toggle: %s", e.what());
      }
    }
  } catch (...) {
    leave = true;
  }
  if (!leave) {
    _send_caps_toggle(kb.get());
    // The hook goes back only after the wait, or it could still catch the injected press and, with
    // suppress_capslock on, be asked to suppress the very toggle just sent.
    kb->wait_injected_seen(kInjectedSeenTimeout_s);
    try {
      const std::string spec = effective_push_to_talk();
      _ptt_hook = kb->hook_key(spec, [this](const platform::KeyEvent& e) { _on_ptt_event(e); },
                               _cfg.suppress_capslock);
    } catch (const std::exception& e) {
      _log().error("hotkeys: не удалось вернуть PTT-хук после tap-toggle: %s", e.what());
    }
  }
  // Cleared last, so events that arrive while the hook is being put back are ignored too.
  _synthetic = false;
  if (!leave) _log().debug("hotkeys: одиночный тап CapsLock → toggle регистра");
}

// ---- handlers -----------------------------------------------------------------------------

bool Hotkeys::_modifier_pressed() {
  // Without a modifier or a handler for it there is no Command Mode, and a failed key query below
  // also counts as not pressed: the press then starts an ordinary dictation.
  if (_command_modifier.empty() || !_on_cmd_down) return false;
  auto kb = _kb_now();
  if (!kb) return false;
  try {
    return kb->is_pressed(_command_modifier);
  } catch (const std::exception& e) {
    _log().debug("hotkeys: is_pressed(%r): %s", _command_modifier, e.what());
    return false;
  }
}

// The common end of the single-key, chord and mouse paths. It turns their events into strict
// pairs: one press callback, then one release callback of the same mode.
void Hotkeys::_on_ptt_event(const platform::KeyEvent& event) {
  if (_synthetic) return;
  if (event.event_type == "down") {
    if (_ptt_active) return;  // auto-repeat of the held key
    _ptt_active = true;
    // The modifier is read once, at the press. The release goes by the stored answer, so letting
    // go of the modifier first still ends with on_cmd_up.
    _cmd_active = _modifier_pressed();
    if (_cmd_active) _safe(_on_cmd_down, "on_cmd_down");
    else _safe(_on_ptt_down, "on_ptt_down");
  } else if (event.event_type == "up") {
    // A release without a recorded press, such as that of a key already held when the hook went
    // in, calls nothing.
    if (!_ptt_active) return;
    _ptt_active = false;
    const bool was_cmd = _cmd_active.exchange(false);
    if (was_cmd) _safe(_on_cmd_up, "on_cmd_up");
    else _safe(_on_ptt_up, "on_ptt_up");
  }
}

void Hotkeys::_on_cancel_event(const platform::KeyEvent& event) {
  if (event.event_type == "down") _safe(_on_cancel, "on_cancel");
}

void Hotkeys::_on_combo_key(const std::string& token, const platform::KeyEvent& event) {
  bool all_down;
  {
    // The lock covers the two sets only. It is released before _on_ptt_event, which runs callbacks
    // and takes _mu again through _kb_now.
    std::lock_guard lock(_mu);
    if (event.event_type == "down") {
      if (_combo_required.count(token)) _combo_held.insert(token);
    } else if (event.event_type == "up") {
      _combo_held.erase(token);
    } else {
      return;
    }
    // Starts false for an empty set, so an event that comes in after _reset_fields cannot pass for
    // a complete chord.
    all_down = !_combo_required.empty();
    for (const auto& k : _combo_required)
      if (!_combo_held.count(k)) all_down = false;
  }
  // Only changes are passed on. For ctrl+space, ctrl down does nothing, space down starts, and
  // releasing either key stops; repeats of a held key change nothing.
  if (all_down && !_combo_active) {
    _combo_active = true;
    _on_ptt_event(platform::KeyEvent{"down"});
  } else if (!all_down && _combo_active) {
    _combo_active = false;
    _on_ptt_event(platform::KeyEvent{"up"});
  }
}

// ---- start --------------------------------------------------------------------------------

void Hotkeys::_start_single_ptt(const std::string& spec) {
  auto kb = _kb_now();
  _ptt_hook = kb->hook_key(spec, [this](const platform::KeyEvent& e) { _on_ptt_event(e); }, _cfg.suppress_capslock);
  std::lock_guard lock(_mu);
  _ptt_spec = spec;
}

void Hotkeys::_start_combo_ptt(const std::vector<std::string>& tokens) {
  auto kb = _kb_now();
  {
    std::lock_guard lock(_mu);
    // Filled before the first hook goes in, because _on_combo_key may be called as soon as one
    // exists and checks its token against this set.
    _combo_required = std::set<std::string>(tokens.begin(), tokens.end());
    _combo_held.clear();
  }
  _combo_active = false;
  std::vector<platform::HookHandle> handles;
  try {
    for (const auto& t : tokens)
      handles.push_back(kb->hook_key(t, [this, t](const platform::KeyEvent& e) { _on_combo_key(t, e); },
                                     _cfg.suppress_capslock));
  } catch (const platform::UnknownKeyError&) {
    // Leave no half a chord behind when the caller falls back to another key.
    for (auto h : handles) {
      try {
        kb->unhook(h);
      } catch (const platform::HookArgumentError&) {
      }
    }
    std::lock_guard lock(_mu);
    _combo_required.clear();
    throw;
  }
  std::lock_guard lock(_mu);
  // Stored only when the whole chord is hooked, so stop() releases these keys one by one.
  _combo_hooks = std::move(handles);
}

void Hotkeys::_start_mouse_ptt(const std::string& button) {
  std::shared_ptr<platform::Mouse> mouse;
  // The mouse hooks are loaded only when push-to-talk is a mouse button, so other settings work
  // without them. The cause stays nested in the HotkeysError.
  try {
    mouse = platform::load(_services.mouse, "хуки мыши");
  } catch (const std::exception& e) {
    std::throw_with_nested(HotkeysError(
        std::string("hotkeys: push_to_talk назначен на кнопку мыши, но библиотека хуков мыши не установлена (") +
        e.what() + "). На Windows она входит в сборку движка: переустановите приложение."));
  }
  {
    std::lock_guard lock(_mu);
    // Kept before the buttons are hooked: if the second on_button throws, stop() still finds the
    // mouse and can remove the first hook with unhook_all.
    _mouse = mouse;
  }
  // Button events are passed on as key events, so the mouse shares the press and release pairing
  // and the Command Mode check of _on_ptt_event.
  const auto down = mouse->on_button(button, "down", [this] { _on_ptt_event(platform::KeyEvent{"down"}); });
  const auto up = mouse->on_button(button, "up", [this] { _on_ptt_event(platform::KeyEvent{"up"}); });
  std::lock_guard lock(_mu);
  _mouse_ptt_down_hook = down;
  _mouse_ptt_up_hook = up;
}

void Hotkeys::_install_ptt() {
  const std::string configured = _cfg.push_to_talk;
  auto install = [this](const std::string& spec) {
    {
      std::lock_guard lock(_mu);
      _ptt_spec = spec;
    }
    // The forms are tried from the most specific to the least: a mouse button, then a chord, then
    // the text as one key name.
    if (auto button = detail::mouse_button_from_spec(spec)) {
      _ptt_note = " (мышь, suppress не поддерживается)";
      return _start_mouse_ptt(*button);
    }
    if (auto combo = detail::combo_tokens(spec)) {
      _ptt_note = " (сочетание " + std::to_string(combo->size()) + " клавиш, suppress=" +
                  _py_bool(_cfg.suppress_capslock) + ")";
      return _start_combo_ptt(*combo);
    }
    _ptt_note = std::string(" (suppress=") + _py_bool(_cfg.suppress_capslock) + ")";
    _start_single_ptt(spec);
  };
  try {
    install(configured);
  } catch (const platform::UnknownKeyError& e) {
    // A default-constructed configuration supplies the fallback. Only an unknown key name leads
    // here; other errors, and a failure of the fallback itself, go up to the caller of start().
    const std::string fallback = HotkeysCfg{}.push_to_talk;
    _log().warning("hotkeys: push_to_talk=%r не распознан (%s) — беру значение по умолчанию %r", configured,
                   e.what(), fallback);
    install(fallback);
  }
}

void Hotkeys::start() {
  try {
    _start();
  } catch (const HotkeysError&) {
    // Set for a HotkeysError only, which the loaders of the hook libraries raise here; an
    // exception of another type passes through and leaves the flag as it was.
    _unavailable = true;
    throw;
  }
  _unavailable = false;
}

void Hotkeys::_start() {
  // Set before anything is hooked, so the destructor also cleans up after a start that failed
  // halfway.
  _start_attempted = true;
  if (is_macos()) {
    _start_macos();
    return;
  }
  std::shared_ptr<platform::Keyboard> kb;
  try {
    kb = platform::load(_services.keyboard, "хуки клавиатуры");
  } catch (const std::exception& e) {
    std::throw_with_nested(HotkeysError(
        std::string("hotkeys: библиотека клавиатурных хуков не установлена (") + e.what() +
        "). На Windows она входит в сборку движка: переустановите приложение."));
  }
  {
    std::lock_guard lock(_mu);
    _kb = kb;
  }
  // Done before the push-to-talk hook exists, so the press it may send cannot reach our own
  // handler.
  _force_caps_off(kb.get());
  _started = true;

  _install_ptt();

  // Cancel, paste-last and paste-raw fall back to their defaults when they name no key.
  auto with_default = [](const char* binding, const std::string& value, const std::string& fallback,
                         const std::function<platform::HookHandle(const std::string&)>& install,
                         std::string& effective) {
    // `effective` is set before each attempt, so it names the binding in use. A fallback that
    // fails as well throws out of the handler and ends the start.
    try {
      effective = value;
      return install(value);
    } catch (const platform::UnknownKeyError& e) {
      _log().warning("hotkeys: %s=%r не распознан (%s) — беру значение по умолчанию %r", binding, value, e.what(),
                     fallback);
      effective = fallback;
      return install(fallback);
    }
  };
  const HotkeysCfg defaults;
  _cancel_hook = with_default(
      "cancel", _cfg.cancel, defaults.cancel,
      [&](const std::string& k) {
        // The last argument is false, so the cancel key is not suppressed and still does its usual
        // work in the focused program.
        return kb->hook_key(k, [this](const platform::KeyEvent& e) { _on_cancel_event(e); }, false);
      },
      _cancel_spec);
  // Set even when no hook follows, so that the log line at the end shows the configured binding;
  // an empty one shows as a dash.
  _paste_last_spec = _cfg.paste_last;
  if (_on_paste_last && !_cfg.paste_last.empty()) {
    _paste_hook = with_default(
        "paste_last", _cfg.paste_last, defaults.paste_last,
        [&](const std::string& c) { return kb->add_hotkey(c, [this] { _safe(_on_paste_last, "on_paste_last"); }); },
        _paste_last_spec);
  }
  _paste_raw_spec = _cfg.paste_raw;
  if (_on_paste_raw && !_cfg.paste_raw.empty()) {
    _paste_raw_hook = with_default(
        "paste_raw", _cfg.paste_raw, defaults.paste_raw,
        [&](const std::string& c) { return kb->add_hotkey(c, [this] { _safe(_on_paste_raw, "on_paste_raw"); }); },
        _paste_raw_spec);
  }
  if (_on_transform) {
    for (const auto& [tid, combo] : _transform_hotkeys) {
      if (combo.empty()) continue;
      // A transform has no default to fall back to, so a rejected combination is logged and
      // skipped, and the others are still registered.
      try {
        const std::string label = "on_transform[" + tid + "]";
        // The id and the label are copied into the handler, which outlives this loop. The inner
        // lambda may hold a reference, since _safe runs it at once.
        _transform_hooks.push_back(kb->add_hotkey(combo, [this, tid = tid, label] {
          _safe([this, &tid] { _on_transform(tid); }, label);
        }));
      } catch (const platform::HookArgumentError& e) {
        _log().warning("hotkeys: не зарегистрировал трансформ %s (%s): %s", tid, combo, e.what());
      }
    }
  }

  const std::string ptt = effective_push_to_talk();
  const std::string dash = "—";
  _log().info("hotkeys: PTT=%s%s, cancel=%s, paste_last=%s, paste_raw=%s, command=%s, трансформов=%d", ptt, _ptt_note,
              _cancel_spec, _paste_last_spec.empty() ? dash : _paste_last_spec,
              _paste_raw_spec.empty() ? dash : _paste_raw_spec,
              _command_modifier.empty() ? dash : _command_modifier + "+" + ptt, _transform_hooks.size());
}

// ---- stop ---------------------------------------------------------------------------------

void Hotkeys::_reset_fields() {
  // _kb is left in place on purpose of the later calls: the destructor still drains through it
  // after stop().
  std::lock_guard lock(_mu);
  _ptt_hook = 0;
  _mouse.reset();
  _mouse_ptt_down_hook = _mouse_ptt_up_hook = 0;
  _cancel_hook = _paste_hook = _paste_raw_hook = 0;
  _combo_hooks.clear();
  _transform_hooks.clear();
  _combo_required.clear();
  _combo_held.clear();
  _combo_active = false;
  _ptt_active = false;
  _cmd_active = false;
}

void Hotkeys::stop() {
  if (is_macos()) {
    _stop_macos();
    _start_attempted = false;
    return;
  }
  // Cleared before the drain, so a queued tap toggle that has not begun returns at once instead of
  // putting a hook back.
  _started = false;
  auto kb = _kb_now();
  if (kb) {
    kb->drain();  // a tap toggle already queued finishes before the hooks go
    // Two lists, because key hooks are released by unhook and combinations by remove_hotkey. A
    // handle of 0 stands for a hook that was not installed and is skipped.
    std::vector<platform::HookHandle> key_hooks{_ptt_hook.load(), _cancel_hook};
    std::vector<platform::HookHandle> combos{_paste_hook, _paste_raw_hook};
    {
      std::lock_guard lock(_mu);
      // The handles are copied under the lock and released without it, since a handler running
      // meanwhile may need _mu.
      key_hooks.insert(key_hooks.end(), _combo_hooks.begin(), _combo_hooks.end());
      combos.insert(combos.end(), _transform_hooks.begin(), _transform_hooks.end());
    }
    for (auto h : key_hooks) {
      if (!h) continue;
      try {
        kb->unhook(h);
      } catch (const platform::HookArgumentError& e) {
        _log().debug("hotkeys: unhook: %s", e.what());
      }
    }
    for (auto h : combos) {
      if (!h) continue;
      try {
        kb->remove_hotkey(h);
      } catch (const platform::HookArgumentError& e) {
        _log().debug("hotkeys: remove_hotkey: %s", e.what());
      }
    }
    try {
      // Reaches hooks that no field holds, such as the first keys of a chord whose start broke off
      // with an error other than an unknown key.
      kb->unhook_all();
    } catch (const std::exception& e) {
      _log().debug("hotkeys: unhook_all: %s", e.what());
    }
  }
  std::shared_ptr<platform::Mouse> mouse;
  {
    std::lock_guard lock(_mu);
    mouse = _mouse;
  }
  if (mouse) {
    for (auto h : {_mouse_ptt_down_hook, _mouse_ptt_up_hook}) {
      if (!h) continue;
      try {
        mouse->remove(h);
      } catch (const platform::HookArgumentError& e) {
        _log().debug("hotkeys: mouse unhook: %s", e.what());
      }
    }
    try {
      mouse->unhook_all();
    } catch (const std::exception& e) {
      _log().debug("hotkeys: mouse unhook_all: %s", e.what());
    }
  }
  _reset_fields();
  // Comes after the hooks are gone, so no handler of ours sees the press it may send. Without a
  // keyboard it does nothing.
  _force_caps_off(kb.get());
  _start_attempted = false;  // only once every hook is gone: a failed stop is tried again at destruction
}

// ---- macOS --------------------------------------------------------------------------------

void Hotkeys::_mac_add_combo(platform::mac::Quartz& q, const std::string& combo, Callback cb,
                             const std::string& label) {
  if (combo.empty() || !cb) return;
  const platform::mac::Combo parsed = platform::mac::parse_combo(combo);
  // A combination of modifiers alone has no key code and cannot be matched by _mac_on_event, which
  // looks for a key press, so it is left out.
  if (!parsed.keycode) {
    _log().warning("hotkeys(mac): combo %r (%s) не распознан — пропуск", combo, label);
    return;
  }
  std::uint64_t required = 0;
  // The flags of all modifier groups are joined into one mask: cmd+shift+v requires the cmd and
  // shift bits together with the key code of v.
  for (const auto& g : parsed.groups) required |= platform::mac::flag_mask(q, g);
  _mac_combos.push_back({[cb = std::move(cb), label] { _safe(cb, label); }, required, *parsed.keycode});
}

std::string Hotkeys::_mac_ptt_name() const {
  return text::lower(_cfg.push_to_talk_mac.empty() ? std::string("right_option") : _cfg.push_to_talk_mac);
}

void Hotkeys::_start_macos() {
  std::shared_ptr<platform::mac::Quartz> q;
  try {
    q = platform::load(_services.quartz, "Quartz");
  } catch (const std::exception& e) {
    std::throw_with_nested(HotkeysError(std::string("hotkeys(mac): привязки Quartz не установлены (") + e.what() +
                                        "); установите зависимости движка для macOS."));
  }
  const auto ptt = platform::mac::modifier_key(_mac_ptt_name()).value_or(*platform::mac::modifier_key("right_option"));
  _mac_ptt_keycode = ptt.keycode;
  _mac_ptt_mask = platform::mac::flag_mask(*q, ptt.group);

  // Reset on each start, since a modifier that is empty or not recognised must leave the mask at
  // 0, which means no Command Mode.
  _mac_cmd_mask = 0;
  _mac_cmd_group.clear();
  if (!_command_modifier.empty() && _on_cmd_down) {
    if (auto g = platform::mac::group_of_word(_lower_strip(_command_modifier))) {
      _mac_cmd_group = *g;
      _mac_cmd_mask = platform::mac::flag_mask(*q, *g);
    }
  }
  const auto cancel = platform::mac::parse_combo(_cfg.cancel.empty() ? std::string("esc") : _cfg.cancel);
  // Only the key of the cancel combination is used, not its modifiers; without a recognised key it
  // is Escape.
  _mac_cancel_keycode = cancel.keycode.value_or(platform::mac::kKeyEscape);

  _mac_combos.clear();
  _mac_add_combo(*q, _cfg.paste_last, _on_paste_last, "on_paste_last");
  _mac_add_combo(*q, _cfg.paste_raw, _on_paste_raw, "on_paste_raw");
  if (_on_transform) {
    for (const auto& [tid, combo] : _transform_hotkeys)
      _mac_add_combo(*q, combo, [this, tid = tid] { _on_transform(tid); }, "on_transform[" + tid + "]");
  }
  // Comes last because the handlers read the key codes, masks and combinations set above without a
  // lock. `q` is moved away here and must not be used afterwards.
  _mac_tap.start(std::move(q), {[this](const platform::mac::HotkeyTap::Event& e) { _mac_on_event(e); },
                                [this](bool created) { _mac_on_started(created); }});
}

void Hotkeys::_mac_on_started(bool tap_created) {
  if (!tap_created) {
    _log().error(
        "hotkeys(mac): CGEventTap не создан — нет разрешения «Мониторинг ввода» (System Settings → Privacy & "
        "Security → Input Monitoring). Хоткеи мертвы; выдайте разрешение и ПЕРЕЗАПУСТИТЕ приложение.");
    return;
  }
  _log().info("hotkeys(mac): PTT=%s (keycode %d), cancel=%d, combo=%d, command=%s", _mac_ptt_name(), _mac_ptt_keycode,
              _mac_cancel_keycode, _mac_combos.size(), _mac_cmd_mask ? "on" : "off");
}

void Hotkeys::_mac_on_event(const platform::mac::HotkeyTap::Event& event) {
  const std::uint64_t flags = event.flags;
  if (event.kind == platform::mac::HotkeyTap::Kind::FlagsChanged) {
    // The flag belongs to the whole modifier group, so the key code tells the chosen key from its
    // twin on the other side.
    if (event.keycode != _mac_ptt_keycode) return;
    // A flags event does not say whether the key went down or up; the group's bit in the new flags
    // does.
    const bool pressed = (flags & _mac_ptt_mask) != 0;
    if (pressed && !_mac_ptt_held) {
      _mac_ptt_held = true;
      bool cmd = _mac_cmd_mask != 0 && (flags & _mac_cmd_mask) != 0;
      if (cmd && _mac_ptt_mask == _mac_cmd_mask) {
        // The push-to-talk key itself sets its group's flag: Command Mode needs another
        // key of that group held.
        cmd = false;
        for (int k : platform::mac::keycodes_of_group(_mac_cmd_group))
          if (k != _mac_ptt_keycode && _mac_tap.modifier_held(k)) cmd = true;
      }
      _cmd_active = cmd;
      if (cmd && _on_cmd_down) _safe(_on_cmd_down, "on_cmd_down");
      else _safe(_on_ptt_down, "on_ptt_down");
    } else if (!pressed && _mac_ptt_held) {
      _mac_ptt_held = false;
      const bool was = _cmd_active.exchange(false);
      // Without an on_cmd_up handler the release is reported through on_ptt_up, so a press is
      // still followed by a release callback.
      if (was && _on_cmd_up) _safe(_on_cmd_up, "on_cmd_up");
      else _safe(_on_ptt_up, "on_ptt_up");
    }
    return;
  }
  // Checked before the combinations, so one that uses the cancel key does not fire.
  if (event.keycode == _mac_cancel_keycode) {
    _safe(_on_cancel, "on_cancel");
    return;
  }
  // Extra modifiers do not prevent a match: with both cmd+v and cmd+shift+v set, pressing
  // cmd+shift+v runs both callbacks.
  for (const auto& c : _mac_combos)
    if (c.keycode == event.keycode && (flags & c.required) == c.required) c.callback();
}

void Hotkeys::_stop_macos() {
  // The tap ends first, so no late event can set the flags again after they are cleared.
  _mac_tap.stop();
  _mac_ptt_held = false;
  _cmd_active = false;
}

}  // namespace core
