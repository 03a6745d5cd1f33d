// sherpa_diarize.cpp: the diarization pipeline on sherpa-onnx's C API (pyannote segmentation,
// speaker embeddings, fast clustering). Every library object is released by its own deleter.
#include <sherpa-onnx/c-api/c-api.h>

#include "core/transcript/diarize.hpp"

namespace core::diarize {

namespace {

struct SdDeleter {
  void operator()(const SherpaOnnxOfflineSpeakerDiarization* p) const { SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};

class SherpaResult : public PipelineResult {
 public:
  explicit SherpaResult(const SherpaOnnxOfflineSpeakerDiarizationResult* r) : r_(r) {}
  ~SherpaResult() override { SherpaOnnxOfflineSpeakerDiarizationDestroyResult(r_); }
  std::vector<PipelineSegment> sort_by_start_time() override {
    const int n = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(r_);
    const auto* segs = SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(r_);
    std::vector<PipelineSegment> out;
    for (int i = 0; segs && i < n; ++i) out.push_back({segs[i].start, segs[i].end, segs[i].speaker});
    if (segs) SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segs);
    return out;
  }

 private:
  const SherpaOnnxOfflineSpeakerDiarizationResult* r_;
};

class SherpaBackend : public Backend {
 public:
  explicit SherpaBackend(const SherpaOnnxOfflineSpeakerDiarization* sd) : sd_(sd) {}
  int sample_rate() override { return SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(sd_.get()); }
  std::unique_ptr<PipelineResult> process(const std::vector<float>& samples) override {
    const auto* r = SherpaOnnxOfflineSpeakerDiarizationProcess(sd_.get(), samples.data(), static_cast<int32_t>(samples.size()));
    if (!r) throw std::runtime_error("sherpa-onnx не вернул результат");
    return std::make_unique<SherpaResult>(r);
  }

 private:
  std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, SdDeleter> sd_;
};

class SherpaLibrary : public Library {
 public:
  // The C API checks the configuration inside its constructor; a refused one comes back null.
  bool validate(const LibraryConfig&) override { return true; }
  std::shared_ptr<Backend> create(const LibraryConfig& c) override {
    SherpaOnnxOfflineSpeakerDiarizationConfig config{};
    config.segmentation.pyannote.model = c.segmentation_model.c_str();
    config.embedding.model = c.embedding_model.c_str();
    config.clustering.num_clusters = c.num_clusters;
    config.clustering.threshold = static_cast<float>(c.threshold);
    config.min_duration_on = static_cast<float>(c.min_duration_on);
    config.min_duration_off = static_cast<float>(c.min_duration_off);
    const auto* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
    if (!sd) throw DiarizeError(kValidationMessage);
    return std::make_shared<SherpaBackend>(sd);
  }
};

}  // namespace

LibraryLoader default_library_loader() {
  return [] { return std::make_shared<SherpaLibrary>(); };
}

}  // namespace core::diarize
