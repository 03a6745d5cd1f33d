/*
 * Runs the cleanup chain against a scripted model backend. Text passes the deterministic layers
 * first: fillers, then glossary, then format. In a model mode the result goes to the backend,
 * whose answer is sanitised, held against a length guard and a stem guard, and sent through the
 * glossary once more. When the backend fails or an answer is rejected, the deterministic text is
 * returned and fell_back is set. Backend and chain share one manual clock, so latencies are exact.
 */
#include "core/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/glossary/glossary.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/cleanup/textformat.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using core::Cleanup;
using core::CleanupMode;
using core::CleanupOptions;
using testsupport::FakeLlmBackend;

// Marks each layer it passes through, so the order shows in the text.
struct MarkingFillers : core::Fillers {
  MarkingFillers() : core::Fillers(false, std::nullopt) {}
  std::string strip(std::string_view t) const override { return std::string(t) + "[F]"; }
};
struct MarkingGlossary : core::Glossary {
  int calls = 0;
  std::string correct(std::string_view t) override {
    ++calls;
    return std::string(t) + "[G]";
  }
};
struct MarkingFormat : core::TextFormat {
  std::string format(std::string_view t) const override { return std::string(t) + "[T]"; }
};
// Repairs one mangled term, as the real glossary would.
struct TermGlossary : core::Glossary {
  // The needle is Cyrillic and the replacement Latin, so a text that already says SERP passes
  // unchanged.
  std::string correct(std::string_view t) override { return core::text::replace_all(t, "серп", "SERP"); }
};

// n counts units, not bytes: repeat("ж", 100) is 100 characters but 200 bytes in UTF-8, which
// tells character limits from byte limits.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

struct Fixture : ::testing::Test {
  core::ManualClock clock;
  std::shared_ptr<FakeLlmBackend> llm = std::make_shared<FakeLlmBackend>("ollama", &clock);
  Cleanup chain(CleanupMode mode, std::shared_ptr<core::Glossary> glossary = nullptr,
                std::shared_ptr<core::Fillers> fillers = nullptr, CleanupOptions opts = {}) {
    opts.mode = mode;
    return Cleanup(llm, std::move(glossary), std::move(fillers), nullptr, opts, &clock);
  }
};

using CleanupChain = Fixture;

TEST_F(CleanupChain, RawModeAndDisabledChainTouchNothing) {
  auto glossary = std::make_shared<MarkingGlossary>();
  // Two roads lead to raw: an enabled chain asked for RAW, and a disabled chain asked for NORMAL.
  // The second shows that enabled = false outranks the mode given to process.
  for (bool enabled : {true, false}) {
    CleanupOptions opts;
    opts.enabled = enabled;
    auto c = Cleanup(llm, glossary, std::make_shared<MarkingFillers>(), std::make_shared<MarkingFormat>(), opts, &clock);
    const auto mode = enabled ? CleanupMode::RAW : CleanupMode::NORMAL;
    const auto r = c.process("ну текст", mode);
    EXPECT_EQ(r.text, "ну текст");
    EXPECT_EQ(r.raw, "ну текст");
    EXPECT_FALSE(r.cleaned.has_value());
    EXPECT_EQ(r.mode, CleanupMode::RAW);
    EXPECT_EQ(r.reason, "raw_mode");
  }
  EXPECT_EQ(glossary->calls, 0);
  EXPECT_TRUE(llm->calls.empty());
}

TEST_F(CleanupChain, LayersRunInOrder) {
  // With no options the chain runs in BASELINE. Each mark is appended to what the layer before
  // returned, so x[F][G][T] can arise in one order alone.
  Cleanup c(nullptr, std::make_shared<MarkingGlossary>(), std::make_shared<MarkingFillers>(),
            std::make_shared<MarkingFormat>());
  const auto r = c.process("x");
  EXPECT_EQ(r.text, "x[F][G][T]");
  EXPECT_EQ(r.reason, "baseline");
  EXPECT_EQ(r.mode, CleanupMode::BASELINE);
}

