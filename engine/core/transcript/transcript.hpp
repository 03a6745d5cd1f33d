// transcript.hpp: the transcript records (Word, Segment, Cue), the subtitle cue cutter and the
// SRT, WebVTT and plain-text renderers of the transcription studio.
//
// Everything here is a pure function of its arguments: no input or output (render_to hands
// its text to the caller's sink), no state, no threads; safe from any thread. The renderers
// write one cue per block of a segment's words whatever the text holds: control characters
// are dropped, a line break inside a text never makes a blank line in a cue, and no SRT line
// spells the timing arrow. Texts are UTF-8; lengths count code points and white space is
// Unicode white space. Failures: `format_ts` and the text stamps throw std::overflow_error or
// std::domain_error for an infinite or not-a-number time; `render` throws
// std::invalid_argument for an unknown format; `segments_to_cues` throws std::invalid_argument
// for `max_lines` 0.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::transcript {

struct Word {
  double start;
  double end;
  std::string text;
};

/// One recognised phrase. Build it with `make`, which normalises the times and trims the text
/// once; assigning fields later does not normalise again.
struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::optional<int> speaker;
  std::vector<Word> words;

  static Segment make(double start, double end, std::string_view text, std::optional<int> speaker = std::nullopt,
                      std::vector<Word> words = {});
};

/// One subtitle frame: `index` is 1-based, times already rounded to three decimals.
struct Cue {
  int index = 0;
  double start = 0.0;
  double end = 0.0;
  std::vector<std::string> lines;
  std::optional<int> speaker;

  /// The lines joined with LF, no LF at the end.
  std::string text() const;
};

/// Display names the user gave speakers: by 0-based index, or under the index's decimal text.
/// The index is looked up first.
struct SpeakerNames {
  std::map<long long, std::string> by_index;
  std::map<std::string, std::string> by_text;
  bool empty() const { return by_index.empty() && by_text.empty(); }
};

/// The text formats `render` produces, in order.
inline const std::vector<std::string> kFormats = {"srt", "vtt", "txt"};

/// "" for no speaker; the trimmed custom name; else "Спикер N" with N = speaker + 1.
std::string speaker_label(std::optional<int> speaker, const SpeakerNames* names = nullptr);

/// HH:MM:SS<sep>mmm from seconds (negative and NaN count as 0), the milliseconds rounded half to
/// even with carry; hours not wrapped. Throws std::overflow_error for an infinite value.
std::string format_ts(double seconds, std::string_view millis_sep = ",");

/// "[MM:SS] " of a start time's whole seconds (negative and NaN count as 0); minutes keep
/// counting past 59. Throws std::overflow_error for an infinite time.
std::string minute_stamp(double start);

/// The number nearest to `x` with three decimals, exact halves of the binary value to even.
double round3(double x);

struct CueLimits {
  int max_line_chars = 42;
  int max_lines = 2;
  double max_duration = 6.0;
  double min_duration = 0.7;
};

/// The text's words greedily filled into lines of at most `max_line_chars` (a longer word stands
/// alone), cut into blocks of `max_lines` lines.
std::vector<std::vector<std::string>> wrap_lines(std::string_view text, int max_line_chars, int max_lines);

/// One (start, end) per block from the segment's words when they match the blocks' words by
/// count and every span is in order; none means proportional timing.
std::optional<std::vector<std::pair<double, double>>> word_spans_for_blocks(
    const Segment& seg, const std::vector<std::vector<std::string>>& blocks);

/// The segments cut into cues numbered from 1 without gaps.
std::vector<Cue> segments_to_cues(const std::vector<Segment>& segments, const CueLimits& limits = {});

/// A cue's frame text, the speaker's label and ": " before its first line.
std::string cue_text(const Cue& c, const SpeakerNames* names = nullptr);

/// SRT, unescaped; an arrow "-->" in a cue's text gets a word joiner (U+2060) before its ">".
std::string to_srt(const std::vector<Cue>& cues, const SpeakerNames* names = nullptr);
/// WebVTT; cue text has "&", "<" and the arrow "-->" escaped so players keep the text.
std::string to_vtt(const std::vector<Cue>& cues, const SpeakerNames* names = nullptr);
std::string to_txt(const std::vector<Segment>& segments, bool timecodes = false, const SpeakerNames* names = nullptr);

struct RenderOptions {
  int max_line_chars = 42;
  int max_lines = 2;
  double max_duration = 6.0;
  bool timecodes = false;
  const SpeakerNames* names = nullptr;
};

/// Where render_to writes: pieces of the text in order, in writes of up to about 64 KiB.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view piece) = 0;
};

/// render's text written into `sink` as it is made, cue by cue, without holding the cues or
/// the whole text; throws as render does (an unknown format before anything is written).
void render_to(TextSink& sink, const std::vector<Segment>& segments, std::string_view fmt,
               const RenderOptions& options = {});

/// The transcript in `fmt` (case-insensitive "srt", "vtt" or "txt"). Throws
/// std::invalid_argument("неизвестный формат '…'; ожидается один из ('srt', 'vtt', 'txt')").
std::string render(const std::vector<Segment>& segments, std::string_view fmt, const RenderOptions& options = {});

}  // namespace core::transcript
