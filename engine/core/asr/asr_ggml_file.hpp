// asr_ggml_file.hpp: a walk over a legacy GGML whisper model file (header, mel filters,
// vocabulary, tensor table) that refuses a file whose sizes do not add up.
// whisper.cpp aborts the process on a file cut inside its header or mel filters and quietly
// "loads" one cut inside the vocabulary or the tensors, so the backend runs this first.
// It reads the stream once, skipping over tensor data (a few milliseconds for any size).
// Pure function of the stream; thread-safe for distinct streams.
// Failure: GgmlFileError naming the region and the offset where the file stops adding up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>

#include "core/asr/asr.hpp"

namespace core {

class GgmlFileError : public ASRError {
 public:
  using ASRError::ASRError;
};

/// Bytes per block and elements per block of a GGML tensor type.
struct GgmlTypeSize {
  std::size_t block_bytes = 0;
  std::int64_t block_elements = 1;
};
/// The sizes of tensor type `type`, or none for a type the library does not know.
using GgmlTypeSizes = std::function<std::optional<GgmlTypeSize>(std::int32_t type)>;

/// What the walk found: the sizes, and where each region starts (byte offsets).
struct GgmlWhisperLayout {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_tensors = 0;
  std::uint64_t filters_at = 0;
  std::uint64_t vocab_at = 0;
  std::uint64_t tensors_at = 0;
  std::uint64_t size_bytes = 0;
};

/// The tensor count whisper.cpp creates for the layer counts (and so needs in the file).
std::int32_t ggml_whisper_tensor_count(std::int32_t n_audio_layer, std::int32_t n_text_layer);

/// Walks `in` from its current position to its end. Throws GgmlFileError when the magic is
/// wrong, a header value is impossible, any region runs past the end, a tensor has an unknown
/// type, a name repeats, bytes trail the last tensor, or the tensor count is not the one the
/// layer counts need. Leaves the stream in an unspecified position.
GgmlWhisperLayout check_ggml_whisper_file(std::istream& in, const GgmlTypeSizes& type_sizes);

}  // namespace core
