// inserter.hpp: puts finished text into the window the user was working in, and reads the
// selected text. capture_target notes the focused window; insert checks that it still has
// the focus (giving it back when allowed), then pastes through the clipboard, or types the
// text, and can press Enter; capture_selection copies the selection through the clipboard.
// Both save the clipboard's content (the text, and every other copyable form the time for
// saving allows) and put it back; a paste puts the old content back only once the target
// itself has read the text (a clipboard manager's read does not count), and a target that
// does not read it within a few seconds fails the insertion ("not_pasted"): when it wakes it
// gets no text, and the old content comes back after its read. Text the engine puts on the
// clipboard is marked to stay out of clipboard history and cloud sync.
//
// Windows does it through the window, clipboard and keyboard facilities (loaded on first
// use and kept); macOS through AppKit and the key presses of platform/mac_input.hpp over
// Quartz (looked up at each call); other systems answer neutral values and touch nothing.
// One insertion order serves both systems.
// Threads: no lock and no thread of its own; the orchestrator keeps calls apart.
// Failures: insert and capture_selection never throw (results and the empty text);
// capture_target throws InserterError when the window functions are missing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "core/dictation/records.hpp"
#include "core/foundation/config.hpp"
#include "platform/desktop.hpp"
#include "platform/mac_input.hpp"

namespace core {

/// A facility of the inserter that cannot be loaded; the message names it.
class InserterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// What an insertion does once the text is in: nothing more, or press Enter (a messenger
/// then sends it).
enum class AfterInsert { Stay, PressEnter };

class Inserter {
 public:
  /// Blocks the calling worker for the given seconds (a virtual clock in tests).
  using Sleep = std::function<void(double seconds)>;

  explicit Inserter(InsertCfg cfg, platform::Services services = platform::system_services(),
                    const Clock* clock = nullptr, Sleep sleep = {});
  virtual ~Inserter() = default;
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  /// The window that has the focus now; no wait. Throws InserterError (window functions
  /// missing) or the window call's error.
  virtual TargetWindow capture_target();
  /// Inserts `text` into `target` (none, or hwnd 0: whatever window has the focus). Never throws.
  virtual InsertResult insert(std::string_view text, const std::optional<TargetWindow>& target = std::nullopt,
                              AfterInsert after = AfterInsert::Stay);
  /// The selected text of the focused window, or "". Sleeps; never throws.
  virtual std::string capture_selection();

 private:
  enum class Focus { Focused, Refused, NoTarget };
  struct Steps;
  static const Steps kWindowsSteps, kMacSteps;
  std::shared_ptr<platform::WindowFunctions> _gui();
  std::shared_ptr<platform::Clipboard> _clip();
  std::shared_ptr<platform::Keyboard> _kb();
  bool _window_alive(const std::optional<TargetWindow>& target);
  Focus _ensure_focus(const std::optional<TargetWindow>& target);
  void _paste_text(std::string_view text, const std::optional<TargetWindow>& target);
  void _type_text(std::string_view text);
  void _press_enter();
  void _release_modifiers(platform::Keyboard& kb);
  void _sleep(double seconds);

  TargetWindow _mac_capture_target();
  bool _mac_window_alive(const std::optional<TargetWindow>& target);
  Focus _mac_ensure_focus(const std::optional<TargetWindow>& target);
  void _mac_paste_text(std::string_view text, const std::optional<TargetWindow>& target);
  void _mac_type_text(std::string_view text);
  void _mac_press_enter();
  std::string _mac_capture_selection();
  std::shared_ptr<platform::mac::Quartz> _mac_quartz();

  const InsertCfg cfg_;
  platform::Services services_;
  const Clock* clock_;
  Sleep sleep_;
  std::mutex mu_;
  std::shared_ptr<platform::WindowFunctions> gui_;
  std::shared_ptr<platform::Clipboard> clip_;
  std::shared_ptr<platform::Keyboard> kb_;
};

}  // namespace core
