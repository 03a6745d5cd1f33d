// asr_file.hpp: file transcription with time codes, the studio's view of a loaded model.
// A backend that can transcribe a whole recording offers FileRecognizer besides AsrBackend
// (whisper.cpp and the transducer do). The studio decodes the file itself and hands the
// samples over; segments come out one at a time, so a caller can stop between two.
// Threading: one stream serves one thread; several streams may run on one loaded model at
// once (dictation keeps recognising while the studio works). Failures: transcribe_samples
// and next() throw std::exception with the library's text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace core {

inline constexpr int kFileSampleRate = 16000;

struct FileTranscribeOptions {
  std::optional<std::string> language;  // none: detect
  bool vad_filter = false;
  int beam_size = 5;
  bool word_timestamps = false;
  bool condition_on_previous_text = false;
};

struct TimedWord {
  double start = 0.0;
  double end = 0.0;
  std::string word;
};

struct TimedSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::vector<TimedWord> words;  // empty unless word times were asked for
};

/// The segments of one recording in time order, recognised as they are asked for.
class TimedSegmentStream {
 public:
  virtual ~TimedSegmentStream() = default;
  /// The next segment, none at the end.
  virtual std::optional<TimedSegment> next() = 0;
  /// Seconds of audio handed over.
  virtual double duration_s() const = 0;
  /// The given language, or the detected one once the first segment has been produced.
  virtual std::string language() const = 0;
};

class FileRecognizer {
 public:
  virtual ~FileRecognizer() = default;
  /// Mono float samples at kFileSampleRate.
  virtual std::unique_ptr<TimedSegmentStream> transcribe_samples(std::vector<float> samples,
                                                                 const FileTranscribeOptions& options) = 0;
};

}  // namespace core
