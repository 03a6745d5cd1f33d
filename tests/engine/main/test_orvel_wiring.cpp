// Building the application object from the configuration, and a dictation whose history
// goes to the real history file in a temporary data folder.
#include "main/orvel_wiring.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/history/history.hpp"
#include "core/bridge/ipc_overlay.hpp"
#include "base/json.hpp"
#include "support/orvel_doubles.hpp"
#include "ui/overlay.hpp"

using orvel::Json;

// Each row sends an enabled flag and a backend string through overlay_kind and make_overlay. The
// kind is compared as text, while the built object is judged by enabled() and by a cast to
// core::IpcOverlay.
TEST(OrvelWiring, OverlayChoice) {
  struct Case {
    bool enabled;
    std::string backend;
    std::string kind;
  };
  // The disabled flag wins over the backend: {false, "ipc"} gives "none". The strings tested other
  // than "none" and "ipc" fall to "legacy", the empty one included.
  for (const Case& c : std::vector<Case>{{false, "ipc", "none"},
                                         {true, "none", "none"},
                                         {true, "ipc", "ipc"},
                                         {true, "tk", "legacy"},
                                         {true, "IPC", "legacy"},  // exact comparison
                                         {true, "", "legacy"}}) {
    core::OverlayCfg cfg;
    cfg.enabled = c.enabled;
    cfg.backend = c.backend;
    EXPECT_EQ(orvel::overlay_kind(cfg), c.kind) << c.backend;
    // The result is dereferenced on the next line, so make_overlay has to return an object for
    // "none" too, one whose enabled() is false.
    auto overlay = orvel::make_overlay(cfg);
    EXPECT_EQ(overlay->enabled(), c.kind != "none");
    EXPECT_EQ(dynamic_cast<core::IpcOverlay*>(overlay.get()) != nullptr, c.kind == "ipc");
  }
  core::OverlayCfg ipc;
  ipc.backend = "ipc";
  ipc.ipc_port = 9001;
  ipc.ipc_token = "t";
  for (bool hide : {true, false}) {
    ipc.hide_labels = hide;
    auto overlay = std::dynamic_pointer_cast<core::IpcOverlay>(orvel::make_overlay(ipc));
    // The cast yields null for another overlay type, so the test stops here before variant() and
    // port() use the pointer.
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->variant(), hide ? "A2" : "A");
    EXPECT_EQ(overlay->port(), 9001);
  }
}

TEST(OrvelWiring, LegacyOverlayQueuesStatuses) {
  ui::Overlay overlay(true, "br");
  overlay.recording();
  overlay.command_backend(true);
  overlay.error("x");
  overlay.on_state(core::State::IDLE, core::State::RECORDING, nullptr);  // explicit calls only
  // The queue keeps call order. The error's own text "x" does not show up, and the on_state change
  // to RECORDING adds no second "Запись".
  EXPECT_EQ(overlay.pending(), (std::vector<std::string>{"Запись", "Команда · ОБЛАКО", "Ошибка"}));
}

TEST(OrvelWiring, DefaultConstructionStartsNothing) {
  core::TempDir data;
  auto cfg = core::Config::defaults();
  // Set before the application is built, so its history stays inside the temporary folder.
  cfg.storage.history_path = (data / "history.jsonl").string();
  auto app = orvel::make_orvel(cfg, data.path(), data.path());
  EXPECT_EQ(app->sm().state(), core::State::IDLE);
  EXPECT_FALSE(app->asr_ready());
  EXPECT_FALSE(app->paused());
  // No language model is configured in this build: Command Mode stays unarmed.
  EXPECT_FALSE(app->command_mode_armed());
  EXPECT_TRUE(app->transform_hotkeys().empty());
  // Without a recognition library the retry reports the failure through the start-up path.
  EXPECT_FALSE(app->init_asr());
  EXPECT_FALSE(app->asr_error().empty());
}

TEST(OrvelWiring, DictationWritesTheRealHistoryFile) {
  core::TempDir data;
  auto store = std::make_shared<core::History>(data / "history.jsonl");
  // The setup callback replaces the rig's history with an adapter over the real core::History, so
  // the dictation ends up in the file read below.
  orvel::testing::Rig rig(core::Config::defaults(),
                          [&](orvel::testing::Rig& r) { r.history_override = orvel::adapt_history(store); });
  rig.down(10.0);
  rig.up(11.0);
  // Must come before the file is opened, because the read expects a finished entry.
  rig.settle();
  std::ifstream in(data / "history.jsonl");
  std::string line;
  std::vector<Json> lines;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  // Stops the test before lines[0] is indexed on an empty list.
  ASSERT_EQ(lines.size(), 1u);
  const Json& e = lines[0];
  EXPECT_EQ(e["status"], "inserted");
  EXPECT_EQ(e["mode"], "baseline");
  EXPECT_EQ(e["raw_text"], "привет мир");
  std::string id = e["id"];
  // The id is 12 characters, each a lowercase hexadecimal digit.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(e["ts"].get<std::string>().empty());
  // Paste-last reads the same file.
  rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  rig.settle();
  // The stored raw_text has no full stop but the pasted text does, so paste-last takes the
  // processed text and not the raw one.
  EXPECT_EQ(rig.inserter->insertions.back().text, "привет мир.");
}
