// llama_cpp_linked.cpp: the table over a statically linked llama library (the Windows build).
#include "core/llm/backends/llama_cpp_api.hpp"

namespace core {

const LlamaCppApi& llama_cpp_api() {
  static const LlamaCppApi api = detail::linked_llama_cpp_api();
  return api;
}

}  // namespace core
