// The settings, status, history and list requests of the window bridge.
#include "core/bridge/ipc_app.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/value_error.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/llm/transforms.hpp"
#include "support/bridge_fixture.hpp"
#include "support/latch.hpp"
#include "support/ws_client.hpp"

using core::Json;
using testsupport::Bridge;
using testsupport::error_of;

namespace {

// Checks the bridge at two levels: some tests call its request groups directly and compare the
// Json reply, others start the server and compare the exact text a WebSocket page receives. A test
// sets config values and callbacks on its own Bridge fixture first and then calls build(), whose
// result gives access to the settings, system, history and transforms groups. Effects of a
// settings change are looked for in the reply, in the running config and in the local config file.
// A page reads its ready message before it sends anything, because replies and pushes are then
// matched strictly in order of arrival.
TEST(AppBridgeSettings, SetConfigConvertsByTheWhitelistType) {
  // The target type decides the conversion. For typing_wpm the number 55.9 is cut to 55, true
  // becomes 1, and the text " -7 " is trimmed and keeps its sign; 1000 passes unclamped. For
  // switches, words are read without regard to case or outer spaces, so " FALSE " is false and not
  // true merely for being non-empty text. For a text key the number 5 becomes "5".
  struct Case {
    std::string section, key;
    Json value;
    Json stored;
  } cases[] = {
      {"ui", "typing_wpm", "55", 55},      {"ui", "typing_wpm", 55.9, 55},   {"ui", "typing_wpm", true, 1},
      {"ui", "typing_wpm", " -7 ", -7},    {"ui", "typing_wpm", 1000, 1000}, {"glossary", "enabled", 0, false},
      {"glossary", "enabled", "no", false}, {"feedback", "sounds", "false", false},
      {"feedback", "sounds", "On", true},   {"insert", "send_enter", " FALSE ", false},
      {"asr", "language", 5, "5"},         {"asr", "language", "en", "en"},
  };
  for (const auto& c : cases) {
    // A new bridge per row keeps an earlier row's result from standing in for this one: typing_wpm
    // is expected to be 55 twice in a row.
    Bridge f;
    f.make_data_folder();
    Json reply = f.build().settings().set_config(c.section, c.key, c.value);
    EXPECT_EQ(reply, (Json{{"section", c.section}, {"key", c.key}, {"value", c.stored}})) << c.value.dump();
    EXPECT_EQ(f.running()->get_json(c.section, c.key), c.stored) << c.value.dump();
  }
  Bridge f;
  f.make_data_folder();
  f.build().settings().set_config("ui", "typing_wpm", "55");
  // The value was sent as the text "55" but has to reach the file as a bare number under its
  // section header; quotes around it would make it a TOML string.
  EXPECT_NE(f.local_file().find("[ui]\ntyping_wpm = 55\n"), std::string::npos) << f.local_file();
}

TEST(AppBridgeSettings, SetConfigRefusalsWriteNothing) {
  // Two kinds of refusal. ui.theme, cleanup.mode and audio.device are real settings, but they have
  // commands of their own and set_config turns them away. For typing_wpm the value itself is
  // refused: the text "5.5" is an error although the JSON number 55.9 is accepted and cut, and
  // null or an array is not taken for zero.
  struct Case {
    std::string section, key;
    Json value;
    std::string error;
  } cases[] = {
      {"ui", "theme", "light", "настройка ui.theme не редактируется из окна"},
      {"cleanup", "mode", "raw", "настройка cleanup.mode не редактируется из окна"},
      {"audio", "device", "x", "настройка audio.device не редактируется из окна"},
      {"", "", nullptr, "настройка . не редактируется из окна"},
      {"ui", "typing_wpm", "5.5", "настройка ui.typing_wpm ожидает число"},
      {"ui", "typing_wpm", "fast", "настройка ui.typing_wpm ожидает число"},
      {"ui", "typing_wpm", nullptr, "настройка ui.typing_wpm ожидает число"},
      {"ui", "typing_wpm", Json::array({1}), "настройка ui.typing_wpm ожидает число"},
  };
  for (const auto& c : cases) {
    Bridge f;
    f.make_data_folder();
    auto& settings = f.build().settings();
    EXPECT_EQ(error_of([&] { settings.set_config(c.section, c.key, c.value); }), c.error);
    // Nothing may be left behind by a refusal: the local file stays empty and the running value
    // stays at 40, so the check has to come before both the write and the live change.
    EXPECT_EQ(f.local_file(), "");
    EXPECT_EQ(f.running()->ui.typing_wpm, 40);
  }
}

TEST(AppBridgeSettings, CleaningModeIsExactAndAppliedLive) {
  // Declared before the bridge so that it is destroyed after it; the callback below keeps a
  // reference to this vector.
  std::vector<Json> seen;
  Bridge f;
  f.make_data_folder();
  // The callback is looked up by the setting's name and gets the new value. Returning nullopt
  // means it has nothing to report, and the reply then carries no ok member.
  f.opt.settings.apply = {{"cleaning_mode", [&](const Json& v) -> std::optional<Json> {
                             seen.push_back(v);
                             return std::nullopt;
                           }}};
  auto& settings = f.build().settings();
  // Mode names are compared exactly, unlike the switch words of set_config: "Normal" is refused
  // although "normal" is on the list, and the error quotes the text as it was sent.
  EXPECT_EQ(error_of([&] { settings.set_cleaning_mode("Normal"); }),
            "режим чистки 'Normal' неизвестен (raw|baseline|minimal|normal)");
  EXPECT_EQ(error_of([&] { settings.set_cleaning_mode(""); }),
            "режим чистки '' неизвестен (raw|baseline|minimal|normal)");
  EXPECT_EQ(f.local_file(), "");
  EXPECT_EQ(settings.set_cleaning_mode("minimal"), (Json{{"cleaning_mode", "minimal"}}));
  EXPECT_EQ(f.running()->cleanup.mode, "minimal");
  EXPECT_NE(f.local_file().find("mode = \"minimal\""), std::string::npos);
  // One element proves two things: the accepted mode was applied once, and neither refused mode
  // reached the callback.
  EXPECT_EQ(seen, (std::vector<Json>{"minimal"}));
}

TEST(AppBridgeSettings, RepliesSayWhatReallyHappened) {
  Bridge f;
  f.make_data_folder();
  // The three outcomes a callback can report: an exception, a plain false and a plain true. The
  // exception's text ends up in the reply's error member, while false gives ok false with no error
  // text.
  f.opt.settings.apply = {
      {"autostart", [](const Json&) -> std::optional<Json> { throw std::runtime_error("нет доступа"); }},
      {"audio_device", [](const Json&) -> std::optional<Json> { return Json(false); }},
      {"mic_monitor", [](const Json&) -> std::optional<Json> { return Json(true); }}};
  auto& settings = f.build().settings();
  // A throwing callback does not make the command itself throw. The reply still repeats the
  // requested value, and the caller has to look at ok to learn that it did not take effect.
  EXPECT_EQ(settings.set_autostart(true), (Json{{"autostart", true}, {"ok", false}, {"error", "нет доступа"}}));
  EXPECT_EQ(settings.set_audio_device("USB Mic"), (Json{{"device", "USB Mic"}, {"ok", false}}));
  // The chosen device stays in the running config even though the callback answered false, so the
  // choice and the success of applying it are separate facts.
  EXPECT_EQ(f.running()->audio.device, "USB Mic");
  EXPECT_EQ(settings.mic_monitor(true), (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(settings.onboarding_done(), (Json{{"done", true}, {"ok", true}}));
  // The command is repeated on purpose: an equal first and last position in the file text rules
  // out a second onboarding_done line.
  settings.onboarding_done();
  auto file = f.local_file();
  EXPECT_EQ(file.find("onboarding_done = true"), file.rfind("onboarding_done = true"));

  // With no callbacks registered, mic_monitor still answers ok true, and set_paused needs none at
  // all, since the flag is held by the bridge and read back through paused().
  Bridge none;
  auto& bare = none.build();
  EXPECT_EQ(bare.settings().mic_monitor(true), (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(bare.settings().set_paused(true), (Json{{"paused", true}}));
  EXPECT_TRUE(bare.paused());
}

TEST(AppBridgeSettings, BrokenConfigFileFailsPersistingCommands) {
  Bridge f;
  // The section header is never closed, so the file cannot be parsed as TOML. Writing it also
  // creates the data folder, which is why make_data_folder is not called here.
  f.dir.write("data/config.local.toml", "[ui\nbroken");
  auto& settings = f.build().settings();
  EXPECT_NE(error_of([&] { settings.set_strict_local(true); }), "");
  // The running config must not run ahead of the file: when the setting cannot be saved,
  // strict_local keeps its old value.
  EXPECT_FALSE(f.running()->cloud.strict_local);
  // The same unreadable file shows up differently here: onboarding_done returns ok false where
  // set_strict_local throws.
  Json done = settings.onboarding_done();
  EXPECT_EQ(done["ok"], false);
}

TEST(AppBridgeSettings, SnapshotGroupsAndDefaults) {
  Bridge f;
  f.opt.shared.glossary_terms = {"Kubernetes", "PostgreSQL"};
  core::HistoryEntry e;
  e.raw_text = "привет";
  f.history->append(e);
  Json s = f.build().settings().settings();
  std::vector<std::string> groups;
  for (auto& [k, v] : s.items()) groups.push_back(k);
  // The expected names are not in alphabetical order, so this comparison fixes the order of the
  // groups in the reply as well as their presence.
  EXPECT_EQ(groups, (std::vector<std::string>{"general", "dictation", "cleanup", "glossary", "privacy", "history",
                                              "contribute", "analytics", "about"}));
  // With no autostart state supplied, the snapshot says null, which a window can tell apart from a
  // real false.
  EXPECT_EQ(s["general"]["autostart"], nullptr);
  EXPECT_EQ(s["cleanup"]["fillers"], Json::array());
  EXPECT_EQ(s["glossary"]["terms"], (Json{"Kubernetes", "PostgreSQL"}));
  EXPECT_EQ(s["glossary"]["size"], 2);
  EXPECT_EQ(s["history"]["count"], 1);
  EXPECT_EQ(s["about"]["version"], "0.5.0");
  // A disabled command mode is shown as an empty modifier, not as the configured key, so the
  // expectation follows whatever the fixture's config says.
  EXPECT_EQ(s["dictation"]["command_modifier"], f.cfg.command.enabled ? Json(f.cfg.command.modifier) : Json(""));
}

// The windows name a model given as a path by its file or folder, and hear from the engine
// whether a model chosen by name can be had and whether recognition loaded.
TEST(AppBridgeSettings, ModelShownByItsNameWithWhatTheEngineCanDo) {
  // The shown name is the last part of the path, with both slash kinds treated as separators. A
  // trailing slash is dropped first, so "/home/u/models/whisper-small/" gives "whisper-small"; a
  // lone "/" stays as it is because nothing would remain of it. Plain names and the empty string
  // pass unchanged.
  struct Row {
    std::string model, name;
  } rows[] = {
      {"large-v3-turbo", "large-v3-turbo"},
      {"/home/u/models/ggml-small.bin", "ggml-small.bin"},
      {"/home/u/models/whisper-small/", "whisper-small"},
      {"C:\\Users\\u\\Модели\\ggml-base.bin", "ggml-base.bin"},
      {"models/ggml-tiny.bin", "ggml-tiny.bin"},
      {"/", "/"},
      {"", ""},
  };
  for (const Row& row : rows) {
    Bridge f;
    f.cfg.asr.model = row.model;
    const Json s = f.build().settings().settings();
    // The model member keeps the configured text in full; only model_name is shortened.
    EXPECT_EQ(s["dictation"]["model"], row.model);
    EXPECT_EQ(s["dictation"]["model_name"], row.name) << row.model;
    EXPECT_EQ(s["about"]["model_name"], row.name) << row.model;
    EXPECT_EQ(s["dictation"]["model_unavailable"], "") << "none given: a name can be had";
    EXPECT_EQ(s["about"]["asr_ready"], true);
  }
  Bridge f;
  f.opt.settings.named_model_unavailable = [] { return std::string("зеркало моделей не задано"); };
  f.opt.settings.asr_ready = [] { return false; };
  const Json s = f.build().settings().settings();
  EXPECT_EQ(s["dictation"]["model_unavailable"], "зеркало моделей не задано");
  EXPECT_EQ(s["about"]["asr_ready"], false);
}

TEST(AppBridgeFields, ConversionsOfRequestMembers) {
  // The members are chosen around emptiness: zero, empty text and an empty array count as not
  // given, whatever helper reads them.
  Json req = {{"t", "x"}, {"n", 5}, {"z", 0}, {"f", "false"}, {"e", ""}, {"l", Json::array()}, {"s", "25"}, {"d", 12.9},
              {"bad", "abc"}};
  namespace f = core::ipc_fields;
  EXPECT_EQ(f::text(req, "t"), "x");
  EXPECT_EQ(f::text(req, "n"), "5");
  // Zero reads as empty text, not as "0", while the 5 above becomes "5".
  EXPECT_EQ(f::text(req, "z"), "");
  EXPECT_EQ(f::text(req, "missing"), "");
  // This helper goes by emptiness alone, so the text "false" is true. A command that must
  // understand such words cannot use it for its value.
  EXPECT_TRUE(f::flag(req, "f"));
  EXPECT_FALSE(f::flag(req, "e"));
  EXPECT_FALSE(f::flag(req, "l"));
  EXPECT_EQ(f::as_sent(req, "missing"), nullptr);
  EXPECT_EQ(f::integer(req, "missing", 100), 100);
  // A zero falls back to the default just as a missing member does, so a request cannot ask for
  // zero through this helper. Otherwise numeric text is parsed (25), a fraction is cut (12.9 to
  // 12), and text that is no number throws.
  EXPECT_EQ(f::integer(req, "z", 100), 100);
  EXPECT_EQ(f::integer(req, "s", 100), 25);
  EXPECT_EQ(f::integer(req, "d", 100), 12);
  EXPECT_THROW(f::integer(req, "bad", 100), std::invalid_argument);
}

TEST(AppBridgeServer, SwitchesSentAsTextThroughARealPage) {
  Bridge f;
  f.make_data_folder();
  // Starts as true so that the false seen later can only come from the page's command.
  f.cfg.insert.send_enter = true;
  f.build();
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient page(f.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"set_config","id":1,"section":"insert","key":"send_enter","value":"false"})");
  EXPECT_EQ(page.read(),
            R"({"type": "result", "id": 1, "ok": true, "data": {"section": "insert", "key": "send_enter", "value": false}})");
  EXPECT_NE(f.local_file().find("[insert]\nsend_enter = false\n"), std::string::npos) << f.local_file();
  EXPECT_FALSE(f.running()->insert.send_enter);
  // The text "false" has to unpause. Were the value read by mere non-emptiness, this command would
  // pause instead and the reply would say true.
  page.send_text(R"({"type":"cmd","name":"set_paused","id":2,"value":"false"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 2, "ok": true, "data": {"paused": false}})");
  EXPECT_FALSE(f.bridge->paused());
  page.send_text(R"({"type":"cmd","name":"set_paused","id":3,"value":"true"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 3, "ok": true, "data": {"paused": true}})");
  page.send_text(R"({"type":"cmd","name":"set_strict_local","id":4,"value":"off"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 4, "ok": true, "data": {"strict_local": false}})");
  // The server is stopped from a second thread so that this one can go on reading the page
  // meanwhile. The join must come before the end of the test: the lambda refers to the fixture,
  // and destroying a joinable std::thread terminates the program.
  std::thread stopper([&] { f.server.stop(); });
  page.read();
  stopper.join();
}

TEST(AppBridgeServer, SetConfigThroughARealPage) {
  Bridge f;
  f.make_data_folder();
  f.build();
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient page(f.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"set_config","id":1,"section":"ui","key":"typing_wpm","value":"55"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 1, "ok": true, "data": {"section": "ui", "key": "typing_wpm", "value": 55}})");
  page.send_text(R"({"type":"cmd","name":"set_cleaning_mode","id":2,"value":"Normal"})");
  // The raw string needs the x delimiter because the message ends in a bracket followed by a
  // quote, which would close a plain raw literal early.
  EXPECT_EQ(page.read(),
            R"x({"type": "result", "id": 2, "ok": false, "error": "режим чистки 'Normal' неизвестен (raw|baseline|minimal|normal)"})x");
  std::thread stopper([&] { f.server.stop(); });
  page.read();
  stopper.join();
}

}  // namespace

namespace {

TEST(AppBridgeStatus, RecordsAreReplacedWholeAndRetriesReportTheirOutcome) {
  Bridge f;
  auto& bridge = f.build();
  auto& system = bridge.system();
  EXPECT_EQ(system.runtime_status_info(), (Json{{"state", "idle"}, {"pct", 0}, {"error", ""}}));
  EXPECT_EQ(system.update_status_info()["checked"], false);
  bridge.set_runtime_status(Json{{"state", "error"}, {"error", "сеть"}});
  bridge.set_runtime_status(Json{{"state", "downloading"}, {"pct", 12.5}});
  // The second record has no error member and none may survive from the first: merging the two
  // would leave the old "сеть" beside a running download.
  EXPECT_EQ(system.runtime_status_info(), (Json{{"state", "downloading"}, {"pct", 12.5}}));
  EXPECT_EQ(system.retry_asr(), (Json{{"ok", false}, {"error", "недоступно"}}));

  Bridge other;
  // A retry callback that returns null counts as success and is answered with a bare ok true; one
  // that throws gives ok false with the exception's text. Having no callback at all is the
  // "недоступно" case above.
  other.opt.system.retry_asr = [] { return Json(); };
  other.opt.system.retry_runtime = []() -> Json { throw std::runtime_error("x"); };
  auto& b = other.build().system();
  EXPECT_EQ(b.retry_asr(), (Json{{"ok", true}}));
  EXPECT_EQ(b.retry_runtime(), (Json{{"ok", false}, {"error", "x"}}));
}

// An empty folder path counts as none: the settings go to the next folder in line.
TEST(AppBridgeSettings, EmptyConfigFolderFallsBackToTheProgramFolder) {
  Bridge b;
  b.opt.shared.config_dir = std::filesystem::path();
  b.opt.shared.project_dir = b.dir.path();
  b.build().settings().set_theme("dark");
  // A missing file becomes empty text here, so the test fails on the search with a readable
  // message and does not depend on how a failed read is reported.
  EXPECT_NE(core::try_read_file(b.dir / "config.local.toml").value_or("").find("theme = \"dark\""), std::string::npos);
}

TEST(AppBridgeStatus, ThemeAndLinks) {
  Bridge f;
  f.make_data_folder();
  auto& bridge = f.build();
  auto& settings = bridge.settings();
  auto& system = bridge.system();
  EXPECT_EQ(settings.theme_info(), (Json{{"value", "system"}}));
  EXPECT_EQ(error_of([&] { settings.set_theme("Dark"); }), "тема 'Dark' неизвестна (system|dark|light)");
  EXPECT_EQ(error_of([&] { settings.set_theme(""); }), "тема '' неизвестна (system|dark|light)");
  EXPECT_EQ(f.local_file(), "");
  EXPECT_EQ(error_of([&] { system.open_external("HTTPS://x"); }), "ссылка должна начинаться с http:// или https://");
  EXPECT_EQ(error_of([&] { system.open_external("file:///etc"); }), "ссылка должна начинаться с http:// или https://");
  // An accepted link is repeated in the reply, and opened tells separately whether it was really
  // opened; here it was not.
  EXPECT_EQ(system.open_external("https://example.org"), (Json{{"opened", false}, {"url", "https://example.org"}}));
}

// A callback that answers nothing gives a reply without `data`, as every null result does.
TEST(AppBridgeServer, NullResultsGiveRepliesWithoutData) {
  Bridge b;
  b.opt.history.retry_cleanup = [](const std::string&) { return Json(); };
  b.opt.history.retry_transcript = [](const std::string&) { return Json{{"ok", true}, {"started", true}}; };
  b.build();
  auto& server = b.server;
  ASSERT_TRUE(server.start());
  testsupport::WsClient page(server.bound_port(), "/main?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"retry_cleanup","id":1,"entry":"aaaaaaaaaaaa"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 1, "ok": true})");
  page.send_text(R"({"type":"cmd","name":"retry_transcript","id":2,"entry":"aaaaaaaaaaaa"})");
  // There are two ok members: the outer one says the request was handled, the one inside data is
  // the callback's own answer, passed on untouched.
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 2, "ok": true, "data": {"ok": true, "started": true}})");
  std::thread stopper([&] { server.stop(); });
  page.read();
  stopper.join();
}

// Each group runs on its own lane: a history request held by its callback delays no other
// group's request of another page, and a page's write to one group comes before its later read.
TEST(AppBridgeServer, AGroupHeldUpDelaysNoOtherGroup) {
  Bridge b;
  testsupport::Latch arrived(1), open(1);
  // Signals that the request has arrived, then blocks its lane until the test opens the second
  // latch.
  b.opt.history.retry_cleanup = [&](const std::string&) {
    arrived.count_down();
    open.wait();
    return Json{{"ok", true}};
  };
  b.make_data_folder();
  b.build();
  ASSERT_TRUE(b.server.start());
  // The destructor runs on every way out of the test, so the callback is not left waiting for good
  // while the server shuts down.
  struct OpenAtExit {  // also when an assertion ends the test early
    testsupport::Latch& open;
    ~OpenAtExit() { open.count_down(); }
  } open_at_exit{open};
  testsupport::WsClient held(b.server.bound_port(), "/main?token=t");
  testsupport::WsClient other(b.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(held.read(), R"({"type": "ready"})");
  ASSERT_EQ(other.read(), R"({"type": "ready"})");
  held.send_text(R"({"type":"cmd","name":"retry_cleanup","id":1,"entry":"aaaaaaaaaaaa"})");
  // Only after this is the history request known to be inside its callback; without the wait the
  // other page might be answered before anything was held up.
  arrived.wait();
  other.send_text(R"({"type":"get","name":"theme","id":1})");
  EXPECT_EQ(other.read(30000), R"({"type": "result", "id": 1, "ok": true, "data": {"value": "system"}})");
  // The theme changed and read back at once: the read waits for the page's own write.
  other.send_text(R"({"type":"cmd","name":"set_theme","id":2,"value":"dark"})");
  // Sent without waiting for the reply to the write, so the order of the two requests is left to
  // the server. The three reads below expect the write's result, then the push, then a read that
  // already sees "dark".
  other.send_text(R"({"type":"get","name":"theme","id":3})");
  EXPECT_EQ(other.read(30000), R"({"type": "result", "id": 2, "ok": true, "data": {"value": "dark"}})");
  EXPECT_EQ(other.read(30000), R"({"type": "theme", "value": "dark"})");
  EXPECT_EQ(other.read(30000), R"({"type": "result", "id": 3, "ok": true, "data": {"value": "dark"}})");
  EXPECT_EQ(held.read(30000), R"({"type": "theme", "value": "dark"})") << "the held page still takes pushes";
  // The settings snapshot carries a history count, yet it too must be answered while the history
  // request is still held.
  for (const char* request : {R"({"type":"get","name":"overview","id":4})", R"({"type":"get","name":"settings","id":5})"}) {
    other.send_text(request);
    auto reply = other.read(30000);
    // An ASSERT and not an EXPECT, because the next line dereferences the reply.
    ASSERT_TRUE(reply.has_value()) << request;
    EXPECT_EQ(Json::parse(*reply)["ok"], true) << *reply;
  }
  open.count_down();
  // The held page's answer comes only now, after the theme push it received while its request was
  // pending.
  EXPECT_EQ(held.read(), R"({"type": "result", "id": 1, "ok": true, "data": {"ok": true}})");
  b.server.stop();
}

// Bad input (ValueError, the glossary's and the other subsystems' own kinds included) is
// mapped by the router, any other failure by the server: the page sees both alike, and both
// are logged with the request's key.
TEST(AppBridgeServer, RouterAnswersBadInputAndFailuresAlike) {
  Bridge b;
  auto& bridge = b.build();
  // Routes are keyed by the message type and name joined with a colon, so a page's cmd named
  // bad_input lands here. Extra routes are added before the server starts.
  bridge.route("cmd:bad_input", [](const Json&) -> Json { throw core::ValueError("плохой ввод"); });
  bridge.route("cmd:glossary_input", [](const Json&) -> Json { throw core::GlossaryValueError("нет варианта"); });
  bridge.route("cmd:broken", [](const Json&) -> Json { throw std::runtime_error("диск полон"); });
  // These two differ on purpose: a null result drops the data member from the reply, while an
  // empty object is kept as "data": {}.
  bridge.route("get:nothing", [](const Json&) { return Json(); });
  bridge.route("get:empty", [](const Json&) { return Json::object(); });
  core::log::ScopedCapture cap("orvel.ipc");
  ASSERT_TRUE(b.server.start());
  testsupport::WsClient page(b.server.bound_port(), "/main?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"type":"cmd","name":"bad_input","id":1})", R"({"type": "result", "id": 1, "ok": false, "error": "плохой ввод"})"},
      {R"({"type":"cmd","name":"glossary_input","id":2})",
       R"({"type": "result", "id": 2, "ok": false, "error": "нет варианта"})"},
      {R"({"type":"cmd","name":"broken","id":3})", R"({"type": "result", "id": 3, "ok": false, "error": "диск полон"})"},
      {R"({"type":"get","name":"nothing","id":4})", R"({"type": "result", "id": 4, "ok": true})"},
      {R"({"type":"get","name":"empty","id":5})", R"({"type": "result", "id": 5, "ok": true, "data": {}})"},
  };
  for (const auto& c : cases) {
    page.send_text(c.request);
    EXPECT_EQ(page.read(), c.reply) << c.request;
  }
  // The page never sees the route key, so the log line is where a failure can be traced back to
  // the request that caused it.
  EXPECT_TRUE(cap->contains("ipc: обработчик cmd:bad_input упал: плохой ввод"));
  EXPECT_TRUE(cap->contains("ipc: обработчик cmd:broken упал: диск полон"));
  std::thread stopper([&] { b.server.stop(); });
  page.read();
  stopper.join();
}

TEST(AppBridgeServer, ThemeIsPushedToEveryPage) {
  Bridge f;
  f.make_data_folder();
  f.build();
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient a(f.server.bound_port(), "/main?token=t");
  testsupport::WsClient b(f.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(a.read(), R"({"type": "ready"})");
  ASSERT_EQ(b.read(), R"({"type": "ready"})");
  a.send_text(R"({"type":"cmd","name":"set_theme","id":1,"value":"light"})");
  // The sender gets its own result before the push, and the push goes to it as well; the other
  // page sees only the push.
  EXPECT_EQ(a.read(), R"({"type": "result", "id": 1, "ok": true, "data": {"value": "light"}})");
  EXPECT_EQ(a.read(), R"({"type": "theme", "value": "light"})");
  EXPECT_EQ(b.read(), R"({"type": "theme", "value": "light"})");
  EXPECT_NE(f.local_file().find("theme = \"light\""), std::string::npos);
  a.send_text(R"({"type":"get","name":"theme","id":2})");
  EXPECT_EQ(a.read(), R"({"type": "result", "id": 2, "ok": true, "data": {"value": "light"}})");
  std::thread stopper([&] { f.server.stop(); });
  a.read();
  b.read();
  stopper.join();
}

TEST(AppBridgeServer, PresetEditsPushToEveryPageOnlyWhenTheyChangeSomething) {
  Bridge f;
  f.make_data_folder();
  f.opt.transforms.transforms = std::make_shared<core::Transforms>(f.data() / "transforms.user.json");
  f.build();
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient a(f.server.bound_port(), "/settings?token=t");
  testsupport::WsClient b(f.server.bound_port(), "/main?token=t");
  ASSERT_EQ(a.read(), R"({"type": "ready"})");
  ASSERT_EQ(b.read(), R"({"type": "ready"})");
  // An empty title is refused before anything is stored, which leaves just the error reply and no
  // push.
  a.send_text(R"({"type":"cmd","name":"transform_add","id":1,"title":"","prompt":"p"})");
  EXPECT_EQ(a.read(), R"({"type": "result", "id": 1, "ok": false, "error": "имя пресета пустое"})");
  a.send_text(R"({"type":"cmd","name":"transform_add","id":2,"title":"Вежливо","prompt":"Сделай вежливее"})");
  // The comparison covers the whole text, member order included. The new preset gets an id of its
  // own, separate from its Cyrillic name, an empty hotkey and the source "custom".
  EXPECT_EQ(a.read(), R"({"type": "result", "id": 2, "ok": true, "data": {"ok": true, "entry": {"id": "t", "name": "Вежливо", "prompt": "Сделай вежливее", "hotkey": "", "source": "custom"}}})");
  // The refused edit pushed nothing: the first push each page sees is this one.
  EXPECT_EQ(a.read(), R"({"type": "transforms"})");
  EXPECT_EQ(b.read(), R"({"type": "transforms"})");
  // Finding the name literally also shows that Cyrillic is written to the file as it is, not as
  // escape sequences.
  EXPECT_NE(core::read_file(f.data() / "transforms.user.json").find("Вежливо"), std::string::npos);
  std::thread stopper([&] { f.server.stop(); });
  a.read();
  b.read();
  stopper.join();
}

}  // namespace

namespace {

TEST(AppBridgeHistory, FeedRowsNewestFirst) {
  Bridge h;
  auto* feed = &h.build().history();
  std::string a = h.add("раз два", "", "inserted", false);
  std::string b = h.add("три", "Три четыре пять", "failed", true);
  Json rows = feed->history_list("", 100)["entries"];
  ASSERT_EQ(rows.size(), 2u);
  // The words are counted in the cleaned text when there is one: three for "Три четыре пять",
  // although the raw text has a single word. The older row has no cleaned text, so its two raw
  // words count. A stored status of "failed" is shown as "error".
  EXPECT_EQ(rows[0], (Json{{"id", b}, {"time", "09:05"}, {"date", "2026-12-19"}, {"app", ""}, {"status", "error"},
                           {"mode", "baseline"}, {"raw_text", "три"}, {"cleaned_text", "Три четыре пять"},
                           {"words", 3}, {"has_audio", true}}));
  EXPECT_EQ(rows[1]["id"], a);
  EXPECT_EQ(rows[1]["words"], 2);
  EXPECT_EQ(rows[1]["has_audio"], false);
  EXPECT_EQ(feed->history_list("", 1)["entries"].size(), 1u);
  // The searched word occurs only in the cleaned text of the newer entry, so the search has to
  // look beyond the raw text.
  EXPECT_EQ(feed->history_list("четыре", 100)["entries"].size(), 1u);
  EXPECT_EQ(core::ipc_app_detail::stamp_hhmm("garbage"), "");
  EXPECT_EQ(core::ipc_app_detail::stamp_ymd(nullptr), "");
}

// Hours and minutes as written in the stamp (no zone conversion); the forms the history's
// reader accepts, an hour without minutes included (expected values from CPython's
// datetime.fromisoformat).
TEST(AppBridgeHistory, TimeAndDateAsWritten) {
  // The second row would expose a zone conversion: 23:59:59-05:00 is 04:59:59 of the next day in
  // UTC, but both time and date must stay as written. In "2025-03-14T09+03:00" the 03 belongs to
  // the offset, so the minutes are 00. Text that is no date, null and the number 0 give empty
  // strings, not errors.
  struct Case {
    Json ts;
    std::string time, date;
  } cases[] = {
      {"2026-12-19T09:05:07+03:00", "09:05", "2026-12-19"}, {"2025-03-14T23:59:59-05:00", "23:59", "2025-03-14"},
      {"2025-03-14", "00:00", "2025-03-14"},                 {"2025-03-14 09:26:53", "09:26", "2025-03-14"},
      {"2025-03-14T09:26:53.123Z", "09:26", "2025-03-14"},   {"2025-03-14T09:26", "09:26", "2025-03-14"},
      {"2025-03-14T09", "09:00", "2025-03-14"},              {"2025-03-14T09+03:00", "09:00", "2025-03-14"},
      {"2025-03-14T09Z", "09:00", "2025-03-14"},             {"вчера", "", ""},
      {"", "", ""},                                          {nullptr, "", ""},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ipc_app_detail::stamp_hhmm(c.ts), c.time) << c.ts.dump();
    EXPECT_EQ(core::ipc_app_detail::stamp_ymd(c.ts), c.date) << c.ts.dump();
  }
}

TEST(AppBridgeHistory, DeleteDownloadAndClear) {
  Bridge h;
  auto* feed = &h.build().history();
  std::string a = h.add("раз", "", "inserted", true);
  std::string b = h.add("два", "", "inserted", false);
  // An empty id gets a different answer from a well-formed id that matches no entry.
  EXPECT_EQ(feed->delete_history_entry(""), (Json{{"ok", false}, {"error", "нельзя удалить"}}));
  EXPECT_EQ(feed->delete_history_entry("000000000000"), (Json{{"ok", false}, {"error", "запись не найдена"}}));
  // The id becomes part of a file name, so text with slashes or dots is refused as malformed.
  // Capital letters are refused too, even at the usual length of twelve.
  for (std::string bad : {"../x", "", "ABCDEF012345", "x/../../etc"})
    EXPECT_EQ(feed->download_history_audio(bad), (Json{{"ok", false}, {"error", "некорректный id записи"}})) << bad;
  EXPECT_EQ(feed->download_history_audio(b),
            (Json{{"ok", false}, {"error", "нет сохранённого аудио для этой записи"}}));
  Json copied = feed->download_history_audio(a);
  EXPECT_EQ(copied["ok"], true);
  EXPECT_EQ(copied["path"], (h.downloads() / ("Quillory-диктовка-" + a + ".wav")).string());
  EXPECT_EQ(feed->delete_history_entry(a), (Json{{"ok", true}, {"deleted", true}}));
  // Deleting an entry takes its recording along.
  EXPECT_FALSE(std::filesystem::exists(h.data() / "audio" / (a + ".wav")));
  // A recording that belongs to no entry. Clearing counts entries, so the result is 1 for the one
  // that is left, but the whole audio folder goes, this file included.
  h.dir.write("data/audio/orphan.wav", "RIFF");
  EXPECT_EQ(feed->clear_history(), (Json{{"removed", 1}}));
  EXPECT_FALSE(std::filesystem::exists(h.data() / "audio"));
  EXPECT_EQ(feed->retry_cleanup(b), (Json{{"ok", false}, {"error", "недоступно"}}));
}

}  // namespace

