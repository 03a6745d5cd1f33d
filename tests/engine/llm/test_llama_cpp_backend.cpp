// The in-process GGUF backend: the guard, the budget and the token cap with a blocking fake
// model, and real generation on the generated tiny model when the library is in the build.
#include "core/llm/llama_cpp_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "support/fake_llama_model.hpp"
#include "support/generated_models.hpp"

#ifdef QUILLORY_HAVE_LLAMA_CPP
#include <llama.h>

#include <algorithm>
#include <vector>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Member order matters: backend is built from cfg and model, so both must be declared above it,
// and it is destroyed before them. The factory hands out the same model at each load, so a test
// can work the gate and read the counters while the backend holds that model.
struct Rig {
  std::shared_ptr<core::LLMConfig> cfg = std::make_shared<core::LLMConfig>();
  std::shared_ptr<testsupport::GatedLlamaModel> model = std::make_shared<testsupport::GatedLlamaModel>();
  core::LocalLlamaCpp backend{cfg, [m = model] { return m; }};
};

// Turns the outcome into text, with the kind of exception as a prefix, so one string comparison
// checks both type and message. The LLMUnavailable handler has to stay ahead of the LLMError one,
// or a broader catch could swallow it and lose the prefix.
std::string error_of(core::LLMBackend& b, std::optional<double> timeout_s = 5.0, const core::LLMOptions& o = {}) {
  try {
    b.generate("", "x", timeout_s, o);
  } catch (const core::LLMUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const core::LLMError& e) {
    return std::string("error: ") + e.what();
  }
  return "no error";
}

TEST(LlamaCppBackend, OverrunRaisesAtTheBudgetAndTheGuardRefusesMeanwhile) {
  Rig rig;
  rig.model->open = false;
  const auto t0 = Clock::now();
  EXPECT_EQ(error_of(rig.backend, 1.0), "unavailable: llama.cpp: превышен бюджет 1s");
  // Only a lower bound is checked, because a loaded machine may wake the caller late but must not
  // wake it early.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0) << "gave up before its budget";
  // Neither answer waited for the generation: it still holds the worker at the closed gate,
  // and the second call was refused without reaching the model.
  EXPECT_EQ(error_of(rig.backend), "unavailable: llama.cpp: предыдущая генерация ещё идёт");
  EXPECT_FALSE(rig.model->open);
  EXPECT_EQ(rig.model->calls, 1);
  rig.model->release();
  // Once the worker has ended, the next call runs normally.
  std::string answer;
  // After release() the worker still needs a moment to finish, and until then calls are refused
  // with LLMUnavailable. The loop retries up to 200 times, 10 ms apart, about 2 s of sleeping.
  // Another kind of exception is not caught and fails the test at once.
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    try {
      answer = rig.backend.generate("", "x", 5.0);
    } catch (const core::LLMUnavailable&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(answer, "ответ");
}

TEST(LlamaCppBackend, ZeroBudgetAndTheRecordsBudget) {
  {
    Rig rig;
    rig.model->open = false;
    EXPECT_EQ(error_of(rig.backend, 0.0), "unavailable: llama.cpp: превышен бюджет 0s");
    // Has to come before the closing brace: the worker is still held at the gate, and the
    // destructor waits for it.
    rig.model->release();
  }  // destruction waits for the worker
  Rig rig;
  rig.cfg->timeout_s = 0.3;  // no budget from the caller: the record's
  rig.model->open = false;
  const auto t0 = Clock::now();
  // The message shows whole seconds, so 0.3 reads as 0s, just like the zero budget above. The
  // elapsed time checked next is what tells the two apart.
  EXPECT_EQ(error_of(rig.backend, std::nullopt), "unavailable: llama.cpp: превышен бюджет 0s");
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.3);
  rig.model->release();
}

