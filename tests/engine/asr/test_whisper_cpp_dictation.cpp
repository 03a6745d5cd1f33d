// A whole dictation on the simulated desktop through the real whisper.cpp library and the
// generated model: the recogniser the engine builds from "[asr] backend = whisper_cpp",
// loaded and warmed by the start-up's step, then key down, key up, recognition, insertion
// into the focused window and the history line.
#include "core/asr/asr_whisper_cpp.hpp"

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/history.hpp"
#include "main/wiring.hpp"
#include "platform/sim/desktop.hpp"
#include "support/generated_models.hpp"
#include "support/orvel_doubles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(WhisperCppDictation, RunsThroughTheRealLibraryToAnInsertedHistoryLine) {
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  core::ScopedOs os(core::Os::Windows);
  core::log::ScopedCapture capture("orvel.asr");
  platform::sim::Desktop desk;
  core::TempDir data;

  core::Config cfg = core::Config::defaults();
  cfg.asr.backend = "whisper_cpp";
  cfg.asr.model = testsupport::tiny_whisper_model().parent_path().string();
  cfg.asr.initial_prompt.clear();
  cfg.insert.paste_delay_ms = 0;
  cfg.insert.send_enter_delay_ms = 0;
  orvel::Components real = orvel::make_components(std::make_shared<core::LiveConfig>(cfg), data.path());
  auto store = std::make_shared<core::History>(data / "history.jsonl");

  testsupport::Rig rig(cfg, [&](testsupport::Rig& r) {
    r.history_override = store;
    std::vector<float> audio(5 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    r.recorder->audio = audio;
    r.extend = [&](orvel::Components& parts) {
      parts.asr = real.asr;
      // The recogniser's own start-up: its load and warm-up, its backend name.
      parts.load_asr = nullptr;
      parts.asr_backend = nullptr;
      parts.resolve_asr_backend = nullptr;
      parts.inserter = orvel::make_inserter(cfg.insert, desk.services());
    };
  });
  ASSERT_TRUE(rig.app->recognition().init_asr()) << rig.app->recognition().asr_error();
  const auto infos = capture->messages_at(core::log::INFO);
  bool loaded = false, warmed = false;
  for (const auto& m : infos) {
    loaded = loaded || m.rfind("asr: whisper.cpp модель " + cfg.asr.model + "/ggml-tiny.bin загружена за ", 0) == 0;
    warmed = warmed || m.rfind("asr: прогрев whisper.cpp за ", 0) == 0;
  }
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(warmed);

  const auto window = desk.open_window("Блокнот");
  desk.focus(window);
  rig.down(10.0);
  rig.up(15.0);
  rig.settle();

  std::ifstream in(data / "history.jsonl");
  std::string line;
  std::vector<core::Json> lines;
  while (std::getline(in, line)) lines.push_back(core::Json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "inserted");
  const std::string raw = lines[0]["raw_text"];
  EXPECT_FALSE(raw.empty());
  EXPECT_FALSE(desk.text_of(window).empty());
  EXPECT_EQ(lines[0]["target_window_title"], "Блокнот");
  EXPECT_NE(desk.text_of(window).find(lines[0]["cleaned_text"].get<std::string>()), std::string::npos)
      << desk.text_of(window);
}

}  // namespace
