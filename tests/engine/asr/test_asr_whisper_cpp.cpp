// The whisper.cpp backend on the real library with the generated tiny model: loading from the
// model folder, the library's log, warm-up, deterministic transcription, every truncation of
// the model refused before the library sees it, and a Cyrillic model folder.
#include "core/asr/asr.hpp"
#include "core/asr/asr_ggml_file.hpp"
#include "core/asr/asr_whisper_cpp.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The two tensor types of the generated model, as ggml sizes them.
std::optional<core::GgmlTypeSize> f32_f16(std::int32_t type) {
  if (type == 0) return core::GgmlTypeSize{4, 1};
  if (type == 1) return core::GgmlTypeSize{2, 1};
  return std::nullopt;
}

std::vector<float> tone(double seconds, double hz = 220.0) {
  std::vector<float> out(static_cast<std::size_t>(seconds * core::kSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / core::kSampleRate));
  return out;
}

struct WhisperCppLibrary : ::testing::Test {
  void SetUp() override {
    if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
    model_file = testsupport::tiny_whisper_model();
  }
  fs::path model_file;
};

TEST_F(WhisperCppLibrary, LoadsFromTheFolderWarmsUpAndTranscribesTheSameTextTwice) {
  core::log::ScopedCapture capture("orvel.asr");
  core::AsrCfg cfg;
  cfg.backend = "whisper_cpp";
  cfg.n_threads = 1;  // see WhisperCppApi.TheLinkedAndTheLoadedTablesRecogniseAlike
  core::ASR asr(cfg);
  asr.model_path = model_file.parent_path().string();
  asr.load();
  ASSERT_TRUE(asr.is_loaded());
  const auto infos = capture->messages_at(core::log::INFO);
  ASSERT_FALSE(infos.empty());
  const std::string prefix = "asr: whisper.cpp модель " + model_file.string() + " загружена за ";
  EXPECT_EQ(infos.back().rfind(prefix, 0), 0u) << infos.back();
  EXPECT_EQ(infos.back().back(), 'c');
  // The library's own log reaches the engine's logger at debug level, never higher.
  bool library_line = false;
  for (const auto& m : capture->messages_at(core::log::DEBUG))
    library_line = library_line || m.rfind("whisper.cpp: whisper_model_load:", 0) == 0;
  EXPECT_TRUE(library_line);
  for (const auto& m : capture->messages_at(core::log::WARNING)) EXPECT_EQ(m.find("whisper.cpp: "), std::string::npos) << m;

  EXPECT_TRUE(asr.warm());
  EXPECT_EQ(capture->messages_at(core::log::INFO).back().rfind("asr: прогрев whisper.cpp за ", 0), 0u);

  const std::vector<float> audio = tone(30.0);
  const core::TranscribeResult first = asr.transcribe(audio, std::string("Привет, мир"));
  const core::TranscribeResult again = asr.transcribe(audio, std::string("Привет, мир"));
  EXPECT_FALSE(first.text.empty());
  EXPECT_TRUE(core::text::is_valid_utf8(first.text));
  EXPECT_EQ(first.text, again.text);  // greedy at temperature 0, no fallback
  EXPECT_EQ(first.language, "ru");
  EXPECT_EQ(first.duration_s, 0.0);
  EXPECT_GT(first.latency_ms, 0.0);
  // Without a configured language the library detects one; the result's language stays empty.
  cfg.language = "";
  core::ASR detecting(cfg);  // the recogniser keeps its own copy of the section
  detecting.model_path = asr.model_path;
  detecting.load();
  EXPECT_EQ(detecting.transcribe(tone(2.0)).language, "");
}

TEST_F(WhisperCppLibrary, ACyrillicModelFolderLoads) {
  core::TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"Пользователь/модели/tiny.ggml");
  fs::create_directories(folder);
  fs::copy_file(model_file, folder / "ggml-tiny.bin");
  core::AsrCfg cfg;
  const std::u8string u8 = folder.u8string();
  core::WhisperCppBackend backend(cfg, std::string(u8.begin(), u8.end()));
  backend.load();
  EXPECT_TRUE(backend.warm());
}

