// diarize.hpp: who spoke when. `Diarizer` runs the offline speaker-diarization pipeline over one
// media file and gives speaker turns; the free functions lay turns onto recognised segments.
//
// The pipeline library and the media decoder are reached through seams (`Library`, `Decoder`)
// and bound on first use, so without them only a diarization request fails, with
// DiarizeError. A Diarizer serves one thread at a time (the studio's job thread); the free
// functions are pure over the records they are given. Logger "orvel.diarize".
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transcript/transcript.hpp"

namespace core::diarize {

/// The unit's error; `cause` holds the lower failure it stands for, if any.
class DiarizeError : public std::runtime_error {
 public:
  explicit DiarizeError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

inline constexpr const char* kModelsMessage =
    "диаризация недоступна: нет ONNX-моделей (сегментация + спикер-эмбеддинги). Положите их в папку моделей или "
    "укажите пути в [studio].";
inline constexpr const char* kLibraryMessage =
    "диаризация недоступна: не установлен sherpa-onnx (его библиотека ставится рядом с программой: npm ci, затем сборка движка)";
inline constexpr const char* kValidationMessage = "диаризация: неверная конфигурация моделей (validate=false)";
inline constexpr const char* kDecoderMessage = "диаризация: нет faster-whisper для декодирования аудио";

struct Turn {
  double start;
  double end;
  int speaker;
  bool operator==(const Turn&) const = default;
};

struct DiarizeConfig {
  std::string segmentation_model;
  std::string embedding_model;
  int num_speakers = 0;
  double cluster_threshold = 0.7;
  double min_duration_on = 0.3;
  double min_duration_off = 0.5;
};

/// One interval of the pipeline's result.
struct PipelineSegment {
  double start;
  double end;
  int speaker;
};

/// The pipeline's result, read once in start-time order.
class PipelineResult {
 public:
  virtual ~PipelineResult() = default;
  virtual std::vector<PipelineSegment> sort_by_start_time() = 0;
};

/// A ready pipeline (the library's, or a test's).
class Backend {
 public:
  virtual ~Backend() = default;
  /// The rate, in samples per second, of the audio `process` takes.
  virtual int sample_rate() = 0;
  /// Segmentation, embedding and clustering over the whole recording, in one call.
  virtual std::unique_ptr<PipelineResult> process(const std::vector<float>& samples) = 0;
};

/// The library's configuration, exactly the fields the runner sets.
struct LibraryConfig {
  std::string segmentation_model;  // pyannote segmentation model
  std::string embedding_model;     // speaker-embedding extractor
  int num_clusters = -1;           // -1: the clustering finds the number
  double threshold = 0.7;
  double min_duration_on = 0.3;
  double min_duration_off = 0.5;
};

/// The bound diarization library.
class Library {
 public:
  virtual ~Library() = default;
  virtual bool validate(const LibraryConfig& config) = 0;
  /// Builds the pipeline; its failures reach the caller unchanged.
  virtual std::shared_ptr<Backend> create(const LibraryConfig& config) = 0;
};

/// Binds the library; throws when it cannot be bound.
using LibraryLoader = std::function<std::shared_ptr<Library>()>;
/// The whole recording at `path` as one mono float buffer at `sample_rate`; throws the
/// decoder's own error for a file it cannot decode.
using Decoder = std::function<std::vector<float>(const std::string& path, int sample_rate)>;
using ProgressCb = std::function<void(double fraction)>;
using TurnSource = std::function<std::vector<Turn>(const std::string& path)>;

/// The loader of this build's library (sherpa-onnx when compiled in; else one that throws).
LibraryLoader default_library_loader();

class Diarizer {
 public:
  /// `backend`: a ready pipeline from outside; with it no model is looked for, no library is
  /// bound and the speaker-count override is ignored. `decoder`: none means no decoder could be
  /// bound (the decoder message).
  explicit Diarizer(DiarizeConfig cfg, std::shared_ptr<Backend> backend = nullptr, Decoder decoder = nullptr,
                    LibraryLoader library = default_library_loader());

  /// Both model paths are non-empty and name existing entries. Never throws.
  bool models_present() const;

  /// The turns of the media file at `path`, in the library's start-time order. `num_speakers`
  /// above 0 fixes the count for this call (rebuilding the pipeline when it changes).
  std::vector<Turn> diarize(const std::string& path, const ProgressCb& progress_cb = nullptr,
                            const TurnSource& turn_source = nullptr, std::optional<int> num_speakers = std::nullopt);

  const DiarizeConfig& cfg() const { return cfg_; }

 private:
  std::shared_ptr<Backend> ensure_backend();

  DiarizeConfig cfg_;
  std::shared_ptr<Backend> backend_;
  bool injected_;
  Decoder decoder_;
  LibraryLoader library_;
};

// --- Speakers laid onto segments -------------------------------------------------------------
using transcript::Segment;

/// The speaker of the turn overlapping [start, end] most (strictly positive; the earlier turn
/// wins ties); none when no turn overlaps.
std::optional<int> dominant_speaker(double start, double end, const std::vector<Turn>& turns);

/// Segments cut at word boundaries where the speaker changes; pieces carry no speaker. With no
/// turns the input comes back unchanged.
std::vector<Segment> split_segments_by_speaker(const std::vector<Segment>& segments, const std::vector<Turn>& turns);

/// Each segment gets its dominant speaker, then speakers are numbered by first appearance.
/// Returns the number of distinct speakers (0 and nothing changed when there are no turns).
int assign_speakers(std::vector<Segment>& segments, const std::vector<Turn>& turns);

/// Folds speakers below `min_share` of the speaking time, or past the `max_speakers` largest,
/// into the nearest kept speaker in time; then renumbers. Returns the count afterwards.
int consolidate_speakers(std::vector<Segment>& segments, int max_speakers = 0, double min_share = 0.0);

/// Speaking time per speaker, keys in order of first appearance.
std::vector<std::pair<int, double>> speaker_durations(const std::vector<Segment>& segments);
std::optional<int> nearest_speaker(const std::vector<Segment>& segments, std::size_t idx, const std::set<int>& allowed);
int renumber_by_appearance(std::vector<Segment>& segments);

}  // namespace core::diarize
