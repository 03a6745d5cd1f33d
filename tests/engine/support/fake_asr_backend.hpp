// fake_asr_backend.hpp: a scripted recognition backend for tests of the recogniser and its
// callers. It returns the given segment parts through _finalize, as a real backend does,
// and records what it was asked.
#pragma once

#include "core/asr/asr.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeAsrBackend : public core::AsrBackend {
 public:
  explicit FakeAsrBackend(const core::AsrCfg& cfg) : cfg_(cfg) {}

  void load() override {
    ++loads;
    if (load_error) throw core::ASRError(*load_error);
  }
  bool warm() override {
    ++warms;
    return warm_result;
  }
  core::TranscribeResult transcribe(core::AudioView audio, const std::optional<std::string>& prompt) override {
    prompts.push_back(prompt);
    last_samples = audio.size();
    if (transcribe_error) throw core::ASRError(*transcribe_error);
    return core::detail::_finalize(parts, cfg_, latency_ms, language, duration_s, drop_segments);
  }

  // Script.
  std::vector<std::string> parts;
  std::string language = "ru";
  double duration_s = 0.0;
  double latency_ms = 12.5;
  bool drop_segments = true;
  bool warm_result = true;
  std::optional<std::string> load_error;
  std::optional<std::string> transcribe_error;

  // Record.
  int loads = 0;
  int warms = 0;
  std::vector<std::optional<std::string>> prompts;
  std::size_t last_samples = 0;

 private:
  const core::AsrCfg& cfg_;
};

/// A factory that hands out one FakeAsrBackend per load and remembers the names asked for.
struct FakeAsrFactory {
  explicit FakeAsrFactory(const core::AsrCfg& cfg) : cfg(cfg) {}

  core::AsrBackendFactory factory() {
    return [this](const std::string& name, const core::AsrBackendContext& ctx) {
      names.push_back(name);
      model_paths.push_back(ctx.model_path);
      last = std::make_shared<FakeAsrBackend>(cfg);
      if (script) script(*last);
      return last;
    };
  }

  const core::AsrCfg& cfg;
  std::function<void(FakeAsrBackend&)> script;
  std::shared_ptr<FakeAsrBackend> last;
  std::vector<std::string> names;
  std::vector<std::string> model_paths;
};

}  // namespace testsupport
