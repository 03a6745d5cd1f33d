// studio.hpp: the transcription studio's engine. StudioEngine turns one audio or video file
// into a StudioTranscript (segments with time codes from the loaded Whisper model,
// hallucinations dropped, glossary terms spelled, speakers labelled when asked) and writes it
// as SRT, WebVTT, text, DOCX or PDF.
// Threading: the engine owns no thread and holds no lock; transcribe_file runs on its
// caller's thread and only reads the cancel flag another thread sets. It does not take the
// inference lock: the model accepts a dictation beside a studio file.
// Failures: every expected failure is a StudioError with a Russian text for the user
// (StudioCancelled for a cancel); write() lets the writers' and the file system's errors
// through. Logger "orvel.studio".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/audio/media_decode.hpp"
#include "core/foundation/config.hpp"
#include "core/studio/output_ledger.hpp"
#include "core/transcript/diarize.hpp"
#include "core/transcript/transcript.hpp"

namespace core {
class ASR;
class Glossary;
}  // namespace core

namespace core::studio {

using transcript::Segment;

class StudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The user stopped the job; not an error, the queue shows it as a phase of its own.
class StudioCancelled : public StudioError {
 public:
  using StudioError::StudioError;
};

inline constexpr const char* kCancelledText = "транскрипция отменена";
/// How the note on speakers asked for and not found begins; the reason follows.
inline constexpr const char* kNoSpeakersText = "Спикеры не определены: ";
inline constexpr const char* kNoAudioText =
    "в файле нет звука — распознавать нечего. Если это видео — проверьте, что в нём есть звуковая дорожка.";

/// One transcribed file; the editor changes `segments` and `speaker_names` in place.
struct StudioTranscript {
  std::string path;
  std::vector<Segment> segments;
  double duration_s = 0.0;
  std::string language;
  std::string model;
  double elapsed_s = 0.0;
  std::map<long long, std::string> speaker_names;
  /// Why the speakers asked for are not in the transcript (the studio page says it beside the
  /// result); empty when they are, or were not asked for.
  std::string speakers_note;

  std::size_t segment_count() const { return segments.size(); }
  /// The names as the writers take them.
  transcript::SpeakerNames names() const;
};

// What the studio accepts is what the decoder reads.
using media::kAudioExts;
using media::kVideoExts;
/// Lower-case suffix (with its dot) accepted by the studio.
bool is_media_ext(const std::string& lower_suffix);

/// A fraction of the file done, 0 to 1.
using ProgressCb = std::function<void(double fraction)>;
/// A pull stream of segments: the next one, none at the end.
using SegmentStream = std::function<std::optional<Segment>()>;
/// Replaces the recogniser: (source path, progress) -> its segments.
using SegmentSource = std::function<SegmentStream(const std::string& path, const ProgressCb& progress_cb)>;
/// The media decoder: (path, sample rate) -> mono samples; throws with the reason.
using MediaDecoder = std::function<std::vector<float>(const std::string& path, int sample_rate)>;
/// The cancel flag shared with the job queue.
using CancelFlag = std::atomic<bool>;
/// Sends one push to every page.
using Broadcast = std::function<void(const Json& message)>;

struct TranscribeOptions {
  ProgressCb progress_cb;
  SegmentSource segment_source;
  std::optional<bool> vad;
  std::optional<bool> diarize;
  std::optional<long long> num_speakers;
  std::shared_ptr<const CancelFlag> cancel;
};

class StudioEngine {
 public:
  struct Options {
    std::optional<AsrCfg> asr_cfg;  // none: the recogniser's own
    std::shared_ptr<Glossary> glossary;
    std::shared_ptr<diarize::Diarizer> diarizer;
    std::function<double()> time_fn;  // none: a monotonic clock in seconds
    MediaDecoder decoder;             // none: the FFmpeg decoder
    std::filesystem::path pdf_font_dir;  // empty: the fonts beside the engine program
    std::shared_ptr<OutputLedger> ledger;  // none: one kept in memory by this engine
  };

  StudioEngine(std::shared_ptr<ASR> asr, StudioCfg cfg, Options options);

  /// The normalised path of an existing file with an accepted suffix. Throws StudioError.
  static std::string check_file(std::string_view path);

  /// One file, start to end; never returns a partial result. Throws StudioError,
  /// StudioCancelled.
  StudioTranscript transcribe_file(std::string_view path, const TranscribeOptions& options = {}) const;

  /// The text of a text format ("srt", "vtt", "txt"); other formats throw the renderer's
  /// std::invalid_argument.
  std::string render(const StudioTranscript& t, std::string_view fmt) const;
  /// Writes the transcript in `fmt` (empty: srt) to `out_path`, or beside the source (under
  /// the next free name when a file that is not the studio's own earlier output of this
  /// source has the name); the written path. The file is replaced whole: a failure on the way
  /// leaves an earlier file as it was. Throws what the renderer, the writers and the file
  /// system throw.
  std::filesystem::path write(const StudioTranscript& t, std::string_view fmt,
                              const std::optional<std::filesystem::path>& out_path = std::nullopt) const;

  const StudioCfg& cfg() const { return cfg_; }
  /// The record of what the studio wrote beside its sources (shared with the protocol export).
  OutputLedger& ledger() const { return *opt_.ledger; }

 private:
  SegmentStream _asr_segments(const std::string& path, const ProgressCb& progress_cb, bool vad,
                              std::shared_ptr<std::string> language_out, std::shared_ptr<double> audio_s_out) const;
  std::vector<Segment> _clean(std::vector<Segment> segments) const;
  std::string _correct_terms(const std::string& text) const;
  /// Lays speakers onto `segments` when asked for; returns why there are none (empty when there
  /// are, or none were asked for). Never throws.
  std::string _maybe_diarize(const std::string& path, std::vector<Segment>& segments, std::optional<bool> diarize,
                             std::optional<long long> num_speakers) const;
  const AsrCfg* asr_cfg() const;
  /// The cue settings of [studio] and the names as the renderer takes them.
  transcript::RenderOptions _render_options(const transcript::SpeakerNames& names) const;

  std::shared_ptr<ASR> asr_;
  StudioCfg cfg_;
  Options opt_;
};

}  // namespace core::studio
