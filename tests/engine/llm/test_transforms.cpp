// The preset store (merge, file, edits) and the transform engine with scripted backends.
#include "core/llm/transforms.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/value_error.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using Fail = testsupport::FakeLlmBackend::Fail;

// These tests drive the preset store through files in temporary folders, then the transform engine
// through two scripted backends that share a manual clock. Store tests mostly build a store over a
// path, edit it, and compare both the merged view in memory and the bytes on disk. This helper
// flattens that view into "id:source" strings, so one vector comparison covers order, hiding and
// origin. Engine tests script an answer or a failure first and then run, because the result,
// latency and recorded calls all come from that script.
std::vector<std::string> ids(core::Transforms& s) {
  std::vector<std::string> out;
  for (const auto& item : s.items()) out.push_back(item["id"].get<std::string>() + ":" + item["source"].get<std::string>());
  return out;
}

TEST(TransformStore, FreshStoreListsTheBuiltInsAndTheirHotkeys) {
  core::Transforms on(std::nullopt, true), off;
  const std::vector<std::string> builtins{"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin"};
  EXPECT_EQ(ids(on), builtins);
  EXPECT_EQ(ids(off), builtins);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Four presets give three pairs: "bullets" has an empty hotkey, so it is left out of the
  // bindings.
  EXPECT_EQ(on.hotkey_bindings(), (Pairs{{"polish", "win+alt+1"}, {"shorter", "win+alt+2"}, {"rephrase", "win+alt+3"}}));
  EXPECT_EQ(on.get("bullets")->hotkey, "");
  // Id lookup is case-sensitive; an unknown id gives an empty result.
  EXPECT_FALSE(on.get("POLISH"));
  // The comparison is on dumped text, so it pins the key order as well as the values.
  EXPECT_EQ(on.items()[0].dump(), core::Transform(*on.get("polish")).as_dict().dump());
}

