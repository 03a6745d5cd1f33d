// portaudio_api.cpp: the table is bound once (binding/, chosen by the build).
#include "core/audio/portaudio_api.hpp"

namespace core {

const PortAudioApi& portaudio_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const PortAudioApi api = detail::bind_portaudio(detail::kPortAudioLibrary);
  return api;
}

}  // namespace core
