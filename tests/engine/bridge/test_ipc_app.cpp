#include "core/bridge/ipc_app.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/history/history.hpp"
#include "support/ws_client.hpp"

using core::Json;

namespace {

// A bridge on an unstarted server, over a temporary data folder.
struct BridgeFixture {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string("t")};
  std::shared_ptr<core::History> history = std::make_shared<core::History>(dir / "history.jsonl");
  std::vector<std::string> calls;
  std::unique_ptr<core::AppBridge> bridge;

  explicit BridgeFixture(std::map<std::string, core::LiveHook> apply = {}) {
    core::AppBridgeOptions opt;
    opt.config_dir = dir.path();
    opt.apply = std::move(apply);
    opt.version = "0.5.0";
    opt.glossary_terms = {"Kubernetes", "PostgreSQL"};
    bridge = std::make_unique<core::AppBridge>(server, history, cfg, opt);
  }
  std::string local_file() const { return core::try_read_file(dir / "config.local.toml").value_or(""); }
};

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AppBridgeSettings, SetConfigConvertsByTheWhitelistType) {
  struct Case {
    std::string section, key;
    Json value;
    Json stored;
  } cases[] = {
      {"ui", "typing_wpm", "55", 55},      {"ui", "typing_wpm", 55.9, 55},   {"ui", "typing_wpm", true, 1},
      {"ui", "typing_wpm", " -7 ", -7},    {"ui", "typing_wpm", 1000, 1000}, {"glossary", "enabled", 0, false},
      {"glossary", "enabled", "no", true}, {"feedback", "sounds", "false", true},
      {"asr", "language", 5, "5"},         {"asr", "language", "en", "en"},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    Json reply = f.bridge->set_config(c.section, c.key, c.value);
    EXPECT_EQ(reply, (Json{{"section", c.section}, {"key", c.key}, {"value", c.stored}})) << c.value.dump();
    EXPECT_EQ(f.cfg.get_json(c.section, c.key), c.stored) << c.value.dump();
  }
  BridgeFixture f;
  f.bridge->set_config("ui", "typing_wpm", "55");
  EXPECT_NE(f.local_file().find("[ui]\ntyping_wpm = 55\n"), std::string::npos) << f.local_file();
}

TEST(AppBridgeSettings, SetConfigRefusalsWriteNothing) {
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
    BridgeFixture f;
    EXPECT_EQ(error_of([&] { f.bridge->set_config(c.section, c.key, c.value); }), c.error);
    EXPECT_EQ(f.local_file(), "");
    EXPECT_EQ(f.cfg.ui.typing_wpm, 40);
  }
}

TEST(AppBridgeSettings, CleaningModeIsExactAndAppliedLive) {
  std::vector<Json> seen;
  BridgeFixture f({{"cleaning_mode", [&](const Json& v) -> std::optional<Json> {
                      seen.push_back(v);
                      return std::nullopt;
                    }}});
  EXPECT_EQ(error_of([&] { f.bridge->set_cleaning_mode("Normal"); }),
            "режим чистки 'Normal' неизвестен (raw|baseline|minimal|normal)");
  EXPECT_EQ(error_of([&] { f.bridge->set_cleaning_mode(""); }),
            "режим чистки '' неизвестен (raw|baseline|minimal|normal)");
  EXPECT_EQ(f.local_file(), "");
  EXPECT_EQ(f.bridge->set_cleaning_mode("minimal"), (Json{{"cleaning_mode", "minimal"}}));
  EXPECT_EQ(f.cfg.cleanup.mode, "minimal");
  EXPECT_NE(f.local_file().find("mode = \"minimal\""), std::string::npos);
  EXPECT_EQ(seen, (std::vector<Json>{"minimal"}));
}

