// Whole dictations through the application object, driven by key events on a hook thread
// and doubles for every component.
#include "main/orvel.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/audio/resample.hpp"
#include "core/foundation/audio_format.hpp"
#include "core/history/history.hpp"
#include "core/system/autostart.hpp"
#include "support/orvel_doubles.hpp"

using core::State;
using orvel::Json;
using testsupport::Rig;
using Events = std::vector<std::string>;

namespace {

// Events of the doubles, without the recorder's own lines, from index `from` on.
Events signals(const Rig& rig, std::size_t from = 0) {
  // Takes a copy of the journal first, then filters it. The index counts raw journal events, the
  // recorder's lines included, so it is not a position in the filtered result; an index past the
  // end gives an empty list.
  Events out;
  auto all = rig.events();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& e = all[i];
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test that does
    // not scan the whole string.
    if (e.rfind("state:", 0) == 0 || e.rfind("cue:", 0) == 0 || e.rfind("pill:", 0) == 0) out.push_back(e);
  }
  return out;
}

// One press and release, by default a second apart, which is long enough to count as dictation and
// not as a tap. It returns while the worker may still be running, so callers settle the rig or
// wait on a gate before they check results.
void hold(Rig& rig, double t0 = 10.0, double t1 = 11.0) {
  rig.down(t0);
  rig.up(t1);
}

// Starts from the default settings and lets the test change what it needs. The function is called
// before this returns, so a lambda that captures locals by reference may be passed here.
core::Config cfg_with(const std::function<void(core::Config&)>& f) {
  auto c = core::Config::defaults();
  f(c);
  return c;
}

// An id is twelve lower-case hexadecimal digits; an upper-case letter fails the search and so the
// check.
bool is_entry_id(const std::string& id) {
  return id.size() == 12 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns a copy, so the result outlives the temporary vector that callers pass in. EXPECT does
// not stop the test, hence the null value for an empty list: calling front() there would be
// undefined behaviour.
Json only_entry(const std::vector<Json>& lines) {
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? Json() : lines.front();
}

}  // namespace

// The plain path with no language model: recognition is followed by insertion directly, with no
// state:cleaning between them. The whole signal list is compared, so an added, missing or
// reordered state, cue or pill fails the test.
TEST(OrvelDictation, HoldInsertsAndWritesOneEntry) {
  // Declared before the rig and therefore destroyed after it, so the capture is still in place
  // while the rig is torn down.
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  // The clock double is set to 10.0 and not moved again here. The logged total is therefore not
  // the sum of the stages: 12 + 1 + 3 would give 16 ms, while the expected line says 0.
  rig.clock->set_monotonic(10.0);
  hold(rig);
  rig.settle();

  EXPECT_EQ(signals(rig), (Events{"state:recording", "cue:start", "pill:recording", "state:stopping", "cue:stop",
                                  "pill:processing", "state:transcribing", "state:inserting", "state:done",
                                  "cue:done", "pill:done", "state:idle"}));
  EXPECT_EQ(rig.app->sm().state(), State::IDLE);
  EXPECT_EQ(rig.tasks->names(), (Events{"orvel-job"}));

  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["status"], "inserted");
  EXPECT_EQ(e["mode"], "baseline");
  EXPECT_EQ(e["raw_text"], "привет мир");
  EXPECT_EQ(e["cleaned_text"], "привет мир.");
  EXPECT_EQ(e["target_window_title"], "Отчёт — Word");
  EXPECT_TRUE(is_entry_id(e["id"].get<std::string>())) << e["id"];
  EXPECT_EQ(e["audio_file"], "");
  EXPECT_DOUBLE_EQ(e["latency_ms"]["asr"].get<double>(), 12.0);
  EXPECT_DOUBLE_EQ(e["latency_ms"]["clean"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(e["latency_ms"]["insert"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ(e["speech_ms"].get<double>(), 1000.0);

  ASSERT_EQ(rig.inserter->insertions.size(), 1u);
  EXPECT_EQ(rig.inserter->insertions[0].text, "привет мир.");
  EXPECT_EQ(rig.inserter->insertions[0].target_title, "Отчёт — Word");
  EXPECT_FALSE(rig.inserter->insertions[0].send_enter);
  // The prompt ends with the configured one; the glossary gave no hint and nothing was carried.
  ASSERT_EQ(rig.asr->prompts.size(), 1u);
  EXPECT_EQ(rig.asr->prompts[0], rig.cfg.asr.initial_prompt);
  // The length is in characters: "привет мир." has 11 of them, though it takes 20 bytes in UTF-8.
  EXPECT_TRUE(cap->contains("Латентность: ASR 12 мс, clean 1 мс, insert 3 мс, total 0 мс (11 симв., baseline)"));
  EXPECT_TRUE(cap->contains("state: idle → recording (job=1)"));
  EXPECT_TRUE(cap->contains("state: done → idle (job=-)"));
}

// With the model switched on the machine passes through state:cleaning, which the baseline path
// skips. The 40.0 that ends the cleanup result must reach the entry as the clean latency, and its
// NORMAL mode must be written as "normal".
TEST(OrvelDictation, LanguageModelCleanupPassesThroughCleaning) {
  Rig rig;
  rig.cleanup->llm = true;
  rig.cleanup->answer = [](const std::string& raw) {
    core::CleanupResult r{"Привет, мир!", raw, "Привет, мир!", core::CleanupMode::NORMAL, true, false, "ok", 40.0};
    return r;
  };
  rig.cfg.glossary.smart_learning = true;
  hold(rig);
  rig.settle();
  auto states = rig.journal.with_prefix("state:");
  EXPECT_EQ(states, (Events{"state:recording", "state:stopping", "state:transcribing", "state:cleaning",
                            "state:inserting", "state:done", "state:idle"}));
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["mode"], "normal");
  EXPECT_EQ(e["cleaned_text"], "Привет, мир!");
  EXPECT_DOUBLE_EQ(e["latency_ms"]["clean"].get<double>(), 40.0);
}

// A candidate is captured when the model was used and gave a cleaned text. The failed insertion in
// the second row makes no difference, as the correction is just as useful; the last two rows each
// lack one of the two conditions.
TEST(OrvelDictation, SmartLearningCapturesOnlyModelCorrections) {
  struct Case {
    bool llm_used;
    std::optional<std::string> cleaned;
    bool insert_fails;
    std::size_t captured;
  };
  for (const Case& c : std::vector<Case>{{true, "Привет, мир!", false, 1},
                                         {true, "Привет, мир!", true, 1},  // whether or not inserted
                                         {false, "привет мир.", false, 0},
                                         {true, std::nullopt, false, 0}}) {
    // A new rig for each row starts the list of captured candidates at zero.
    Rig rig(cfg_with([](core::Config& c) { c.glossary.smart_learning = true; }));
    // The row is captured by value, because the function is stored in the rig and called later
    // from the worker.
    rig.cleanup->answer = [c](const std::string& raw) {
      core::CleanupResult r;
      // Without a cleaned text the result falls back to the raw one, so the last row still has
      // something to insert.
      r.text = c.cleaned.value_or(raw);
      r.raw = raw;
      r.cleaned = c.cleaned;
      r.llm_used = c.llm_used;
      return r;
    };
    if (c.insert_fails) rig.inserter->fail_reason = "target_gone";
    hold(rig);
    rig.settle();
    EXPECT_EQ(rig.glossary->captured.size(), c.captured);
  }
  // A failing glossary is only logged.
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  // The capture throws here. The dictation must not suffer from it: the warning is logged and the
  // entry is still written.
  Rig rig(cfg_with([](core::Config& c) { c.glossary.smart_learning = true; }));
  rig.glossary->throw_capture = true;
  rig.cleanup->answer = [](const std::string& raw) {
    return core::CleanupResult{"x", raw, "x", core::CleanupMode::NORMAL, true, false, "ok", 1.0};
  };
  hold(rig);
  rig.settle();
  EXPECT_TRUE(cap->contains("smart-learning: захват кандидата пропущен: capture broken"));
  EXPECT_EQ(rig.history->lines().size(), 1u);
}

// The snippet is looked up by the recognised text before cleanup starts. Though the model is on,
// cleanup gets no call, the cleaning state is not entered and the clean latency is 0. The newline
// of the snippet must survive into both the history and the insertion.
TEST(OrvelDictation, SnippetReplacesUtteranceWithoutCleanup) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.cleanup->llm = true;
  rig.snippets->table["привет мир"] = "Добрый день!\nС уважением";
  hold(rig);
  rig.settle();
  EXPECT_TRUE(rig.cleanup->calls.empty());
  EXPECT_TRUE(rig.journal.with_prefix("state:cleaning").empty());
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["mode"], "snippet");
  EXPECT_EQ(e["cleaned_text"], "Добрый день!\nС уважением");
  EXPECT_DOUBLE_EQ(e["latency_ms"]["clean"].get<double>(), 0.0);
  EXPECT_EQ(rig.inserter->insertions.at(0).text, "Добрый день!\nС уважением");
  // 24 counts characters: 12 in the first line, one for the newline and 11 in the second.
  EXPECT_TRUE(cap->contains("snippet: подставлен по триггеру ДО чистки (24 симв.)"));
  EXPECT_TRUE(cap->contains("(24 симв., snippet)"));
}

