// The llama library of this build on the generated GGUF model: what the in-process model
// backend will need of it (load with a context size and no GPU layers, quiet logging, the
// model's chat template over role/content messages, tokenising Russian, decoding, sampling).
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#if __has_include(<llama.h>)
#include <llama.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};

std::string piece(const llama_vocab* vocab, llama_token token) {
  char buf[64];
  const int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(LlamaLibrary, LoadsTokenisesRussianAndSamplesEightTokens) {
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  std::unique_ptr<llama_model, ModelFree> model(
      llama_model_load_from_file(testsupport::tiny_llama_model().string().c_str(), mp));
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  const char* tmpl = llama_model_chat_template(model.get(), nullptr);
  ASSERT_NE(tmpl, nullptr);
  const llama_chat_message messages[] = {{"system", "Исправь текст."}, {"user", "привет мир, проверка речи"}};
  std::vector<char> buf(1024);
  const int len = llama_chat_apply_template(tmpl, messages, 2, true, buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(len, 0);
  const std::string prompt(buf.data(), static_cast<std::size_t>(len));
  EXPECT_NE(prompt.find("<|im_start|>user\nпривет мир, проверка речи<|im_end|>"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("<|im_start|>assistant\n")) << prompt;

  std::vector<llama_token> tokens(256);
  const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                               static_cast<int>(tokens.size()), true, true);
  ASSERT_GT(n, 0);
  tokens.resize(static_cast<std::size_t>(n));
  // Nothing is unknown (byte fallback covers any text), and the pieces give the text back.
  std::string round_trip;
  for (llama_token t : tokens) {
    EXPECT_NE(t, 0);
    round_trip += piece(vocab, t);
  }
  EXPECT_NE(round_trip.find("привет мир, проверка речи"), std::string::npos) << round_trip;

  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_batch = 256;
  cp.n_threads = 2;
  std::unique_ptr<llama_context, ContextFree> ctx(llama_init_from_model(model.get(), cp));
  ASSERT_TRUE(ctx);
  std::unique_ptr<llama_sampler, SamplerFree> sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());

  llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()));
  std::vector<llama_token> generated;
  generated.reserve(8);  // the batch points at the last element
  const int n_vocab = llama_vocab_n_tokens(vocab);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(llama_decode(ctx.get(), batch), 0) << "step " << i;
    // The greedy sampler takes the token with the highest logit of the last decoded position.
    const float* logits = llama_get_logits_ith(ctx.get(), -1);
    ASSERT_NE(logits, nullptr) << "step " << i;
    const auto best = static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
    generated.push_back(llama_sampler_sample(sampler.get(), ctx.get(), -1));
    EXPECT_EQ(generated.back(), best) << "step " << i;
    EXPECT_GT(logits[best], logits[(best + 1) % n_vocab]) << "step " << i << ": flat logits, nothing was computed";
    batch = llama_batch_get_one(&generated.back(), 1);
  }
  EXPECT_EQ(generated.size(), 8u);
  llama_backend_free();
}

}  // namespace

#else

TEST(LlamaLibrary, LoadsTokenisesRussianAndSamplesEightTokens) { GTEST_SKIP() << "the llama library is not in this build"; }

#endif
