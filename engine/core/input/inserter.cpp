// inserter.cpp: focus check, clipboard paste with restore, typing, Enter, selection copy.
#include "core/input/inserter.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"

namespace core {
namespace {

log::Logger& _log() { return log::get("orvel.inserter"); }

constexpr double kFocusSettle_s = 0.05;     // after SetForegroundWindow / activation
constexpr double kModifiersSettle_s = 0.03; // after the modifier key-ups
constexpr const char* kModifiers[] = {"ctrl", "alt", "shift", "windows"};
// How long a target may take to read the pasted text: a window busy for a moment still gets
// it; after this the paste is given up on, and a later read by the target gets nothing.
constexpr double kPasteTakenWithin_s = 3.0;
// How long the user's clipboard waits for a paste given up on before it comes back anyway: a
// target that wakes later reads it instead of nothing (and pastes it).
constexpr double kLateReadWithin_s = 30.0;
// How long saving the user's clipboard may go on: a program that renders its content only
// when asked may take long over each form. The text is always saved; the forms not copied
// in this time are not put back.
constexpr double kSaveWithin_s = 0.3;

/// The target never read the offered text: the paste did not happen.
class NotPasted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Whether saved content can be put back: an empty clipboard can (by emptying it); content
/// none of whose forms could be copied cannot, and the clipboard is then left as it is.
bool _restorable(const std::optional<platform::ClipboardContent>& saved) {
  return saved && (saved->held == 0 || !saved->forms.empty());
}

bool _blank(std::string_view text) {
  for (char32_t c : text::decode_utf8_replace(text))
    if (!text::is_space(c)) return false;
  return true;
}

}  // namespace

Inserter::Inserter(InsertCfg cfg, platform::Services services, const Clock* clock, Sleep sleep)
    : cfg_(std::move(cfg)), services_(std::move(services)), clock_(clock ? clock : &system_clock()), sleep_(std::move(sleep)) {}

void Inserter::_sleep(double seconds) {
  if (sleep_) return sleep_(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- facilities -----------------------------------------------------------------------------

namespace {

// Loads a facility once and keeps it; a loader that fails becomes the inserter's error naming
// the library the user lacks.
template <class T>
std::shared_ptr<T> load_kept(std::mutex& mu, std::shared_ptr<T>& kept,
                             const std::function<std::shared_ptr<T>()>& loader, std::string_view what,
                             const char* library) {
  {
    std::lock_guard lock(mu);
    if (kept) return kept;
  }
  std::shared_ptr<T> loaded;
  try {
    loaded = platform::load(loader, what);
  } catch (const std::exception& e) {
    throw InserterError(std::string("не установлена библиотека ") + library + " (" + e.what() +
                        ") — она нужна на Windows");
  }
  std::lock_guard lock(mu);
  return kept = loaded;
}

}  // namespace

std::shared_ptr<platform::WindowFunctions> Inserter::_gui() {
  return load_kept(mu_, gui_, services_.windows, "оконные функции", "оконных функций");
}

std::shared_ptr<platform::Clipboard> Inserter::_clip() {
  return load_kept(mu_, clip_, services_.clipboard, "буфер обмена", "буфера обмена");
}

std::shared_ptr<platform::Keyboard> Inserter::_kb() {
  return load_kept(mu_, kb_, services_.keyboard, "ввод с клавиатуры", "клавиатурного ввода");
}

// ---- target and focus -------------------------------------------------------------------------

TargetWindow Inserter::capture_target() {
  if (is_macos()) return _mac_capture_target();
  if (!is_windows()) return TargetWindow{};
  auto gui = _gui();
  TargetWindow t;
  t.hwnd = gui->foreground_window();
  try {
    t.title = gui->window_text(t.hwnd);
  } catch (const std::exception& e) {
    _log().debug("inserter: GetWindowText: %s", e.what());
    t.title.clear();
  }
  return t;
}

bool Inserter::_window_alive(const std::optional<TargetWindow>& target) {
  if (!target || target->hwnd == 0) return false;
  try {
    return _gui()->is_window(target->hwnd);
  } catch (...) {
    // No window functions to ask: the target counts as gone, which the result reports.
    return false;
  }
}

Inserter::Focus Inserter::_ensure_focus(const std::optional<TargetWindow>& target) {
  if (!target || target->hwnd == 0) return Focus::NoTarget;
  auto gui = _gui();
  if (gui->foreground_window() == target->hwnd) return Focus::Focused;
  if (!_window_alive(target)) return Focus::Refused;
  if (!cfg_.focus_return) return Focus::Refused;
  try {
    gui->set_foreground_window(target->hwnd);
  } catch (const std::exception& e) {
    _log().warning("inserter: не удалось вернуть фокус целевому окну: %s", e.what());
    return Focus::Refused;
  }
  _sleep(kFocusSettle_s);
  return gui->foreground_window() == target->hwnd ? Focus::Focused : Focus::Refused;
}

// ---- insertion steps --------------------------------------------------------------------------

void Inserter::_release_modifiers(platform::Keyboard& kb) {
  for (const char* name : kModifiers) {
    try {
      kb.release(name);
    } catch (const std::exception& e) {
      _log().debug("inserter: release(%s): %s", name, e.what());
    }
  }
  _sleep(kModifiersSettle_s);
}

// The text is offered by delayed rendering, so the clipboard tells when the target has read
// it: the old content comes back only after that (and the paste delay), never under a target
// that is still to paste, and a target that never reads it fails the insertion.
void Inserter::_paste_text(std::string_view text, const std::optional<TargetWindow>& target) {
  auto clip = _clip();
  auto kb = _kb();
  std::optional<platform::ClipboardContent> previous;
  try {
    previous = clip->save(kSaveWithin_s);
  } catch (const std::exception& e) {
    _log().debug("inserter: не удалось прочитать буфер: %s", e.what());
  }
  clip->offer_text(text, target ? target->hwnd : 0);
  _release_modifiers(*kb);
  clip->paste_sent();  // before the chord: a quick target reads while the call still returns
  kb->send("ctrl+v");
  if (!clip->wait_taken(kPasteTakenWithin_s)) {
    // Whatever the target does when it wakes, it gets nothing: the text stays "not inserted",
    // as reported. The user's content comes back after its late read, or after a while.
    std::optional<platform::ClipboardContent> then;
    if (cfg_.restore_clipboard && _restorable(previous)) then = std::move(previous);
    clip->withdraw_offer(std::move(then), kLateReadWithin_s);
    throw NotPasted("окно не забрало текст из буфера обмена");
  }
  _sleep(cfg_.paste_delay_ms / 1000.0);
  if (cfg_.restore_clipboard && _restorable(previous)) {
    try {
      clip->restore(*previous);
    } catch (const std::exception& e) {
      _log().debug("inserter: не удалось восстановить буфер: %s", e.what());
    }
  }
}

void Inserter::_type_text(std::string_view text) {
  auto kb = _kb();
  _release_modifiers(*kb);
  kb->write(text);
}

void Inserter::_press_enter() {
  auto kb = _kb();
  _sleep(cfg_.send_enter_delay_ms / 1000.0);
  _release_modifiers(*kb);
  kb->send("enter");
}

// The steps of an insertion on each system; the order around them is the same on both.
struct Inserter::Steps {
  std::string_view log_prefix;
  Focus (Inserter::*ensure_focus)(const std::optional<TargetWindow>&);
  bool (Inserter::*window_alive)(const std::optional<TargetWindow>&);
  void (Inserter::*type_text)(std::string_view);
  void (Inserter::*paste_text)(std::string_view, const std::optional<TargetWindow>&);
  void (Inserter::*press_enter)();
};

const Inserter::Steps Inserter::kWindowsSteps{"inserter",           &Inserter::_ensure_focus,
                                              &Inserter::_window_alive, &Inserter::_type_text,
                                              &Inserter::_paste_text,   &Inserter::_press_enter};
const Inserter::Steps Inserter::kMacSteps{"inserter(mac)",            &Inserter::_mac_ensure_focus,
                                          &Inserter::_mac_window_alive, &Inserter::_mac_type_text,
                                          &Inserter::_mac_paste_text,   &Inserter::_mac_press_enter};

InsertResult Inserter::insert(std::string_view text, const std::optional<TargetWindow>& target, AfterInsert after) {
  InsertResult r;
  r.window_title = target ? target->title : std::string();
  if (_blank(text)) {
    r.reason = "empty";
    return r;
  }
  if (!is_macos() && !is_windows()) {
    r.reason = "backend_error";
    return r;
  }
  const Steps& steps = is_macos() ? kMacSteps : kWindowsSteps;
  const double start = clock_->perf_counter();
  try {
    if ((this->*steps.ensure_focus)(target) == Focus::Refused) {
      r.reason = (this->*steps.window_alive)(target) ? "focus_changed" : "target_gone";
      return r;
    }
    if (cfg_.method == "type") (this->*steps.type_text)(text);
    else (this->*steps.paste_text)(text, target);
    if (after == AfterInsert::PressEnter) (this->*steps.press_enter)();
  } catch (const InserterError& e) {
    _log().error("%s: %s", steps.log_prefix, e.what());
    r.reason = "backend_error";
    return r;
  } catch (const NotPasted& e) {
    _log().warning("%s: %s за %.0f с — вставка отменена: очнувшись, окно текста не получит, "
                   "прежнее содержимое буфера вернётся",
                   steps.log_prefix, e.what(), kPasteTakenWithin_s);
    r.reason = "not_pasted";
    return r;
  } catch (const std::exception& e) {
    _log().exception("%s: непредвиденная ошибка вставки: %s", steps.log_prefix, e.what());
    r.reason = "backend_error";
    return r;
  }
  r.ok = true;
  r.latency_ms = (clock_->perf_counter() - start) * 1000.0;
  return r;
}

std::string Inserter::capture_selection() {
  if (is_macos()) return _mac_capture_selection();
  if (!is_windows()) return {};
  try {
    auto clip = _clip();
    auto kb = _kb();
    std::optional<platform::ClipboardContent> previous;
    try {
      previous = clip->save(kSaveWithin_s);
    } catch (const std::exception& e) {
      _log().debug("inserter: selection: буфер нечитаем: %s", e.what());
    }
    clip->set_text("", /*transient=*/true);
    _release_modifiers(*kb);
    kb->send("ctrl+c");
    _sleep(cfg_.paste_delay_ms / 1000.0);
    std::string selection = clip->get_text();
    if (_restorable(previous)) {
      try {
        clip->restore(*previous);
      } catch (const std::exception& e) {
        _log().debug("inserter: selection: буфер не восстановлен: %s", e.what());
      }
    }
    return selection;
  } catch (const std::exception& e) {
    _log().warning("inserter: не удалось захватить выделение: %s", e.what());
    return {};
  }
}

// ---- macOS --------------------------------------------------------------------------------------

TargetWindow Inserter::_mac_capture_target() {
  try {
    auto app = platform::load(services_.appkit, "AppKit")->frontmost_application();
    if (!app) return TargetWindow{};
    return TargetWindow{0, app->localized_name, app->pid};
  } catch (const std::exception& e) {
    _log().debug("inserter(mac): capture_target: %s", e.what());
    return TargetWindow{};
  }
}

bool Inserter::_mac_window_alive(const std::optional<TargetWindow>& target) {
  if (!target || target->pid == 0) return false;
  try {
    return platform::load(services_.appkit, "AppKit")->application_running(target->pid);
  } catch (...) {
    // No AppKit to ask: the target counts as gone, which the result reports.
    return false;
  }
}

Inserter::Focus Inserter::_mac_ensure_focus(const std::optional<TargetWindow>& target) {
  if (!target || target->pid == 0) return Focus::NoTarget;
  try {
    auto ak = platform::load(services_.appkit, "AppKit");
    auto front = ak->frontmost_application();
    if (front && front->pid == target->pid) return Focus::Focused;
    if (!_mac_window_alive(target)) return Focus::Refused;
    if (!cfg_.focus_return) return Focus::Refused;
    if (!ak->activate(target->pid)) return Focus::Refused;
    _sleep(kFocusSettle_s);
    front = ak->frontmost_application();
    return front && front->pid == target->pid ? Focus::Focused : Focus::Refused;
  } catch (const std::exception& e) {
    _log().warning("inserter(mac): не удалось вернуть фокус целевому окну: %s", e.what());
    return Focus::Refused;
  }
}

std::shared_ptr<platform::mac::Quartz> Inserter::_mac_quartz() { return platform::load(services_.quartz, "Quartz"); }

void Inserter::_mac_paste_text(std::string_view text, const std::optional<TargetWindow>&) {
  auto ak = platform::load(services_.appkit, "AppKit");
  std::optional<std::string> previous;
  try {
    previous = ak->pasteboard_string();
  } catch (const std::exception& e) {
    _log().debug("inserter(mac): буфер нечитаем: %s", e.what());
  }
  ak->pasteboard_set_string(text);
  auto q = _mac_quartz();
  platform::mac::post_key_press(*q, platform::mac::kKeyV, platform::mac::command_flag(*q));
  _sleep(cfg_.paste_delay_ms / 1000.0);
  if (cfg_.restore_clipboard && previous) {
    try {
      ak->pasteboard_set_string(*previous);
    } catch (const std::exception& e) {
      _log().debug("inserter(mac): буфер не восстановлен: %s", e.what());
    }
  }
}

void Inserter::_mac_type_text(std::string_view text) { platform::mac::post_text(*_mac_quartz(), text); }

void Inserter::_mac_press_enter() {
  _sleep(cfg_.send_enter_delay_ms / 1000.0);
  platform::mac::post_key_press(*_mac_quartz(), platform::mac::kKeyReturn);
}

std::string Inserter::_mac_capture_selection() {
  try {
    auto ak = platform::load(services_.appkit, "AppKit");
    std::optional<std::string> previous;
    try {
      previous = ak->pasteboard_string();
    } catch (...) {
      // An unreadable pasteboard has nothing to restore afterwards.
    }
    ak->pasteboard_set_string("");
    auto q = _mac_quartz();
    platform::mac::post_key_press(*q, platform::mac::kKeyC, platform::mac::command_flag(*q));
    _sleep(cfg_.paste_delay_ms / 1000.0);
    std::string selection = ak->pasteboard_string().value_or("");
    if (previous) {
      try {
        ak->pasteboard_set_string(*previous);
      } catch (const std::exception& e) {
        _log().debug("inserter(mac): selection: буфер не восстановлен: %s", e.what());
      }
    }
    return selection;
  } catch (const std::exception& e) {
    _log().warning("inserter(mac): не удалось захватить выделение: %s", e.what());
    return {};
  }
}

}  // namespace core
