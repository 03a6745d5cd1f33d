// The transducer backend on the real sherpa-onnx library beside the program, over the model that
// scripts/gen/sherpa_models.py builds to read a known text; and the library's binding.
#include "base/sherpa_onnx_api.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_sherpa.hpp"
#include "core/audio/media_decode.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<float> tone(double seconds, double hz = 440.0) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * hz * i / 16000.0));
  return s;
}

struct SherpaOnnx : ::testing::Test {
  void SetUp() override {
    if (!core::sherpa::library_present()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
  }
  core::AsrCfg cfg;
  core::SherpaBackend backend(const fs::path& folder) { return core::SherpaBackend(cfg, folder.string(), core::current_host()); }
};

TEST_F(SherpaOnnx, TheGeneratedTransducerReadsItsTextFromSoundAndNothingFromSilence) {
  core::log::ScopedCapture capture("orvel.asr");
  core::SherpaBackend b = backend(testsupport::sherpa_transducer());
  b.load();
  EXPECT_EQ(b.provider(), "cpu");
  // No parakeet or nemo in the path: no model type given, the library reads the encoder's.
  const auto infos = capture->messages_at(core::log::INFO);
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().rfind("asr: sherpa(cpu, model_type=transducer) модель " +
                                   testsupport::sherpa_transducer().string() + " загружена за ",
                               0),
            0u)
      << infos.back();
  EXPECT_TRUE(b.warm());
  EXPECT_EQ(b.transcribe(tone(10.0), std::nullopt).text, testsupport::kSherpaText);
  EXPECT_EQ(b.transcribe(tone(1.0), "подсказка").text, "проверка");  // one word is read in the first second
  EXPECT_EQ(b.transcribe(std::vector<float>(16000 * 10, 0.0f), std::nullopt).text, "");
}

// The studio's files: one segment per 30 s window, words timed by the library's tokens.
TEST_F(SherpaOnnx, AFileIsReadWindowByWindowWithWordTimes) {
  core::SherpaBackend b = backend(testsupport::sherpa_transducer());
  b.load();
  std::vector<float> samples = tone(40.0);
  core::FileTranscribeOptions o;
  o.word_timestamps = true;
  auto stream = b.transcribe_samples(samples, o);
  EXPECT_DOUBLE_EQ(stream->duration_s(), 40.0);
  EXPECT_EQ(stream->language(), "ru");  // the configured one: the transducer detects none
  for (const double window : {0.0, 30.0}) {
    const std::optional<core::TimedSegment> seg = stream->next();
    ASSERT_TRUE(seg) << window;
    EXPECT_EQ(seg->text, testsupport::kSherpaText);
    EXPECT_NEAR(seg->start, window + testsupport::kSherpaWordAt[0], 1e-3);
    EXPECT_DOUBLE_EQ(seg->end, window == 0.0 ? 30.0 : 40.0);
    ASSERT_EQ(seg->words.size(), 4u);
    const char* words[] = {"проверка", "связи", "раз", "два"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(seg->words[i].word, words[i]);
      EXPECT_NEAR(seg->words[i].start, window + testsupport::kSherpaWordAt[i], 1e-3);
      EXPECT_NEAR(seg->words[i].end, i < 3 ? window + testsupport::kSherpaWordAt[i + 1] : seg->end, 1e-3);
    }
  }
  EXPECT_FALSE(stream->next());

  o.word_timestamps = false;
  o.language = "kk";
  stream = b.transcribe_samples(std::vector<float>(16000 * 5, 0.0f), o);  // silence: no segment
  EXPECT_EQ(stream->language(), "kk");
  EXPECT_FALSE(stream->next());
  stream = b.transcribe_samples(tone(4.0), o);
  const auto seg = stream->next();
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->text, "проверка связи");
  EXPECT_TRUE(seg->words.empty());
}

// Files that are not models: the library's own reason, never "cannot load the library".
TEST_F(SherpaOnnx, FilesThatAreNotModelsGiveTheLibrarysModelError) {
  core::TempDir dir;
  for (const char* f : {"encoder.onnx", "decoder.onnx", "joiner.onnx"}) dir.write(f, "это не модель");
  dir.write("tokens.txt", "<blk> 0\n");
  core::SherpaBackend b = backend(dir.path());
  try {
    b.load();
    ADD_FAILURE() << "loaded";
  } catch (const core::ASRError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("sherpa: не удалось создать распознаватель: Load model from " + (dir.path() / "encoder.onnx").string() +
                             " failed:",
                         0),
              0u)
        << what;
    EXPECT_EQ(what.find("Не удалось подключить библиотеку"), std::string::npos) << what;
  }
  // The recogniser stays unloaded and the next load reads the folder again.
  EXPECT_THROW(b.transcribe(tone(1.0), std::nullopt), core::ASRError);
}

// The library beside the program is bound by full path; what cannot be bound names the file.
TEST(SherpaOnnxBinding, WhatCannotBeBoundNamesTheFile) {
  const std::string missing = "/nonexistent/quillory/" + std::string(core::sherpa::kLibrary);
  struct Case {
    std::string file, starts;
  } cases[] = {
      {missing, "не удалось загрузить библиотеку sherpa-onnx " + missing + ": "},
      // A library that is there but is not sherpa-onnx's.
      {QUILLORY_PROBE_PLUGIN, std::string("в библиотеке sherpa-onnx ") + QUILLORY_PROBE_PLUGIN +
                                  " нет функций: SherpaOnnxGetVersionStr, SherpaOnnxCreateOfflineRecognizer, "},
      // Every function there, but of another release: its structures may differ, so it is refused.
      {QUILLORY_OTHER_SHERPA, std::string("библиотека sherpa-onnx ") + QUILLORY_OTHER_SHERPA +
                                  " версии 1.12.0, а движок собран под 1.13.4"},
  };
  for (const Case& c : cases) {
    try {
      core::sherpa::detail::bind(c.file);
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
    }
  }
}

TEST(SherpaOnnxBinding, TheLibraryBesideTheProgramIsTheReleaseOfTheDeclarations) {
  if (!core::sherpa::library_present()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
  const std::optional<fs::path> file = core::sherpa::library_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename(), core::sherpa::kLibrary);
  const core::sherpa::Api& api = core::sherpa::api();
  EXPECT_STREQ(api.GetVersionStr(), core::sherpa::kVersion);
  EXPECT_TRUE(core::sherpa_onnx_in_build());
}

}  // namespace
