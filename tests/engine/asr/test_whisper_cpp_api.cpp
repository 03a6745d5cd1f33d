// The whisper.cpp table in both its forms: the functions linked into this program and the ones
// loaded from the speech module beside the engine (what the engine itself uses on Linux) give
// the same recognition of the same audio; a module that is missing, or lacks a function, is an
// ASRError that names the module and what it lacks.
#ifdef QUILLORY_HAVE_WHISPER_CPP
#include "core/asr/backends/whisper_cpp_api.hpp"

#include "base/fsutil.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/foundation/speech_module.hpp"
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<float> tone(double seconds, double hz) {
  std::vector<float> out(static_cast<std::size_t>(seconds * core::kSampleRate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / core::kSampleRate));
  return out;
}

// Every name of the table, in its order: what a module without any of them lacks.
std::string all_names() {
  std::string names;
#define QUILLORY_NAME(name) names += (names.empty() ? "" : ", ") + std::string(#name);
  QUILLORY_WHISPER_CPP_FUNCTIONS(QUILLORY_NAME)
#undef QUILLORY_NAME
  return names;
}

TEST(WhisperCppApi, TheLinkedAndTheLoadedTablesRecogniseAlike) {
  const core::WhisperCppApi linked = core::detail::linked_whisper_cpp_api();
  const std::string model = testsupport::tiny_whisper_model().string();
  // One thread: ggml's threads wait for each other by spinning, so beside the other tests on a
  // busy machine four of them took minutes for what one does in seconds.
  core::WhisperCppParams params;
  params.n_threads = 1;
  const auto by_linked = core::detail::whisper_cpp_runtime_over(linked)->load(model, params);
  const auto by_build = core::load_whisper_cpp_runtime()->load(model, params);
  core::WhisperCppOptions options;
  options.language = "ru";
  options.initial_prompt = "Привет, мир";
  core::WhisperCppTimedOptions timed;
  timed.language = "ru";
  timed.token_timestamps = true;
  for (const double seconds : {2.0, 30.0}) {
    const std::vector<float> audio = tone(seconds, 220.0);
    const std::vector<std::string> segments = by_linked->transcribe(audio, options);
    ASSERT_FALSE(segments.empty()) << seconds;
    EXPECT_EQ(by_build->transcribe(audio, options), segments) << seconds;
    const core::WhisperCppTimed a = by_linked->transcribe_timed(audio, timed);
    const core::WhisperCppTimed b = by_build->transcribe_timed(audio, timed);
    EXPECT_EQ(a.language, b.language);
    ASSERT_EQ(a.segments.size(), b.segments.size()) << seconds;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      EXPECT_EQ(a.segments[i].text, b.segments[i].text);
      EXPECT_EQ(a.segments[i].start, b.segments[i].start);
      EXPECT_EQ(a.segments[i].end, b.segments[i].end);
      EXPECT_EQ(a.segments[i].words.size(), b.segments[i].words.size());
    }
  }
}

#ifndef _WIN32
TEST(WhisperCppApi, TheEnginesModuleIsFoundBesideTheProgramAndCarriesEveryFunction) {
  const std::optional<fs::path> file = core::module_file(core::kSpeechModule);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(fs::exists(*file)) << *file;
  EXPECT_EQ(fs::canonical(*file).parent_path(), fs::canonical(fs::path(QUILLORY_ENGINE_BINARY)).parent_path());
  const core::WhisperCppApi api = core::detail::loaded_whisper_cpp_api(file->string());
  EXPECT_NE(api.whisper_full_with_state, nullptr);
  // The module's copy, not this program's linked one.
  EXPECT_NE(reinterpret_cast<void*>(api.whisper_full_with_state), reinterpret_cast<void*>(&::whisper_full_with_state));
}

TEST(WhisperCppApi, AMissingModuleOrOneWithoutTheFunctionsIsAnAsrErrorNamingIt) {
  core::TempDir dir;
  const std::string missing = (dir.path() / core::kSpeechModule).string();
  struct Case {
    std::string file, message_start, message_end;
  } cases[] = {
      {missing, "не удалось загрузить модуль распознавания речи " + missing + ": " + missing + ": ",
       "No such file or directory"},
      {"libm.so.6", "в модуле распознавания речи libm.so.6 нет функций: ",
       all_names()},
  };
  for (const Case& c : cases) {
    try {
      (void)core::detail::loaded_whisper_cpp_api(c.file);
      ADD_FAILURE() << c.file << ": bound";
    } catch (const core::AsrLibraryMissing& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.message_start, 0), 0u) << what;
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.message_end.size())), c.message_end) << what;
    }
  }
  // The recogniser reports it as its library error, and the process goes on.
  core::AsrCfg cfg;
  core::WhisperCppBackend backend(cfg, testsupport::tiny_whisper_model().string(), [&] {
    return core::detail::whisper_cpp_runtime_over(core::detail::loaded_whisper_cpp_api(missing));
  });
  try {
    backend.load();
    ADD_FAILURE() << "loaded";
  } catch (const core::ASRError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Не удалось подключить библиотеку whisper.cpp (AsrLibraryMissing: не удалось загрузить модуль "
                         "распознавания речи " + missing + ": ",
                         0),
              0u)
        << what;
  }
}
#endif

}  // namespace
#endif