TEST(AppBridgeSettings, RepliesSayWhatReallyHappened) {
  BridgeFixture f({{"autostart", [](const Json&) -> std::optional<Json> { throw std::runtime_error("нет доступа"); }},
                   {"audio_device", [](const Json&) -> std::optional<Json> { return Json(false); }},
                   {"mic_monitor", [](const Json&) -> std::optional<Json> { return Json(true); }}});
  EXPECT_EQ(f.bridge->set_autostart(true), (Json{{"autostart", true}, {"ok", false}, {"error", "нет доступа"}}));
  EXPECT_EQ(f.bridge->set_audio_device("USB Mic"), (Json{{"device", "USB Mic"}, {"ok", false}}));
  EXPECT_EQ(f.cfg.audio.device, "USB Mic");
  EXPECT_EQ(f.bridge->mic_monitor(true), (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(f.bridge->onboarding_done(), (Json{{"done", true}, {"ok", true}}));
  f.bridge->onboarding_done();
  auto file = f.local_file();
  EXPECT_EQ(file.find("onboarding_done = true"), file.rfind("onboarding_done = true"));

  BridgeFixture none;
  EXPECT_EQ(none.bridge->mic_monitor(true), (Json{{"monitor", true}, {"ok", true}}));
  EXPECT_EQ(none.bridge->set_paused(true), (Json{{"paused", true}}));
  EXPECT_TRUE(none.bridge->paused());
}

TEST(AppBridgeSettings, BrokenConfigFileFailsPersistingCommands) {
  BridgeFixture f;
  f.dir.write("config.local.toml", "[ui\nbroken");
  EXPECT_NE(error_of([&] { f.bridge->set_strict_local(true); }), "");
  EXPECT_FALSE(f.cfg.cloud.strict_local);
  Json done = f.bridge->onboarding_done();
  EXPECT_EQ(done["ok"], false);
}

TEST(AppBridgeSettings, SnapshotGroupsAndDefaults) {
  BridgeFixture f;
  core::HistoryEntry e;
  e.raw_text = "привет";
  f.history->append(e);
  Json s = f.bridge->settings();
  std::vector<std::string> groups;
  for (auto& [k, v] : s.items()) groups.push_back(k);
  EXPECT_EQ(groups, (std::vector<std::string>{"general", "dictation", "cleanup", "glossary", "privacy", "history",
                                              "contribute", "analytics", "about"}));
  EXPECT_EQ(s["general"]["autostart"], nullptr);
  EXPECT_EQ(s["cleanup"]["fillers"], Json::array());
  EXPECT_EQ(s["glossary"]["terms"], (Json{"Kubernetes", "PostgreSQL"}));
  EXPECT_EQ(s["glossary"]["size"], 2);
  EXPECT_EQ(s["history"]["count"], 1);
  EXPECT_EQ(s["about"]["version"], "0.5.0");
  EXPECT_EQ(s["dictation"]["command_modifier"], f.cfg.command.enabled ? Json(f.cfg.command.modifier) : Json(""));
}

TEST(AppBridgeFields, ConversionsOfRequestMembers) {
  Json req = {{"t", "x"}, {"n", 5}, {"z", 0}, {"f", "false"}, {"e", ""}, {"l", Json::array()}, {"s", "25"}, {"d", 12.9},
              {"bad", "abc"}};
  namespace f = core::ipc_fields;
  EXPECT_EQ(f::text(req, "t"), "x");
  EXPECT_EQ(f::text(req, "n"), "5");
  EXPECT_EQ(f::text(req, "z"), "");
  EXPECT_EQ(f::text(req, "missing"), "");
  EXPECT_TRUE(f::flag(req, "f"));
  EXPECT_FALSE(f::flag(req, "e"));
  EXPECT_FALSE(f::flag(req, "l"));
  EXPECT_EQ(f::as_sent(req, "missing"), nullptr);
  EXPECT_EQ(f::integer(req, "missing", 100), 100);
  EXPECT_EQ(f::integer(req, "z", 100), 100);
  EXPECT_EQ(f::integer(req, "s", 100), 25);
  EXPECT_EQ(f::integer(req, "d", 100), 12);
  EXPECT_THROW(f::integer(req, "bad", 100), std::invalid_argument);
}

TEST(AppBridgeServer, SetConfigThroughARealPage) {
  BridgeFixture f;
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient page(f.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"set_config","id":1,"section":"ui","key":"typing_wpm","value":"55"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 1, "ok": true, "data": {"section": "ui", "key": "typing_wpm", "value": 55}})");
  page.send_text(R"({"type":"cmd","name":"set_cleaning_mode","id":2,"value":"Normal"})");
  EXPECT_EQ(page.read(),
            R"x({"type": "result", "id": 2, "ok": false, "error": "режим чистки 'Normal' неизвестен (raw|baseline|minimal|normal)"})x");
  std::thread stopper([&] { f.server.stop(); });
  page.read();
  stopper.join();
}

}  // namespace