// The trigger is in the table and matches, so the mode "baseline" shows that the setting itself
// turns the lookup off.
TEST(OrvelDictation, SnippetsOffMeansCleanupRuns) {
  Rig rig(cfg_with([](core::Config& c) { c.snippets.enabled = false; }));
  rig.snippets->table["привет мир"] = "S";
  hold(rig);
  rig.settle();
  EXPECT_EQ(only_entry(rig.history->lines())["mode"], "baseline");
}

// When insertion fails, the user can still recover the text, so the entry keeps both the raw and
// the cleaned version under the status "failed". The machine passes through error and returns to
// idle by itself, ready for the next press.
TEST(OrvelDictation, FailedInsertionKeepsTextInHistory) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig(cfg_with([](core::Config& c) { c.asr.context_carry = true; }));
  rig.inserter->fail_reason = "focus_changed";
  hold(rig);
  rig.settle();
  auto tail = signals(rig, 0);
  Events expected_tail = {"state:inserting", "state:error", "cue:error", "pill:error:Не вставилось — текст в истории",
                          "state:idle"};
  // This has to stop the test when the list is too short; otherwise the next line would form an
  // iterator before the beginning.
  ASSERT_GE(tail.size(), expected_tail.size());
  EXPECT_EQ(Events(tail.end() - static_cast<long>(expected_tail.size()), tail.end()), expected_tail);
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["raw_text"], "привет мир");
  EXPECT_EQ(e["cleaned_text"], "привет мир.");
  EXPECT_TRUE(cap->contains("Не вставлено (focus_changed) — текст сохранён в историю"));
  // Context carry is on, so an empty hint means that text which never reached the window is not
  // offered as context for the next dictation there.
  EXPECT_EQ(rig.app->carry().hint("Отчёт — Word"), "");  // not remembered
}

// The second prompt is built in a fixed order: glossary hint, configured prompt, then the text
// carried from the first dictation. What is carried is the cleaned text, as its final full stop
// shows. Both holds go to the same default window, which is why the first text is found again.
TEST(OrvelDictation, ContextCarryFeedsTheNextPromptOfTheSameApplication) {
  Rig rig(cfg_with([](core::Config& c) { c.asr.context_carry = true; }));
  rig.glossary->hint = "SERP NavBoost";
  hold(rig, 10, 11);
  rig.settle();
  hold(rig, 20, 21);
  rig.settle();
  ASSERT_EQ(rig.asr->prompts.size(), 2u);
  EXPECT_EQ(rig.asr->prompts[1], "SERP NavBoost " + rig.cfg.asr.initial_prompt + " привет мир.");
}

// The entry is written although there is no text: it has an empty raw text, the mode "raw" because
// cleanup was not reached, and the window title already taken. The log gets the recogniser's own
// message, while the pill shows a short general one.
TEST(OrvelDictation, RecognitionErrorFailsTheJob) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.asr->fail = "Модель не загружена — вызови load() на старте";
  hold(rig);
  rig.settle();
  EXPECT_TRUE(cap->contains("ASR: Модель не загружена — вызови load() на старте"));
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["raw_text"], "");
  EXPECT_EQ(e["mode"], "raw");
  EXPECT_EQ(e["target_window_title"], "Отчёт — Word");
  EXPECT_DOUBLE_EQ(e["latency_ms"]["total"].get<double>(), 0.0);
  auto tail = signals(rig);
  EXPECT_EQ(Events(tail.end() - 5, tail.end()),
            (Events{"state:transcribing", "state:error", "cue:error", "pill:error:Ошибка распознавания", "state:idle"}));
}

