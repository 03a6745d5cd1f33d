// llama_cpp_module.cpp: part of the speech module itself (libquillory_speech.so). Taking the
// table's functions pulls them, and what they call, out of the static llama library into the
// module; its export list keeps them visible to the loaded binding.
#include "core/llm/backends/llama_cpp_api.hpp"

namespace core::detail {

LlamaCppApi speech_module_llama_cpp_api() { return linked_llama_cpp_api(); }

}  // namespace core::detail
