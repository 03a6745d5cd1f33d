// hotkey_cases.hpp: the push-to-talk, chord, mouse, cancel and combination event tables,
// run against any keyboard/mouse rig: the simulated desktop on Linux and the real Win32
// low-level hooks under Wine share these cases.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundation/config.hpp"
#include "core/input/hotkeys.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"

namespace hotkey_cases {

/// Produces "physical" input for the hooks and waits until the handlers have run.
class Rig {
 public:
  // Tests hold a rig through this base class, so the destructor has to be virtual.
  virtual ~Rig() = default;
  virtual platform::Services services() = 0;
  // Takes the key name as the case table spells it, such as "caps lock" or "esc", and true for a
  // press. Repeating a press without a release stands for keyboard auto-repeat.
  virtual void key(const std::string& name, bool down) = 0;
  // The name comes without the "mouse:" prefix used in the push-to-talk setting: the key
  // "mouse:x2" is driven by button("x2", true).
  virtual void button(const std::string& name, bool down) = 0;
  /// Returns once every handler of the input so far has run.
  virtual void settle() = 0;
};

/// Collects the callbacks in call order.
struct Calls {
  // Guards `seen`, since callbacks may run on another thread than the one reading the result.
  // `throw_in` is read without it and so has to be set before the hooks start.
  std::mutex mu;
  std::vector<std::string> seen;
  std::string throw_in;  // this callback throws after being recorded
  // Builds a callback that holds a pointer to this object, so the Calls object must outlive the
  // Hotkeys that was given the callback.
  std::function<void()> make(const std::string& name) {
    return [this, name] {
      {
        // The lock covers only the recording and is released before the throw below.
        std::lock_guard lock(mu);
        seen.push_back(name);
      }
      // The name is already in `seen` here, so a throwing callback still counts as called. An
      // empty `throw_in` matches no callback, because each name made in setup() is non-empty.
      if (name == throw_in) throw std::runtime_error("сбой в " + name);
    };
  }
  // Returns a copy taken under the lock, which the caller can compare while callbacks might still
  // arrive.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
  /// Hotkeys whose every callback records its name here ("transform:<id>" for a preset).
  core::HotkeysSetup setup(const core::HotkeysCfg& cfg, std::string modifier,
                           core::HotkeysSetup::TransformHotkeys transforms, platform::Services services) {
    // The transform id is known only at the call, so that callback is made on the spot and run at
    // once. This way "transform:fix" passes through the same recording and `throw_in` check as the
    // fixed names.
    return {.cfg = cfg,
            .on_ptt_down = make("ptt_down"),
            .on_ptt_up = make("ptt_up"),
            .on_cancel = make("cancel"),
            .on_paste_last = make("paste_last"),
            .on_paste_raw = make("paste_raw"),
            .on_cmd_down = make("cmd_down"),
            .on_cmd_up = make("cmd_up"),
            .command_modifier = std::move(modifier),
            .on_transform = [this](const std::string& id) { make("transform:" + id)(); },
            .transform_hotkeys = std::move(transforms),
            .services = std::move(services)};
  }
};

// One row of the table: the settings, the input steps in order and the exact callback sequence
// they must give. `transforms` holds pairs of preset id and key combination, and an empty
// combination, as in {"none", ""}, is expected to add no call.
struct Case {
  std::string name;
  std::string ptt = "caps lock";
  std::string modifier = "alt";
  std::vector<std::string> steps;  // "down:caps lock", "up:alt", "mdown:x2", "mup:x2"
  std::vector<std::string> expect;
  std::string throw_in;
  std::vector<std::pair<std::string, std::string>> transforms;
};

// Lets a row leave out the last two fields, which few cases need. The parameter order follows the
// field order of Case except that steps, expect, throw_in and transforms come after the two key
// settings.
inline Case C(std::string name, std::string ptt, std::string modifier, std::vector<std::string> steps,
              std::vector<std::string> expect, std::string throw_in = "",
              std::vector<std::pair<std::string, std::string>> transforms = {}) {
  return Case{std::move(name), std::move(ptt), std::move(modifier), std::move(steps), std::move(expect),
              std::move(throw_in), std::move(transforms)};
}

// The table is built on the first call and lives to the end of the program, so references to its
// rows stay valid in parameterised tests.
inline const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      C("held key with auto-repeat gives one down and one up", "caps lock", "alt",
       {"down:caps lock", "down:caps lock", "down:caps lock", "up:caps lock"}, {"ptt_down", "ptt_up"}),
      C("release without a press calls nothing", "caps lock", "alt", {"up:caps lock"}, {}),
      C("modifier held at the press is Command Mode to the end", "caps lock", "alt",
       {"down:alt", "down:caps lock", "up:alt", "up:caps lock"}, {"cmd_down", "cmd_up"}),
      C("modifier pressed after the key is a dictation", "caps lock", "alt",
       {"down:caps lock", "down:alt", "up:caps lock", "up:alt"}, {"ptt_down", "ptt_up"}),
      C("empty modifier never gives Command Mode", "caps lock", "",
       {"down:alt", "down:caps lock", "up:caps lock", "up:alt"}, {"ptt_down", "ptt_up"}),
      C("cancel fires on every key-down, repeats included", "caps lock", "alt",
       {"down:esc", "down:esc", "down:esc", "up:esc"}, {"cancel", "cancel", "cancel"}),
      C("chord goes down when complete and up at the first release", "shift+alt", "",
       {"down:alt", "down:shift", "up:alt", "up:shift"}, {"ptt_down", "ptt_up"}),
      C("chord keys in the other order", "shift+alt", "",
       {"down:shift", "down:alt", "up:shift", "up:alt"}, {"ptt_down", "ptt_up"}),
      C("auto-repeats of a held chord add nothing", "shift+alt", "",
       {"down:alt", "down:shift", "down:shift", "down:alt", "up:shift", "up:alt"}, {"ptt_down", "ptt_up"}),
      C("re-pressing one chord key is a second press", "shift+alt", "",
       {"down:alt", "down:shift", "up:shift", "down:shift", "up:alt", "up:shift"},
       {"ptt_down", "ptt_up", "ptt_down", "ptt_up"}),
      C("three-key chord waits for the third key", "ctrl+shift+f9", "",
       {"down:ctrl", "down:shift", "down:f9", "up:shift", "up:f9", "up:ctrl"}, {"ptt_down", "ptt_up"}),
      C("modifier held when the chord completes is Command Mode", "shift+f9", "alt",
       {"down:alt", "down:shift", "down:f9", "up:alt", "up:f9", "up:shift"}, {"cmd_down", "cmd_up"}),
      C("mouse X2 button", "mouse:x2", "alt", {"mdown:x2", "mup:x2"}, {"ptt_down", "ptt_up"}),
      C("mouse middle button with the modifier held", "mouse:middle", "alt",
       {"down:alt", "mdown:middle", "up:alt", "mup:middle"}, {"cmd_down", "cmd_up"}),
      C("a throwing callback is logged and the release still arrives", "caps lock", "alt",
       {"down:caps lock", "up:caps lock", "down:caps lock", "up:caps lock"},
       {"ptt_down", "ptt_up", "ptt_down", "ptt_up"}, "ptt_down"),
      C("paste-last combination fires once per press", "caps lock", "alt",
       {"down:alt", "down:shift", "down:z", "down:z", "up:z", "down:z", "up:z", "up:shift", "up:alt"},
       {"paste_last", "paste_last"}),
      C("an extra modifier is another combination", "caps lock", "alt",
       {"down:ctrl", "down:alt", "down:shift", "down:z", "up:z", "up:shift", "up:alt", "up:ctrl"}, {}),
      C("paste-raw combination", "caps lock", "alt",
       {"down:alt", "down:shift", "down:x", "up:x", "up:shift", "up:alt"}, {"paste_raw"}),
      C("transform combinations carry their id", "caps lock", "alt",
       {"down:ctrl", "down:alt", "down:1", "up:1", "down:2", "up:2", "up:alt", "up:ctrl"},
       {"transform:fix", "transform:short"}, "", {{"fix", "ctrl+alt+1"}, {"short", "ctrl+alt+2"}, {"none", ""}}),
  };
  return table;
}

