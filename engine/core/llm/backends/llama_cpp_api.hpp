// llama_cpp_api.hpp: the llama library functions the in-process model calls, reached through
// one table. On Linux the library sits with whisper.cpp and ggml in the speech module beside
// the engine program (core/foundation/speech_module.hpp), opened at the first generation or
// health check; where it is linked statically (Windows) the table holds the linked functions.
// Thread-safe: bound once. Failure: llama_cpp_api() throws LlamaRuntimeMissing naming the
// module and what it lacks (and tries again at the next call).
#pragma once

#include <llama.h>

#include <memory>
#include <string>

#include "core/llm/llama_cpp_backend.hpp"

namespace core {

// Every llama function the backend uses.
#define QUILLORY_LLAMA_CPP_FUNCTIONS(X)                                                                    \
  X(llama_log_set) X(llama_backend_init) X(llama_model_default_params) X(llama_model_load_from_file)      \
  X(llama_model_free) X(llama_model_get_vocab) X(llama_model_chat_template) X(llama_context_default_params) \
  X(llama_init_from_model) X(llama_free) X(llama_n_ctx) X(llama_n_batch) X(llama_get_memory)              \
  X(llama_memory_clear) X(llama_decode) X(llama_batch_get_one) X(llama_chat_apply_template)              \
  X(llama_tokenize) X(llama_token_to_piece) X(llama_vocab_is_eog) X(llama_sampler_chain_default_params)  \
  X(llama_sampler_chain_init) X(llama_sampler_chain_add) X(llama_sampler_init_greedy)                     \
  X(llama_sampler_init_temp) X(llama_sampler_init_dist) X(llama_sampler_sample) X(llama_sampler_free)

struct LlamaCppApi {
#define QUILLORY_LLAMA_CPP_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_LLAMA_CPP_FUNCTIONS(QUILLORY_LLAMA_CPP_MEMBER)
#undef QUILLORY_LLAMA_CPP_MEMBER
};

/// The process-wide table of this build's form, bound on first use.
const LlamaCppApi& llama_cpp_api();

namespace detail {
/// The table over the functions linked into this program (the Windows build, and the tests
/// that compare both forms). Only a program that links the llama library may call it.
inline LlamaCppApi linked_llama_cpp_api() {
  LlamaCppApi api;
#define QUILLORY_LLAMA_CPP_LINK(name) api.name = &::name;
  QUILLORY_LLAMA_CPP_FUNCTIONS(QUILLORY_LLAMA_CPP_LINK)
#undef QUILLORY_LLAMA_CPP_LINK
  return api;
}
/// The table bound from the module `file` (the Linux build). Throws LlamaRuntimeMissing.
LlamaCppApi loaded_llama_cpp_api(const std::string& file);
/// load_llama_model over `api`, which must outlive the model.
std::shared_ptr<LlamaModel> load_llama_model_over(const LlamaCppApi& api, const std::string& path_utf8, int n_ctx,
                                                  int n_gpu_layers);
}  // namespace detail

}  // namespace core