namespace {

TEST(AppBridgeStatus, RecordsAreReplacedWholeAndRetriesReportTheirOutcome) {
  BridgeFixture f;
  EXPECT_EQ(f.bridge->runtime_status_info(), (Json{{"state", "idle"}, {"pct", 0}, {"error", ""}}));
  EXPECT_EQ(f.bridge->update_status_info()["checked"], false);
  f.bridge->set_runtime_status(Json{{"state", "error"}, {"error", "сеть"}});
  f.bridge->set_runtime_status(Json{{"state", "downloading"}, {"pct", 12.5}});
  EXPECT_EQ(f.bridge->runtime_status_info(), (Json{{"state", "downloading"}, {"pct", 12.5}}));
  EXPECT_EQ(f.bridge->retry_asr(), (Json{{"ok", false}, {"error", "недоступно"}}));

  core::AppBridgeOptions opt;
  opt.config_dir = f.dir.path();
  opt.retry_asr = [] { return Json(); };
  opt.retry_runtime = []() -> Json { throw std::runtime_error("x"); };
  core::IpcServer other("127.0.0.1", 0, std::string("t"));
  core::AppBridge b(other, f.history, f.cfg, opt);
  EXPECT_EQ(b.retry_asr(), (Json{{"ok", true}}));
  EXPECT_EQ(b.retry_runtime(), (Json{{"ok", false}, {"error", "x"}}));
}

// An empty folder path counts as none: the settings go to the next folder in line.
TEST(AppBridgeSettings, EmptyConfigFolderFallsBackToTheProgramFolder) {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string("t")};
  core::AppBridgeOptions opt;
  opt.config_dir = std::filesystem::path();
  opt.project_dir = dir.path();
  core::AppBridge bridge(server, std::make_shared<core::History>(dir / "history.jsonl"), cfg, opt);
  bridge.set_theme("dark");
  EXPECT_NE(core::try_read_file(dir / "config.local.toml").value_or("").find("theme = \"dark\""), std::string::npos);
}

TEST(AppBridgeStatus, ThemeAndLinks) {
  BridgeFixture f;
  EXPECT_EQ(f.bridge->theme_info(), (Json{{"value", "system"}}));
  EXPECT_EQ(error_of([&] { f.bridge->set_theme("Dark"); }), "тема 'Dark' неизвестна (system|dark|light)");
  EXPECT_EQ(error_of([&] { f.bridge->set_theme(""); }), "тема '' неизвестна (system|dark|light)");
  EXPECT_EQ(f.local_file(), "");
  EXPECT_EQ(error_of([&] { f.bridge->open_external("HTTPS://x"); }), "ссылка должна начинаться с http:// или https://");
  EXPECT_EQ(error_of([&] { f.bridge->open_external("file:///etc"); }), "ссылка должна начинаться с http:// или https://");
  EXPECT_EQ(f.bridge->open_external("https://example.org"), (Json{{"opened", false}, {"url", "https://example.org"}}));
}

// A callback that answers nothing gives a reply without `data`, as every null result does.
TEST(AppBridgeServer, NullResultsGiveRepliesWithoutData) {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string("t")};
  core::AppBridgeOptions opt;
  opt.config_dir = dir.path();
  opt.retry_cleanup = [](const std::string&) { return Json(); };
  opt.retry_transcript = [](const std::string&) { return Json{{"ok", true}, {"started", true}}; };
  core::AppBridge bridge(server, std::make_shared<core::History>(dir / "history.jsonl"), cfg, opt);
  ASSERT_TRUE(server.start());
  testsupport::WsClient page(server.bound_port(), "/main?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"retry_cleanup","id":1,"entry":"aaaaaaaaaaaa"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 1, "ok": true})");
  page.send_text(R"({"type":"cmd","name":"retry_transcript","id":2,"entry":"aaaaaaaaaaaa"})");
  EXPECT_EQ(page.read(), R"({"type": "result", "id": 2, "ok": true, "data": {"ok": true, "started": true}})");
  std::thread stopper([&] { server.stop(); });
  page.read();
  stopper.join();
}

