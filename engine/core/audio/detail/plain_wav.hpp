// plain_wav.hpp: the WAV files media decoding reads without FFmpeg, and FFmpeg's own road,
// both for the decoder and its tests.
//
// A plain file is RIFF/WAVE holding one channel of integer PCM (8, 16, 24 or 32 bits) or IEEE
// float (32 or 64 bits), plain or in the extensible form, at exactly the rate asked: for it
// FFmpeg's decoder and resampler only scale each sample, which this reader does to the same
// bits. Anything else (more channels, another rate, another codec, an unusual layout) is left
// to FFmpeg, so no file decodes differently than before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core::media::detail {

/// The samples of a plain WAV file at `sample_rate`; none when the file is not plain (or
/// cannot be read), for FFmpeg to decide. Never throws for a file's content.
std::optional<std::vector<float>> read_plain_wav(const std::filesystem::path& path, int sample_rate);

/// The file decoded by FFmpeg whatever its format; throws MediaDecodeError.
std::vector<float> decode_with_ffmpeg(const std::string& path, int sample_rate);

}  // namespace core::media::detail
