// fake_studio.hpp: a scripted file recogniser for the studio's tests (an ASR backend that
// also transcribes files) and helpers that build a studio engine on it without FFmpeg.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_file.hpp"
#include "core/studio/studio.hpp"
#include "support/fake_llm_backend.hpp"

namespace testsupport {

/// A gate the recogniser waits at before each segment while it is closed.
struct SegmentGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  void close() {
    std::lock_guard l(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
    --waiting;
  }
  /// Blocks until someone waits at the gate.
  void wait_for_waiter() {
    std::unique_lock l(mu);
    cv.wait(l, [this] { return waiting > 0; });
  }
};

struct FileScript {
  std::vector<core::TimedSegment> segments;
  std::string language = "ru";      // reported after the first segment
  double duration_s = 10.0;         // of the samples handed over when none are
  std::string fail_start;           // transcribe_samples throws this
  int fail_at = -1;                 // next() throws at this segment
  std::shared_ptr<SegmentGate> gate;  // waited at before each segment
  std::vector<core::FileTranscribeOptions> seen;
};

class FakeFileBackend final : public core::AsrBackend, public core::FileRecognizer {
 public:
  explicit FakeFileBackend(std::shared_ptr<FileScript> script) : script_(std::move(script)) {}
  void load() override {}
  bool warm() override { return true; }
  core::TranscribeResult transcribe(core::AudioView, const std::optional<std::string>&) override { return {}; }

  std::unique_ptr<core::TimedSegmentStream> transcribe_samples(std::vector<float> samples,
                                                               const core::FileTranscribeOptions& o) override {
    script_->seen.push_back(o);
    if (!script_->fail_start.empty()) throw std::runtime_error(script_->fail_start);
    return std::make_unique<Stream>(script_, samples.empty() ? script_->duration_s
                                                             : static_cast<double>(samples.size()) / 16000.0);
  }

 private:
  class Stream final : public core::TimedSegmentStream {
   public:
    Stream(std::shared_ptr<FileScript> s, double duration) : s_(std::move(s)), duration_(duration) {}
    std::optional<core::TimedSegment> next() override {
      if (s_->gate) s_->gate->pass();
      if (static_cast<int>(i_) == s_->fail_at) throw std::runtime_error("битый кадр");
      if (i_ >= s_->segments.size()) return std::nullopt;
      return s_->segments[i_++];
    }
    double duration_s() const override { return duration_; }
    std::string language() const override { return i_ > 0 ? s_->language : ""; }

   private:
    std::shared_ptr<FileScript> s_;
    double duration_;
    std::size_t i_ = 0;
  };
  std::shared_ptr<FileScript> script_;
};

/// A loaded recogniser over the script.
inline std::shared_ptr<core::ASR> file_asr(std::shared_ptr<FileScript> script, core::AsrCfg cfg = {}) {
  auto asr = std::make_shared<core::ASR>(cfg, [script](const std::string&, const core::AsrBackendContext&) {
    return std::make_shared<FakeFileBackend>(script);
  });
  asr->load();
  return asr;
}

/// A decoder that gives `seconds` of silence for any file that exists.
inline core::studio::MediaDecoder silent_decoder(double seconds = 10.0) {
  return [seconds](const std::string& path, int rate) {
    if (!std::filesystem::exists(path)) throw std::runtime_error("нет файла");
    return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f);
  };
}

/// A language model that waits at a gate before it answers.
class GatedLlm : public FakeLlmBackend {
 public:
  std::shared_ptr<SegmentGate> gate = std::make_shared<SegmentGate>();
  std::string generate(std::string_view system, std::string_view user, std::optional<double> timeout_s,
                       const core::LLMOptions& options) override {
    gate->pass();
    return FakeLlmBackend::generate(system, user, timeout_s, options);
  }
};

inline core::TimedSegment seg(double start, double end, std::string text) {
  core::TimedSegment s;
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  return s;
}

}  // namespace testsupport
