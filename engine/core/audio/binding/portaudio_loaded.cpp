// portaudio_loaded.cpp: PortAudio's shared library opened on first use.
#include <atomic>
#include <mutex>

#include "base/dynlib.hpp"
#include "core/audio/audio_backend.hpp"
#include "core/audio/portaudio_api.hpp"

namespace core::detail {

namespace {
std::atomic<decltype(&::Pa_Initialize)> g_initialize{nullptr};

// ALSA opens its plugins while PortAudio lists the devices (the a52 one alone brings FFmpeg,
// librsvg and cairo) and unloads them at Pa_Terminate, losing what they allocated when
// loaded (pixman never frees its tables). Kept from the first initialisation on, they are
// loaded once, and a later initialisation (a diagnostics report) finds them there.
PaError initialize_keeping_host_plugins() {
  static std::once_flag once;
  bool first = false;
  PaError err = paNoError;
  std::call_once(once, [&] {
    first = true;
    keep_libraries_loaded_during([&] { err = g_initialize.load()(); });
  });
  return first ? err : g_initialize.load()();
}
}  // namespace

PortAudioApi bind_portaudio(const std::string& file) {
  PortAudioApi api = bind_table<AudioError, PortAudioApi>(
      {file}, "не удалось загрузить библиотеку PortAudio " + file + " (нужен пакет libportaudio2): ",
      "в библиотеке PortAudio " + file + " нет функций: ", [](Dynlib& lib, PortAudioApi& api) {
#define QUILLORY_PORTAUDIO_BIND(name) lib.bind(api.name, "Pa_" #name);
        QUILLORY_PORTAUDIO_FUNCTIONS(QUILLORY_PORTAUDIO_BIND)
#undef QUILLORY_PORTAUDIO_BIND
      });
  g_initialize.store(api.Initialize);
  api.Initialize = &initialize_keeping_host_plugins;
  return api;
}

}  // namespace core::detail
