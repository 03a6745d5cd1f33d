// cues.cpp: cue dispatch and the cue threads.
#include "core/audio/cues.hpp"

#include <utility>

#include "base/log.hpp"

namespace core {

namespace {

log::Logger& _log() { return log::get("orvel.feedback"); }

constexpr std::string_view kSystemSounds = "/System/Library/Sounds/";

struct CueSpec {
  std::string_view event;
  std::vector<Tone> tones;
  std::string_view mac_sound;
};

const std::vector<CueSpec>& _cues() {
  // Built on first use and not changed afterwards, so the pointers from _find and the references
  // from cue_tones stay valid while the program runs.
  static const std::vector<CueSpec> cues = {
      {"start", {{880, 90}}, "Tink"},
      {"stop", {{660, 70}}, "Pop"},
      {"done", {{1175, 70}, {1568, 90}}, "Glass"},
      {"error", {{300, 220}}, "Basso"},
  };
  return cues;
}

const CueSpec* _find(std::string_view event) {
  for (const CueSpec& c : _cues())
    if (c.event == event) return &c;
  return nullptr;
}

}  // namespace

const std::vector<Tone>& cue_tones(std::string_view event) {
  // An unknown event gets this one shared empty list, so the returned reference does not point at
  // a temporary.
  static const std::vector<Tone> none;
  const CueSpec* c = _find(event);
  return c ? c->tones : none;
}

std::string_view cue_mac_sound(std::string_view event) {
  const CueSpec* c = _find(event);
  return c ? c->mac_sound : std::string_view();
}

Cues::Cues(bool enabled, std::shared_ptr<platform::Sound> sound)
    : sound_(sound ? std::move(sound) : platform::system_sound()), enabled_(enabled) {
  if (!enabled_) return;
  switch (sound_->os()) {
    case platform::Os::windows:
      if (auto err = sound_->prepare_beep()) {
        _log().warning("feedback: Beep недоступен — звук отключён");
        enabled_ = false;
      } else {
        beep_ = true;
      }
      break;
    case platform::Os::macos:
      if (auto path = sound_->find_afplay()) {
        afplay_ = *path;
      } else {
        _log().warning("feedback: afplay недоступен — звук отключён");
        enabled_ = false;
      }
      break;
    // Here enabled_ stays true while beep_ is false and afplay_ is empty, so play_ ends at its
    // "звук недоступен" log line.
    case platform::Os::other:
      break;
  }
}

void Cues::play_(std::string_view event) {
  if (!enabled_) {
    _log().debug("feedback: [%s] (звук выключен)", event);
    return;
  }
  if (!afplay_.empty()) {
    play_macos_(event);
    return;
  }
  if (!beep_) {
    _log().debug("feedback: [%s] (звук недоступен)", event);
    return;
  }
  // The closure owns a copy of the tones and a share of the sound object, and uses neither this
  // nor event, whose characters may be gone once the caller returns.
  start_cue_(event, [sound = sound_, tones = cue_tones(event)] {
    for (const Tone& t : tones) {
      // A failed tone ends the cue: when the 1175 Hz tone of "done" fails, the 1568 Hz one is not
      // tried.
      if (auto err = sound->beep(t.frequency_hz, t.duration_ms)) {
        _log().debug("feedback: Beep error: %s", *err);
        return;
      }
    }
  });
}

void Cues::play_macos_(std::string_view event) {
  // For "done" this gives /System/Library/Sounds/Glass.aiff.
  std::string path = std::string(kSystemSounds) + std::string(cue_mac_sound(event)) + ".aiff";
  start_cue_(event, [sound = sound_, program = afplay_, path = std::move(path)] {
    if (auto err = sound->spawn_detached(program, path)) _log().debug("feedback(mac): afplay: %s", *err);
  });
}

void Cues::start_cue_(std::string_view event, std::function<void()> body) {
  std::lock_guard lock(threads_mu_);
  // Without this sweep the list would grow by one thread per cue; only finished threads are
  // dropped, so the lock is not held while a sound plays.
  std::erase_if(threads_, [](const NamedThread& t) { return t.finished(); });  // joins them
  threads_.emplace_back("feedback-" + std::string(event), std::move(body));
}

}  // namespace core