TEST(TransformStore, MergesTheUserLayer) {
  // One user file and the merged view it must produce: the list in order, then the bindings.
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> items;
    std::string bindings;  // "id=hotkey;..."
  };
  // Built-ins keep their places even when overridden, and the user's own presets follow. A
  // built-in that is both removed and redefined moves to the user's part but keeps the source
  // "builtin". Loading takes a hotkey as written, so " ctrl+1 " keeps its blanks, while an
  // all-blank one gives no binding. A numeric id becomes text: 7 is listed as "7".
  const std::vector<Case> cases{
      {"hidden", R"({"removed": ["shorter"]})", {"polish:builtin", "rephrase:builtin", "bullets:builtin"},
       "polish=win+alt+1;rephrase=win+alt+3;"},
      {"override in place, no hotkey", R"({"transforms": [{"id": "polish", "name": "Моя", "prompt": "p", "hotkey": ""}]})",
       {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin"}, "shorter=win+alt+2;rephrase=win+alt+3;"},
      {"custom with hotkey", R"({"transforms": [{"id": "mine", "name": "М", "prompt": "p", "hotkey": " ctrl+1 "}]})",
       {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin", "mine:custom"},
       "polish=win+alt+1;shorter=win+alt+2;rephrase=win+alt+3;mine= ctrl+1 ;"},
      {"blank hotkey", R"({"transforms": [{"id": "x", "hotkey": "   "}], "removed": ["polish", "shorter", "rephrase"]})",
       {"bullets:builtin", "x:custom"}, ""},
      {"hidden built-in shown among the user's", R"({"transforms": [{"id": "a"}, {"id": "polish"}], "removed": ["polish"]})",
       {"shorter:builtin", "rephrase:builtin", "bullets:builtin", "a:custom", "polish:builtin"},
       "shorter=win+alt+2;rephrase=win+alt+3;"},
      {"bad entries dropped", R"({"transforms": [1, {"name": "no id"}, {"id": null}, {"id": ""}, {"id": 7, "name": 5}]})",
       {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin", "7:custom"},
       "polish=win+alt+1;shorter=win+alt+2;rephrase=win+alt+3;"},
      {"not json", "{", {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin"},
       "polish=win+alt+1;shorter=win+alt+2;rephrase=win+alt+3;"},
      {"top-level array", "[]", {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin"},
       "polish=win+alt+1;shorter=win+alt+2;rephrase=win+alt+3;"},
      {"removed null", R"({"transforms": [{"id": "x"}], "removed": null})",
       {"polish:builtin", "shorter:builtin", "rephrase:builtin", "bullets:builtin"},
       "polish=win+alt+1;shorter=win+alt+2;rephrase=win+alt+3;"},
  };
  for (const Case& c : cases) {
    core::TempDir dir;
    // The capture has to be open before the store is constructed, since the warnings counted below
    // come from loading the file.
    core::log::ScopedCapture cap("orvel.transforms");
    core::Transforms store(dir.write("transforms.user.json", c.file));
    EXPECT_EQ(ids(store), c.items) << c.name;
    std::string bindings;
    // Each pair ends with ";", so the expected strings do too, and no bindings at all give an
    // empty string.
    for (const auto& [id, key] : store.hotkey_bindings()) bindings += id + "=" + key + ";";
    EXPECT_EQ(bindings, c.bindings) << c.name;
    // These files are rejected whole with a single warning: with "removed" null, even the valid
    // preset "x" is lost. Bad entries inside a readable list are dropped without a warning. The
    // cases are picked by name, so renaming one means changing this line too.
    const bool unreadable = c.name == "not json" || c.name == "top-level array" || c.name == "removed null";
    EXPECT_EQ(cap->messages_at(core::log::WARNING).size(), unreadable ? 1u : 0u) << c.name;
  }
  core::TempDir dir;
  core::Transforms only_id(dir.write("t.json", R"({"transforms": [{"id": "polish"}, {"id": 7, "name": 5}, {"id": 7, "name": "later"}]})"));
  // An override replaces the built-in as a whole, not field by field: the missing name falls back
  // to the id and the missing prompt to an empty string.
  EXPECT_EQ(only_id.get("polish")->name, "polish");
  EXPECT_EQ(only_id.get("polish")->prompt, "");
  // With a duplicate id the later entry wins.
  EXPECT_EQ(only_id.get("7")->name, "later");
  // Four built-ins, with "polish" overridden in place, plus one entry for the two that share id 7.
  EXPECT_EQ(ids(only_id).size(), 5u);
}

TEST(TransformStore, AddWritesAByteExactFile) {
  core::TempDir dir;
  // The folder "sub" does not exist yet; the first save has to create it.
  const auto path = dir / "sub" / "transforms.user.json";
  core::Transforms store(path);
  // The slug "polish" is held by the built-in, so the new id gets the suffix -2.
  EXPECT_EQ(store.add("Polish", "p").dump(),
            R"({"id":"polish-2","name":"Polish","prompt":"p","hotkey":"","source":"custom"})");
  // The source is part of the returned record but not of the file, where it would repeat what the
  // id already tells. The text ends without a newline.
  EXPECT_EQ(core::read_file(path),
            "{\n  \"transforms\": [\n    {\n      \"id\": \"polish-2\",\n      \"name\": \"Polish\",\n      \"prompt\": "
            "\"p\",\n      \"hotkey\": \"\"\n    }\n  ],\n  \"removed\": []\n}");
  EXPECT_EQ(store.add(" Polish ", "p")["id"], "polish-3");
  store.remove("polish-2");
  // The lowest free suffix is taken: -2 is reused after its removal although -3 is still in the
  // list.
  EXPECT_EQ(store.add("Polish", "p")["id"], "polish-2");
  // A name with no Latin letters or digits falls back to the id "t", and the next such name gets
  // "t-2". Unlike loading, adding trims and lowercases the hotkey.
  EXPECT_EQ(store.add("Полировка", "п", "  Win+Alt+9 ")["id"], "t");
  EXPECT_EQ(store.add("Ещё", "п")["id"], "t-2");
  EXPECT_EQ(store.get("t")->hotkey, "win+alt+9");
  store.remove("shorter");
  store.remove("polish");
  const std::string file = core::read_file(path);
  EXPECT_NE(file.find("\"name\": \"Полировка\""), std::string::npos);  // raw Cyrillic
  // "polish" is written before "shorter" although it was removed second, so the file does not
  // follow the order of removal.
  EXPECT_NE(file.find("\"removed\": [\n    \"polish\",\n    \"shorter\"\n  ]"), std::string::npos) << file;
  EXPECT_EQ(file.find('\r'), std::string::npos);
  // A hidden built-in's id is free again; the preset counts as built-in in the list.
  EXPECT_EQ(store.add("Polish", "p2").dump(),
            R"({"id":"polish","name":"Polish","prompt":"p2","hotkey":"","source":"custom"})");
  EXPECT_EQ(ids(store).back(), "polish:builtin");
  // A second store over the same file must show the same list, which proves that the order and the
  // hidden presets survive on disk.
  core::Transforms reread(path);
  EXPECT_EQ(ids(reread), ids(store));
}

TEST(TransformStore, BadEditsAreRefusedAndChangeNothing) {
  core::TempDir dir;
  const auto path = dir / "transforms.user.json";
  core::Transforms store(path);
  // The starting state holds a custom preset and a hidden built-in, so a refused edit has
  // something to damage, and "polish" counts as not found for an update.
  store.add("Моё", "п");
  store.remove("polish");
  const std::string before = core::read_file(path);
  struct Case {
    std::string tid;  // empty: add
    // No value and a blank value are refused with the same message.
    std::optional<std::string> name, prompt;
    std::string error;
  };
  // The lengths 61 and 2001 are one past the limits; the last check of the test shows that exactly
  // 60 and 2000 are accepted.
  const std::vector<Case> cases{
      {"", std::nullopt, "p", "имя пресета пустое"},
      {"", "  ", "p", "имя пресета пустое"},
      {"", "n", " ", "промпт пресета пустой"},
      {"", std::string(61, 'n'), "p", "имя длиннее 60 символов"},
      {"", "n", std::string(2001, 'p'), "промпт длиннее 2000 символов"},
      {"polish", "n", "p", "пресет polish не найден"},
      {"nope", "", "p", "имя пресета пустое"},  // validated before the lookup
      {"nope", "n", "p", "пресет nope не найден"},
  };
  for (const Case& c : cases) {
    try {
      if (c.tid.empty()) {
        store.add(c.name, c.prompt);
      } else {
        store.update(c.tid, c.name, c.prompt);
      }
      // Reached when the edit throws nothing. The failure is recorded and the loop goes on to the
      // next case.
      ADD_FAILURE() << c.error;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_EQ(core::read_file(path), before);
  EXPECT_EQ(store.add(std::string(60, 'n'), std::string(2000, 'p'))["id"], "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn");
}

TEST(TransformStore, UpdateAndRemove) {
  core::TempDir dir;
  const auto path = dir / "transforms.user.json";
  core::Transforms store(path);
  // Updating a built-in stores an override under the same id, and the source stays "builtin". The
  // empty hotkey takes its binding away, leaving two of the three.
  EXPECT_EQ(store.update("shorter", "Кратко", "Сожми", "").dump(),
            R"({"id":"shorter","name":"Кратко","prompt":"Сожми","hotkey":"","source":"builtin"})");
  EXPECT_EQ(ids(store)[1], "shorter:builtin");
  EXPECT_EQ(store.hotkey_bindings().size(), 2u);
  const std::string custom = store.add("Мой", "п")["id"];
  // Renaming does not derive a new id: the preset is still found under the one it got when added.
  EXPECT_EQ(store.update(custom, "Мой 2", "п2", "Ctrl+K")["source"], "custom");
  EXPECT_EQ(store.get(custom)->hotkey, "ctrl+k");
  // Removing an overridden built-in drops the override and hides it.
  EXPECT_TRUE(store.remove("shorter"));
  EXPECT_FALSE(store.get("shorter"));
  const std::string once = core::read_file(path);
  // Removing a hidden preset or an unknown id still reports success and leaves the file's bytes as
  // they were.
  EXPECT_TRUE(store.remove("shorter"));
  EXPECT_TRUE(store.remove("no-such"));
  EXPECT_EQ(core::read_file(path), once);
  EXPECT_EQ(once.find("Кратко"), std::string::npos);
}

TEST(TransformStore, UnreadableLayerIsSetAsideBeforeTheFirstSave) {
  core::TempDir dir;
  const auto path = dir.write("transforms.user.json", "{ испорчен");
  core::Transforms store(path);
  EXPECT_EQ(ids(store).size(), 4u);
  EXPECT_EQ(core::read_file(path), "{ испорчен");  // loading leaves it alone
  // The first save moves the unreadable text to the ".bad" file before writing the new one, so
  // what the user had there is not lost.
  store.add("Новый", "п");
  EXPECT_EQ(core::read_file(dir / "transforms.user.json.bad"), "{ испорчен");
  EXPECT_NE(core::read_file(path).find("Новый"), std::string::npos);

  // A file in the folder's place: the save fails, is logged, and the change stays in memory.
  core::TempDir other;
  core::Transforms blocked(other.write("data", "x") / "transforms.user.json");
  // Opened after the construction, so the single warning counted below belongs to the failed save.
  core::log::ScopedCapture cap("orvel.transforms");
  blocked.add("Новый", "п");
  EXPECT_EQ(blocked.get("t")->name, "Новый");
  EXPECT_EQ(cap->messages_at(core::log::WARNING).size(), 1u);
}

TEST(TransformStore, Slugs) {
  struct Case { std::string name, slug; };
  // Each run of other characters becomes one hyphen, and hyphens at the ends are dropped: in
  // "Email: Reply!" the colon and blank give one hyphen and the "!" gives none. Letters outside
  // ASCII are not transliterated, so "ÀB" leaves just "b".
  for (const Case& c : {Case{"  Email: Reply!  ", "email-reply"}, Case{"Ответ на E-mail 2", "e-mail-2"},
                        Case{"Полировка", "t"}, Case{"--a--", "a"}, Case{"ÀB", "b"}})
    EXPECT_EQ(core::transform_slug(c.name), c.slug) << c.name;
}

// Two fake backends and the engine read one manual clock, so a scripted delay turns into an exact
// latency with no real waiting. The engine's settings capture the rig's address, so the rig must
// outlive the engines it makes.
struct EngineRig {
  core::ManualClock clock;
  std::shared_ptr<testsupport::FakeLlmBackend> local = std::make_shared<testsupport::FakeLlmBackend>("ollama", &clock);
  std::shared_ptr<testsupport::FakeLlmBackend> cloud = std::make_shared<testsupport::FakeLlmBackend>("neuraldeep", &clock);
  // Backend name and hosted flag, in the order the engine reported them.
  std::vector<std::pair<std::string, bool>> announced;
  bool strict = false;

  core::TransformEngine engine(bool with_local = true, bool with_cloud = true, core::TransformSettings s = {}) {
    // The flag is read through a callback, not copied, so a test can flip it after the engine is
    // built. A callback supplied by the test is kept.
    if (!s.strict_local) s.strict_local = [this] { return strict; };
    // A null pointer stands for a backend that is not configured. The fakes are shared, so a test
    // can go on scripting and inspecting them after this call.
    return core::TransformEngine(with_local ? local : nullptr, with_cloud ? cloud : nullptr, std::move(s), &clock);
  }
  core::TransformResult run(core::TransformEngine& e, const std::string& prompt, const std::string& text) {
    return e.run(prompt, text, [this](const std::string& n, bool c) { announced.emplace_back(n, c); });
  }
};

TEST(TransformEngine, LocalFirstThenTheHostedFallback) {
  EngineRig rig;
  auto e = rig.engine();
  // The surrounding «» are stripped from the answer, and the scripted 0.25 s appears as 250 ms.
  rig.local->answer("«слово»", 0.25);
  auto r = rig.run(e, "Исправь", "слво");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.after, "слово");
  EXPECT_EQ(r.backend, "ollama");
  EXPECT_FALSE(r.used_cloud);
  EXPECT_DOUBLE_EQ(r.latency_ms, 250.0);
  EXPECT_TRUE(rig.cloud->calls.empty());
  ASSERT_EQ(rig.local->calls.size(), 1u);
  EXPECT_EQ(rig.local->calls[0].timeout_s, 30.0);
  EXPECT_TRUE(rig.local->calls[0].options.empty());
  EXPECT_EQ(rig.local->calls[0].user, "КОМАНДА: Исправь\n\nТЕКСТ:\nслво");

  core::log::ScopedCapture cap("orvel.transforms");
  // A blank answer counts as no answer, so the hosted backend is tried just as after a failure.
  rig.local->answer("  ");
  rig.cloud->answer("Хорошо");
  r = rig.run(e, "Исправь", "текст");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.used_cloud);
  EXPECT_EQ(rig.cloud->calls.back().timeout_s, 20.0);
  EXPECT_TRUE(cap->contains("transforms: локальная LLM вернула пусто — пробую облако (если есть)"));
  EXPECT_EQ(rig.announced.back(), (std::pair<std::string, bool>{"neuraldeep", true}));

  cap->clear();
  rig.local->fail(Fail::unavailable, 1.0);
  rig.cloud->fail(Fail::error, 2.0);
  r = rig.run(e, "Исправь", "текст");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "error");
  // The hosted backend was called, but it gave no text: the flag and the backend name describe who
  // produced the answer, not who was asked. Latency still sums both attempts, 1 s + 2 s = 3000 ms.
  EXPECT_FALSE(r.used_cloud);
  EXPECT_EQ(r.backend, "");
  EXPECT_DOUBLE_EQ(r.latency_ms, 3000.0);
  EXPECT_EQ(cap->messages_at(core::log::WARNING),
            (std::vector<std::string>{"transforms: локальная LLM недоступна (connection refused) — пробую облако",
                                      "transforms: облако тоже недоступно: bad reply"}));
  rig.local->answer("");
  // Only quotes are left, so stripping them leaves nothing. Both backends replied, hence
  // "empty_answer" and not "error".
  rig.cloud->answer("«»");
  EXPECT_EQ(rig.run(e, "Исправь", "текст").reason, "empty_answer");
}

TEST(TransformEngine, RefusalsAndBackendChoice) {
  EngineRig rig;
  auto both = rig.engine();
  struct Case { std::string prompt, text, reason; };
  // With both fields empty the prompt is the one reported, which fixes the order of the checks.
  // The refused text comes back unchanged, blanks included.
  for (const Case& c : {Case{"", "", "empty_prompt"}, Case{" ", "x", "empty_prompt"}, Case{"p", " \n", "no_selection"}}) {
    const auto r = rig.run(both, c.prompt, c.text);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.before, c.text);
    EXPECT_EQ(r.latency_ms, 0.0);
  }
  core::TransformSettings off;
  off.enabled = false;
  auto disabled = rig.engine(true, true, off);
  EXPECT_FALSE(disabled.is_active());
  // Even a disabled engine checks the selection first; the lack of backends is reported once there
  // is text to work on.
  EXPECT_EQ(rig.run(disabled, "p", "").reason, "no_selection");
  EXPECT_EQ(rig.run(disabled, "p", "x").reason, "no_backends");
  auto none = rig.engine(false, false);
  EXPECT_EQ(rig.run(none, "p", "x").reason, "no_backends");
  EXPECT_TRUE(rig.announced.empty());

  // An 8,001-character selection is refused before any model call; 8,000 go whole.
  const std::string long_text(8001, 'a');
  auto r = rig.run(both, "p", long_text);
  EXPECT_EQ(r.reason, "too_long");
  EXPECT_EQ(r.before, long_text);
  EXPECT_TRUE(rig.local->calls.empty());
  rig.local->answer("ok");
  EXPECT_TRUE(rig.run(both, "p", std::string(8000, 'a')).ok);
  // Finding all 8,000 characters in the message shows that the text is not shortened on the way.
  EXPECT_NE(rig.local->calls.back().user.find(std::string(8000, 'a')), std::string::npos);
  core::TransformSettings unlimited;
  // Zero means no limit: the 8,001 characters refused above now pass.
  unlimited.max_chars = 0;
  auto no_cut = rig.engine(true, true, unlimited);
  rig.local->answer("ok");
  EXPECT_TRUE(rig.run(no_cut, "p", long_text).ok);

  // Only a hosted backend: announced once; under strict local it is never called.
  auto hosted = rig.engine(false, true);
  // Cleared so that the exact comparison below sees just the announcement of the next run.
  rig.announced.clear();
  rig.cloud->answer("облако");
  EXPECT_TRUE(rig.run(hosted, "p", "x").used_cloud);
  EXPECT_EQ(rig.announced, (std::vector<std::pair<std::string, bool>>{{"neuraldeep", true}}));
  // Both engines already exist; the change reaches them because the flag is asked for again.
  rig.strict = true;
  // The count is taken before the two strict runs and compared after them. The second run has a
  // failing local backend, which would otherwise lead to the hosted one, and ends in "error"
  // instead.
  const auto calls = rig.cloud->calls.size();
  EXPECT_FALSE(hosted.is_active());
  EXPECT_EQ(rig.run(hosted, "p", "x").reason, "no_backends");
  rig.local->fail(Fail::unavailable);
  EXPECT_EQ(rig.run(both, "p", "x").reason, "error");
  EXPECT_EQ(rig.cloud->calls.size(), calls);
}

}  // namespace
