// whisper_decode.cpp: Whisper's timestamp rules. A pair of adjacent timestamp tokens closes
// one segment and opens the next; a single timestamp at the end means the window ended
// inside speech, so the next window starts after the whole window.
#include "core/asr/whisper/whisper_decode.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/asr/whisper/whisper_mel.hpp"

namespace core::whisper {

// Builds the token prompt given to a Whisper decoder and turns the tokens it generates into timed
// text. The tokens made from an initial prompt have the form build_prompt takes as previous text.
// split_segments then works on one window's output in two passes: it first cuts by timestamps and
// settles how far to advance, then decodes each piece and drops the empty ones. Times are offset
// by the window's start, so they refer to the whole recording.
std::vector<int> initial_prompt_tokens(const Tokenizer& tokenizer, const std::string& initial_prompt) {
  std::string spaced(1, ' ');
  spaced += text::strip(initial_prompt);
  return tokenizer.encode(spaced);
}

std::vector<int> build_prompt(const Tokenizer& tokenizer, std::span<const int> previous,
                              const std::string& language, bool without_timestamps) {
  std::vector<int> prompt;
  if (!previous.empty()) {
    prompt.push_back(tokenizer.sot_prev);
    // The most recent tokens are kept: the limit is 448 / 2 - 1 = 223, so of 300 previous tokens
    // the first 77 are dropped.
    const std::size_t keep = std::min<std::size_t>(previous.size(), kMaxPromptTokens);
    prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
  }
  prompt.push_back(tokenizer.sot);
  if (auto lang = tokenizer.language_token(language)) prompt.push_back(*lang);
  prompt.push_back(tokenizer.transcribe);
  if (without_timestamps) prompt.push_back(tokenizer.no_timestamps);
  return prompt;
}

SegmentSplit split_segments(const Tokenizer& tokenizer, std::span<const int> tokens, double time_offset_s,
                            int window_frames) {
  const int ts_begin = tokenizer.timestamp_begin;
  auto is_ts = [ts_begin](int t) { return t >= ts_begin; };
  const double window_s = static_cast<double>(window_frames) * kHopLength / kSampleRate;

  std::vector<Segment> raw;
  int advance = window_frames;
  const std::size_t n = tokens.size();
  const bool single_timestamp_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
  std::vector<std::size_t> slices;
  // Each index is that of the pair's second timestamp, so a cut leaves one as the end of a segment
  // and the other as the start of the next.
  for (std::size_t i = 1; i < n; ++i)
    if (is_ts(tokens[i]) && is_ts(tokens[i - 1])) slices.push_back(i);

  if (!slices.empty()) {
    if (single_timestamp_ending) slices.push_back(n);
    std::size_t last = 0;
    for (std::size_t cut : slices) {
      std::span<const int> part = tokens.subspan(last, cut - last);
      Segment s;
      s.start_s = time_offset_s + (part.front() - ts_begin) * kTimePrecision_s;
      s.end_s = time_offset_s + (part.back() - ts_begin) * kTimePrecision_s;
      s.tokens.assign(part.begin(), part.end());
      raw.push_back(std::move(s));
      last = cut;
    }
    // Text after the last pair has no end time, so it is left out and decoded again by the next
    // window. If the last pair is at ts_begin + 100, the advance is 100 * 2 = 200 frames.
    if (!single_timestamp_ending) advance = (tokens[last - 1] - ts_begin) * kInputStride;
    // A window that ends at its own start would be decoded again forever: skip it whole.
    if (advance <= 0) advance = window_frames;
  } else {
    double duration_s = window_s;
    int last_ts = -1;
    for (int t : tokens)
      if (is_ts(t)) last_ts = t;
    // A last timestamp equal to ts_begin means 0.00 s and would give an empty segment, so the full
    // window length stands.
    if (last_ts >= 0 && last_ts != ts_begin) duration_s = (last_ts - ts_begin) * kTimePrecision_s;
    Segment s;
    s.start_s = time_offset_s;
    s.end_s = time_offset_s + duration_s;
    s.tokens.assign(tokens.begin(), tokens.end());
    raw.push_back(std::move(s));
  }

  SegmentSplit out;
  out.seek_advance_frames = advance;
  for (Segment& s : raw) {
    std::vector<int> text_tokens;
    for (int t : s.tokens)
      if (t < tokenizer.eot) text_tokens.push_back(t);
    s.text = tokenizer.decode(text_tokens);
    // Exact comparison works because equal timestamp tokens go through the same arithmetic.
    // Dropping a segment does not change the advance.
    if (s.start_s == s.end_s || text::strip(s.text).empty()) continue;
    out.segments.push_back(std::move(s));
  }
  return out;
}

}  // namespace core::whisper
