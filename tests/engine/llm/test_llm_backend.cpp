/*
 * Checks the common ground of the LLM layer and the default glossary: how a configured name or
 * cloud setting leads to a backend or to none, what a warm-up sends, and what may reach the log.
 * The factories answer a refusal with null, and the reason, if there is one, goes to the log, so
 * those tests open a capture before the call and search it afterwards. Glossary edits throw
 * instead. The configuration record is shared by pointer between its owner and the backend, and
 * its model path has to stand a writer and a reader on different threads.
 */
#include "core/llm/llm_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/foundation/config.hpp"
#include "core/glossary/glossary.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using Fail = testsupport::FakeLlmBackend::Fail;

TEST(LlmBackend, DefaultWarmIsOneTokenGeneration) {
  testsupport::FakeLlmBackend ok;
  EXPECT_TRUE(ok.warm());
  // An ASSERT, because the lines below index calls[0].
  ASSERT_EQ(ok.calls.size(), 1u);
  EXPECT_EQ(ok.calls[0].system, "");
  EXPECT_EQ(ok.calls[0].user, "ok");
  EXPECT_EQ(ok.calls[0].timeout_s, 60.0);
  EXPECT_EQ(ok.calls[0].options.num_predict(), 1);
  testsupport::FakeLlmBackend bad;
  bad.fail(Fail::unavailable);
  core::log::ScopedCapture cap("orvel.llm");
  // A failed warm-up is reported by the return value and a log line; the exception must not
  // escape.
  EXPECT_FALSE(bad.warm());
  EXPECT_TRUE(cap->contains("llm: прогрев не удался: connection refused"));
}

TEST(LlmBackend, BackendNamesCompareExactly) {
  core::log::ScopedCapture cap("orvel.llm");
  struct Case { std::string name; bool warns; };
  // Empty, none and off are deliberate choices and stay silent. Other case or a leading space
  // makes a name unknown: OFF warns although off does not.
  for (const Case& c : {Case{"", false}, Case{"none", false}, Case{"off", false}, Case{"Ollama", true},
                        Case{" ollama", true}, Case{"OFF", true}, Case{"gpt9", true}}) {
    // One capture serves all the cases, so it is emptied here for the record count below to be
    // this case's alone.
    cap->clear();
    auto cfg = std::make_shared<core::LLMConfig>();
    cfg->backend = c.name;
    EXPECT_EQ(core::make_backend(cfg), nullptr) << c.name;
    EXPECT_EQ(cap->contains("llm: неизвестный backend " + core::text::repr(c.name) + " — LLM-чистка отключена"),
              c.warns)
        << c.name;
    EXPECT_EQ(cap->records().size(), c.warns ? 1u : 0u) << c.name;
  }
}

TEST(LlmBackend, KnownNamesBuildTheirBackendKeepingTheRecord) {
  struct Case { std::string name, built; };
  for (const Case& c : {Case{"ollama", "ollama"}, Case{"llama_cpp", "llama_cpp"}, Case{"llamacpp", "llama_cpp"},
                        Case{"llama.cpp", "llama_cpp"}, Case{"local", "llama_cpp"}}) {
    auto cfg = std::make_shared<core::LLMConfig>();
    cfg->backend = c.name;
    const auto b = core::make_backend(cfg);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(b->name(), c.built);
    // One count is the local pointer and the other the backend's. A backend that copied the record
    // would leave 1 and miss later changes to it.
    EXPECT_GE(cfg.use_count(), 2) << c.name;  // the backend holds the record itself
  }
}

TEST(LlmBackend, ConfigFromSettingsAndModelPathAcrossThreads) {
  core::LlmCfg llm;
  llm.model_path = "/models/a.gguf";
  llm.num_ctx = 2048;
  const auto cfg = core::LLMConfig::from_settings(llm, 5.5);
  EXPECT_EQ(cfg->backend, "ollama");
  EXPECT_EQ(cfg->num_ctx, 2048);
  EXPECT_EQ(cfg->timeout_s, 5.5);
  EXPECT_EQ(cfg->n_gpu_layers, -1);
  EXPECT_EQ(cfg->model_path(), "/models/a.gguf");
  // A writer and a reader at once (the sanitizers see a torn string); the reader sees one of
  // the paths whole.
  const std::string a(300, 'a'), b(500, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) cfg->set_model_path(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string seen = cfg->model_path();
    // The path from the settings is accepted too, since the reader may run before the first write.
    ASSERT_TRUE(seen == a || seen == b || seen == "/models/a.gguf") << seen.size();
  }
  writer.join();
}

