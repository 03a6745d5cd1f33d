// missing_ctranslate2.cpp: stands in for the Whisper library in a build without CTranslate2.
#include "core/asr/asr_whisper.hpp"

namespace core {

bool ctranslate2_in_build() { return false; }

std::shared_ptr<WhisperRuntime> load_whisper_runtime() {
  throw AsrLibraryMissing("библиотека CTranslate2 не входит в эту сборку движка");
}

}  // namespace core
