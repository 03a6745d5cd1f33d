// The bridge's request table through a real page, and the requests of components this
// build does not carry (transform presets, the studio, the macOS permissions).
#include <gtest/gtest.h>

#include "core/system/permissions.hpp"
#include "core/foundation/paths.hpp"
#include "support/bridge_fixture.hpp"
#include "support/ws_client.hpp"

using core::Json;
using test_support::Bridge;

namespace {

// Every key of the request table, in registration order.
const std::vector<std::string> kKeys = {
    "get:overview", "get:settings", "get:llm_models", "get:theme", "cmd:set_theme", "get:hardware",
    "get:diagnostics", "get:audio_devices", "cmd:save_diagnostics", "cmd:set_audio_device", "cmd:mic_monitor",
    "cmd:onboarding_done", "get:permissions", "cmd:open_settings_pane", "cmd:request_permission",
    "cmd:set_cleaning_mode", "cmd:set_strict_local", "cmd:set_paused", "cmd:set_config", "cmd:set_autostart",
    "cmd:clear_history", "get:history", "cmd:delete_history_entry", "cmd:report_history_entry",
    "cmd:retry_cleanup", "cmd:retry_transcript", "cmd:download_history_audio", "cmd:eval_correct",
    "cmd:send_feedback", "get:glossary", "get:glossary_export", "cmd:glossary_add", "cmd:glossary_remove",
    "cmd:glossary_update", "cmd:glossary_add_set", "cmd:glossary_import", "cmd:glossary_learn",
    "cmd:glossary_suggest", "cmd:glossary_approve", "cmd:glossary_dismiss", "cmd:glossary_clear_user",
    "get:contribution_preview", "get:contribution_journal", "cmd:contribute_flush", "cmd:wipe_data",
    "cmd:fillers_add", "cmd:fillers_remove", "get:transforms", "get:last_transform", "cmd:transform_add",
    "cmd:transform_update", "cmd:transform_remove", "get:snippets", "cmd:snippet_add", "cmd:snippet_remove",
    "get:update_status", "get:runtime_status", "cmd:retry_runtime", "cmd:retry_asr", "cmd:open_url",
    "cmd:studio_transcribe", "cmd:studio_transcribe_batch", "get:studio_queue", "cmd:studio_select",
    "get:studio_status", "cmd:studio_cancel", "cmd:studio_export", "get:studio_result", "cmd:studio_edit",
    "cmd:studio_summarize", "get:studio_summary", "cmd:studio_export_summary",
};

TEST(AppBridgeTable, EveryKeyAnswersARequestWithoutFields) {
  ASSERT_EQ(kKeys.size(), 72u);
  ASSERT_EQ(std::set<std::string>(kKeys.begin(), kKeys.end()).size(), 72u);
  Bridge b;
  b.opt.diagnostics_report = [] { return std::string("отчёт"); };
  b.build();
  ASSERT_TRUE(b.server.start());
  {
    testsupport::WsClient page(b.server.bound_port(), "/main?token=t");
    ASSERT_EQ(page.read(), R"({"type": "ready"})");
    int id = 0;
    for (const std::string& key : kKeys) {
      const auto colon = key.find(':');
      Json req = {{"type", key.substr(0, colon)}, {"name", key.substr(colon + 1)}, {"id", ++id}};
      page.send_text(req.dump());
      auto reply = page.read();
      ASSERT_TRUE(reply) << key;
      Json r = core::loads(*reply);
      EXPECT_EQ(r["id"], id) << key;
      EXPECT_NE(r.value("error", ""), "неизвестный запрос: " + key);
    }
  }
  b.server.stop();
}

TEST(AppBridgeTable, TransformPresetsAreNotCarried) {
  Bridge b;
  b.cfg.transforms.enabled = true;
  auto& bridge = b.build();
  EXPECT_EQ(bridge.transforms_view(), (Json{{"available", false}, {"enabled", true}, {"items", Json::array()}}));
  for (auto& fn : std::vector<std::function<void()>>{[&] { bridge.transform_add("Короче", "Сократи", ""); },
                                                      [&] { bridge.transform_update("t", "a", "b", ""); },
                                                      [&] { bridge.transform_remove("t"); }}) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "трансформы недоступны (ядро без IPC-оверлея)");
    }
  }
}

TEST(AppBridgeTable, StudioAnswersWithoutItsQueue) {
  Bridge b;
  auto& s = b.build();
  const Json no = {{"ok", false}, {"error", "студия недоступна"}};
  const Json no_start = {{"ok", false}, {"error", "студия недоступна (ядро без IPC)"}};
  EXPECT_EQ(s.studio_transcribe("a.mp3", "", nullptr, nullptr, nullptr), no_start);
  EXPECT_EQ(s.studio_transcribe_batch(Json::array({"a.mp3"}), "", nullptr, nullptr, nullptr), no_start);
  EXPECT_EQ(s.studio_queue(), (Json{{"available", false}, {"items", Json::array()}, {"active", -1}}));
  EXPECT_EQ(s.studio_status(), (Json{{"available", false}, {"state", "idle"}, {"pct", 0}}));
  EXPECT_EQ(s.studio_result(), (Json{{"available", false}}));
  EXPECT_EQ(s.studio_summary(), (Json{{"available", false}}));
  for (const Json& r : {s.studio_select(0), s.studio_cancel(), s.studio_export("srt", ""), s.studio_edit(Json::object()),
                        s.studio_summarize(), s.studio_export_summary("md", "")})
    EXPECT_EQ(r, no);
}

TEST(AppBridgeTable, SpeakerCounts) {
  struct Case {
    Json in;
    std::optional<long long> out;
  } cases[] = {{0, std::nullopt},   {"0", std::nullopt},   {"", std::nullopt},  {nullptr, std::nullopt},
               {-2, std::nullopt},  {"abc", std::nullopt}, {"2.5", std::nullopt}, {Json::array({3}), std::nullopt},
               {3, 3},              {"3", 3},              {" 3 ", 3},          {3.7, 3},
               {true, 1}};
  for (const auto& c : cases) EXPECT_EQ(core::AppBridge::_num_speakers(c.in), c.out) << c.in.dump();
}

TEST(AppBridgeTable, PermissionsOutsideMacos) {
  for (core::Os os : {core::Os::Windows, core::Os::Linux}) {
    core::ScopedOs scoped(os);
    EXPECT_EQ(core::permissions::all_status(),
              (Json{{"platform", os == core::Os::Windows ? "windows" : "other"}, {"needed", false},
                    {"microphone", "n/a"}, {"accessibility", "n/a"}, {"input_monitoring", "n/a"},
                    {"all_granted", true}}));
    EXPECT_FALSE(core::permissions::open_settings_pane("microphone"));
    EXPECT_TRUE(core::permissions::request_permission("microphone"));
    EXPECT_FALSE(core::permissions::request_permission("camera"));
  }
  core::ScopedOs mac(core::Os::MacOS);
  Json status = core::permissions::all_status();
  EXPECT_EQ(status["needed"], true);
  EXPECT_EQ(status["all_granted"], false);  // statuses that cannot be read are not granted
}

}  // namespace
