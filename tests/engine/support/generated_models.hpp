// generated_models.hpp: where the tests find the tiny models that scripts/gen/tiny_models.py
// (random weights) and scripts/gen/sherpa_models.py (built to known answers) write into the
// build folder (ctest runs both before the tests).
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

// scripts/gen/sherpa_models.py: what the sherpa-onnx models are built to answer.
/// The transducer's folder (encoder, decoder, joiner, tokens.txt).
inline std::filesystem::path sherpa_transducer() { return generated_model("transducer.sherpa"); }
/// What it reads from 10 s of sound, and when each word is read (seconds into each 10 s).
inline constexpr const char* kSherpaText = "проверка связи раз два";
inline constexpr double kSherpaWordAt[] = {0.48, 3.0, 5.48, 8.0};
/// The diarization models' folder: segmentation.onnx, embedding.onnx.
inline std::filesystem::path sherpa_diar_models() { return generated_model("diar"); }
/// 10 s at 16 kHz: voice A (a 250 Hz tone) until 5 s, then voice B (1000 Hz).
inline std::filesystem::path two_voices_wav() { return generated_model("two-voices.wav"); }
inline constexpr double kVoiceChangeAt = 5.0;

}  // namespace testsupport
