// A dictation with the real recorder on a real (virtual) microphone: scripts/test.d starts a
// private PulseAudio server whose default source is the monitor of a 16 kHz null sink, makes
// Russian speech with espeak-ng and sets QUILLORY_PULSE_SPEECH to its WAV file. While the key
// is held the test plays the file into the sink; the audio whisper.cpp is handed must be the
// played speech, found by cross-correlation. Skipped when the variable is not set.
#include "core/asr/asr.hpp"
#include "core/asr/asr_whisper_cpp.hpp"

#include "base/fsutil.hpp"
#include "core/audio/audio_store.hpp"
#include "main/wiring.hpp"
#include "support/generated_models.hpp"
#include "support/orvel_doubles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Passes every call to the real library, keeping the samples it was given.
struct Capturing final : core::WhisperCppModel, core::WhisperCppRuntime {
  std::shared_ptr<core::WhisperCppRuntime> real = core::load_whisper_cpp_runtime();
  std::shared_ptr<core::WhisperCppModel> model;
  std::mutex mu;
  std::vector<std::vector<float>> calls;

  std::shared_ptr<core::WhisperCppModel> load(const std::string& m, const core::WhisperCppParams& p) override {
    model = real->load(m, p);
    return std::shared_ptr<core::WhisperCppModel>(std::shared_ptr<core::WhisperCppModel>{}, this);
  }
  std::vector<std::string> transcribe(core::AudioView samples, const core::WhisperCppOptions& o) override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(samples.begin(), samples.end());
    }
    return model->transcribe(samples, o);
  }
};

/// The best normalised correlation of `played` against `recorded` over the lags where at
/// least 90% of the played file overlaps the recording (the stream may start a few
/// milliseconds after the player, so the played file's leading silence can be cut).
double best_correlation(const std::vector<float>& played, const std::vector<float>& recorded) {
  const auto n_played = static_cast<std::ptrdiff_t>(played.size());
  const auto n_recorded = static_cast<std::ptrdiff_t>(recorded.size());
  const std::ptrdiff_t slack = n_played / 10;
  double best = 0.0;
  for (std::ptrdiff_t lag = -slack; lag + n_played - slack <= n_recorded; ++lag) {
    double pr = 0.0, pp = 0.0, rr = 0.0;
    for (std::ptrdiff_t i = 0; i < n_played; i += 4) {  // every 4th sample: plenty for speech
      const std::ptrdiff_t k = lag + i;
      if (k < 0 || k >= n_recorded) continue;
      pr += static_cast<double>(played[i]) * recorded[k];
      pp += static_cast<double>(played[i]) * played[i];
      rr += static_cast<double>(recorded[k]) * recorded[k];
    }
    if (pp > 0.0 && rr > 0.0) best = std::max(best, pr / std::sqrt(pp * rr));
  }
  return best;
}

TEST(PulseMic, RecordedSpeechReachesWhisperFull) {
  const char* speech = std::getenv("QUILLORY_PULSE_SPEECH");
  if (speech == nullptr) GTEST_SKIP() << "no virtual microphone (scripts/test.d/30-pulse-mic.sh sets one up)";
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  const auto [played, rate] = core::audio_store::parse_wav(core::read_file(speech));
  ASSERT_EQ(rate, 16000);

  core::TempDir data;
  core::Config cfg = core::Config::defaults();
  orvel::Components real = orvel::make_components(std::make_shared<core::LiveConfig>(cfg), data.path());
  auto capturing = std::make_shared<Capturing>();
  core::AsrCfg asr_cfg = cfg.asr;
  asr_cfg.backend = "whisper_cpp";
  auto asr = std::make_shared<core::ASR>(asr_cfg, [&](const std::string&, const core::AsrBackendContext& ctx) {
    return std::make_shared<core::WhisperCppBackend>(ctx.cfg, ctx.model_path, [capturing] { return capturing; });
  });
  asr->model_path = testsupport::tiny_whisper_model().parent_path().string();
  asr->load();

  testsupport::Rig rig(cfg, [&](testsupport::Rig& r) {
    r.extend = [&](orvel::Components& parts) {
      parts.recorder = real.recorder;
      parts.asr = asr;
    };
  });
  rig.down(10.0);
  ASSERT_EQ(std::system(("paplay --device=speaker '" + std::string(speech) + "'").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  rig.up(10.0 + static_cast<double>(played.size()) / 16000.0 + 0.4);
  rig.settle();

  ASSERT_EQ(capturing->calls.size(), 1u);
  const std::vector<float>& recorded = capturing->calls[0];
  EXPECT_GE(recorded.size(), played.size() * 9 / 10);
  const double corr = best_correlation(played, recorded);
  EXPECT_GT(corr, 0.95) << "recorded " << recorded.size() << " samples";
  const auto lines = rig.history->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["status"], "error");
}

}  // namespace