/// Runs one case on Windows rules; returns the callbacks seen.
inline std::vector<std::string> run(Rig& rig, const Case& c) {
  // Declared first so that it is destroyed last: the Windows rules hold while the hotkeys are
  // built, run and torn down.
  core::ScopedOs os(core::Os::Windows);
  core::HotkeysCfg cfg;
  cfg.push_to_talk = c.ptt;
  // Must stand before `hk`, whose callbacks point into it; locals are destroyed in reverse order,
  // so `calls` outlives them.
  Calls calls;
  // Set before start(), because the callbacks read it without a lock.
  calls.throw_in = c.throw_in;
  core::Hotkeys hk(calls.setup(cfg, c.modifier, c.transforms, rig.services()));
  hk.start();
  for (const auto& step : c.steps) {
    // Splits at the first colon: "down:caps lock" gives the kind "down" and the name "caps lock".
    // Each step needs a colon.
    const auto colon = step.find(':');
    const std::string kind = step.substr(0, colon), what = step.substr(colon + 1);
    // Kinds other than "down" and "up" go to the mouse, where "mdown" is a press and anything else
    // a release.
    if (kind == "down" || kind == "up") rig.key(what, kind == "down");
    else rig.button(what, kind == "mdown");
    rig.settle();  // input at human speed: each event handled before the next
  }
  // Also covers a case with no steps, which would otherwise skip the wait in the loop.
  rig.settle();
  // The hooks are stopped before the result is read, so the list is taken after the whole life of
  // the hotkeys.
  hk.stop();
  return calls.get();
}

}  // namespace hotkey_cases
