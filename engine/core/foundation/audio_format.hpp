// audio_format.hpp: the engine's audio buffer: mono 32-bit float samples in [-1, 1] at one
// fixed rate. The recorder delivers it, recognition, the kept recordings and the level meter
// take it; anything recorded or stored at another rate is converted to it (audio/resample).
#pragma once

namespace core {

/// Samples per second of every audio buffer the engine's components hand each other.
inline constexpr int kSampleRate = 16000;

}  // namespace core