TEST(LlamaCppBackend, SamplingValuesFromTheOptions) {
  struct Case {
    const char* options;
    double temperature;
    int max_tokens;
  };
  // Without options the values are 0.2 and 512. A num_predict of 0 does not count as a cap, so
  // max_tokens supplies 64; -1 with nothing beside it falls back to 512. An option the backend
  // does not use, such as top_k, must not disturb the rest.
  for (const Case& c : {Case{"{}", 0.2, 512}, Case{R"({"num_predict": 1})", 0.2, 1},
                        Case{R"({"num_predict": 0, "max_tokens": 64})", 0.2, 64}, Case{R"({"num_predict": -1})", 0.2, 512},
                        Case{R"({"temperature": 0.9, "top_k": 3})", 0.9, 512}}) {
    Rig rig;
    rig.backend.generate("Система", "Привет", 5.0, core::LLMOptions(core::Json::parse(c.options)));
    EXPECT_EQ(rig.model->seen_max_tokens, c.max_tokens) << c.options;
    // The comparison is exact, so the temperature must arrive as the same double; a detour through
    // float would change 0.2 and fail here.
    EXPECT_EQ(rig.model->seen_temperature, c.temperature) << c.options;
    EXPECT_EQ(rig.model->seen_messages.dump(),
              R"([{"role":"system","content":"Система"},{"role":"user","content":"Привет"}])");
  }
}

TEST(LlamaCppBackend, RepliesAndFailures) {
  struct Case {
    const char* reply;  // null: the model throws
    std::string expect;
  };
  // A null content is a valid empty answer, while an empty choices list is an unexpected reply
  // that the error quotes. With a null reply the model itself throws, and its text ends up behind
  // the backend's own prefix.
  for (const Case& c : {Case{R"({"choices":[{"message":{"content":null}}]})", "no error"},
                        Case{R"({"choices":[]})", "error: Неожиданный ответ llama.cpp: {\"choices\": []}"},
                        Case{nullptr, "error: llama.cpp сбой генерации: ggml сломался"}}) {
    Rig rig;
    if (c.reply) rig.model->reply = core::Json::parse(c.reply);
    rig.model->fail = c.reply == nullptr;
    EXPECT_EQ(error_of(rig.backend), c.expect);
    EXPECT_EQ(error_of(rig.backend), c.expect);  // a failure released the guard
  }
}

// One backend goes through several paths in turn. A failed load must not stick: each call reads
// the path again and reports on the current one.
TEST(LlamaCppBackend, ModelPathReadAtLoad) {
  auto cfg = std::make_shared<core::LLMConfig>();
  core::LocalLlamaCpp b(cfg);
  EXPECT_FALSE(b.available());
  EXPECT_EQ(error_of(b), "unavailable: GGUF-модель не найдена: ''");
  cfg->set_model_path("/nowhere/it's.gguf");
  // The path is quoted as a literal: an apostrophe inside it switches the quotes from single to
  // double.
  EXPECT_EQ(error_of(b), "unavailable: GGUF-модель не найдена: \"/nowhere/it's.gguf\"");
  core::TempDir dir;
  // The file exists, so the not-found check passes and the failure comes from the load itself.
  const auto junk = dir.write("junk.gguf", "not a model");
  cfg->set_model_path(junk.string());
#ifdef QUILLORY_HAVE_LLAMA_CPP
  // Only the start is compared, since the reason after the colon is not fixed by this test.
  EXPECT_EQ(error_of(b).rfind("unavailable: не загрузить GGUF (" + junk.string() + "): ", 0), 0u);
#else
  EXPECT_EQ(error_of(b), "unavailable: llama.cpp не установлен: библиотека llama не входит в эту сборку");
#endif
  EXPECT_FALSE(b.warm());
}

