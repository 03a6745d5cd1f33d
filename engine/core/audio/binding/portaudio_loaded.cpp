// portaudio_loaded.cpp: PortAudio's shared library opened on first use.
#include <optional>

#include "base/dynlib.hpp"
#include "core/audio/audio_backend.hpp"
#include "core/audio/portaudio_api.hpp"

namespace core::detail {

PortAudioApi bind_portaudio(const std::string& file) {
  std::optional<Dynlib> lib;
  try {
    lib.emplace(std::vector<std::string>{file});
  } catch (const std::runtime_error& e) {
    throw AudioError("не удалось загрузить библиотеку PortAudio " + file + " (нужен пакет libportaudio2): " + e.what());
  }
  PortAudioApi api;
#define QUILLORY_PORTAUDIO_BIND(name) lib->bind(api.name, "Pa_" #name);
  QUILLORY_PORTAUDIO_FUNCTIONS(QUILLORY_PORTAUDIO_BIND)
#undef QUILLORY_PORTAUDIO_BIND
  if (!lib->missing().empty()) throw AudioError("в библиотеке PortAudio " + file + " нет функций: " + lib->missing());
  return api;
}

}  // namespace core::detail
