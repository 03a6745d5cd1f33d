// feedback.hpp: the four sound cues of a dictation (start, stop, done, error).
// Windows plays short Beep tone lists, macOS a system alert sound through afplay, any other
// system only logs. Each cue runs on a short-lived thread "feedback-<event>", so the caller
// (often the keyboard-hook thread) never waits for a sound. Sound failures are caught and
// logged at debug level on the cue thread; only a failure to create the thread reaches the
// caller. Fields are fixed at construction, so calls need no lock. Logger "orvel.feedback".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sound.hpp"

namespace core {

struct Tone {
  int frequency_hz;
  int duration_ms;
  bool operator==(const Tone&) const = default;
};

/// The tones of an event ("start", "stop", "done", "error"), played back to back.
const std::vector<Tone>& cue_tones(std::string_view event);
/// The macOS system sound of an event ("Tink", "Pop", "Glass", "Basso").
std::string_view cue_mac_sound(std::string_view event);

class Feedback {
 public:
  /// Looks the platform's facility up only when `enabled`; a missing one is logged and turns
  /// the cues off. Never throws. A null `sound` means this system's.
  explicit Feedback(bool enabled = true, std::shared_ptr<platform::Sound> sound = nullptr);
  virtual ~Feedback() = default;

  virtual void start() { play_("start"); }
  virtual void stop() { play_("stop"); }
  virtual void done() { play_("done"); }
  virtual void error() { play_("error"); }

  bool enabled() const { return enabled_; }

 private:
  void play_(std::string_view event);
  void play_macos_(std::string_view event);

  std::shared_ptr<platform::Sound> sound_;
  bool enabled_;
  bool beep_ = false;      // Beep is ready (Windows)
  std::string afplay_;     // the afplay program (macOS), empty when none
};

}  // namespace core
