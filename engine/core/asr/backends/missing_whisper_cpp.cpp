// missing_whisper_cpp.cpp: stands in for whisper.cpp in a build without it.
#include "core/asr/asr_whisper_cpp.hpp"

namespace core {

bool whisper_cpp_in_build() { return false; }

std::shared_ptr<WhisperCppRuntime> load_whisper_cpp_runtime() {
  throw AsrLibraryMissing("библиотека whisper.cpp не входит в эту сборку движка");
}

}  // namespace core
