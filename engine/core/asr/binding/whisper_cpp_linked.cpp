// whisper_cpp_linked.cpp: the table over a statically linked whisper.cpp (the Windows build).
#include "core/asr/backends/whisper_cpp_api.hpp"

namespace core {

const WhisperCppApi& whisper_cpp_api() {
  static const WhisperCppApi api = detail::linked_whisper_cpp_api();
  return api;
}

}  // namespace core
