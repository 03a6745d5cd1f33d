// cues.hpp: the four sound cues of a dictation (start, stop, done, error).
// Windows plays short Beep tone lists, macOS a system alert sound through afplay, any other
// system only logs. Each cue runs on a short-lived thread "feedback-<event>", so the caller
// (often the keyboard-hook thread) never waits for a sound; the object keeps its cue threads
// and waits for those still sounding when it ends (a cue lasts a fraction of a second).
// Thread-safe: cues may be asked for from any thread. Sound failures are caught and logged at
// debug level on the cue thread; only a failure to create the thread reaches the caller.
// Logger "orvel.feedback".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.hpp"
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

class Cues {
 public:
  /// Looks the platform's facility up only when `enabled`; a missing one is logged and turns
  /// the cues off. Never throws. A null `sound` means this system's.
  explicit Cues(bool enabled = true, std::shared_ptr<platform::Sound> sound = nullptr);
  virtual ~Cues() = default;  // waits for the cues still sounding
  Cues(const Cues&) = delete;
  Cues& operator=(const Cues&) = delete;

  virtual void start() { play_("start"); }
  virtual void stop() { play_("stop"); }
  virtual void done() { play_("done"); }
  virtual void error() { play_("error"); }

  bool enabled() const { return enabled_; }

 private:
  void play_(std::string_view event);
  void play_macos_(std::string_view event);
  /// Starts `body` on the cue thread of `event`, after letting go of finished cue threads.
  void start_cue_(std::string_view event, std::function<void()> body);

  std::shared_ptr<platform::Sound> sound_;
  bool enabled_;
  bool beep_ = false;      // Beep is ready (Windows)
  std::string afplay_;     // the afplay program (macOS), empty when none
  std::mutex threads_mu_;  // guards threads_
  std::vector<NamedThread> threads_;
};

}  // namespace core