TEST(OrvelDictation, QuietEndings) {
  // Empty recognised text and an empty recording: no entry, no cue, pill hidden, machine
  // idle, and a paste right after is not refused.
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    Events states;
  };
  // Silence is found after recognition, the other two rows before it, yet the states are the same:
  // even without audio the machine passes through transcribing to done. An empty recording and no
  // recording at all are treated alike.
  const std::vector<Case> cases = {
      {"silence", [](Rig& r) { r.asr->text = ""; },
       {"state:recording", "state:stopping", "state:transcribing", "state:done", "state:idle"}},
      {"empty recording", [](Rig& r) { r.recorder->audio = core::Audio{}; },
       {"state:recording", "state:stopping", "state:transcribing", "state:done", "state:idle"}},
      {"no recording", [](Rig& r) { r.recorder->audio = std::nullopt; },
       {"state:recording", "state:stopping", "state:transcribing", "state:done", "state:idle"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    hold(rig);
    rig.settle();
    EXPECT_EQ(rig.journal.with_prefix("state:"), c.states) << c.name;
    EXPECT_TRUE(rig.history->lines().empty()) << c.name;
    EXPECT_EQ(rig.journal.with_prefix("cue:"), (Events{"cue:start", "cue:stop"})) << c.name;
    // The processing pill is on the screen by now, so a quiet ending has to hide it; no other pill
    // or cue would replace it.
    EXPECT_EQ(rig.journal.with_prefix("pill:").back(), "pill:hide") << c.name;
    EXPECT_EQ(rig.app->sm().state(), State::IDLE) << c.name;
    EXPECT_FALSE(rig.app->sm().is_active()) << c.name;
  }
}

// What the history gets depends on how far the worker came. Before recognition there is no text
// and so no entry. Cancelled in recognition, the entry has the raw text alone; cancelled in
// cleanup, it has the cleaned text as well. An insertion under way is completed and recorded as
// inserted.
TEST(OrvelDictation, EscAtEachStage) {
  struct Case {
    std::string stage;
    std::function<testsupport::Gate*(Rig&)> gate;  // where the worker waits; null: before key-up
    std::size_t entries;
    std::string status;
    bool cleaned;
    std::size_t insertions;
  };
  const std::vector<Case> cases = {
      {"recording", nullptr, 0, "", false, 0},
      {"recorder stopping", [](Rig& r) { return &r.recorder->stop_gate; }, 0, "", false, 0},
      {"recognition", [](Rig& r) { return &r.asr->gate; }, 1, "cancelled", false, 0},
      {"cleanup", [](Rig& r) { return &r.cleanup->gate; }, 1, "cancelled", true, 0},
      {"insertion", [](Rig& r) { return &r.inserter->insert_gate; }, 1, "inserted", true, 1},
  };
  for (const Case& c : cases) {
    Rig rig(cfg_with([](core::Config& cfg) { cfg.storage.keep_audio = true; }));
    rig.down(10.0);
    if (!c.gate) {
      // There is no worker yet at this stage. Esc cancels the recording directly, and the release
      // that follows must start nothing.
      rig.esc();
      rig.up(11.0);
    } else {
      testsupport::Gate* gate = c.gate(rig);
      // The order matters. The gate is armed before the release, or the worker could run past it;
      // Esc comes after the arrival, so the worker is known to be inside the stage; the gate opens
      // last, so the worker finds the cancel when it goes on.
      gate->arm();
      rig.up(11.0);
      gate->wait_arrival();
      rig.esc();
      gate->open();
    }
    rig.settle();
    auto lines = rig.history->lines();
    ASSERT_EQ(lines.size(), c.entries) << c.stage;
    EXPECT_EQ(rig.inserter->insertions.size(), c.insertions) << c.stage;
    // With no entry expected the list is empty, and lines[0] would be out of range.
    if (c.entries) {
      const Json& e = lines[0];
      EXPECT_EQ(e["status"], c.status) << c.stage;
      EXPECT_EQ(e["raw_text"], "привет мир") << c.stage;
      EXPECT_EQ(e["cleaned_text"].is_string(), c.cleaned) << c.stage;
      EXPECT_DOUBLE_EQ(e["latency_ms"]["asr"].get<double>(), 12.0);
      // The recording is kept for a cancelled job too, under the same id as its entry.
      EXPECT_EQ(e["audio_file"], e["id"].get<std::string>() + ".wav") << c.stage;
    }
    // A cancelled entry keeps the recognition time, but its speech length and total are written as
    // 0.0. The mode tells whether cleanup had finished: "baseline" if so, "raw" if not.
    if (c.status == "cancelled") {
      const Json& e = lines[0];
      EXPECT_DOUBLE_EQ(e["speech_ms"].get<double>(), 0.0);
      EXPECT_DOUBLE_EQ(e["latency_ms"]["total"].get<double>(), 0.0);
      EXPECT_EQ(e["mode"], c.cleaned ? "baseline" : "raw");
    }
    if (c.status != "inserted") {
      // The cancel sets the state; the worker adds no cue and no pill of its own.
      EXPECT_EQ(rig.app->sm().state(), State::CANCELLED) << c.stage;
      auto sig = signals(rig);
      // Takes the signals from the cancel to the end of the journal. Only the hidden pill may
      // follow, so a late cue or pill from the released worker would show up here.
      auto at = std::find(sig.begin(), sig.end(), "state:cancelled");
      ASSERT_NE(at, sig.end()) << c.stage;
      EXPECT_EQ(Events(at, sig.end()), (Events{"state:cancelled", "pill:hide"})) << c.stage;
      EXPECT_GE(rig.recorder->cancels, 1) << c.stage;
    } else {
      EXPECT_EQ(rig.app->sm().state(), State::IDLE);  // Esc is refused while inserting
      EXPECT_TRUE(rig.journal.with_prefix("state:cancelled").empty());
    }
  }
}

// Esc with nothing running leaves no event and no log line. The absence of the message is checked
// before the press, because the capture keeps what it has gathered and the second Esc does log a
// cancel.
TEST(OrvelDictation, EscWhenIdleOnlyResetsKeyLogic) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.esc();
  EXPECT_TRUE(rig.events().empty());
  EXPECT_FALSE(cap->contains("Отменено"));
  rig.down(1.0);
  rig.esc();
  EXPECT_TRUE(cap->contains("Отменено (job #1)"));
  rig.up(2.0);  // the key logic was reset: nothing happens
  rig.settle();
  EXPECT_TRUE(rig.tasks->names().empty());
}

// The worker of job 1 is held in recognition while job 2 begins. When released it finds that its
// job is no longer current, so it writes a "cancelled" entry and leaves the state, the cues and
// the pill to job 2.
TEST(OrvelDictation, NewPressInterruptsProcessingJob) {
  Rig rig;
  rig.asr->gate.arm();
  hold(rig, 10, 11);
  rig.asr->gate.wait_arrival();
  // Cleared before the second press, so the comparison below starts with that press and holds
  // whatever either job signals after it.
  rig.journal.clear();
  rig.down(12.0);  // job 2 starts while job 1 is recognised
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  rig.asr->gate.open();
  // Job 1 writes its entry near its end. Waiting for it makes sure that the old worker really ran
  // on before the absence of its signals is checked.
  rig.history->wait_count(1);
  rig.settle();
  // Job 1 leaves a cancelled entry and no signal; job 2 records undisturbed.
  EXPECT_EQ(only_entry(rig.history->lines())["status"], "cancelled");
  EXPECT_EQ(signals(rig), (Events{"state:interrupted", "state:recording", "cue:start", "pill:recording"}));
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  EXPECT_EQ(rig.app->sm().job()->id, 2);
  rig.up(13.0);
  rig.settle();
  EXPECT_EQ(rig.history->lines().back()["status"], "inserted");
  EXPECT_EQ(rig.app->sm().state(), State::IDLE);
}

TEST(OrvelDictation, SupersededJobNeverSignals) {
  // A press during the old job's insertion: the insertion completes and is recorded, but
  // the old job plays no cue, shows no pill and leaves the new job alone.
  for (bool insert_fails : {false, true}) {
    // The text may already be in the window at this stage, so the status gives the true outcome of
    // the insertion, "inserted" or "failed", and not "cancelled" as it does for a job interrupted
    // in recognition.
    Rig rig;
    if (insert_fails) rig.inserter->fail_reason = "target_gone";
    rig.inserter->insert_gate.arm();
    hold(rig, 10, 11);
    rig.inserter->insert_gate.wait_arrival();
    rig.journal.clear();
    rig.down(12.0);
    rig.inserter->insert_gate.open();
    rig.history->wait_count(1);
    rig.settle();
    EXPECT_EQ(rig.history->lines()[0]["status"], insert_fails ? "failed" : "inserted");
    EXPECT_EQ(signals(rig), (Events{"state:interrupted", "state:recording", "cue:start", "pill:recording"}));
    EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
    // Job 2 is still recording; Esc ends it before the rig is destroyed.
    rig.esc();
  }
}

