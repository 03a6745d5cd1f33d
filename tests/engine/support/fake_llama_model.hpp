// fake_llama_model.hpp: an in-process model stand-in for the GGUF backend's tests and
// benchmarks. Each call records what it was asked, then waits until the gate is open and
// answers `reply` (or throws when `fail` is set).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/llm/llama_cpp_backend.hpp"

namespace testsupport {

class GatedLlamaModel : public core::LlamaModel {
 public:
  core::Json create_chat_completion(const core::Json& messages, double temperature, int max_tokens) override {
    std::unique_lock lock(mutex);
    seen_messages = messages;
    seen_temperature = temperature;
    seen_max_tokens = max_tokens;
    ++calls;
    cv.wait(lock, [&] { return open; });
    if (one_call_per_release) open = false;
    if (fail) throw std::runtime_error("ggml сломался");
    return reply;
  }
  /// Opens the gate (for one waiting call when `one_call_per_release`).
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  bool one_call_per_release = false;  // the gate shuts again behind each call it lets through
  bool fail = false;
  std::atomic<int> calls{0};  // read by a test while a call still waits at the gate
  core::Json reply = core::Json::parse(R"({"choices":[{"message":{"content":" ответ \n"}}]})");
  core::Json seen_messages;
  double seen_temperature = -1;
  int seen_max_tokens = -1;
};

}  // namespace testsupport