TEST_F(CleanupChain, BaselineReportsCleanedOnlyWhenChanged) {
  auto c = chain(CleanupMode::BASELINE, nullptr, std::make_shared<core::Fillers>());
  auto same = c.process("просто текст");
  EXPECT_EQ(same.reason, "baseline");
  EXPECT_FALSE(same.cleaned.has_value());
  auto changed = c.process("ну просто текст");
  EXPECT_EQ(changed.text, "просто текст");
  EXPECT_EQ(changed.cleaned, "просто текст");
  EXPECT_FALSE(changed.fell_back);
  EXPECT_TRUE(llm->calls.empty());
}

// A missing backend is a matter of setup, not a failed request: the result keeps the requested
// mode and does not count as a fallback.
TEST_F(CleanupChain, ModelModeWithoutBackend) {
  Cleanup c(nullptr, nullptr, nullptr, nullptr, CleanupOptions{CleanupMode::NORMAL});
  const auto r = c.process("текст");
  EXPECT_EQ(r.reason, "no_backend");
  EXPECT_FALSE(r.fell_back);
  EXPECT_EQ(r.mode, CleanupMode::NORMAL);
}

TEST_F(CleanupChain, UnavailableFallsBackToDeterministicText) {
  auto c = chain(CleanupMode::NORMAL, nullptr, std::make_shared<core::Fillers>());
  // The failure takes 0.25 s on the manual clock, and the time spent on the failed request is
  // still reported: 250 ms.
  llm->fail(FakeLlmBackend::Fail::unavailable, 0.25);
  core::log::ScopedCapture cap("orvel.cleanup");
  const auto r = c.process("ну текст тут");
  EXPECT_EQ(r.reason, "unavailable");
  EXPECT_EQ(r.text, "текст тут");  // pre, not raw
  EXPECT_TRUE(r.fell_back);
  EXPECT_FALSE(r.llm_used);
  EXPECT_NEAR(r.latency_ms, 250.0, 1e-6);
  EXPECT_TRUE(cap->contains("connection refused"));
  llm->fail(FakeLlmBackend::Fail::error);
  EXPECT_EQ(c.process("текст").reason, "unavailable");
}

TEST_F(CleanupChain, RequestCarriesPromptBudgetAndOptions) {
  CleanupOptions opts;
  opts.timeout_s = 3.5;
  struct Case { CleanupMode mode; std::size_t len; int num_predict; };
  // The answer budget fits 64 + length / 2 in whole numbers: 1 gives 64, 101 gives 64 + 50 = 114,
  // 1000 gives 564. Length is in characters; counting the 202 bytes of the second row would give
  // 165.
  for (const Case& c : {Case{CleanupMode::NORMAL, 1, 64}, Case{CleanupMode::MINIMAL, 101, 114},
                        Case{CleanupMode::NORMAL, 1000, 564}}) {
    auto ch = chain(c.mode, nullptr, nullptr, opts);
    llm->answer("");
    ch.process(repeat("ж", static_cast<int>(c.len)));
    const auto& call = llm->calls.back();
    EXPECT_EQ(call.system, c.mode == CleanupMode::MINIMAL ? Cleanup::kPromptMinimal : Cleanup::kPromptNormal);
    EXPECT_EQ(call.user, repeat("ж", static_cast<int>(c.len)));
    EXPECT_EQ(call.timeout_s, 3.5);
    EXPECT_EQ(call.options.temperature(), 0.0);
    EXPECT_EQ(call.options.num_predict(), c.num_predict) << c.len;
  }
  EXPECT_EQ(core::text::length(Cleanup::kPromptNormal), 1235u);
  EXPECT_EQ(core::text::length(Cleanup::kPromptMinimal), 362u);
}

