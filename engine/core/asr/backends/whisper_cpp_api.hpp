// whisper_cpp_api.hpp: the whisper.cpp (and ggml) functions the whisper.cpp backend calls,
// reached through one table. On Linux whisper.cpp, ggml and the llama library form one shared
// module beside the engine program (libquillory_speech.so), opened at the first recognition:
// linked in, their static initialisers, relocations and OpenMP's start would cost every run,
// a one-shot `--history` too. Where they are linked statically (Windows) the table holds the
// linked functions. Thread-safe: bound once. Failure: whisper_cpp_api() throws
// AsrLibraryMissing naming the module and what it lacks (and tries again at the next call).
#pragma once

#include <ggml.h>
#include <whisper.h>

#include <memory>
#include <string>

#include "core/asr/asr_whisper_cpp.hpp"

namespace core {

// Every whisper.cpp and ggml function the backend uses.
#define QUILLORY_WHISPER_CPP_FUNCTIONS(X)                                                                  \
  X(whisper_context_default_params) X(whisper_init_with_params_no_state) X(whisper_init_state)            \
  X(whisper_free_state) X(whisper_free) X(whisper_log_set) X(whisper_full_default_params)                 \
  X(whisper_full_with_state) X(whisper_full_n_segments_from_state) X(whisper_full_get_segment_text_from_state) \
  X(whisper_full_get_segment_t0_from_state) X(whisper_full_get_segment_t1_from_state)                     \
  X(whisper_full_n_tokens_from_state) X(whisper_full_get_token_data_from_state)                           \
  X(whisper_full_get_token_text_from_state) X(whisper_full_lang_id_from_state) X(whisper_lang_str)       \
  X(whisper_token_eot) X(ggml_blck_size) X(ggml_type_size)

struct WhisperCppApi {
#define QUILLORY_WHISPER_CPP_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_WHISPER_CPP_FUNCTIONS(QUILLORY_WHISPER_CPP_MEMBER)
#undef QUILLORY_WHISPER_CPP_MEMBER
};

/// The process-wide table of this build's form, bound on first use.
const WhisperCppApi& whisper_cpp_api();

namespace detail {
/// The table over the functions linked into this program (the Windows build, and the tests
/// that compare both forms). Only a program that links whisper.cpp may call it.
inline WhisperCppApi linked_whisper_cpp_api() {
  WhisperCppApi api;
#define QUILLORY_WHISPER_CPP_LINK(name) api.name = &::name;
  QUILLORY_WHISPER_CPP_FUNCTIONS(QUILLORY_WHISPER_CPP_LINK)
#undef QUILLORY_WHISPER_CPP_LINK
  return api;
}
/// The table bound from the module `file` (the Linux build). Throws AsrLibraryMissing.
WhisperCppApi loaded_whisper_cpp_api(const std::string& file);
/// The library seam (backends/whisper_cpp.cpp) over `api`, which must outlive it.
std::shared_ptr<WhisperCppRuntime> whisper_cpp_runtime_over(const WhisperCppApi& api);
}  // namespace detail

}  // namespace core
