// llama_cpp_loaded.cpp: the llama library from the speech module, opened at the first
// generation or health check of the in-process model.
#include "base/dynlib.hpp"
#include "base/u8path.hpp"
#include "core/foundation/speech_module.hpp"
#include "core/llm/backends/llama_cpp_api.hpp"
#include "core/llm/llama_cpp_backend.hpp"

namespace core {

namespace detail {

LlamaCppApi loaded_llama_cpp_api(const std::string& file) {
  return bind_table<LlamaRuntimeMissing, LlamaCppApi>(
      {file}, "не удалось загрузить модуль языковой модели " + file + ": ",
      "в модуле языковой модели " + file + " нет функций: ",
      [](Dynlib& lib, LlamaCppApi& api) {
#define QUILLORY_LLAMA_CPP_BIND(name) lib.bind(api.name, #name);
        QUILLORY_LLAMA_CPP_FUNCTIONS(QUILLORY_LLAMA_CPP_BIND)
#undef QUILLORY_LLAMA_CPP_BIND
      });
}

}  // namespace detail

const LlamaCppApi& llama_cpp_api() {
  // A failed binding throws out of the initialiser, so the next load tries again.
  static const LlamaCppApi api = [] {
    const std::optional<std::filesystem::path> file = speech_module_file();
    if (!file)
      throw LlamaRuntimeMissing(std::string("модуль языковой модели ") + kSpeechModule +
                                " не найден: путь к программе не прочитан");
    return detail::loaded_llama_cpp_api(path_utf8(*file));
  }();
  return api;
}

}  // namespace core