// Cut points in every region of the file; each must give the model error while the process
// goes on (whisper.cpp itself aborts on some and quietly loads garbage from others).
TEST_F(WhisperCppLibrary, EveryTruncationIsRefusedBeforeTheLibrarySeesIt) {
  const std::string bytes = core::read_file(model_file);
  std::istringstream whole(bytes);
  const core::GgmlWhisperLayout layout = core::check_ggml_whisper_file(whole, f32_f16);
  ASSERT_EQ(layout.size_bytes, bytes.size());
  ASSERT_EQ(layout.n_tensors, core::ggml_whisper_tensor_count(1, 1));
  struct Cut {
    std::string where;
    std::size_t size;
    std::string reason;  // part of the message
  } cuts[] = {
      {"empty file", 0, "обрезан заголовок"},
      {"magic", 2, "обрезан заголовок"},
      {"hyperparameters", 30, "обрезан заголовок"},
      {"filter header", layout.filters_at + 4, "обрезан блок мел-фильтров"},
      {"filter data", layout.filters_at + 1000, "обрезан блок мел-фильтров"},
      {"vocabulary count", layout.vocab_at + 2, "обрезан словарь"},
      {"vocabulary", (layout.vocab_at + layout.tensors_at) / 2, "обрезан словарь"},
      {"no tensors", layout.tensors_at, "тензоров 0"},
      {"tensor header", layout.tensors_at + 6, "обрезан заголовок тензора"},
      {"tensor data", layout.tensors_at + 200, "обрезан тензор «encoder.positional_embedding»"},
      {"last byte", bytes.size() - 1, "обрезан тензор «decoder.blocks.0.cross_attn.out.bias»"},
  };
  core::TempDir dir;
  core::AsrCfg cfg;
  for (const Cut& c : cuts) {
    const fs::path cut = dir.write("cut.bin", std::string_view(bytes).substr(0, c.size));
    core::WhisperCppBackend backend(cfg, cut.string());
    try {
      backend.load();
      ADD_FAILURE() << c.where << ": loaded";
    } catch (const core::ASRError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Не удалось загрузить GGML-модель '" + cut.string() + "': ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.where << ": " << what;
    }
  }
  // Bytes after the last tensor and an unknown magic are refused too.
  const fs::path longer = dir.write("long.bin", bytes + std::string(16, '\0'));
  EXPECT_THROW(core::WhisperCppBackend(cfg, longer.string()).load(), core::ASRError);
  std::string other = bytes;
  other[0] = 'x';
  const fs::path wrong = dir.write("magic.bin", other);
  try {
    core::WhisperCppBackend(cfg, wrong.string()).load();
    ADD_FAILURE();
  } catch (const core::ASRError& e) {
    EXPECT_NE(std::string(e.what()).find("не GGML-файл модели whisper"), std::string::npos) << e.what();
  }
  // And the intact model still loads in the same process.
  core::WhisperCppBackend intact(cfg, model_file.string());
  EXPECT_NO_THROW(intact.load());
}

TEST_F(WhisperCppLibrary, AMissingFileOrAFolderWithoutModelNamesTheArgument) {
  core::TempDir dir;
  core::AsrCfg cfg;
  struct Case {
    std::string arg, reason;
  } cases[] = {
      {(dir.path() / "nothing.bin").string(), "[Errno 2]"},
      {dir.path().string(), "[Errno 21]"},  // a folder without a .bin file goes to the library as is
      {"large-v3-turbo", "[Errno 2]"},
  };
  for (const auto& c : cases) {
    try {
      core::WhisperCppBackend(cfg, c.arg).load();
      ADD_FAILURE() << c.arg;
    } catch (const core::ASRError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Не удалось загрузить GGML-модель " + core::text::repr(c.arg) + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

// The walk alone, on the generated model, without the library.
TEST(GgmlFileCheck, ImpossibleHeaderValuesAreRefused) {
  const std::string bytes = core::read_file(testsupport::tiny_whisper_model());
  struct Case {
    std::size_t offset;
    std::int32_t value;
    std::string reason;
  } cases[] = {
      {4, 0, "n_vocab = 0"},
      {12, 63, "n_text_state = 64"},     // the two states differ
      {16, 3, "n_audio_head = 3"},       // does not divide the state
      {20, 0, "n_audio_layer = 0"},
      {20, 2, "тензоров 50, а модели этого размера нужно 65"},
      {36, 0, "n_text_layer = 0"},
      {48, 81, "filters.n_mel = 81"},
      {52, 200, "filters.n_fft = 200"},
  };
  for (const auto& c : cases) {
    std::string changed = bytes;
    std::memcpy(changed.data() + c.offset, &c.value, sizeof c.value);
    std::istringstream in(changed);
    try {
      core::check_ggml_whisper_file(in, f32_f16);
      ADD_FAILURE() << c.reason;
    } catch (const core::GgmlFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  std::istringstream in(bytes);
  EXPECT_THROW(core::check_ggml_whisper_file(in, [](std::int32_t) { return std::nullopt; }), core::GgmlFileError);
}

}  // namespace
