// whisper_cpp_module.cpp: part of the speech module itself (libquillory_speech.so). Taking the
// table's functions pulls them, and what they call, out of the static whisper.cpp and ggml
// libraries into the module; its export list keeps them visible to the loaded binding.
#include "core/asr/backends/whisper_cpp_api.hpp"

namespace core::detail {

WhisperCppApi speech_module_whisper_cpp_api() { return linked_whisper_cpp_api(); }

}  // namespace core::detail
