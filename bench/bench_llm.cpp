// Language-model backends: a generate round trip to a loopback server answering at once,
// beside a bare libcurl POST of the same body; the in-process overrun against its budget and
// the refusal of a second call; the health checks against a silent port.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../tests/engine/support/fake_llama_model.hpp"
#include "../tests/engine/support/http_server.hpp"
#include "core/llm/cloud_backend.hpp"
#include "core/llm/llama_cpp_backend.hpp"
#include "core/llm/ollama_backend.hpp"

namespace {

const std::string kReply = R"({"message":{"content":"ok"}})";

testsupport::HttpServer& instant_server() {
  static testsupport::HttpServer server(
      [](const testsupport::HttpRequest&) { return testsupport::RawReply::full(200, kReply, {"Content-Type: application/json"}); });
  return server;
}

// Asking for the port builds the server if it isn't up yet, so benchmarks call this before their
// timed loop.
std::shared_ptr<core::LLMConfig> config() {
  auto cfg = std::make_shared<core::LLMConfig>();
  cfg->host = "http://127.0.0.1:" + std::to_string(instant_server().port());
  return cfg;
}

void BM_OllamaGenerate(benchmark::State& state) {
  core::LocalOllama backend(config());
  // The prompt and the final 1 correspond to the content and num_predict in BM_BareCurlPost's
  // body; changing one side alone would make the two timings incomparable.
  for (auto _ : state) benchmark::DoNotOptimize(backend.generate("", "Привет", 5.0, core::LLMOptions{std::nullopt, 1}));
}
BENCHMARK(BM_OllamaGenerate)->Unit(benchmark::kMicrosecond);

// libcurl aborts the transfer unless the callback returns the full byte count. Only the length is
// kept: the 28-byte kReply leaves 28 dots in the string.
size_t discard(char*, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(size * count, '.');
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = config()->host + "/api/chat";
  const std::string body =
      R"({"model": "qwen2.5:7b-instruct-q4_K_M", "messages": [{"role": "user", "content": "\u041f\u0440\u0438\u0432\u0435\u0442"}], "stream": false, "keep_alive": "30m", "options": {"temperature": 0.2, "num_ctx": 4096, "num_predict": 1}})";
  for (auto _ : state) {
    // A new handle starts with an empty connection cache, so the cost of connecting is part of
    // each iteration.
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string out;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so body has to outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

/// A model that answers one call per release.
std::shared_ptr<testsupport::GatedLlamaModel> blocked_model() {
  auto model = std::make_shared<testsupport::GatedLlamaModel>();
  model->open = false;
  model->one_call_per_release = true;
  return model;
}

// Iteration time minus the 0.2 s budget is the overrun (counter "late_ms").
void BM_LlamaOverrun(benchmark::State& state) {
  auto model = blocked_model();
  auto cfg = std::make_shared<core::LLMConfig>();
  double late_ms = 0;
  {
    // The loader returns the same model the benchmark holds, so release() reaches the call running
    // inside the backend.
    core::LocalLlamaCpp backend(cfg, [model] { return model; });
    backend.available();  // loads the model before the timed calls
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      try {
        backend.generate("", "x", 0.2);
      } catch (const core::LLMUnavailable&) {
      }
      // Keeps the worst iteration, not the mean: 203.5 ms elapsed gives 3.5, while 199 ms gives -1
      // and changes nothing.
      late_ms = std::max(late_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() - 200.0);
      state.PauseTiming();
      model->release();
      // Gives the abandoned call time to finish after its release. If it still held the backend,
      // the next generate would be refused at once and measure no timeout.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state.ResumeTiming();
    }
    // Lets a call still waiting in the model end before the backend is destroyed at the closing
    // brace.
    model->release();
  }
  state.counters["late_ms"] = late_ms;
}
BENCHMARK(BM_LlamaOverrun)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LlamaRefusesWhileBusy(benchmark::State& state) {
  auto model = blocked_model();
  auto cfg = std::make_shared<core::LLMConfig>();
  core::LocalLlamaCpp backend(cfg, [model] { return model; });
  try {
    // A zero budget runs out at once and leaves the call stuck in the model, which makes the
    // backend busy for the loop below.
    backend.generate("", "x", 0.0);
  } catch (const core::LLMUnavailable&) {
  }
  for (auto _ : state) {
    try {
      backend.generate("", "x", 5.0);
    } catch (const core::LLMUnavailable& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  model->release();
}
BENCHMARK(BM_LlamaRefusesWhileBusy)->Unit(benchmark::kMicrosecond);

/// A port that accepts connections (the kernel's backlog) and never answers: nobody calls accept.
int silent_port(int& fd) {
  int port = 0;
  // The caller owns the descriptor and closes it after its last request.
  fd = testsupport::listen_loopback(port);
  return port;
}

void BM_OllamaAvailableSilent(benchmark::State& state) {
  int fd = -1;
  auto cfg = std::make_shared<core::LLMConfig>();
  cfg->host = "http://127.0.0.1:" + std::to_string(silent_port(fd));
  core::LocalOllama backend(cfg);
  // The socket stays open throughout; with it closed, connecting would be refused immediately and
  // no wait would be measured.
  for (auto _ : state) benchmark::DoNotOptimize(backend.available());
  ::close(fd);
}
BENCHMARK(BM_OllamaAvailableSilent)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_CloudAvailableSilent(benchmark::State& state) {
  int fd = -1;
  core::CloudNeuraldeep backend("http://127.0.0.1:" + std::to_string(silent_port(fd)) + "/v1", "m", "k");
  for (auto _ : state) benchmark::DoNotOptimize(backend.available());
  ::close(fd);
}
BENCHMARK(BM_CloudAvailableSilent)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