#ifdef QUILLORY_HAVE_LLAMA_CPP
/// Greedy generation of up to `max_tokens` for a system and a user message, written straight
/// against the llama library in a context of its own: what the backend must answer at
/// temperature 0.
std::string reference_answer(const std::string& system, const std::string& user, int max_tokens) {
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
      llama_model_load_from_file(testsupport::tiny_llama_model().string().c_str(), mp), llama_model_free);
  // Each failing step returns its own marker in angle brackets, so the comparison in the test
  // fails with a text that names the step.
  if (!model) return "<no model>";
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const llama_chat_message chat[] = {{"system", system.c_str()}, {"user", user.c_str()}};
  std::vector<char> buf(4096);
  // The true argument appends the opening of the assistant's turn, so the model goes on with an
  // answer.
  const int len = llama_chat_apply_template(llama_model_chat_template(model.get(), nullptr), chat, 2, true, buf.data(),
                                            static_cast<int>(buf.size()));
  if (len <= 0) return "<no template>";
  const std::string prompt(buf.data(), static_cast<std::size_t>(len));
  // A token normally covers at least one byte of the prompt, so its byte count bounds the tokens;
  // 16 more leave room for special tokens the tokenizer adds.
  std::vector<llama_token> tokens(prompt.size() + 16);
  const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int>(prompt.size()), tokens.data(),
                               static_cast<int>(tokens.size()), true, true);
  if (n <= 0) return "<no tokens>";
  tokens.resize(static_cast<std::size_t>(n));
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_batch = 256;
  // Half the hardware threads, held between 1 and 8: 4 gives 2, 32 gives 8, and an unknown count
  // of 0 becomes 1, then 0, then 1 again.
  cp.n_threads = static_cast<int>(std::clamp(std::max(1u, std::thread::hardware_concurrency()) / 2, 1u, 8u));
  cp.n_threads_batch = cp.n_threads;
  // Declared after the model so that it is freed first; a context must not outlive its model.
  std::unique_ptr<llama_context, decltype(&llama_free)> ctx(llama_init_from_model(model.get(), cp), llama_free);
  std::unique_ptr<llama_sampler, decltype(&llama_sampler_free)> sampler(
      llama_sampler_chain_init(llama_sampler_chain_default_params()), llama_sampler_free);
  llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  if (llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), n)) != 0) return "<decode failed>";
  std::string out;
  for (int i = 0; i < max_tokens; ++i) {
    // Index -1 reads the logits of the last decoded position: the end of the prompt at first, then
    // the token fed back at the bottom of the loop.
    llama_token next = llama_sampler_sample(sampler.get(), ctx.get(), -1);
    if (llama_vocab_is_eog(vocab, next)) break;
    char piece[256];
    const int np = llama_token_to_piece(vocab, next, piece, sizeof piece, 0, false);
    if (np > 0) out.append(piece, static_cast<std::size_t>(np));
    if (llama_decode(ctx.get(), llama_batch_get_one(&next, 1)) != 0) return "<decode failed>";
  }
  // The token cap can stop inside a multi-byte Cyrillic letter, so the bytes are made valid UTF-8
  // before they are compared.
  return core::text::to_valid_utf8(out);
}

TEST(LlamaCppBackend, GeneratesWithTheGeneratedModel) {
  auto cfg = std::make_shared<core::LLMConfig>();
  cfg->backend = "llama_cpp";
  cfg->num_ctx = 256;
  core::LocalLlamaCpp b(cfg);
  EXPECT_FALSE(b.available());
  cfg->set_model_path(testsupport::tiny_llama_model().string());  // start-up fills it in later
  EXPECT_TRUE(b.available());
  EXPECT_TRUE(b.warm());
  // Each answer is the library's own greedy answer to the chat-templated messages; asking the
  // first again after another request gives it again, so nothing of one request's context
  // reaches the next.
  const std::string first = reference_answer("Исправь текст.", "привет мир", 8);
  const std::string second = reference_answer("Сократи.", "совсем другой запрос, подлиннее первого", 8);
  ASSERT_FALSE(first.empty()) << "the reference generated nothing to compare";
  // Temperature 0.0 and a cap of 8 mirror the greedy sampler and the limit given to
  // reference_answer; the context size of 256 matches as well.
  EXPECT_EQ(b.generate("Исправь текст.", "привет мир", 30.0, core::LLMOptions(0.0, 8)), first);
  EXPECT_EQ(b.generate("Сократи.", "совсем другой запрос, подлиннее первого", 30.0, core::LLMOptions(0.0, 8)), second);
  EXPECT_EQ(b.generate("Исправь текст.", "привет мир", 30.0, core::LLMOptions(0.0, 8)), first);
}
#else
// Keeps the test's name in the list as skipped when the library is absent.
TEST(LlamaCppBackend, GeneratesWithTheGeneratedModel) { GTEST_SKIP() << "the llama library is not in this build"; }
#endif

}  // namespace
