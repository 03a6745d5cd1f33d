// sherpa_diarize.cpp: the diarization pipeline on sherpa-onnx's C interface (pyannote
// segmentation, speaker embeddings, fast clustering), bound from beside the program when the
// first pipeline is built. Every library object is released by its own deleter.
#include <stdexcept>

#include "base/sherpa_onnx_api.hpp"
#include "core/transcript/diarize.hpp"

namespace core::diarize {

namespace {

// The library lets ONNX Runtime's exceptions (a model it cannot read or run) out of its C
// functions; they become ordinary errors here.
template <typename Fn>
auto guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  } catch (...) {
    throw std::runtime_error("sherpa-onnx: неизвестная ошибка библиотеки");
  }
}

class SherpaResult : public PipelineResult {
 public:
  SherpaResult(const sherpa::Api& api, const sherpa::OfflineSpeakerDiarizationResult* r) : api_(api), r_(r) {}
  ~SherpaResult() override { api_.OfflineSpeakerDiarizationDestroyResult(r_); }
  SherpaResult(const SherpaResult&) = delete;
  SherpaResult& operator=(const SherpaResult&) = delete;

  std::vector<PipelineSegment> sort_by_start_time() override {
    const int n = api_.OfflineSpeakerDiarizationResultGetNumSegments(r_);
    const sherpa::OfflineSpeakerDiarizationSegment* segs = guarded([&] { return api_.OfflineSpeakerDiarizationResultSortByStartTime(r_); });
    std::vector<PipelineSegment> out;
    for (int i = 0; segs && i < n; ++i) out.push_back({segs[i].start, segs[i].end, segs[i].speaker});
    if (segs) api_.OfflineSpeakerDiarizationDestroySegment(segs);
    return out;
  }

 private:
  const sherpa::Api& api_;
  const sherpa::OfflineSpeakerDiarizationResult* r_;
};

class SherpaBackend : public Backend {
 public:
  SherpaBackend(const sherpa::Api& api, const sherpa::OfflineSpeakerDiarization* sd) : api_(api), sd_(sd) {}
  ~SherpaBackend() override { api_.DestroyOfflineSpeakerDiarization(sd_); }
  SherpaBackend(const SherpaBackend&) = delete;
  SherpaBackend& operator=(const SherpaBackend&) = delete;

  int sample_rate() override { return api_.OfflineSpeakerDiarizationGetSampleRate(sd_); }
  std::unique_ptr<PipelineResult> process(const std::vector<float>& samples) override {
    const sherpa::OfflineSpeakerDiarizationResult* r = guarded(
        [&] { return api_.OfflineSpeakerDiarizationProcess(sd_, samples.data(), static_cast<int32_t>(samples.size())); });
    if (!r) throw std::runtime_error("sherpa-onnx не вернул результат");
    return std::make_unique<SherpaResult>(api_, r);
  }

 private:
  const sherpa::Api& api_;
  const sherpa::OfflineSpeakerDiarization* sd_;
};

class SherpaLibrary : public Library {
 public:
  explicit SherpaLibrary(const sherpa::Api& api) : api_(api) {}
  // The C interface checks the configuration inside its constructor; a refused one comes back
  // empty, which create() turns into the validation message.
  bool validate(const LibraryConfig&) override { return true; }
  std::shared_ptr<Backend> create(const LibraryConfig& c) override {
    sherpa::OfflineSpeakerDiarizationConfig config{};  // zero: the library's own defaults
    config.segmentation.pyannote.model = c.segmentation_model.c_str();
    config.embedding.model = c.embedding_model.c_str();
    config.clustering.num_clusters = c.num_clusters;
    config.clustering.threshold = static_cast<float>(c.threshold);
    config.min_duration_on = static_cast<float>(c.min_duration_on);
    config.min_duration_off = static_cast<float>(c.min_duration_off);
    const sherpa::OfflineSpeakerDiarization* sd = guarded([&] { return api_.CreateOfflineSpeakerDiarization(&config); });
    if (!sd) throw DiarizeError(kValidationMessage);
    return std::make_shared<SherpaBackend>(api_, sd);
  }

 private:
  const sherpa::Api& api_;
};

}  // namespace

LibraryLoader default_library_loader() {
  return []() -> std::shared_ptr<Library> { return std::make_shared<SherpaLibrary>(sherpa::api()); };
}

}  // namespace core::diarize
