// llama_cpp_backend.hpp: the local backend that runs a GGUF model inside the engine through
// the llama library: no server, no port. Nothing of the runtime is touched until the first
// generation or health check, and the model file is read from the shared record then, so a
// path that start-up fills in after a download is used.
//
// Every generation is bounded twice: a token cap (512 unless the caller asks otherwise) and a
// wall-clock budget after which the caller gets LLMUnavailable while the generation finishes
// on its own thread ("orvel-llm-gen"; stopping native code midway is unsafe). A guard lets one
// generation run at a time: a second call is refused at once, never queued.
//
// Threading: any thread may call; the load is serialised; the guard is released by the worker
// (also when its thread cannot start); destruction waits for a generation still running.
// Failure: LLMUnavailable (no model, no runtime, busy, over budget) or LLMError (the
// generation failed, or its reply has no choices[0].message.content).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "core/llm/llm_backend.hpp"

namespace core {

/// A loaded model: one chat completion over role/content messages, in the chat-completion
/// reply shape {"choices": [{"message": {"content": …}}]}. Called by one thread at a time.
class LlamaModel {
 public:
  virtual ~LlamaModel() = default;
  virtual Json create_chat_completion(const Json& messages, double temperature, int max_tokens) = 0;
};

/// Replaces the file check and the runtime load (tests).
using LlamaFactory = std::function<std::shared_ptr<LlamaModel>()>;

/// The runtime is not in this build.
class LlamaRuntimeMissing : public LLMUnavailable {
 public:
  using LLMUnavailable::LLMUnavailable;
};

/// Loads the GGUF file with the llama library (backends/llama_cpp.cpp), quietly. Throws
/// LlamaRuntimeMissing without the library, std::runtime_error when the file does not load.
std::shared_ptr<LlamaModel> load_llama_model(const std::string& path_utf8, int n_ctx, int n_gpu_layers);

class LocalLlamaCpp : public LLMBackend {
 public:
  static constexpr const char* kName = "llama_cpp";

  explicit LocalLlamaCpp(std::shared_ptr<LLMConfig> cfg, LlamaFactory llama_factory = nullptr);
  ~LocalLlamaCpp() override;
  LocalLlamaCpp(const LocalLlamaCpp&) = delete;
  LocalLlamaCpp& operator=(const LocalLlamaCpp&) = delete;

  std::string name() const override { return kName; }
  std::string generate(std::string_view system, std::string_view user, std::optional<double> timeout_s = std::nullopt,
                       const LLMOptions& options = {}) override;
  /// Whether the model is loaded or loads now (the first call loads it on this thread).
  bool available() override;

 private:
  /// Loads the model unless it is loaded. Throws LLMUnavailable; a factory's failure as is.
  void _ensure();
  std::shared_ptr<LlamaModel> loaded();

  std::shared_ptr<LLMConfig> cfg_;
  LlamaFactory factory_;
  std::mutex load_mutex_;  // serialises the lazy load, guards llm_
  std::shared_ptr<LlamaModel> llm_;
  std::atomic<bool> generating_{false};  // the single-generation guard
  std::mutex worker_mutex_;
  std::thread worker_;  // the latest generation's thread, joined by the next one or at the end
};

}  // namespace core
