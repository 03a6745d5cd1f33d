// whisper_decode.hpp: the library-independent steps around a Whisper model's generation:
// the prompt token sequence (previous text, start-of-transcript, language, task, timestamp
// mode) and the cutting of generated tokens into timed segments at timestamp tokens.
// Segment texts keep the leading space that separates them from the segment before.
// Pure functions over an immutable tokenizer; any thread may call them.
#pragma once

#include "core/asr/whisper/whisper_tokenizer.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace core::whisper {

inline constexpr double kTimePrecision_s = 0.02;  // one timestamp token step
inline constexpr int kInputStride = 2;            // mel frames per timestamp step
inline constexpr int kMaxTextTokens = 448;        // the decoder's context
inline constexpr int kMaxPromptTokens = kMaxTextTokens / 2 - 1;

/// The tokens of an initial prompt: " " + the prompt stripped, as previous text.
std::vector<int> initial_prompt_tokens(const Tokenizer& tokenizer, const std::string& initial_prompt);

/// The decoder prompt: [<|startofprev|> + the last kMaxPromptTokens of `previous`] when
/// `previous` is non-empty, then <|startoftranscript|>, the language token (when the
/// language is known to the model), <|transcribe|>, and <|notimestamps|> when
/// `without_timestamps`.
std::vector<int> build_prompt(const Tokenizer& tokenizer, std::span<const int> previous,
                              const std::string& language, bool without_timestamps);

struct Segment {
  double start_s = 0.0;
  double end_s = 0.0;
  std::vector<int> tokens;
  std::string text;  // decoded text tokens; begins with a space for ordinary speech
};

struct SegmentSplit {
  std::vector<Segment> segments;  // empty-text and zero-length segments left out
  int seek_advance_frames = 0;    // how far the next window starts after this one
};

/// Cuts the generated `tokens` of one window (starting at `time_offset_s`, `window_frames`
/// frames long) into segments at consecutive timestamp tokens.
SegmentSplit split_segments(const Tokenizer& tokenizer, std::span<const int> tokens, double time_offset_s,
                            int window_frames);

}  // namespace core::whisper
