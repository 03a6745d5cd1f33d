// generated_models.hpp: where the tests find the tiny random-weight models that
// scripts/gen/tiny_models.py writes into the build folder (ctest runs it before the tests).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::filesystem::path generated_model(const std::string& relative) {
  const std::filesystem::path path = std::filesystem::path(QUILLORY_TEST_MODELS) / relative;
  if (!std::filesystem::exists(path))
    throw std::runtime_error(path.string() + " is missing: run the tests through ctest, or scripts/gen/tiny_models.py " +
                             QUILLORY_TEST_MODELS);
  return path;
}

/// The whisper model in the legacy GGML format, alone in its folder "tiny.ggml".
inline std::filesystem::path tiny_whisper_model() { return generated_model("tiny.ggml/ggml-tiny.bin"); }
/// The llama-architecture GGUF model with a Russian vocabulary and a chat template.
inline std::filesystem::path tiny_llama_model() { return generated_model("tiny-llama.gguf"); }

}  // namespace testsupport
