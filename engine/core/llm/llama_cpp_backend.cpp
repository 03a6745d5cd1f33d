// llama_cpp_backend.cpp: the caller waits for the worker at most the budget; the worker owns
// shares of the model, the messages and the result box, so it may outlive the call.
#include "core/llm/llama_cpp_backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/u8path.hpp"
#include "core/llm/detail/chat.hpp"

namespace core {

namespace {

// Hands one result from the worker to the caller, with every field guarded by the mutex. It is
// held by shared pointer, so a worker whose caller has timed out still has a valid place to write.
struct Box {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Json resp;
  std::optional<std::string> err;  // the failure's own text
  std::exception_ptr cause;
};

std::string whole_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

}  // namespace

LocalLlamaCpp::LocalLlamaCpp(std::shared_ptr<LLMConfig> cfg, LlamaFactory llama_factory)
    : cfg_(std::move(cfg)), factory_(std::move(llama_factory)) {}

// The worker uses this object to release the generation guard, so destruction blocks until it has
// finished.
LocalLlamaCpp::~LocalLlamaCpp() {
  std::lock_guard lock(worker_mutex_);
  if (worker_.joinable()) worker_.join();  // token-capped: it ends
}

std::shared_ptr<LlamaModel> LocalLlamaCpp::loaded() {
  std::lock_guard lock(load_mutex_);
  return llm_;
}

// The lock is held for the whole load, so callers arriving together wait and then share one model.
// A failed load leaves llm_ empty, and the next call tries again.
void LocalLlamaCpp::_ensure() {
  std::lock_guard lock(load_mutex_);
  if (llm_) return;
  if (factory_) {
    llm_ = factory_();
    return;
  }
  const std::string path = cfg_->model_path();
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path_from_utf8(path), ec))
    throw LLMUnavailable("GGUF-модель не найдена: " + text::repr(path));
  try {
    llm_ = load_llama_model(path, cfg_->num_ctx, cfg_->n_gpu_layers);
  } catch (const LlamaRuntimeMissing& e) {
    std::throw_with_nested(LLMUnavailable(std::string("llama.cpp не установлен: ") + e.what()));
  } catch (const std::exception& e) {
    std::throw_with_nested(LLMUnavailable("не загрузить GGUF (" + path + "): " + e.what()));
  }
}

bool LocalLlamaCpp::available() {
  try {
    _ensure();
    return true;
  } catch (const LLMError&) {
    return false;
  }
}

// Runs the generation on a worker thread and waits for it no longer than the budget. Loading
// happens before that wait, so the time a first load takes is not counted.
std::string LocalLlamaCpp::generate(std::string_view system, std::string_view user, std::optional<double> timeout_s,
                                    const LLMOptions& options) {
  _ensure();
  std::shared_ptr<LlamaModel> model = loaded();
  Json messages = llm_detail::chat_messages(system, user);
  double temperature = cfg_->temperature;
  long long cap = 0;
  if (auto t = options.temperature()) temperature = *t;
  const Json& map = options.map();
  const auto integer = [&](const char* key) -> long long {
    auto it = map.find(key);
    return it != map.end() && it->is_number() ? it->get<long long>() : 0;
  };
  cap = integer("num_predict");
  if (cap == 0) cap = integer("max_tokens");
  // A num_predict of 0 falls through to max_tokens. A num_predict of -1 does not, and yields the
  // default; a value above 1,000,000 also gets the default and is not clipped.
  const int max_tokens = cap <= 0 || cap > 1'000'000 ? kDefaultMaxTokens : static_cast<int>(cap);

  bool expected = false;
  // A second call is refused at once and does not queue. After a timeout the guard stays taken
  // until the old worker ends.
  if (!generating_.compare_exchange_strong(expected, true))
    throw LLMUnavailable("llama.cpp: предыдущая генерация ещё идёт");
  // Here an explicit zero is kept, unlike in llm_detail::budget, so such a call hardly waits at
  // all.
  const double budget_s = timeout_s ? *timeout_s : cfg_->timeout_s;
  auto box = std::make_shared<Box>();
  {
    std::lock_guard lock(worker_mutex_);
    // Assigning over a thread that is still joinable would terminate the program, so the previous
    // one is joined first.
    if (worker_.joinable()) worker_.join();  // it has released the guard: it is ending
    try {
      worker_ = std::thread([this, model, messages = std::move(messages), temperature, max_tokens, box] {
        set_thread_name("orvel-llm-gen");
        Json resp;
        std::optional<std::string> err;
        std::exception_ptr cause;
        // An exception leaving a thread function would also terminate the program, so failures are
        // stored and raised again on the caller's side.
        try {
          resp = model->create_chat_completion(messages, temperature, max_tokens);
        } catch (const std::exception& e) {
          err = e.what();
          cause = std::current_exception();
        } catch (...) {
          err = "неизвестная ошибка";
          cause = std::current_exception();
        }
        {
          std::lock_guard done_lock(box->mutex);
          box->resp = std::move(resp);
          box->err = std::move(err);
          box->cause = std::move(cause);
          // Free before the caller wakes, so the guard is free once generate returns.
          generating_.store(false);
          // Set under the same lock as the result, so a caller that sees done also sees the
          // response or the error.
          box->done = true;
        }
        box->done_cv.notify_all();
      });
    } catch (const std::system_error& e) {
      generating_.store(false);  // no worker to release it
      std::throw_with_nested(LLMUnavailable(std::string("llama.cpp: не удалось запустить генерацию: ") + e.what()));
    }
  }
  std::unique_lock lock(box->mutex);
  const auto wait = std::chrono::duration<double>(std::max(budget_s, 0.0));
  // Giving up does not stop the worker, which runs on to its token limit or a failure. The
  // predicate also guards against spurious wakes and a result that arrived before the wait began.
  if (!box->done_cv.wait_for(lock, wait, [&] { return box->done; }))
    throw LLMUnavailable("llama.cpp: превышен бюджет " + whole_seconds(budget_s) + "s");
  if (box->err) {
    // Rethrowing makes the worker's exception the current one, which is what allows it to be
    // nested in the LLMError.
    try {
      std::rethrow_exception(box->cause);
    } catch (...) {
      std::throw_with_nested(LLMError("llama.cpp сбой генерации: " + *box->err));
    }
  }
  return llm_detail::answer_at(box->resp, {"choices", 0, "message", "content"}, "Неожиданный ответ llama.cpp: ");
}

}  // namespace core