TEST(LlmBackend, OptionsKeepTheirOrderAndLogsCarryNoReply) {
  const core::LLMOptions two{0.0, 7};
  EXPECT_EQ(core::dumps(two.map()), "{\"temperature\": 0.0, \"num_predict\": 7}");
  // The keys arrive in the opposite order to the one above and must keep it; sorting them would
  // fail one of the two checks if it reversed that pair.
  EXPECT_EQ(core::LLMOptions(core::Json::parse(R"({"num_predict": 1, "temperature": 0.5})")).map().begin().key(),
            "num_predict");
  // Options that are not a JSON object count as none.
  EXPECT_TRUE(core::LLMOptions(core::Json::array()).empty());
  EXPECT_FALSE(core::LLMOptions{}.num_predict());

  const std::string prefix = "Неожиданный ответ Ollama: ";
  // The second argument is the length in bytes of the part that may be logged. The rest is
  // replaced by its count in characters: 19 here, though it takes 37 bytes in UTF-8.
  const core::LLMError reply(prefix + "секрет пользователя", prefix.size());
  EXPECT_EQ(core::loggable(reply), prefix + "<19 симв.>");
  EXPECT_EQ(core::loggable(core::LLMUnavailable("Ollama таймаут 0.5s")), "Ollama таймаут 0.5s");
}

TEST(LlmBackend, CloudChoiceMessages) {
  core::log::ScopedCapture cap("orvel.llm");
  core::CloudCfg off;
  off.enabled = false;
  EXPECT_EQ(core::make_cloud_backend(off), nullptr);
  EXPECT_TRUE(cap->contains("llm: облако отключено (cloud.enabled=false)"));
  core::CloudCfg strict;
  strict.strict_local = true;
  EXPECT_EQ(core::make_cloud_backend(strict), nullptr);
  EXPECT_TRUE(cap->contains("llm: облако отключено (strict_local)"));
  core::CloudCfg nokey;
  // The variable is set, but only to spaces, and that must count as having no key.
  nokey.api_key_env = "QUILLORY_TEST_NO_SUCH_KEY";
  ::setenv("QUILLORY_TEST_NO_SUCH_KEY", "   ", 1);
  EXPECT_EQ(core::make_cloud_backend(nokey), nullptr);
  EXPECT_TRUE(cap->contains("llm: нет ключа в $QUILLORY_TEST_NO_SUCH_KEY (.env) — облако недоступно, команды пойдут в локальную LLM"));
  ::unsetenv("QUILLORY_TEST_NO_SUCH_KEY");
}

TEST(Glossary, DefaultGlossaryCorrectsAndRefusesBadEdits) {
  auto g = core::Glossary::from_config();
  EXPECT_EQ(g->correct("серп и нав буст"), "SERP и NavBoost");
  EXPECT_EQ(g->asr_hint().rfind("SERP NavBoost", 0), 0u);
  EXPECT_EQ(g->size(), 17u);
  // Removed here so that adding the term again further down makes a fresh user entry.
  EXPECT_TRUE(g->remove_term("серп"));
  struct Case { std::string variant, canonical, error; };
  // Blank text counts as missing on either side, and four words exceed the limit of three.
  const std::vector<Case> cases{
      {"  ", "SERP", "нужны и вариант, и каноничный термин"},
      {"серп", " ", "нужны и вариант, и каноничный термин"},
      {"раз два три четыре", "X", "вариант длиннее 3 слов — не сматчится при распознавании"},
  };
  for (const auto& c : cases) {
    try {
      g->add_term(c.variant, c.canonical);
      ADD_FAILURE() << c.variant;
    } catch (const core::GlossaryValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(g->add_term("Серп", "SERP").source, "user");
  EXPECT_THROW(g->add_starter_set("nope"), core::GlossaryValueError);
  EXPECT_EQ(core::starter_sets().size(), 4u);
}

}  // namespace
