#include "core/llm/llm_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/foundation/config.hpp"
#include "core/glossary/glossary.hpp"
#include "base/log.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using Fail = testsupport::FakeLlmBackend::Fail;

TEST(LlmBackend, DefaultWarmIsOneTokenGeneration) {
  testsupport::FakeLlmBackend ok;
  EXPECT_TRUE(ok.warm());
  ASSERT_EQ(ok.calls.size(), 1u);
  EXPECT_EQ(ok.calls[0].system, "");
  EXPECT_EQ(ok.calls[0].user, "ok");
  EXPECT_EQ(ok.calls[0].timeout_s, 60.0);
  EXPECT_EQ(ok.calls[0].options.num_predict, 1);
  testsupport::FakeLlmBackend bad;
  bad.fail(Fail::unavailable);
  core::log::ScopedCapture cap("orvel.llm_backend");
  EXPECT_FALSE(bad.warm());
  EXPECT_TRUE(cap->contains("llm: прогрев не удался: connection refused"));
}

TEST(LlmBackend, BackendChoiceWithoutBuiltInBackends) {
  core::log::ScopedCapture cap("orvel.llm_backend");
  struct Case { std::string name; bool warns; };
  for (const Case& c : {Case{"", false}, Case{"none", false}, Case{"off", false}, Case{"ollama", false},
                        Case{"llama.cpp", false}, Case{"gpt9", true}}) {
    cap->clear();
    core::LlmCfg cfg;
    cfg.backend = c.name;
    EXPECT_EQ(core::make_backend(cfg), nullptr) << c.name;
    EXPECT_EQ(cap->contains("llm: неизвестный backend 'gpt9' — LLM-чистка отключена"), c.warns) << c.name;
  }
}

TEST(LlmBackend, CloudChoiceMessages) {
  core::log::ScopedCapture cap("orvel.llm_backend");
  core::CloudCfg off;
  off.enabled = false;
  EXPECT_EQ(core::make_cloud_backend(off), nullptr);
  EXPECT_TRUE(cap->contains("llm: облако отключено (cloud.enabled=false)"));
  core::CloudCfg strict;
  strict.strict_local = true;
  EXPECT_EQ(core::make_cloud_backend(strict), nullptr);
  EXPECT_TRUE(cap->contains("llm: облако отключено (strict_local)"));
  core::CloudCfg nokey;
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
  EXPECT_TRUE(g->remove_term("серп"));
  struct Case { std::string variant, canonical, error; };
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
