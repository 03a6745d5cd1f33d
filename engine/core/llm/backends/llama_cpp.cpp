// llama_cpp.cpp: the in-process model on the llama library, over the table of llama_cpp_api.hpp.
// One context per model, cleared before each generation; the backend's guard keeps it to one
// generation at a time.
#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/llm/backends/llama_cpp_api.hpp"
#include "core/llm/llama_cpp_backend.hpp"

namespace core {

namespace {

log::Logger& logger() { return log::get("orvel.llm"); }

// Once per table: a test program holds the linked library and the module's copy side by side.
void init_runtime(const LlamaCppApi& l) {
  static std::mutex mu;
  static std::set<const LlamaCppApi*> done;
  std::lock_guard lock(mu);
  // Inserting an address already in the set reports false, so the setup below runs once per table.
  // The mutex is held throughout, so a concurrent first load waits until the setup is complete.
  if (!done.insert(&l).second) return;
  // The library's own chatter goes to the debug log, not the console.
  l.llama_log_set([](ggml_log_level, const char* text, void*) { logger().debug("llama: %s", text::rstrip(text)); },
                  nullptr);
  l.llama_backend_init();
}

// Owns the model and context handles passed to it and frees both. The function table is held by
// reference and the vocabulary belongs to the model, so neither is freed here.
class LlamaCppModel final : public LlamaModel {
 public:
  LlamaCppModel(const LlamaCppApi& l, llama_model* model, llama_context* ctx)
      : l_(l), model_(model), ctx_(ctx), vocab_(l.llama_model_get_vocab(model)) {}
  ~LlamaCppModel() override {
    // The context goes first because it was built on the model and still refers to it.
    l_.llama_free(ctx_);
    l_.llama_model_free(model_);
  }

  // Renders the messages into one prompt, decodes it in batches, then samples one token at a time
  // until an end token, max_tokens or a full context. The result carries
  // choices[0].message.content, the same path the cloud reply is read by.
  Json create_chat_completion(const Json& messages, double temperature, int max_tokens) override {
    const std::vector<llama_token> prompt = tokenize(apply_template(messages));
    const int n_ctx = static_cast<int>(l_.llama_n_ctx(ctx_));
    // A prompt that exactly fills the context is refused too, as it would leave no position for an
    // answer.
    if (static_cast<int>(prompt.size()) >= n_ctx)
      throw std::runtime_error("запрос длиннее контекста (" + std::to_string(prompt.size()) + " токенов)");
    // Each call decodes its whole prompt from the start, so what the previous generation left must
    // go first; otherwise the new tokens would be placed after the old ones.
    l_.llama_memory_clear(l_.llama_get_memory(ctx_), true);
    const int n_batch = static_cast<int>(l_.llama_n_batch(ctx_));
    std::vector<llama_token> tokens = prompt;
    // One decode call takes at most n_batch tokens. With a batch of 512, a prompt of 1200 tokens
    // goes in as 512, 512 and 176.
    for (std::size_t at = 0; at < tokens.size(); at += static_cast<std::size_t>(n_batch)) {
      const int n = std::min<int>(n_batch, static_cast<int>(tokens.size() - at));
      if (l_.llama_decode(ctx_, l_.llama_batch_get_one(tokens.data() + at, n)) != 0)
        throw std::runtime_error("llama_decode не разобрал запрос");
    }
    // The chain takes ownership of the samplers added to it, so freeing the chain frees them as
    // well.
    std::unique_ptr<llama_sampler, decltype(l_.llama_sampler_free)> sampler(
        l_.llama_sampler_chain_init(l_.llama_sampler_chain_default_params()), l_.llama_sampler_free);
    // At zero or below the most likely token is taken. Above it, the temperature step must come
    // before the random draw, which picks from the scaled scores.
    if (temperature <= 0.0) {
      l_.llama_sampler_chain_add(sampler.get(), l_.llama_sampler_init_greedy());
    } else {
      l_.llama_sampler_chain_add(sampler.get(), l_.llama_sampler_init_temp(static_cast<float>(temperature)));
      l_.llama_sampler_chain_add(sampler.get(), l_.llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    }
    std::string out;
    int n_past = static_cast<int>(tokens.size());
    // n_past counts the positions taken by prompt and answer. With 500 prompt tokens in a context
    // of 512, at most 12 answer tokens are decoded, whatever max_tokens allows.
    for (int i = 0; i < max_tokens && n_past < n_ctx; ++i, ++n_past) {
      llama_token next = l_.llama_sampler_sample(sampler.get(), ctx_, -1);
      if (l_.llama_vocab_is_eog(vocab_, next)) break;
      out += piece(next);
      // Decoding the chosen token produces the scores that the next sample reads at index -1.
      if (l_.llama_decode(ctx_, l_.llama_batch_get_one(&next, 1)) != 0) throw std::runtime_error("llama_decode не продолжил ответ");
    }
    // One character may be spread over several tokens, so UTF-8 is repaired on the joined text;
    // repairing each piece would damage characters that are whole once joined.
    Json message{{"role", "assistant"}, {"content", text::to_valid_utf8(out)}};
    return Json{{"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)}}})}};
  }

 private:
  std::string apply_template(const Json& messages) const {
    std::vector<std::string> roles, contents;
    for (const auto& m : messages) {
      roles.push_back(m.value("role", ""));
      contents.push_back(m.value("content", ""));
    }
    // The chat entries point into the strings above, so they are built only after both vectors
    // have stopped growing.
    std::vector<llama_chat_message> chat;
    for (std::size_t i = 0; i < roles.size(); ++i) chat.push_back({roles[i].c_str(), contents[i].c_str()});
    const char* tmpl = l_.llama_model_chat_template(model_, nullptr);
    if (!tmpl) tmpl = "chatml";  // a model without a template of its own
    std::vector<char> buf(4096);
    int len = l_.llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int>(buf.size()));
    // The call reports the full length even when the buffer is too small: a result of 6000 against
    // 4096 bytes means growing to 6000 and rendering again.
    if (len > static_cast<int>(buf.size())) {
      buf.resize(static_cast<std::size_t>(len));
      len = l_.llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int>(buf.size()));
    }
    if (len < 0) throw std::runtime_error("шаблон чата модели не поддерживается");
    return std::string(buf.data(), static_cast<std::size_t>(len));
  }

  std::vector<llama_token> tokenize(const std::string& prompt) const {
    std::vector<llama_token> tokens(prompt.size() + 16);
    int n = l_.llama_tokenize(vocab_, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                           static_cast<int>(tokens.size()), true, true);
    // A negative result is the needed count with its sign flipped, so -40 leads to a second try
    // with room for 40 tokens.
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = l_.llama_tokenize(vocab_, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                         static_cast<int>(tokens.size()), true, true);
    }
    if (n < 0) throw std::runtime_error("не удалось разбить запрос на токены");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  }

