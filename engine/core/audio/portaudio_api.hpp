// portaudio_api.hpp: the PortAudio functions the audio backend calls, reached through one
// table. Where PortAudio is a shared library (Linux) the table is bound when the backend is
// first loaded: linked at start-up, it would load ALSA, JACK and their libraries into every
// run. Where it is linked statically (Windows) the table holds the linked functions.
// Thread-safe: bound once. Failure: portaudio_api() throws AudioError with the loader's
// reason (and tries again at the next call).
#pragma once

#include <portaudio.h>

#include <string>

namespace core {

// Every PortAudio function the backend uses, without the Pa_ prefix.
#define QUILLORY_PORTAUDIO_FUNCTIONS(X)                                                          \
  X(Initialize) X(Terminate) X(GetErrorText) X(GetLastHostErrorInfo) X(GetDeviceCount)          \
  X(GetDeviceInfo) X(GetHostApiCount) X(GetHostApiInfo) X(GetDefaultInputDevice)                \
  X(GetDefaultOutputDevice) X(OpenStream) X(StartStream) X(StopStream) X(CloseStream)        \
  X(IsStreamActive)

struct PortAudioApi {
#define QUILLORY_PORTAUDIO_MEMBER(name) decltype(&::Pa_##name) name = nullptr;
  QUILLORY_PORTAUDIO_FUNCTIONS(QUILLORY_PORTAUDIO_MEMBER)
#undef QUILLORY_PORTAUDIO_MEMBER
};

/// The process-wide table, bound on first use.
const PortAudioApi& portaudio_api();

namespace detail {
/// The library file of the shared-library binding (the ABI of the installed portaudio.h).
inline constexpr const char* kPortAudioLibrary = "libportaudio.so.2";
/// Binds a table from `file` (the shared-library binding only; the static one ignores it).
/// Throws AudioError with the reason.
PortAudioApi bind_portaudio(const std::string& file);
}  // namespace detail

}  // namespace core
