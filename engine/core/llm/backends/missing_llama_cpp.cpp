// missing_llama_cpp.cpp: this build has no llama library; the in-process backend says so.
#include "core/llm/llama_cpp_backend.hpp"

namespace core {

std::shared_ptr<LlamaModel> load_llama_model(const std::string&, int, int) {
  throw LlamaRuntimeMissing("библиотека llama не входит в эту сборку");
}

}  // namespace core