TEST(AppBridgeServer, ThemeIsPushedToEveryPage) {
  BridgeFixture f;
  ASSERT_TRUE(f.server.start());
  testsupport::WsClient a(f.server.bound_port(), "/main?token=t");
  testsupport::WsClient b(f.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(a.read(), R"({"type": "ready"})");
  ASSERT_EQ(b.read(), R"({"type": "ready"})");
  a.send_text(R"({"type":"cmd","name":"set_theme","id":1,"value":"light"})");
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

}  // namespace

namespace {

// A bridge whose audio and Downloads folders sit in its temporary data folder.
struct HistoryBridge : BridgeFixture {
  core::TempDir downloads;
  std::unique_ptr<core::AppBridge> feed;
  HistoryBridge() {
    core::AppBridgeOptions opt;
    opt.config_dir = dir.path();
    opt.audio_dir = [this] { return std::optional<std::filesystem::path>(dir / "audio"); };
    opt.downloads_dir = [this] { return downloads.path(); };
    feed = std::make_unique<core::AppBridge>(server, history, cfg, opt);
  }
  std::string add(const std::string& raw, const std::string& cleaned, const std::string& status, bool audio) {
    core::HistoryEntry e;
    e.raw_text = raw;
    e.cleaned_text = cleaned;
    e.status = status;
    e.mode = "baseline";
    e.ts = "2026-12-19T09:05:30+03:00";
    history->append(e);
    if (audio) {
      dir.write("audio/" + e.id + ".wav", "RIFF");
      history->update(e.id, Json{{"audio_file", e.id + ".wav"}});
    }
    return e.id;
  }
};

TEST(AppBridgeHistory, FeedRowsNewestFirst) {
  HistoryBridge h;
  std::string a = h.add("раз два", "", "inserted", false);
  std::string b = h.add("три", "Три четыре пять", "failed", true);
  Json rows = h.feed->history_list("", 100)["entries"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"id", b}, {"time", "09:05"}, {"date", "2026-12-19"}, {"app", ""}, {"status", "error"},
                           {"mode", "baseline"}, {"raw_text", "три"}, {"cleaned_text", "Три четыре пять"},
                           {"words", 3}, {"has_audio", true}}));
  EXPECT_EQ(rows[1]["id"], a);
  EXPECT_EQ(rows[1]["words"], 2);
  EXPECT_EQ(rows[1]["has_audio"], false);
  EXPECT_EQ(h.feed->history_list("", 1)["entries"].size(), 1u);
  EXPECT_EQ(h.feed->history_list("четыре", 100)["entries"].size(), 1u);
  EXPECT_EQ(core::_hhmm("garbage"), "");
  EXPECT_EQ(core::_ymd(nullptr), "");
}

// Hours and minutes as written in the stamp (no zone conversion); the forms the history's
// reader accepts, an hour without minutes included (expected values from CPython's
// datetime.fromisoformat).
TEST(AppBridgeHistory, TimeAndDateAsWritten) {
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
    EXPECT_EQ(core::_hhmm(c.ts), c.time) << c.ts.dump();
    EXPECT_EQ(core::_ymd(c.ts), c.date) << c.ts.dump();
  }
}

