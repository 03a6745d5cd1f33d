// The llama table in both its forms: the functions linked into this program and the ones loaded
// from the speech module beside the engine (what the engine itself uses on Linux) answer the
// same messages alike; a module that is missing, or lacks a function, is the runtime-missing
// error that names the module and what it lacks.
#ifdef QUILLORY_HAVE_LLAMA_CPP
#include "core/llm/backends/llama_cpp_api.hpp"

#include "base/fsutil.hpp"
#include "core/foundation/speech_module.hpp"
#include "core/llm/llama_cpp_backend.hpp"
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string all_names() {
  std::string names;
#define QUILLORY_NAME(name) names += (names.empty() ? "" : ", ") + std::string(#name);
  QUILLORY_LLAMA_CPP_FUNCTIONS(QUILLORY_NAME)
#undef QUILLORY_NAME
  return names;
}

std::string answer(const core::LlamaFactory& factory, const std::string& system, const std::string& user) {
  auto cfg = std::make_shared<core::LLMConfig>();
  cfg->backend = "llama_cpp";
  core::LocalLlamaCpp backend(cfg, factory);
  return backend.generate(system, user, 30.0, core::LLMOptions(0.0, 8));
}

TEST(LlamaCppApi, TheLinkedAndTheLoadedTablesAnswerAlike) {
  static const core::LlamaCppApi linked = core::detail::linked_llama_cpp_api();
  const std::string model = testsupport::tiny_llama_model().string();
  const core::LlamaFactory by_linked = [&] { return core::detail::load_llama_model_over(linked, model, 256, 0); };
  const core::LlamaFactory by_build = [&] { return core::load_llama_model(model, 256, 0); };
  for (const auto& [system, user] : {std::pair<std::string, std::string>{"Исправь текст.", "привет мир"},
                                     {"Сократи.", "совсем другой запрос, подлиннее первого"}}) {
    const std::string expected = answer(by_linked, system, user);
    ASSERT_FALSE(expected.empty()) << user;
    EXPECT_EQ(answer(by_build, system, user), expected) << user;
  }
}

#ifndef _WIN32
TEST(LlamaCppApi, AMissingModuleOrOneWithoutTheFunctionsIsNamedWithWhatItLacks) {
  core::TempDir dir;
  const std::string missing = (dir.path() / core::kSpeechModule).string();
  struct Case {
    std::string file, message_start, message_end;
  } cases[] = {
      {missing, "не удалось загрузить модуль языковой модели " + missing + ": " + missing + ": ",
       "No such file or directory"},
      {"libm.so.6", "в модуле языковой модели libm.so.6 нет функций: ",
       all_names()},
  };
  for (const Case& c : cases) {
    try {
      (void)core::detail::loaded_llama_cpp_api(c.file);
      ADD_FAILURE() << c.file << ": bound";
    } catch (const core::LlamaRuntimeMissing& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.message_start, 0), 0u) << what;
      EXPECT_EQ(what.substr(what.size() - std::min(what.size(), c.message_end.size())), c.message_end) << what;
    }
  }
}
#endif

}  // namespace
#endif