// Recognition fails after a new job has taken over. The failure belongs in the history, but the
// error cue and pill would mislead the user, who is now speaking into job 2, and an error state
// would end that recording.
TEST(OrvelDictation, SupersededFailureLeavesNewJobRecording) {
  Rig rig;
  rig.asr->fail = "Ошибка распознавания: boom";
  rig.asr->gate.arm();
  hold(rig, 10, 11);
  rig.asr->gate.wait_arrival();
  rig.journal.clear();
  rig.down(12.0);
  rig.asr->gate.open();
  rig.history->wait_count(1);
  rig.settle();
  EXPECT_EQ(rig.history->lines()[0]["status"], "failed");
  EXPECT_TRUE(rig.journal.with_prefix("cue:error").empty());
  EXPECT_TRUE(rig.journal.with_prefix("pill:error").empty());
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  rig.esc();
}

// A microphone lost during the recording ends the job with the microphone's pill: what it
// heard before is in the history as a failed entry, and nothing is typed.
TEST(OrvelDictation, LostMicrophoneFailsTheJobAndKeepsWhatItHeard) {
  // What was heard before the loss is still recognised, so the first row has a raw text. With no
  // audio at all an entry is written nevertheless, with an empty raw text: unlike the quiet
  // endings, a lost microphone is reported.
  struct Case {
    const char* name;
    std::optional<core::Audio> audio;
    std::string raw;
  };
  for (const Case& c : {Case{"partial audio", core::Audio(16000, 0.1f), "привет мир"},
                        Case{"nothing before the loss", std::nullopt, ""}}) {
    core::log::ScopedCapture cap("orvel");
    Rig rig;
    rig.recorder->lost = "микрофон не присылал звук 2.0 с до конца записи";
    rig.recorder->audio = c.audio;
    hold(rig);
    rig.history->wait_count(1);
    rig.settle();
    const Json e = rig.history->lines().at(0);
    EXPECT_EQ(e["status"], "failed") << c.name;
    EXPECT_EQ(e["raw_text"], c.raw) << c.name;
    EXPECT_TRUE(rig.inserter->insertions.empty()) << c.name;
    // The last pill names the microphone even when the partial audio was recognised, so the user
    // learns the cause and not just that something failed.
    EXPECT_EQ(rig.journal.with_prefix("pill:").back(), "pill:error:Микрофон недоступен") << c.name;
    EXPECT_FALSE(rig.journal.with_prefix("cue:error").empty()) << c.name;
    EXPECT_TRUE(cap->contains("Микрофон недоступен: микрофон не присылал звук 2.0 с до конца записи")) << c.name;
    EXPECT_EQ(rig.app->sm().state(), State::IDLE) << c.name;
  }
}

TEST(OrvelDictation, UnexpectedErrorIsCaughtAndRecorded) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void and could not be stored here. std::logic_error stands for an exception that the pipeline
  // has no special case for.
  rig.cleanup->answer = [](const std::string&) -> core::CleanupResult { throw std::logic_error("bad chain"); };
  hold(rig);
  rig.settle();
  EXPECT_TRUE(cap->contains("Непредвиденная ошибка обработки: bad chain"));
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["status"], "failed");
  // Recognition had succeeded by then, but the general handler writes an entry without the text.
  // The user sees the same pill as after a recognition error.
  EXPECT_EQ(e["raw_text"], "");
  EXPECT_EQ(rig.app->sm().state(), State::IDLE);
  EXPECT_EQ(rig.journal.with_prefix("pill:error:").back(), "pill:error:Ошибка распознавания");
}

// The failure comes within the press itself: the machine enters recording, goes through error and
// is idle again before down() returns. No start cue is played. The later release finds no job, so
// it starts no worker and plays no second error cue.
TEST(OrvelDictation, MicrophoneMissing) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.recorder->fail_start = "Не удалось открыть микрофон: нет устройств";
  rig.down(10.0);
  EXPECT_EQ(signals(rig), (Events{"state:recording", "state:error", "cue:error", "pill:error:Микрофон недоступен",
                                  "state:idle"}));
  rig.up(11.0);
  rig.settle();
  EXPECT_TRUE(rig.tasks->names().empty());
  EXPECT_EQ(rig.app->sm().state(), State::IDLE);
  EXPECT_EQ(rig.journal.with_prefix("cue:error").size(), 1u);
  EXPECT_TRUE(cap->contains("Микрофон недоступен: Не удалось открыть микрофон: нет устройств"));
}

// A profile that matches the window title wins over the setting in both directions: it turns Enter
// on for the chat and off for the editor. A title without a profile, as in the third row, uses the
// setting, and so do the last two rows, where profiles are off.
TEST(OrvelDictation, AppProfilesDecideEnter) {
  struct Case {
    bool profiles;
    bool setting;
    std::string title;
    bool enter;
  };
  for (const Case& c : std::vector<Case>{{true, false, "Чат — Telegram", true},
                                         {true, true, "main.cpp — Visual Studio Code", false},
                                         {true, true, "Firefox", true},
                                         {false, false, "Чат — Telegram", false},
                                         {false, true, "main.cpp — Visual Studio Code", true}}) {
    Rig rig(cfg_with([&](core::Config& cfg) {
      cfg.app_profiles.enabled = c.profiles;
      cfg.insert.send_enter = c.setting;
    }));
    rig.inserter->target.title = c.title;
    hold(rig);
    rig.settle();
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].send_enter, c.enter) << c.title;
  }
}

// The entry holds a file name, the id with ".wav", while the store is keyed by the bare id. With
// the setting off the name is an empty string and nothing is stored.
TEST(OrvelDictation, KeepAudioSavesRecordingUnderEntryId) {
  for (bool keep : {true, false}) {
    Rig rig(cfg_with([&](core::Config& c) { c.storage.keep_audio = keep; }));
    hold(rig);
    rig.settle();
    const Json& e = only_entry(rig.history->lines());
    if (keep) {
      EXPECT_EQ(e["audio_file"], e["id"].get<std::string>() + ".wav");
      EXPECT_EQ(rig.audio_store->files.count(e["id"].get<std::string>()), 1u);
    } else {
      EXPECT_EQ(e["audio_file"], "");
      EXPECT_TRUE(rig.audio_store->files.empty());
    }
  }
}

// Recording starts at the press, before it can be known that this is a tap, so the start cue and
// pill appear first and the release after 0.1 s takes them back. The Caps Lock toggle waits on a
// 0.4 s timer, because a second press within that time would mean hands-free instead.
TEST(OrvelKeys, TapIsDiscardedAndLoneTapTogglesCaps) {
  Rig rig;
  rig.down(10.0);
  rig.up(10.1);
  EXPECT_EQ(signals(rig), (Events{"state:recording", "cue:start", "pill:recording", "state:cancelled", "pill:hide"}));
  EXPECT_EQ(rig.recorder->cancels, 1);
  EXPECT_TRUE(rig.tasks->names().empty());
  EXPECT_EQ(rig.timers->pending(), 1u);
  EXPECT_DOUBLE_EQ(rig.timers->last_delay_s, 0.4);
  EXPECT_EQ(rig.timers->last_name, "orvel-tap-caps");
  EXPECT_EQ(rig.timers->fire_all(), 1);
  EXPECT_EQ(rig.hotkeys->toggles, 1);
  EXPECT_FALSE(rig.app->tap_timer_pending());
  rig.down(12.0);  // the key logic is idle again: a plain press
  rig.up(13.0);
  rig.settle();
  EXPECT_EQ(only_entry(rig.history->lines())["status"], "inserted");
}

