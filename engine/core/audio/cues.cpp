// feedback.cpp: cue dispatch and the cue threads.
#include "core/audio/cues.hpp"

#include <thread>
#include <utility>

#include "base/log.hpp"

namespace core {

namespace {

log::Logger& _log() { return log::get("orvel.feedback"); }

constexpr std::string_view kSystemSounds = "/System/Library/Sounds/";

struct _Cue {
  std::string_view event;
  std::vector<Tone> tones;
  std::string_view mac_sound;
};

const std::vector<_Cue>& _cues() {
  static const std::vector<_Cue> cues = {
      {"start", {{880, 90}}, "Tink"},
      {"stop", {{660, 70}}, "Pop"},
      {"done", {{1175, 70}, {1568, 90}}, "Glass"},
      {"error", {{300, 220}}, "Basso"},
  };
  return cues;
}

const _Cue* _find(std::string_view event) {
  for (const _Cue& c : _cues())
    if (c.event == event) return &c;
  return nullptr;
}

}  // namespace

const std::vector<Tone>& cue_tones(std::string_view event) {
  static const std::vector<Tone> none;
  const _Cue* c = _find(event);
  return c ? c->tones : none;
}

std::string_view cue_mac_sound(std::string_view event) {
  const _Cue* c = _find(event);
  return c ? c->mac_sound : std::string_view();
}

Feedback::Feedback(bool enabled, std::shared_ptr<platform::Sound> sound)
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
    case platform::Os::other:
      break;
  }
}

void Feedback::play_(std::string_view event) {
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
  // The cue thread owns copies of what it needs: it may outlive this object.
  std::thread([sound = sound_, tones = cue_tones(event), name = "feedback-" + std::string(event)] {
    sound->name_current_thread(name);
    for (const Tone& t : tones) {
      if (auto err = sound->beep(t.frequency_hz, t.duration_ms)) {
        _log().debug("feedback: Beep error: %s", *err);
        return;
      }
    }
  }).detach();
}

void Feedback::play_macos_(std::string_view event) {
  std::string path = std::string(kSystemSounds) + std::string(cue_mac_sound(event)) + ".aiff";
  std::thread([sound = sound_, program = afplay_, path = std::move(path), name = "feedback-" + std::string(event)] {
    sound->name_current_thread(name);
    if (auto err = sound->spawn_detached(program, path)) _log().debug("feedback(mac): afplay: %s", *err);
  }).detach();
}

}  // namespace core
