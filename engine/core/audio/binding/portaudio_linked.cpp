// portaudio_linked.cpp: the table over a statically linked PortAudio (the Windows build).
#include "core/audio/portaudio_api.hpp"

namespace core::detail {

PortAudioApi bind_portaudio(const std::string&) {
  PortAudioApi api;
#define QUILLORY_PORTAUDIO_BIND(name) api.name = &::Pa_##name;
  QUILLORY_PORTAUDIO_FUNCTIONS(QUILLORY_PORTAUDIO_BIND)
#undef QUILLORY_PORTAUDIO_BIND
  return api;
}

}  // namespace core::detail