// The second press comes 0.3 s after the first release, inside the 0.4 s window. It cancels the
// timer, so Caps Lock is not toggled, and recording goes on after the key is released. The press
// at 25.00 ends it, and its own release does nothing more.
TEST(OrvelKeys, DoubleTapStartsHandsFree) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.down(10.00);
  rig.up(10.10);
  rig.down(10.40);
  EXPECT_EQ(rig.timers->fire_all(), 0);  // cancelled by the second press
  EXPECT_TRUE(cap->contains("Hands-free: запись пошла, остановить — нажатием caps lock"));
  rig.up(10.50);
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  rig.down(25.00);
  rig.up(25.10);
  rig.settle();
  EXPECT_EQ(rig.hotkeys->toggles, 0);
  EXPECT_EQ(only_entry(rig.history->lines())["status"], "inserted");
  EXPECT_EQ(rig.journal.with_prefix("cue:start").size(), 2u);  // every START plays the cue
  EXPECT_TRUE(cap->contains("Тап 350 мс — запись брошена (job #1)"));
}

// The timer serves to tell a lone tap from a double one before toggling Caps Lock. If either
// setting is off there is nothing to decide, so none is armed.
TEST(OrvelKeys, NoTimerWithoutCapsToggleOrHandsFree) {
  for (auto tweak : std::vector<std::function<void(core::Config&)>>{
           [](core::Config& c) { c.hotkeys.tap_toggles_caps = false; },
           [](core::Config& c) { c.hotkeys.handsfree = false; }}) {
    Rig rig(cfg_with(tweak));
    rig.down(10.0);
    rig.up(10.1);
    rig.settle();
    EXPECT_EQ(rig.timers->pending(), 0u);
  }
}

TEST(OrvelKeys, PauseIgnoresPressesButNotReleasesOrEsc) {
  Rig rig;
  // The table maps a setting's name to a function that applies a JSON value to the running
  // application. For "paused" the value is read by truthiness: 1 and "yes" pause, an empty string
  // resumes.
  auto apply = rig.app->live_settings().apply_table();
  rig.down(10.0);
  rig.up(10.1);  // tap: timer armed
  apply["paused"](Json(true));
  EXPECT_TRUE(rig.app->live_settings().paused());
  rig.down(11.0);  // ignored, but cancels the timer
  EXPECT_EQ(rig.timers->pending(), 0u);
  // The state is still the one the tap left behind, which shows that the press during the pause
  // started no recording.
  EXPECT_EQ(rig.app->sm().state(), State::CANCELLED);
  rig.up(11.1);

  // A tap before the pause whose timer fires during it toggles nothing.
  apply["paused"](Json(false));
  rig.down(20.0);
  rig.up(20.1);
  apply["paused"](Json(1));
  rig.timers->fire_all();
  EXPECT_EQ(rig.hotkeys->toggles, 0);
  EXPECT_FALSE(rig.app->tap_timer_pending());

  // A hold that began before the pause still ends with STOP; Esc still cancels.
  apply["paused"](Json(""));
  EXPECT_FALSE(rig.app->live_settings().paused());
  rig.down(30.0);
  apply["paused"](Json("yes"));
  // The pause came during the hold. If this release were ignored as well, the recording would have
  // no end, so it must still stop and yield its entry.
  rig.up(31.0);
  rig.settle();
  EXPECT_EQ(rig.history->lines().size(), 1u);
}

// Pasting takes the newest entry: the cleaned text of 11 characters or the raw one of 10, without
// the full stop. It goes to the window that is current at the time of pasting, not to the one
// stored in the entry, and gives a cue but no pill.
TEST(OrvelKeys, PasteLastAndRaw) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  rig.settle();
  EXPECT_TRUE(cap->contains("paste-last: история пуста"));
  EXPECT_EQ(rig.journal.with_prefix("cue:"), (Events{"cue:error"}));

  hold(rig);
  rig.settle();
  rig.inserter->target.title = "Терминал";
  rig.journal.clear();
  rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  rig.settle();
  rig.hook.run([&] { rig.callbacks.on_paste_raw(); });
  rig.settle();
  // The first of the three insertions is the dictation itself, so the pastes are at indexes 1 and
  // 2.
  ASSERT_EQ(rig.inserter->insertions.size(), 3u);
  EXPECT_EQ(rig.inserter->insertions[1].text, "привет мир.");
  EXPECT_EQ(rig.inserter->insertions[1].target_title, "Терминал");
  EXPECT_EQ(rig.inserter->insertions[2].text, "привет мир");
  EXPECT_FALSE(rig.inserter->insertions[2].send_enter);
  EXPECT_EQ(rig.journal.with_prefix("cue:"), (Events{"cue:done", "cue:done"}));
  EXPECT_TRUE(rig.journal.with_prefix("pill:").empty());
  EXPECT_TRUE(cap->contains("paste-last: вставлено 11 симв."));
  EXPECT_TRUE(cap->contains("paste-last: вставлено 10 симв."));
  EXPECT_TRUE(cap->contains("paste-last: целевое окно 'Терминал'"));
  auto names = rig.tasks->names();
  EXPECT_EQ(names.back(), "orvel-paste-raw");
  EXPECT_EQ(rig.history->lines().size(), 1u);  // a paste writes no entry

  rig.inserter->fail_reason = "target_gone";
  rig.hook.run([&] { rig.callbacks.on_paste_raw(); });
  rig.settle();
  EXPECT_TRUE(cap->contains("paste-last: не вставлено (target_gone)"));

  // While a dictation records, both paste commands are refused with a log line.
  rig.down(40.0);
  rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  rig.hook.run([&] { rig.callbacks.on_paste_raw(); });
  EXPECT_TRUE(cap->contains("paste-last: идёт диктовка — пропускаю"));
  EXPECT_TRUE(cap->contains("paste-raw: идёт диктовка — пропускаю"));
  rig.esc();
}

// Settings changed while the application runs must reach its components at once: the cleanup mode
// is parsed from its name, and the device is handed to the recorder as the string it came in.
TEST(OrvelKeys, LiveApplyCleaningModeAndDevice) {
  Rig rig;
  auto apply = rig.app->live_settings().apply_table();
  apply["cleaning_mode"](Json("raw"));
  EXPECT_EQ(rig.cleanup->mode(), core::CleanupMode::RAW);
  apply["audio_device"](Json("3"));
  EXPECT_EQ(rig.recorder->chosen_device, "3");
  // Start with Windows exists only on Windows; the bridge logs the refusal.
  EXPECT_THROW(apply["autostart"](Json(true)), core::autostart::AutostartError);
  EXPECT_THROW(apply["autostart"](Json(false)), core::autostart::AutostartError);
}

// Checks the two guards that a worker relies on. aborted() tells whether its job was cancelled or
// replaced. safe_to() makes a transition only if the job is still current and the move is allowed,
// and otherwise returns false instead of throwing.
TEST(OrvelGuards, AbortedAndSafeTo) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  auto& sm = rig.app->sm();
  core::JobPtr j1 = sm.begin_job();
  EXPECT_FALSE(rig.app->pipeline().aborted(j1));
  sm.to(State::STOPPING);
  // Done cannot follow stopping directly, so the move is refused and logged; the state stays put,
  // which is why the next move to transcribing works.
  EXPECT_FALSE(rig.app->pipeline().safe_to(State::DONE, j1));
  EXPECT_TRUE(cap->contains("переход пропущен: Недопустимый переход: stopping → done"));
  EXPECT_TRUE(rig.app->pipeline().safe_to(State::TRANSCRIBING, j1));
  EXPECT_TRUE(rig.app->pipeline().safe_to(State::CLEANING, j1));
  core::JobPtr j2 = sm.begin_job();
  EXPECT_TRUE(rig.app->pipeline().aborted(j1));
  // Job 1 has been replaced. The refusal must leave the machine alone, since its state now belongs
  // to job 2.
  EXPECT_FALSE(rig.app->pipeline().safe_to(State::STOPPING, j1));
  EXPECT_EQ(sm.state(), State::RECORDING);
  sm.cancel();
  EXPECT_TRUE(rig.app->pipeline().aborted(j2));  // flagged while still the machine's job
  sm.reset();
  // Resetting the machine does not bring the job back: a worker that checks late still learns that
  // it was cancelled.
  EXPECT_TRUE(rig.app->pipeline().aborted(j2));
}