TEST_F(CleanupChain, AnswersAreSanitised) {
  struct Case { std::string answer, text, reason; };
  // A quote pair comes off once, and a lone quote has no partner, so it stays. An answer of two
  // quotes is empty after that and falls back to the input. From a code fence the backticks go,
  // but the language word stays as text.
  const std::vector<Case> cases{
      {"«Текст тут.»", "Текст тут.", "ok"},
      {"\"«Текст тут.»\"", "«Текст тут.»", "ok"},  // one layer only
      {"\"", "\"", "ok"},
      {"\"\"", "текст тут", "empty"},
      {"  \n ", "текст тут", "empty"},
      {"```text\nТекст тут\n```", "text\nТекст тут", "ok"},
      {"“Текст тут”", "Текст тут", "ok"},
  };
  for (const auto& c : cases) {
    auto ch = chain(CleanupMode::NORMAL);
    llm->answer(c.answer);
    // Two words are too few for the stem guard, so the sanitising alone decides the outcome.
    const auto r = ch.process("текст тут");
    EXPECT_EQ(r.text, c.text) << c.answer;
    EXPECT_EQ(r.reason, c.reason) << c.answer;
    EXPECT_EQ(r.fell_back, c.reason != "ok") << c.answer;
  }
}

TEST_F(CleanupChain, ExpansionGuardLimit) {
  struct Case { std::string pre; std::size_t answer_len; std::string reason; };
  // The limit fits max(40, 1.5 * length), inclusive: 10 characters give 15, raised to 40, and 100
  // give 150. Inputs of one or two words keep the stem guard out, or these answers would fail as
  // divergent.
  const std::vector<Case> cases{
      {"абвгд ежзи", 40, "ok"},          // 10 characters: the floor of 40 applies
      {"абвгд ежзи", 41, "suspicious"},
      {repeat("ж", 100), 150, "ok"},     // 100 characters: 150
      {repeat("ж", 100), 151, "suspicious"},
  };
  for (const auto& c : cases) {
    auto ch = chain(CleanupMode::NORMAL);
    llm->answer(repeat("ж", static_cast<int>(c.answer_len)), 0.01);
    const auto r = ch.process(c.pre);
    EXPECT_EQ(r.reason, c.reason) << c.pre.size() << " / " << c.answer_len;
    if (c.reason == "suspicious") {
      EXPECT_EQ(r.text, c.pre);
      EXPECT_TRUE(r.fell_back);
      EXPECT_NEAR(r.latency_ms, 10.0, 1e-6);
    }
  }
}

TEST_F(CleanupChain, StemGuard) {
  struct Case { std::string pre, answer; double min_retained; std::string reason; };
  // Retained is the share of input stems found in the answer, novelty the share of answer stems
  // missing from the input. In the second row retained is 2/4, which is not below 0.5, but novelty
  // is 2/4, above 0.4. The answers stay under 40 characters, so the length guard does not step in.
  const std::vector<Case> cases{
      {"кошка спит", "совсем другой ответ модели", 0.5, "ok"},       // two stems: guard skipped
      {"раз два три четыре", "раз два пять шесть", 0.5, "divergent"},  // novelty 0.5
      {"один два три четыре", "один два", 0.5, "ok"},                 // retained exactly 0.5
      {"один два три четыре", "один", 0.5, "divergent"},              // 0.25 < 0.5
      {"один два три четыре", "один", 0.0, "ok"},                     // retained test off
      {"один два три четыре пять", "один два три четыре пять новое слово", 0.0, "ok"},  // novelty 2/7
      {"один два три четыре", "совсем иное ответное слово", 0.0, "divergent"},     // novelty alone rejects
  };
  for (const auto& c : cases) {
    CleanupOptions opts;
    opts.min_retained = c.min_retained;
    auto ch = chain(CleanupMode::NORMAL, nullptr, nullptr, opts);
    llm->answer(c.answer);
    EXPECT_EQ(ch.process(c.pre).reason, c.reason) << c.pre << " -> " << c.answer;
  }
}

TEST_F(CleanupChain, DivergentWarningShowsBothComparisons) {
  auto ch = chain(CleanupMode::NORMAL);
  llm->answer("раз два пять шесть");
  core::log::ScopedCapture cap("orvel.cleanup");
  ch.process("раз два три четыре");
  // The message prints both figures whichever test failed. Here retained sits at its limit and
  // passes; novelty alone rejects the answer.
  EXPECT_EQ(cap->messages_at(core::log::WARNING),
            std::vector<std::string>{
                "cleanup: LLM отклонилась (уцелело 50% < 50%, новизна 50% > 40%) — откат на baseline"});
}

