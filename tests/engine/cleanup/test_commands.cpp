/*
 * Checks the engine that applies an instruction to an optional selected text. A run refuses a
 * blank instruction, a lack of usable backends or an oversized selection; otherwise it asks the
 * cloud backend and, if that fails or answers with nothing, the local one. The callback names the
 * backends tried, in order. The tests script both backends through fakes on one manual clock and
 * read back their recorded calls, so a fake must be scripted before the run that uses it.
 */
#include "core/cleanup/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using core::CommandEngine;
using core::CommandOptions;
using Fail = testsupport::FakeLlmBackend::Fail;
using testsupport::FakeLlmBackend;

struct Commands : ::testing::Test {
  core::ManualClock clock;
  std::shared_ptr<FakeLlmBackend> cloud = std::make_shared<FakeLlmBackend>("neuraldeep", &clock);
  std::shared_ptr<FakeLlmBackend> local = std::make_shared<FakeLlmBackend>("ollama", &clock);
  std::vector<std::pair<std::string, bool>> seen;
  core::OnBackend record = [this](const std::string& name, bool is_cloud) { seen.emplace_back(name, is_cloud); };

  CommandEngine engine(bool with_cloud = true, bool with_local = true, CommandOptions opts = {},
                       core::StrictLocalFn strict = nullptr) {
    // The engine takes the backends as they are at this moment, so a test that replaces cloud or
    // local must do so before calling engine.
    return CommandEngine(with_cloud ? cloud : nullptr, with_local ? local : nullptr, opts, std::move(strict), &clock);
  }
};

TEST_F(Commands, BuildMessages) {
  // The instruction is trimmed, but the selection keeps its outer blanks and line breaks, as they
  // are part of the text being replaced. A selection of blanks alone counts as none and switches
  // the system prompt.
  const auto [sys1, user1] = core::build_messages("  сделай список ", "  раз, два \n");
  EXPECT_EQ(sys1, core::kSystemWithSelection);
  EXPECT_EQ(user1, "КОМАНДА: сделай список\n\nТЕКСТ:\n  раз, два \n");
  const auto [sys2, user2] = core::build_messages("напиши отказ", " \n\t");
  EXPECT_EQ(sys2, core::kSystemNoSelection);
  EXPECT_EQ(user2, "КОМАНДА: напиши отказ");
  EXPECT_EQ(core::text::length(core::kSystemWithSelection), 587u);
  EXPECT_EQ(core::text::length(core::kSystemNoSelection), 433u);
}

TEST_F(Commands, EarlyRefusals) {
  auto e = engine();
  const auto r = e.run("   ", "текст", record);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "empty_instruction");
  EXPECT_EQ(e.run(std::nullopt).reason, "empty_instruction");
  EXPECT_TRUE(seen.empty());
  CommandOptions off;
  off.enabled = false;
  EXPECT_EQ(engine(true, true, off).run("x").reason, "no_backends");
  EXPECT_FALSE(engine(true, true, off).is_active());
  EXPECT_EQ(engine(false, false).run("x").reason, "no_backends");
  EXPECT_FALSE(engine(false, false).is_active());
  EXPECT_TRUE(cloud->calls.empty());
  EXPECT_TRUE(local->calls.empty());
}

TEST_F(Commands, Routing) {
  struct Case {
    std::string name;
    bool with_cloud, with_local;
    std::vector<testsupport::FakeLlmBackend::Step> cloud_steps, local_steps;
    bool ok;
    std::string text, backend, reason;
    bool used_cloud, fell_back;
    std::vector<std::pair<std::string, bool>> seen;
  };
  // used_cloud is true just when the returned text came from the cloud, so failed runs have it
  // false. fell_back means local was asked after the cloud, even if local failed too; without a
  // cloud, going to local is no fallback. A blank cloud answer leads to local just as a failure
  // does. The last row ends in empty_answer, which comes from local, although the cloud had failed
  // with an error.
  const std::vector<Case> cases{
      {"cloud answers in guillemets", true, true, {{"«Готово»"}}, {}, true, "Готово", "neuraldeep", "ok", true, false,
       {{"neuraldeep", true}}},
      {"cloud unavailable, local answers", true, true, {{"", Fail::unavailable}}, {{"локально"}}, true, "локально",
       "ollama", "ok", false, true, {{"neuraldeep", true}, {"ollama", false}}},
      {"cloud blank, local answers", true, true, {{"  \n "}}, {{"локально"}}, true, "локально", "ollama", "ok", false,
       true, {{"neuraldeep", true}, {"ollama", false}}},
      {"no cloud, local answers", false, true, {}, {{"локально"}}, true, "локально", "ollama", "ok", false, false,
       {{"ollama", false}}},
      {"cloud fails, no local", true, false, {{"", Fail::error}}, {}, false, "", "", "error", false, false,
       {{"neuraldeep", true}}},
      {"both fail", true, true, {{"", Fail::error}}, {{"", Fail::unavailable}}, false, "", "", "error", false, true,
       {{"neuraldeep", true}, {"ollama", false}}},
      {"local answer empty after sanitising", true, true, {{"", Fail::error}}, {{"\"\""}}, false, "", "",
       "empty_answer", false, true, {{"neuraldeep", true}, {"ollama", false}}},
  };
  for (const auto& c : cases) {
    seen.clear();
    // New fakes for each row keep unused steps and recorded calls from leaking into the next.
    cloud = std::make_shared<FakeLlmBackend>("neuraldeep", &clock);
    local = std::make_shared<FakeLlmBackend>("ollama", &clock);
    for (const auto& s : c.cloud_steps) s.fail == Fail::none ? cloud->answer(s.answer) : cloud->fail(s.fail);
    for (const auto& s : c.local_steps) s.fail == Fail::none ? local->answer(s.answer) : local->fail(s.fail);
    const auto r = engine(c.with_cloud, c.with_local).run("перепиши", "текст", record);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.backend, c.backend) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.used_cloud, c.used_cloud) << c.name;
    EXPECT_EQ(r.fell_back, c.fell_back) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST_F(Commands, BudgetsAndLatency) {
  CommandOptions opts;
  opts.cloud_timeout_s = 20.0;
  cloud->fail(Fail::unavailable, 1.5);
  local->answer("ок", 0.5);
  const auto r = engine(true, true, opts).run("перепиши", "текст");
  EXPECT_EQ(cloud->calls.at(0).timeout_s, 20.0);
  // The local timeout was not set, so 30 s is its default; the cloud timeout does not carry over
  // to it.
  EXPECT_EQ(local->calls.at(0).timeout_s, 30.0);
  EXPECT_TRUE(cloud->calls.at(0).options.empty());  // each backend keeps its own settings
  // Latency covers the whole run: 1.5 s lost on the cloud plus 0.5 s for local makes 2000 ms.
  EXPECT_NEAR(r.latency_ms, 2000.0, 1e-6);
}