// A title that is given wins even when it is empty; a title left out is taken from the job's
// target window. The two cases must stay distinct, or a caller could not record an empty title.
// Two records of one job also get different ids.
TEST(OrvelGuards, RecordTitles) {
  Rig rig;
  core::JobPtr job = rig.app->sm().begin_job();
  job->target_window = core::TargetWindow{1, "Отчёт — Word", 2};
  rig.app->pipeline().record(job, "a", {.status = core::EntryStatus::Failed, .window_title = ""});
  rig.app->pipeline().record(job, "b", {.status = core::EntryStatus::Failed});
  auto lines = rig.history->lines();
  EXPECT_EQ(lines[0]["target_window_title"], "");
  EXPECT_EQ(lines[1]["target_window_title"], "Отчёт — Word");
  EXPECT_NE(lines[0]["id"], lines[1]["id"]);
  rig.app->sm().cancel();
}

// The prompt joins the glossary hint, the configured prompt and the carried text with single
// spaces. The configured part is trimmed first, so "  SEO  " adds "SEO". An empty window title
// brings no carried text.
TEST(OrvelGuards, AsrPrompt) {
  Rig rig(cfg_with([](core::Config& c) {
    c.asr.context_carry = true;
    c.asr.initial_prompt = "  SEO  ";
  }));
  rig.glossary->hint = "SERP NavBoost";
  rig.app->carry().remember("Doc — Word", "про OLED");
  EXPECT_EQ(rig.app->pipeline().asr_prompt("Doc — Word"), "SERP NavBoost SEO про OLED");
  EXPECT_EQ(rig.app->pipeline().asr_prompt(""), "SERP NavBoost SEO");
  rig.glossary->throw_hint = true;
  // The glossary now throws; its part is dropped and the rest of the prompt is still used.
  EXPECT_EQ(rig.app->pipeline().asr_prompt("Doc — Word"), "SEO про OLED");
  Rig empty(cfg_with([](core::Config& c) { c.asr.initial_prompt = " "; }));
  // A prompt of blanks trims to nothing, and with no other part the result is no prompt at all,
  // not an empty string.
  EXPECT_EQ(empty.app->pipeline().asr_prompt("X"), std::nullopt);
}

// The first backend is marked as cloud and has no answer, so the command goes on to the second,
// local one. The pill shows which kind is being tried, and the mode in the history names the
// backend that answered, not the first one tried.
TEST(OrvelCommand, CloudFailsOverToLocal) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  rig.commands->backends = {{"neuraldeep", true, std::nullopt}, {"ollama", false, "Исправленный текст"}};
  rig.inserter->selection = "исходник";
  rig.asr->text = "исправь ошибки";
  ASSERT_EQ(rig.modifier_given, "alt");
  rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
  rig.hook.run([&] { rig.callbacks.on_cmd_up(); });
  rig.settle();
  EXPECT_EQ(rig.tasks->names(), (Events{"orvel-command"}));
  // The spoken instruction comes first in the pair and the selected text second.
  EXPECT_EQ(rig.commands->calls.at(0), std::make_pair(std::string("исправь ошибки"), std::string("исходник")));
  EXPECT_EQ(rig.journal.with_prefix("pill:"),
            (Events{"pill:command_recording", "pill:processing", "pill:cmdCloud", "pill:cmdLocal", "pill:done"}));
  EXPECT_EQ(rig.journal.with_prefix("state:"),
            (Events{"state:recording", "state:stopping", "state:transcribing", "state:cleaning", "state:inserting",
                    "state:done", "state:idle"}));
  const Json& e = only_entry(rig.history->lines());
  EXPECT_EQ(e["status"], "inserted");
  EXPECT_EQ(e["mode"], "command:ollama");
  EXPECT_EQ(e["raw_text"], "исправь ошибки");
  EXPECT_EQ(e["cleaned_text"], "Исправленный текст");
  EXPECT_EQ(e["audio_file"], "");
  EXPECT_EQ(rig.inserter->insertions.at(0).text, "Исправленный текст");
  // The command prompt carries no per-application context.
  EXPECT_EQ(rig.asr->prompts.at(0), rig.cfg.asr.initial_prompt);
  EXPECT_TRUE(cap->contains("Command Mode: выделение 8 симв."));
  EXPECT_TRUE(cap->contains("Command Mode: выполняю через neuraldeep (ОБЛАКО)"));
  EXPECT_TRUE(cap->contains("Command Mode: выполняю через ollama (локально)"));
  EXPECT_TRUE(cap->contains("Команда: ASR 12 мс, LLM 50 мс (ollama, fallback), insert 3 мс, total 0 мс"));
}

// The mode tells how far a command came: "raw" if its instruction was not recognised, "command" if
// no backend answered, and "command:" with the backend's name once there was an answer. Silence
// and missing audio end quietly, with no entry and a hidden pill.
TEST(OrvelCommand, Exits) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::size_t entries;
    std::string status, mode, pill;
    std::size_t pastes = 0;  // insertions tried: a refused or failed command pastes nothing
  };
  const std::vector<Case> cases = {
      {"engine failed", [](Rig& r) { r.commands->backends = {{"neuraldeep", true, std::nullopt}}; }, 1, "failed",
       "command", "pill:error:Команда не выполнена — в истории"},
      {"insertion failed", [](Rig& r) { r.inserter->fail_reason = "target_gone"; }, 1, "failed", "command:neuraldeep",
       "pill:error:Не вставилось — команда в истории", 1},
      {"silent instruction", [](Rig& r) { r.asr->text = ""; }, 0, "", "", "pill:hide"},
      {"no audio", [](Rig& r) { r.recorder->audio = core::Audio{}; }, 0, "", "", "pill:hide"},
      {"recognition error", [](Rig& r) { r.asr->fail = "Ошибка распознавания: x"; }, 1, "failed", "raw",
       "pill:error:Ошибка распознавания"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.setup(rig);
    rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
    rig.hook.run([&] { rig.callbacks.on_cmd_up(); });
    rig.settle();
    auto lines = rig.history->lines();
    ASSERT_EQ(lines.size(), c.entries) << c.name;
    if (c.entries) {
      EXPECT_EQ(lines[0]["status"], c.status) << c.name;
      EXPECT_EQ(lines[0]["mode"], c.mode) << c.name;
    }
    EXPECT_EQ(rig.journal.with_prefix("pill:").back(), c.pill) << c.name;
    EXPECT_EQ(rig.inserter->insertions.size(), c.pastes) << c.name;
    EXPECT_EQ(rig.app->sm().state(), State::IDLE) << c.name;
  }
}

