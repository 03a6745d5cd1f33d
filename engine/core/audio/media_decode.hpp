// media_decode.hpp: an audio file, or the audio track of a video, decoded whole into one mono
// buffer of 32-bit floats at the rate asked (FFmpeg's demuxers, decoders and resampler; a
// plain mono WAV file at that rate is read without loading FFmpeg, to the same samples).
//
// Only regular files on disk are opened: FFmpeg gets the path through its file protocol alone,
// so a name such as "concat:…" or "http://…" is never interpreted. Re-entrant; each call owns
// its FFmpeg objects. Failures throw MediaDecodeError with a Russian message; nothing is kept.
#pragma once

#include <string>
#include <vector>

#include "core/audio/audio_backend.hpp"

namespace core::media {

class MediaDecodeError : public AudioError {
 public:
  using AudioError::AudioError;
};

/// The lower-case file suffixes (dot included) of the audio and of the video containers that
/// decode_file reads on every system, with the codecs they usually carry; the studio accepts
/// exactly these. The Windows FFmpeg is built with the demuxers and decoders they need.
extern const std::vector<std::string> kAudioExts;
extern const std::vector<std::string> kVideoExts;

/// The whole recording at `path` (UTF-8) as mono floats at `sample_rate` samples per second.
/// A file whose audio is in a codec this build has no decoder for fails naming the codec.
std::vector<float> decode_file(const std::string& path, int sample_rate);

}  // namespace core::media