TEST_F(CleanupChain, AcceptedAnswerGoesThroughGlossaryAgain) {
  auto ch = chain(CleanupMode::NORMAL, std::make_shared<TermGlossary>());
  // The input already holds SERP, so the repair seen in the result must come from the glossary's
  // second pass over the answer.
  llm->answer("Проверим выдачу серп сегодня.", 0.05);
  const auto r = ch.process("проверим выдачу SERP сегодня");
  EXPECT_EQ(r.reason, "ok");
  EXPECT_EQ(r.text, "Проверим выдачу SERP сегодня.");
  EXPECT_EQ(r.cleaned, r.text);
  EXPECT_TRUE(r.llm_used);
  EXPECT_FALSE(r.fell_back);
  EXPECT_NEAR(r.latency_ms, 50.0, 1e-6);
}

// A blank deterministic text is returned without asking the model.
TEST_F(CleanupChain, BlankTextNeverReachesTheModel) {
  auto ch = chain(CleanupMode::NORMAL, nullptr, std::make_shared<core::Fillers>());
  // The first text is not blank itself: it becomes so once the fillers are gone, so the check has
  // to follow the deterministic layers.
  for (const std::string raw : {"ну, э", "   ", ""}) {
    const auto r = ch.process(raw);
    EXPECT_EQ(r.reason, "baseline") << raw;
    EXPECT_FALSE(r.fell_back);
  }
  EXPECT_TRUE(llm->calls.empty());
}

TEST_F(CleanupChain, ModeParsing) {
  core::log::ScopedCapture cap("orvel.cleanup");
  EXPECT_EQ(core::parse_cleanup_mode("  NORMAL "), CleanupMode::NORMAL);
  EXPECT_EQ(core::parse_cleanup_mode("raw"), CleanupMode::RAW);
  EXPECT_TRUE(cap->messages().empty());
  EXPECT_EQ(core::parse_cleanup_mode("fancy"), CleanupMode::BASELINE);
  EXPECT_EQ(core::parse_cleanup_mode(std::nullopt), CleanupMode::BASELINE);
  EXPECT_EQ(cap->messages(), (std::vector<std::string>{"cleanup: неизвестный режим 'fancy' → baseline",
                                                       "cleanup: неизвестный режим None → baseline"}));
  EXPECT_EQ(core::to_string(CleanupMode::MINIMAL), "minimal");
  EXPECT_TRUE(core::uses_llm(CleanupMode::MINIMAL));
  EXPECT_FALSE(core::uses_llm(CleanupMode::BASELINE));
}

TEST_F(CleanupChain, ActivityAndWarm) {
  auto ch = chain(CleanupMode::BASELINE);
  EXPECT_FALSE(ch.is_active());
  // A mode argument answers for that call alone: the stored mode is still BASELINE, so warm below
  // refuses without a request.
  EXPECT_TRUE(ch.is_active(CleanupMode::NORMAL));
  EXPECT_FALSE(ch.warm());
  EXPECT_TRUE(llm->calls.empty());
  ch.set_mode(CleanupMode::MINIMAL);
  EXPECT_TRUE(ch.is_active());
  core::log::ScopedCapture cap("orvel.cleanup");
  EXPECT_TRUE(ch.warm());
  EXPECT_TRUE(cap->contains("cleanup: прогрев LLM-бэкенда (ollama)…"));
  ASSERT_EQ(llm->calls.size(), 1u);
  EXPECT_EQ(llm->calls[0].user, "ok");
  EXPECT_EQ(llm->calls[0].options.num_predict(), 1);
  // A model mode alone does not make the chain active: it also needs a backend and enabled set.
  EXPECT_FALSE(Cleanup(nullptr, nullptr, nullptr, nullptr, CleanupOptions{CleanupMode::NORMAL}).is_active());
  CleanupOptions off;
  off.enabled = false;
  off.mode = CleanupMode::NORMAL;
  EXPECT_FALSE(Cleanup(llm, nullptr, nullptr, nullptr, off).is_active());
}

}  // namespace