TEST(OrvelCommand, InactiveEngineIgnoresPressAndArmsNoModifier) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  // The engine is made inactive through the constructor's setup function, because the hotkey
  // modifier is already decided when the constructor returns. An empty modifier means that no
  // command key is armed.
  Rig rig(core::Config::defaults(), [](Rig& r) { r.commands->active = false; });
  EXPECT_EQ(rig.modifier_given, "");
  rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
  EXPECT_TRUE(cap->contains("Command Mode: нет доступных LLM-бэкендов — игнорирую"));
  EXPECT_TRUE(rig.events().empty());
  EXPECT_EQ(rig.recorder->starts, 0);
}

// A dictation begins while the first backend is being asked. The model's answer still arrives and
// is kept in a "cancelled" entry, but it is not inserted. The mode is plain "command", without the
// name of a backend.
TEST(OrvelCommand, PressDuringModelCallSupersedesCommand) {
  Rig rig;
  rig.commands->backends = {{"neuraldeep", true, std::nullopt}, {"ollama", false, "ответ"}};
  rig.commands->gate.arm();
  rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
  rig.hook.run([&] { rig.callbacks.on_cmd_up(); });
  rig.commands->gate.wait_arrival();  // inside the cloud attempt
  rig.down(12.0);
  // Cleared after the press this time, so that job 2's own recording pill does not count and the
  // list of pills can be expected to be empty.
  rig.journal.clear();
  rig.commands->gate.open();
  rig.history->wait_count(1);
  rig.settle();
  Json e = rig.history->lines()[0];
  EXPECT_EQ(e["status"], "cancelled");
  EXPECT_EQ(e["mode"], "command");
  EXPECT_EQ(e["cleaned_text"], "ответ");
  EXPECT_TRUE(rig.inserter->insertions.empty());
  EXPECT_TRUE(rig.journal.with_prefix("pill:").empty());  // no backend indicator for the new job's pill
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  rig.esc();
}

// The release of the command key acts only on a command job that is still recording. After Esc
// there is none, and during a dictation the release must not stop a job it did not start, so no
// worker is launched in either case.
TEST(OrvelCommand, ReleaseOfCancelledOrDictationJobDoesNothing) {
  Rig rig;
  rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
  rig.esc();
  rig.hook.run([&] { rig.callbacks.on_cmd_up(); });
  rig.down(5.0);
  rig.hook.run([&] { rig.callbacks.on_cmd_up(); });  // a dictation job is recording
  EXPECT_EQ(rig.app->sm().state(), State::RECORDING);
  rig.settle();
  EXPECT_TRUE(rig.tasks->names().empty());
  rig.esc();
}

// A transform replaces the selected text and reports by pill and cue alone; it writes no history
// entry. A selection of spaces counts as none, and an empty answer counts as a failure, since
// inserting it would delete the user's text. Only a successful run is passed to the bridge.
TEST(OrvelTransform, Runs) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string pill;
    std::string cue;
    std::size_t last_transforms;
  };
  const std::vector<Case> cases = {
      {"success", [](Rig& r) { r.inserter->selection = "тикст"; }, "pill:done", "cue:done", 1},
      {"spaces only", [](Rig& r) { r.inserter->selection = "   "; }, "pill:error:Нет выделения", "cue:error", 0},
      {"empty result",
       [](Rig& r) {
         r.inserter->selection = "тикст";
         r.transform_engine->answer = std::string();
       },
       "pill:error:Трансформ не удался", "cue:error", 0},
      {"not inserted",
       [](Rig& r) {
         r.inserter->selection = "тикст";
         r.inserter->fail_reason = "target_gone";
       },
       "pill:error:Не вставилось", "cue:error", 0},
  };
  for (const Case& c : cases) {
    Rig rig(cfg_with([](core::Config& cfg) { cfg.transforms.enabled = true; }));
    c.setup(rig);
    EXPECT_EQ(rig.app->transform_runner().hotkeys().size(), 1u);
    rig.hook.run([&] { rig.callbacks.on_transform("fix"); });
    rig.settle();
    EXPECT_EQ(rig.journal.with_prefix("pill:").back(), c.pill) << c.name;
    EXPECT_EQ(rig.journal.with_prefix("cue:").back(), c.cue) << c.name;
    EXPECT_EQ(rig.bridge->transforms().size(), c.last_transforms) << c.name;
    EXPECT_TRUE(rig.history->lines().empty());
    EXPECT_EQ(rig.tasks->names(), (Events{"orvel-transform"}));
  }
}

// Three refusals with their own log lines: an inactive engine, an unknown preset and a dictation
// in progress. They are decided before a worker is started, so the task list stays empty.
TEST(OrvelTransform, RefusedWhenInactiveBusyOrUnknown) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig off;  // transforms.enabled false: no hotkeys given
  EXPECT_TRUE(off.app->transform_runner().hotkeys().empty());
  off.transform_engine->active = false;
  off.hook.run([&] { off.callbacks.on_transform("fix"); });
  EXPECT_TRUE(cap->contains("transform: движок неактивен (transforms.enabled=false / нет LLM)"));

  Rig rig;
  rig.hook.run([&] { rig.callbacks.on_transform("nope"); });
  EXPECT_TRUE(cap->contains("transform: пресет 'nope' не найден"));
  rig.down(1.0);
  rig.hook.run([&] { rig.callbacks.on_transform("fix"); });
  EXPECT_TRUE(cap->contains("transform: идёт диктовка — пропускаю"));
  rig.esc();
  rig.settle();
  EXPECT_TRUE(rig.tasks->names().empty());
}

// Transforms, dictations and pastes are fired in quick succession, so that their workers compete
// for the clipboard. Some of them may be refused on the way, which does not matter here: the
// inserter double counts overlapping uses, and that count must stay at zero.
TEST(OrvelClipboard, TransformAndDictationNeverShareTheClipboard) {
  Rig rig;
  rig.inserter->selection = "тикст";
  for (int i = 0; i < 20; ++i) {
    rig.hook.run([&] { rig.callbacks.on_transform("fix"); });
    hold(rig, 100.0 + i, 100.5 + i);
    rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  }
  rig.settle();
  EXPECT_EQ(rig.inserter->clipboard_overlaps, 0);
}

TEST(OrvelRetry, RecognitionRetryGuards) {
  Rig rig;
  // Declared after the rig, so destroyed before it, while the loader holds a reference to it. The
  // load must have finished, through open() and settle(), before the test ends.
  testsupport::Gate loading;
  loading.arm();
  rig.load_asr = [&] { loading.pass(); };
  EXPECT_EQ(rig.app->recognition().retry_asr(), (Json{{"ok", true}, {"started", true}}));
  loading.wait_arrival();
  // The first load is held at the gate, so the second request meets it while it is running and is
  // refused.
  EXPECT_EQ(rig.app->recognition().retry_asr(), (Json{{"ok", false}, {"error", "загрузка уже идёт"}}));
  loading.open();
  rig.settle();
  EXPECT_TRUE(rig.app->recognition().asr_ready());
  // Once the model is ready a retry answers so and loads nothing; the task list below still has a
  // single entry.
  EXPECT_EQ(rig.app->recognition().retry_asr(), (Json{{"ok", true}, {"ready", true}}));
  EXPECT_EQ(rig.bridge->messages().back()["state"], "done");
  EXPECT_EQ(rig.tasks->names(), (Events{"orvel-asr-retry"}));
}

