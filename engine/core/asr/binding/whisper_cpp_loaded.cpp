// whisper_cpp_loaded.cpp: whisper.cpp from the speech module, opened at the first recognition.
#include "base/dynlib.hpp"
#include "base/u8path.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/backends/whisper_cpp_api.hpp"
#include "core/foundation/speech_module.hpp"

namespace core {

namespace detail {

WhisperCppApi loaded_whisper_cpp_api(const std::string& file) {
  return bind_table<AsrLibraryMissing, WhisperCppApi>(
      {file}, "не удалось загрузить модуль распознавания речи " + file + ": ",
      "в модуле распознавания речи " + file + " нет функций: ", [](Dynlib& lib, WhisperCppApi& api) {
#define QUILLORY_WHISPER_CPP_BIND(name) lib.bind(api.name, #name);
        QUILLORY_WHISPER_CPP_FUNCTIONS(QUILLORY_WHISPER_CPP_BIND)
#undef QUILLORY_WHISPER_CPP_BIND
      });
}

}  // namespace detail

const WhisperCppApi& whisper_cpp_api() {
  // A failed binding throws out of the initialiser, so the next load tries again.
  static const WhisperCppApi api = [] {
    const std::optional<std::filesystem::path> file = speech_module_file();
    if (!file)
      throw AsrLibraryMissing(std::string("модуль распознавания речи ") + kSpeechModule +
                              " не найден: путь к программе не прочитан");
    return detail::loaded_whisper_cpp_api(path_utf8(*file));
  }();
  return api;
}

}  // namespace core