TEST(AppBridgeHistory, DeleteDownloadAndClear) {
  HistoryBridge h;
  std::string a = h.add("раз", "", "inserted", true);
  std::string b = h.add("два", "", "inserted", false);
  EXPECT_EQ(h.feed->delete_history_entry(""), (Json{{"ok", false}, {"error", "нельзя удалить"}}));
  EXPECT_EQ(h.feed->delete_history_entry("000000000000"), (Json{{"ok", false}, {"error", "запись не найдена"}}));
  for (std::string bad : {"../x", "", "ABCDEF012345", "x/../../etc"})
    EXPECT_EQ(h.feed->download_history_audio(bad), (Json{{"ok", false}, {"error", "некорректный id записи"}})) << bad;
  EXPECT_EQ(h.feed->download_history_audio(b),
            (Json{{"ok", false}, {"error", "нет сохранённого аудио для этой записи"}}));
  Json copied = h.feed->download_history_audio(a);
  EXPECT_EQ(copied["ok"], true);
  EXPECT_EQ(copied["path"], (h.downloads / ("Quillory-диктовка-" + a + ".wav")).string());
  EXPECT_EQ(h.feed->delete_history_entry(a), (Json{{"ok", true}, {"deleted", true}}));
  EXPECT_FALSE(std::filesystem::exists(h.dir / "audio" / (a + ".wav")));
  h.dir.write("audio/orphan.wav", "RIFF");
  EXPECT_EQ(h.feed->clear_history(), (Json{{"removed", 1}}));
  EXPECT_FALSE(std::filesystem::exists(h.dir / "audio"));
  EXPECT_EQ(h.feed->retry_cleanup(b), (Json{{"ok", false}, {"error", "недоступно"}}));
}

}  // namespace

#include "core/cleanup/fillers.hpp"
#include "core/cleanup/snippets.hpp"

namespace {

TEST(AppBridgeLists, FillersSnippetsAndTheLastTransform) {
  BridgeFixture bare;
  EXPECT_EQ(error_of([&] { bare.bridge->fillers_add("ну"); }), "слой паразитов недоступен (ядро без IPC-оверлея)");
  EXPECT_EQ(bare.bridge->snippet_add("моя почта", "a@b.c"), (Json{{"ok", false}, {"error", "недоступно"}}));
  EXPECT_EQ(bare.bridge->snippets_view(), (Json{{"available", false}, {"enabled", true}, {"items", Json::array()}}));
  EXPECT_EQ(bare.bridge->last_transform_view(),
            (Json{{"name", ""}, {"before", ""}, {"after", ""}, {"diff", Json::array()}, {"has", false}}));

  BridgeFixture f;
  core::AppBridgeOptions opt;
  opt.config_dir = f.dir.path();
  opt.fillers = std::make_shared<core::Fillers>(true, f.dir / "fillers.user.json");
  opt.snippets = std::make_shared<core::Snippets>(f.dir / "snippets.user.json");
  core::IpcServer other("127.0.0.1", 0, std::string("t"));
  core::AppBridge b(other, f.history, f.cfg, opt);
  Json added = b.fillers_add("короче");
  EXPECT_EQ(added["ok"], true);
  EXPECT_EQ(added["entry"]["source"], "user");
  EXPECT_EQ(b.fillers_remove("короче"), (Json{{"ok", true}, {"removed", true}}));
  EXPECT_EQ(b.snippet_add("моя почта", "a@b.c"), (Json{{"ok", true}, {"entry", {{"trigger", "моя почта"}, {"text", "a@b.c"}}}}));
  EXPECT_EQ(b.snippets_view()["items"].size(), 1u);
  EXPECT_EQ(b.snippet_remove("моя почта"), (Json{{"ok", true}, {"removed", true}}));

  b.set_last_transform(Json{{"name", 5}, {"before", "один два"}});
  EXPECT_EQ(b.last_transform_view()["has"], false);
  b.set_last_transform(Json{{"name", "Короче"}, {"before", "один два три"}, {"after", "один три два"}});
  Json view = b.last_transform_view();
  EXPECT_EQ(view["name"], "Короче");
  EXPECT_EQ(view["has"], true);
  std::string before, after;
  for (const auto& seg : view["diff"]) {
    if (seg["op"] != "ins") before += seg["text"].get<std::string>();
    if (seg["op"] != "del") after += seg["text"].get<std::string>();
  }
  EXPECT_EQ(before, "один два три");
  EXPECT_EQ(after, "один три два");
}

}  // namespace