// The answer replaces the whole selection: one longer than the limit is refused before any
// backend is asked, never sent cut (its tail would be lost).
TEST_F(Commands, SelectionLimitRefusesLongerSelections) {
  struct Case {
    int limit;
    std::size_t length;  // code points, each a two-byte Cyrillic letter
    bool sent;
  };
  // The limit is inclusive and counts code points: 8000 letters pass although they take 16000
  // bytes. A limit of 0 switches the check off, so 9000 pass.
  const Case cases[] = {{8000, 7999, true}, {8000, 8000, true}, {8000, 8001, false},
                        {8000, 20000, false}, {1, 2, false}, {0, 9000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.length));
    cloud = std::make_shared<FakeLlmBackend>("neuraldeep", &clock);
    local = std::make_shared<FakeLlmBackend>("ollama", &clock);
    cloud->answer("ок");
    local->answer("ок");
    CommandOptions opts;
    opts.max_selection_chars = c.limit;
    std::string selection;
    for (std::size_t i = 0; i < c.length; ++i) selection += "ж";
    core::log::ScopedCapture cap("orvel.commands");
    seen.clear();
    const auto r = engine(true, true, opts).run("сократи", selection, record);
    const std::string refusal = "commands: выделение " + std::to_string(c.length) + " симв. длиннее предела " +
                                std::to_string(c.limit) + " — команда не выполнена";
    if (!c.sent) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.reason, "too_long");
      EXPECT_EQ(r.text, "");
      EXPECT_TRUE(cloud->calls.empty());
      EXPECT_TRUE(local->calls.empty());
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(cap->messages_at(core::log::WARNING), std::vector<std::string>{refusal});
      continue;
    }
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(cloud->calls.size(), 1u);
    EXPECT_EQ(cloud->calls.at(0).user, "КОМАНДА: сократи\n\nТЕКСТ:\n" + selection);
    EXPECT_TRUE(cap->messages_at(core::log::WARNING).empty());
  }
}

// The live strict-local setting keeps every run away from the cloud, without a restart.
TEST_F(Commands, StrictLocalIsReadAtEveryRun) {
  std::atomic<bool> strict{false};
  // The lambda holds strict by reference, so strict is declared first and outlives the engine.
  auto e = engine(true, true, {}, [&] { return strict.load(); });
  cloud->answer("из облака");
  EXPECT_TRUE(e.run("перепиши", "секрет").used_cloud);
  strict = true;
  local->answer("локально");
  const auto r = e.run("перепиши", "секрет", record);
  EXPECT_EQ(r.backend, "ollama");
  EXPECT_FALSE(r.used_cloud);
  // Under strict local the cloud is skipped rather than tried, so going straight to local is not a
  // fallback.
  EXPECT_FALSE(r.fell_back);
  EXPECT_EQ(cloud->calls.size(), 1u);  // the second run never reached it
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"ollama", false}}));
  auto cloud_only = engine(true, false, {}, [&] { return strict.load(); });
  // With the cloud barred and no local backend nothing is left to ask, and is_active agrees with
  // run on that.
  EXPECT_FALSE(cloud_only.is_active());
  EXPECT_EQ(cloud_only.run("перепиши", "секрет").reason, "no_backends");
  EXPECT_EQ(cloud->calls.size(), 1u);
}

TEST_F(Commands, CallbackFailureReachesCaller) {
  cloud->answer("x");
  auto e = engine();
  // The callback's exception is not taken for a backend failure: it leaves run as it is instead of
  // causing a switch to local.
  EXPECT_THROW(e.run("перепиши", "", [](const std::string&, bool) { throw std::runtime_error("overlay"); }),
               std::runtime_error);
}

}  // namespace