// After a failed load the busy flag has to be cleared, or the user could not try again without a
// restart. The error text is kept for display, and the bridge is told of the failure.
TEST(OrvelRetry, FailedRetryClearsBusyFlag) {
  Rig rig;
  rig.load_asr = [] { throw core::ASRError("Ошибка распознавания: нет модели"); };
  EXPECT_EQ(rig.app->recognition().retry_asr()["started"], true);
  rig.settle();
  EXPECT_FALSE(rig.app->recognition().asr_ready());
  EXPECT_EQ(rig.app->recognition().asr_error(), "Ошибка распознавания: нет модели");
  EXPECT_EQ(rig.bridge->messages().back()["asr_failed"], true);
  EXPECT_EQ(rig.app->recognition().retry_asr()["started"], true);  // not busy any more
  rig.settle();
}

// Reprocessing changes an existing entry in place. Cleaning again starts from the stored raw text
// with the current cleanup mode, transcribing again starts from the kept audio and replaces both
// texts. The calls reply at once with "started", and the work is done by a worker.
TEST(OrvelRetry, HistoryRecleanAndRetranscribe) {
  Rig rig(cfg_with([](core::Config& c) { c.storage.keep_audio = true; }));
  hold(rig);
  rig.settle();
  std::string id = rig.history->lines()[0]["id"];

  EXPECT_EQ(rig.app->history_reprocessor().history_retry_cleanup("nope"), (Json{{"ok", false}, {"error", "запись не найдена"}}));
  // An empty id is treated like an unknown one and does not match an entry.
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(""), (Json{{"ok", false}, {"error", "запись не найдена"}}));

  rig.cleanup->set_mode(core::CleanupMode::MINIMAL);
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_cleanup(id), (Json{{"ok", true}, {"started", true}}));
  rig.bridge->wait_count(1);
  rig.settle();
  EXPECT_EQ(rig.bridge->messages().back(), (Json{{"type", "history"}}));
  Json e = rig.history->lines()[0];
  EXPECT_EQ(e["mode"], "minimal");
  EXPECT_EQ(e["status"], "inserted");  // other fields stay

  // The recording was kept at 48 kHz: the recogniser gets it at 16 kHz.
  rig.audio_store->files[id] = {core::Audio(48000, 0.2f), 48000};
  rig.asr->text = "новый текст";
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(id)["started"], true);
  rig.settle();
  EXPECT_EQ(rig.asr->sample_counts.back(), 16000u);
  e = rig.history->lines()[0];
  EXPECT_EQ(e["raw_text"], "новый текст");
  EXPECT_EQ(e["cleaned_text"], "новый текст.");

  // A snippet trigger keeps the snippet rule.
  rig.snippets->table["новый текст"] = "SNIP";
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_cleanup(id)["started"], true);
  rig.settle();
  // The mode was "minimal" before, so "snippet" shows that the lookup is repeated on a retry and
  // comes before cleanup, as in a live dictation.
  EXPECT_EQ(rig.history->lines()[0]["mode"], "snippet");
  EXPECT_EQ(rig.history->lines()[0]["cleaned_text"], "SNIP");
}

TEST(OrvelRetry, HistoryGuards) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Rig rig;
  hold(rig);
  rig.settle();
  std::string id = rig.history->lines()[0]["id"];
  // Audio is not kept with the default settings, so the entry names no file and the request is
  // refused before a worker starts.
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(id),
            (Json{{"ok", false}, {"error", "нет сохранённого аудио для этой записи"}}));

  rig.cleanup->gate.arm();
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_cleanup(id)["started"], true);
  rig.cleanup->gate.wait_arrival();
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_cleanup(id), (Json{{"ok", false}, {"error", "уже выполняется"}}));
  // Gives the entry a file name while cleanup is held at the gate. Without it the next request
  // would be refused for missing audio and would not show that the two kinds of retry exclude each
  // other.
  rig.history->update(id, Json{{"audio_file", id + ".wav"}});
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(id), (Json{{"ok", false}, {"error", "уже выполняется"}}));
  rig.cleanup->gate.open();
  rig.settle();

  // The file is gone: started, warned, entry unchanged, push still sent.
  Json before = rig.history->lines()[0];
  // Counted beforehand, because the earlier cleanup has sent a message of its own. The failed
  // retry must add exactly one, so that the window stops showing it as running.
  std::size_t pushes = rig.bridge->messages().size();
  EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(id)["started"], true);
  rig.settle();
  EXPECT_TRUE(cap->contains("history: аудио для " + id + " не прочиталось"));
  EXPECT_EQ(rig.history->lines()[0], before);
  EXPECT_EQ(rig.bridge->messages().size(), pushes + 1);
}

// The cleaned text of a command is the model's answer, while the raw text is just the spoken
// instruction. Cleaning that instruction again would overwrite the answer, so the request is
// refused and the entry stays as it was.
TEST(OrvelRetry, CommandEntryIsNotRecleaned) {
  Rig rig;
  rig.hook.run([&] { rig.callbacks.on_cmd_down(); });
  rig.hook.run([&] { rig.callbacks.on_cmd_up(); });
  rig.settle();
  Json e = rig.history->lines().at(0);
  ASSERT_EQ(e["mode"], "command:neuraldeep");
  Json reply = rig.app->history_reprocessor().history_retry_cleanup(e["id"]);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "Запись Command Mode не перечищается: ответ модели хранится только в ней");
  EXPECT_EQ(rig.history->lines().at(0), e);
}

// The second call must have no effect: the recorder is cancelled once by the tap and once by the
// first shutdown, which makes two. The pending tap timer is dropped too, so it cannot fire into a
// stopped application.
TEST(OrvelLifecycle, ShutdownRunsOnce) {
  Rig rig;
  rig.app->start_hotkeys();
  EXPECT_TRUE(rig.hotkeys->started);
  rig.down(1.0);
  rig.up(1.1);  // tap timer pending
  rig.app->shutdown();
  rig.app->shutdown();
  EXPECT_TRUE(rig.hotkeys->stopped);
  EXPECT_FALSE(rig.app->tap_timer_pending());
  EXPECT_EQ(rig.recorder->cancels, 2);  // the tap's, then shutdown's (once)
}

TEST(OrvelUtil, RetranscriptionHearsWhatLiveDictationHears) {
  // A kept recording at another rate goes through the recorder's band-limited resampler, so
  // a retry recognises the same audio the dictation did.
  Rig rig(cfg_with([](core::Config& c) { c.storage.keep_audio = true; }));
  hold(rig);
  rig.settle();
  const std::string id = rig.history->lines()[0]["id"];
  core::Audio tone(480);
  // A square wave with a period of 12 samples. Its sharp edges have strong high harmonics, so
  // skipping or repeating samples would give other values than the band-limited resampler and fail
  // the exact comparison below.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 12) < 6 ? 0.5f : -0.5f;
  // One rate above the recogniser's, one below it and one equal to it, so both directions and the
  // case without conversion are covered.
  for (const int rate : {48000, 8000, 16000}) {
    SCOPED_TRACE(rate);
    rig.audio_store->files[id] = {tone, rate};
    EXPECT_EQ(rig.app->history_reprocessor().history_retry_transcript(id)["started"], true);
    rig.settle();
    EXPECT_EQ(rig.asr->heard.back(), core::resample(tone, rate, core::kSampleRate));
  }
}

TEST(OrvelUtil, EntryIdsAreHistorys) {
  // A set drops duplicates, so its final size of 1000 proves that no id was repeated.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.insert(core::History::new_id());
    ASSERT_TRUE(is_entry_id(*ids.rbegin()));
  }
  EXPECT_EQ(ids.size(), 1000u);
}