  std::string piece(llama_token token) const {
    char buf[256];
    const int n = l_.llama_token_to_piece(vocab_, token, buf, sizeof buf, 0, false);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  const LlamaCppApi& l_;
  llama_model* model_;
  llama_context* ctx_;
  const llama_vocab* vocab_;
};

}  // namespace

std::shared_ptr<LlamaModel> detail::load_llama_model_over(const LlamaCppApi& l, const std::string& path_utf8, int n_ctx,
                                                          int n_gpu_layers) {
  init_runtime(l);
  llama_model_params mp = l.llama_model_default_params();
  mp.n_gpu_layers = n_gpu_layers;
  llama_model* model = l.llama_model_load_from_file(path_utf8.c_str(), mp);
  if (!model) throw std::runtime_error("llama: файл не загружен");
  llama_context_params cp = l.llama_context_default_params();
  cp.n_ctx = static_cast<uint32_t>(std::max(n_ctx, 64));
  // The batch never exceeds the context: a context of 4096 gets 512, one of 100 gets 100.
  cp.n_batch = std::min<uint32_t>(cp.n_ctx, 512);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Half the reported cores, kept within 1 to 8: 1 core gives 1 thread, 12 give 6, 32 give 8. An
  // unknown count is reported as 0 and treated as one core.
  cp.n_threads = static_cast<int>(std::clamp(cores / 2, 1u, 8u));
  cp.n_threads_batch = cp.n_threads;
  llama_context* ctx = l.llama_init_from_model(model, cp);
  if (!ctx) {
    // No LlamaCppModel owns the handle yet, so it must be freed here before throwing.
    l.llama_model_free(model);
    throw std::runtime_error("llama: контекст не создан");
  }
  return std::make_shared<LlamaCppModel>(l, model, ctx);
}

std::shared_ptr<LlamaModel> load_llama_model(const std::string& path_utf8, int n_ctx, int n_gpu_layers) {
  return detail::load_llama_model_over(llama_cpp_api(), path_utf8, n_ctx, n_gpu_layers);
}

}  // namespace core
