// whisper_mel.hpp: Whisper's input features: the log-mel spectrogram of 16 kHz audio
// (400-point periodic-Hann STFT, hop 160, centre-padded by reflection, Slaney mel bank of 80
// or 128 bins, log10 clamped to 8 decades below the maximum and scaled as (x + 4) / 4), and
// the 30 s windows (3000 frames) the model reads.
// Pure functions; the filter banks and FFT tables are built once and shared by all threads.
// A bin count other than 80 or 128 throws std::invalid_argument.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/foundation/audio_format.hpp"

namespace core::whisper {

inline constexpr int kSampleRate = 16000;  // the models' own input rate
static_assert(kSampleRate == core::kSampleRate, "the engine's buffers reach Whisper unconverted");
inline constexpr int kNFft = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kChunkSeconds = 30;
inline constexpr int kChunkSamples = kChunkSeconds * kSampleRate;  // 480000
inline constexpr int kChunkFrames = kChunkSamples / kHopLength;    // 3000
inline constexpr int kFftBins = kNFft / 2 + 1;                     // 201

/// A feature matrix, n_mels rows of n_frames values (row-major), as the model's
/// [n_mels, n_frames] input.
struct LogMel {
  int n_mels = 0;
  int n_frames = 0;
  std::vector<float> data;
  float at(int mel, int frame) const { return data[static_cast<std::size_t>(mel) * n_frames + frame]; }
};

/// The Slaney-normalised mel filter bank, n_mels rows of kFftBins weights (row-major).
const std::vector<float>& mel_filters(int n_mels);

/// The log-mel spectrogram of `audio` followed by `padding` zero samples: one frame per hop
/// (len / 160 frames).
LogMel log_mel_spectrogram(std::span<const float> audio, int n_mels, std::size_t padding = 0);

/// Frames [start, start + kChunkFrames) of `mel`, padded with zeros past its end: one 30 s
/// model window.
LogMel window(const LogMel& mel, int start_frame, int frames = kChunkFrames);

/// `audio` cut or zero-padded to `length` samples.
std::vector<float> pad_or_trim(std::span<const float> audio, std::size_t length = kChunkSamples);

}  // namespace core::whisper