#include "core/cleanup/fillers.hpp"
#include "core/cleanup/snippets.hpp"

namespace {

TEST(AppBridgeLists, FillersSnippetsAndTheLastTransform) {
  Bridge none;
  auto& bare = none.build();
  // Without its store the filler command throws, while the snippet command below answers ok false;
  // a direct caller has to be ready for both.
  EXPECT_EQ(error_of([&] { bare.settings().fillers_add("ну"); }), "слой паразитов недоступен (ядро без IPC-оверлея)");
  EXPECT_EQ(bare.transforms().snippet_add("моя почта", "a@b.c"), (Json{{"ok", false}, {"error", "недоступно"}}));
  EXPECT_EQ(bare.transforms().snippets_view(),
            (Json{{"available", false}, {"enabled", true}, {"items", Json::array()}}));
  EXPECT_EQ(bare.transforms().last_transform_view(),
            (Json{{"name", ""}, {"before", ""}, {"after", ""}, {"diff", Json::array()}, {"has", false}}));

  Bridge f;
  f.opt.settings.fillers = std::make_shared<core::Fillers>(true, f.dir / "fillers.user.json");
  f.opt.transforms.snippets = std::make_shared<core::Snippets>(f.dir / "snippets.user.json");
  auto& bridge = f.build();
  auto& settings = bridge.settings();
  auto& b = bridge.transforms();
  Json added = settings.fillers_add("короче");
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(added["entry"]["source"], "user");
  EXPECT_EQ(settings.fillers_remove("короче"), (Json{{"ok", true}, {"removed", true}}));
  EXPECT_EQ(b.snippet_add("моя почта", "a@b.c"), (Json{{"ok", true}, {"entry", {{"trigger", "моя почта"}, {"text", "a@b.c"}}}}));
  EXPECT_EQ(b.snippets_view()["items"].size(), 1u);
  EXPECT_EQ(b.snippet_remove("моя почта"), (Json{{"ok", true}, {"removed", true}}));

  // A record with a name that is not text and no after member is taken without an error and simply
  // shown as having no transform.
  bridge.set_last_transform(Json{{"name", 5}, {"before", "один два"}});
  EXPECT_EQ(b.last_transform_view()["has"], false);
  bridge.set_last_transform(Json{{"name", "Короче"}, {"before", "один два три"}, {"after", "один три два"}});
  Json view = b.last_transform_view();
  EXPECT_EQ(view["name"], "Короче");
  EXPECT_EQ(view["has"], true);
  // The diff is checked by rebuilding both texts: leaving out the inserted segments must give the
  // old text, leaving out the deleted ones the new. This holds for any correct split, so the test
  // does not depend on which of the swapped words "два" and "три" is treated as moved.
  std::string before, after;
  for (const auto& seg : view["diff"]) {
    if (seg["op"] != "ins") before += seg["text"].get<std::string>();
    if (seg["op"] != "del") after += seg["text"].get<std::string>();
  }
  EXPECT_EQ(before, "один два три");
  EXPECT_EQ(after, "один три два");
}

}  // namespace
