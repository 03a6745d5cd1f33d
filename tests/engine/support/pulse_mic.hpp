// pulse_mic.hpp: what the virtual-microphone tests (Linux and Windows under Wine) share: a
// whisper.cpp runtime that keeps the samples recognition is handed, and the correlations that
// find the played speech in them.
#pragma once

#include "base/fsutil.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/audio/audio_store.hpp"
#include "core/foundation/paths.hpp"
#include "main/wiring.hpp"
#include "support/generated_models.hpp"
#include "support/orvel_doubles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Passes every call to the real library, keeping the samples it was given.
struct CapturingWhisper final : core::WhisperCppModel, core::WhisperCppRuntime {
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
inline double best_correlation(const std::vector<float>& played, const std::vector<float>& recorded) {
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

/// One voiced quarter second of the played speech and the stretch of the recording most like it.
struct SpeechWindow {
  std::ptrdiff_t start = 0;  // in the played samples
  double correlation = 0.0;  // normalised; near 1 when the recording holds the window
  std::ptrdiff_t lag = 0;    // recorded index minus played index at that correlation
};

/// A window whose correlation is above this is held by the recording.
constexpr double kSpeechFound = 0.9;
/// How far back of the last lag a faithful recording may hold the next window (1 ms): a lag
/// that is no whole number of samples peaks a sample either side of it.
constexpr std::ptrdiff_t kLagJitter = 16;

/// Each voiced quarter second of `played` (silence between words has nothing to match) with
/// its best match in `recorded`, in the order spoken. The first is looked for over the whole
/// recording; each later one only from `back` samples before the lag of the last window found
/// (correlation above `kSpeechFound`) on, so a piece the recording holds out of order, or
/// not at all, comes back with a low correlation. A faithful recording holds all of them at
/// one lag: they are looked for near it first, and further on only when not found there.
inline std::vector<SpeechWindow> speech_windows(const std::vector<float>& played, const std::vector<float>& recorded,
                                                std::ptrdiff_t back) {
  constexpr std::ptrdiff_t kWin = 4000;
  constexpr std::ptrdiff_t kNear = 160;  // 10 ms past the last lag: a fractional lag's jitter and more
  const auto n_played = static_cast<std::ptrdiff_t>(played.size());
  const auto n_recorded = static_cast<std::ptrdiff_t>(recorded.size());
  std::vector<SpeechWindow> out;
  std::optional<std::ptrdiff_t> found;
  for (std::ptrdiff_t start = 0; start + kWin <= n_played; start += kWin) {
    double pp = 0.0;
    for (std::ptrdiff_t i = start; i < start + kWin; i += 2) pp += static_cast<double>(played[i]) * played[i];
    if (pp < 1e-4 * (kWin / 2)) continue;
    SpeechWindow w{start, 0.0, found.value_or(0)};
    auto search = [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
      for (std::ptrdiff_t l = std::max(lo, -start); l <= std::min(hi, n_recorded - start - kWin); ++l) {
        double pr = 0.0, rr = 0.0;
        for (std::ptrdiff_t i = start; i < start + kWin; i += 2) {
          pr += static_cast<double>(played[i]) * recorded[l + i];
          rr += static_cast<double>(recorded[l + i]) * recorded[l + i];
        }
        const double c = rr > 0.0 ? pr / std::sqrt(pp * rr) : 0.0;
        if (c > w.correlation) {
          w.correlation = c;
          w.lag = l;
        }
      }
    };
    const std::ptrdiff_t lo = found ? *found - back : -start;
    if (found) search(lo, *found + kNear);
    if (w.correlation <= kSpeechFound) search(found ? *found + kNear + 1 : lo, n_recorded);
    if (w.correlation > kSpeechFound) found = w.lag;
    out.push_back(w);
  }
  return out;
}

/// The windows as "start ms: correlation @ lag" for a failure message.
inline std::string describe(const std::vector<SpeechWindow>& windows) {
  std::string all;
  for (const SpeechWindow& w : windows)
    all += std::to_string(w.start / 16) + " ms: " + std::to_string(w.correlation).substr(0, 4) + " @ " +
           std::to_string(w.lag) + "; ";
  return all;
}

/// A dictation with the real recorder while `play` plays the WAV file `speech` (16 kHz mono)
/// into the virtual microphone. Gives the samples whisper.cpp was handed (its one call) in
/// `handed`, and the played ones in `played`.
inline void dictate_speech(const std::string& speech, const std::function<void()>& play, std::vector<float>& played,
                           std::vector<float>& handed) {
  auto [samples, rate] = core::audio_store::parse_wav(core::read_file(speech));
  ASSERT_EQ(rate, 16000);
  played = std::move(samples);
  core::TempDir data;
  core::Config cfg = core::Config::defaults();
  orvel::Components real = orvel::make_components(std::make_shared<core::LiveConfig>(cfg), data.path());
  auto capturing = std::make_shared<testsupport::CapturingWhisper>();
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
  // As the engine's start-up does on Windows and macOS: the audio library is loaded before the
  // first key press, whose start would otherwise lose the speech's beginning under Wine.
  if (core::is_windows() || core::is_macos()) real.recorder->warm();
  rig.down(10.0);
  play();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  rig.up(10.0 + static_cast<double>(played.size()) / 16000.0 + 0.4);
  rig.settle();

  ASSERT_EQ(capturing->calls.size(), 1u);
  handed = capturing->calls[0];
  EXPECT_GE(handed.size(), played.size() * 9 / 10);
  const auto lines = rig.history->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["status"], "error");
}

}  // namespace testsupport
