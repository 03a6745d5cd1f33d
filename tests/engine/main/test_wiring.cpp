// Building the application object from the configuration; a dictation whose history goes to
// the real history file in a temporary data folder; and the real text inserter and global
// hotkeys as the application gets them, on the simulated desktop: records carried whole,
// the components' own errors, callbacks reaching the right entry point, and a system without
// global hooks.
#include "main/wiring.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/bridge/ipc_overlay.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/history.hpp"
#include "core/input/hotkeys.hpp"
#include "platform/sim/desktop.hpp"
#include "support/orvel_doubles.hpp"
#include "ui/overlay.hpp"

using orvel::Json;

TEST(OrvelWiring, OverlayChoice) {
  struct Case {
    bool enabled;
    std::string backend;
    orvel::OverlayKind kind;
  };
  using Kind = orvel::OverlayKind;
  for (const Case& c : std::vector<Case>{{false, "ipc", Kind::None},
                                         {true, "none", Kind::None},
                                         {true, "ipc", Kind::Ipc},
                                         {true, "tk", Kind::Legacy},
                                         {true, "IPC", Kind::Legacy},  // exact comparison
                                         {true, "", Kind::Legacy}}) {
    core::OverlayCfg cfg;
    cfg.enabled = c.enabled;
    cfg.backend = c.backend;
    EXPECT_EQ(orvel::overlay_kind(cfg), c.kind) << c.backend;
    auto overlay = orvel::make_overlay(cfg, orvel::make_page_server(cfg));
    EXPECT_EQ(overlay->enabled(), c.kind != Kind::None);
    EXPECT_EQ(dynamic_cast<core::IpcOverlay*>(overlay.get()) != nullptr, c.kind == Kind::Ipc);
  }
  core::OverlayCfg ipc;
  ipc.backend = "ipc";
  ipc.ipc_port = 9001;
  ipc.ipc_token = "t";
  for (bool hide : {true, false}) {
    ipc.hide_labels = hide;
    auto overlay = std::dynamic_pointer_cast<core::IpcOverlay>(orvel::make_overlay(ipc, orvel::make_page_server(ipc)));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->variant(), hide ? "A2" : "A");
    EXPECT_EQ(overlay->port(), 9001);
  }
}

TEST(OrvelWiring, LegacyOverlayIsTheToolkitOverlayOnItsCorner) {
  core::OverlayCfg cfg;
  cfg.corner = "tl";
  auto overlay = std::dynamic_pointer_cast<ui::Overlay>(orvel::make_overlay(cfg, orvel::make_page_server(cfg)));
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->corner(), "tl");
  EXPECT_TRUE(overlay->enabled());  // until start finds no toolkit
}

TEST(OrvelWiring, ADownloadedModelPathReachesTheInProcessBackendsRecord) {
  core::TempDir data;
  for (const std::string backend : {"llama_cpp", "ollama"}) {
    auto cfg = core::Config::defaults();
    cfg.storage.history_path = (data / "history.jsonl").string();
    cfg.llm.backend = backend;
    auto app = orvel::make_orvel(cfg, data.path(), data.path());
    auto& parts = app->components();
    ASSERT_NE(parts.llm_config, nullptr);
    EXPECT_EQ(static_cast<bool>(parts.set_llm_model_path), backend == "llama_cpp") << backend;
    if (parts.set_llm_model_path) {
      EXPECT_TRUE(parts.set_llm_model_path("/models/дом.gguf"));
      EXPECT_EQ(parts.llm_config->model_path(), "/models/дом.gguf");
    }
  }
}

TEST(OrvelWiring, DefaultConstructionStartsNothing) {
  core::TempDir data;
  auto cfg = core::Config::defaults();
  cfg.storage.history_path = (data / "history.jsonl").string();
  cfg.asr.model_mirror_url.clear();  // the recognition retry below would ask the maker's mirror
  auto app = orvel::make_orvel(cfg, data.path(), data.path());
  EXPECT_EQ(app->sm().state(), core::State::IDLE);
  EXPECT_FALSE(app->recognition().asr_ready());
  EXPECT_FALSE(app->live_settings().paused());
  // The default local backend (Ollama) arms Command Mode; nothing contacts it yet.
  EXPECT_TRUE(app->command_mode().armed());
  EXPECT_TRUE(app->transform_runner().hotkeys().empty());
  // Without a recognition library the retry reports the failure through the start-up path.
  EXPECT_FALSE(app->recognition().init_asr());
  EXPECT_FALSE(app->recognition().asr_error().empty());
}

TEST(OrvelWiring, DictationWritesTheRealHistoryFile) {
  core::TempDir data;
  auto store = std::make_shared<core::History>(data / "history.jsonl");
  testsupport::Rig rig(core::Config::defaults(),
                          [&](testsupport::Rig& r) { r.history_override = store; });
  rig.down(10.0);
  rig.up(11.0);
  rig.settle();
  std::ifstream in(data / "history.jsonl");
  std::string line;
  std::vector<Json> lines;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  const Json& e = lines[0];
  EXPECT_EQ(e["status"], "inserted");
  EXPECT_EQ(e["mode"], "baseline");
  EXPECT_EQ(e["raw_text"], "привет мир");
  std::string id = e["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(e["ts"].get<std::string>().empty());
  // Paste-last reads the same file.
  rig.hook.run([&] { rig.callbacks.on_paste_last(); });
  rig.settle();
  EXPECT_EQ(rig.inserter->insertions.back().text, "привет мир.");
}

namespace {

struct WiredInserter : ::testing::Test {
  core::ScopedOs os{core::Os::Windows};
  platform::sim::Desktop desk;
  core::InsertCfg cfg = [] {
    core::InsertCfg c;
    c.paste_delay_ms = 0;
    c.send_enter_delay_ms = 0;
    return c;
  }();
};

TEST_F(WiredInserter, TargetReachesTheInserterWhole) {
  auto ins = orvel::make_inserter(cfg, desk.services());
  const auto mail = desk.open_window("Почта");
  const auto notes = desk.open_window("Блокнот");
  desk.focus(mail);
  const core::TargetWindow target = ins->capture_target();
  EXPECT_EQ(target.hwnd, mail);
  EXPECT_EQ(target.title, "Почта");
  EXPECT_EQ(target.pid, 0);

  // The user moved on: the text still goes to the captured window, so its handle made it
  // through.
  desk.focus(notes);
  desk.set_clipboard_text("своё");
  const core::InsertResult r = ins->insert("Привет, мир.", target, core::AfterInsert::PressEnter);
  EXPECT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.window_title, "Почта");
  EXPECT_GE(r.latency_ms, 0.0);
  EXPECT_EQ(desk.text_of(mail), "Привет, мир.\n");
  EXPECT_EQ(desk.text_of(notes), "");
  EXPECT_EQ(desk.clipboard_text(), "своё");
}

TEST_F(WiredInserter, ReasonsComeBackUnchanged) {
  auto ins = orvel::make_inserter(cfg, desk.services());
  const auto w = desk.open_window("Блокнот");
  desk.focus(w);
  const core::TargetWindow target = ins->capture_target();
  EXPECT_EQ(ins->insert("   ", target, core::AfterInsert::Stay).reason, "empty");
  desk.close_window(w);
  const core::InsertResult gone = ins->insert("текст", target, core::AfterInsert::Stay);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.reason, "target_gone");
  EXPECT_EQ(gone.latency_ms, 0.0);
}

TEST_F(WiredInserter, SelectionIsReadThroughTheClipboard) {
  auto ins = orvel::make_inserter(cfg, desk.services());
  const auto w = desk.open_window("Редактор", "полный текст");
  desk.set_selection(w, "выделено");
  desk.focus(w);
  desk.set_clipboard_text("своё");
  EXPECT_EQ(ins->capture_selection(), "выделено");
  EXPECT_EQ(desk.clipboard_text(), "своё");
}

TEST_F(WiredInserter, MissingWindowFunctionsGiveTheInsertersError) {
  platform::Services services = desk.services();
  services.windows = nullptr;
  auto ins = orvel::make_inserter(cfg, services);
  EXPECT_THROW(ins->capture_target(), core::InserterError);
}

/// Callbacks recorded by name, the way the orchestrator's entry points would see them.
struct Seen {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void()> make(std::string name) {
    return [this, name] {
      std::lock_guard g(mu);
      names.push_back(name);
    };
  }
  orvel::HotkeyCallbacks callbacks() {
    orvel::HotkeyCallbacks cb;
    cb.on_ptt_down = make("ptt_down");
    cb.on_ptt_up = make("ptt_up");
    cb.on_cancel = make("cancel");
    cb.on_paste_last = make("paste_last");
    cb.on_paste_raw = make("paste_raw");
    cb.on_cmd_down = make("cmd_down");
    cb.on_cmd_up = make("cmd_up");
    cb.on_transform = [this](const std::string& id) {
      std::lock_guard g(mu);
      names.push_back("transform:" + id);
    };
    return cb;
  }
};

TEST(WiredHotkeys, EveryKeyReachesItsOwnCallback) {
  core::ScopedOs os(core::Os::Windows);
  platform::sim::Desktop desk;
  Seen seen;
  core::HotkeysCfg cfg;
  auto hk = orvel::make_hotkeys_factory(cfg, desk.services())(seen.callbacks(), "alt", {{"p1", "ctrl+alt+1"}});
  hk->start();
  EXPECT_TRUE(hk->running());
  struct Step {
    std::vector<std::string> down_up;  // keys pressed in order, released in reverse
    std::vector<std::string> expect;
  };
  const std::vector<Step> steps = {
      {{"caps lock"}, {"ptt_down", "ptt_up"}},
      {{"alt", "caps lock"}, {"cmd_down", "cmd_up"}},
      {{"esc"}, {"cancel"}},
      {{"alt", "shift", "z"}, {"paste_last"}},
      {{"alt", "shift", "x"}, {"paste_raw"}},
      {{"ctrl", "alt", "1"}, {"transform:p1"}},
  };
  for (const Step& s : steps) {
    {
      std::lock_guard g(seen.mu);
      seen.names.clear();
    }
    for (const auto& k : s.down_up) desk.key_down(k);
    for (auto it = s.down_up.rbegin(); it != s.down_up.rend(); ++it) desk.key_up(*it);
    desk.keyboard()->drain();
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.names, s.expect) << s.down_up.back();
  }
  hk->stop();
  EXPECT_FALSE(hk->running());
  desk.tap("caps lock");
  desk.keyboard()->drain();
  std::lock_guard g(seen.mu);
  EXPECT_EQ(seen.names, std::vector<std::string>{"transform:p1"});  // nothing new after stop
}

TEST(WiredHotkeys, DestroyingAStartedObjectRemovesItsHooks) {
  core::ScopedOs os(core::Os::Windows);
  platform::sim::Desktop desk;
  Seen seen;
  {
    auto hk = orvel::make_hotkeys_factory(core::HotkeysCfg{}, desk.services())(seen.callbacks(), "", {});
    hk->start();
  }
  // The callbacks' owner may be gone now: no hook may still call them.
  desk.tap("caps lock");
  desk.tap("esc");
  desk.keyboard()->drain();
  std::lock_guard g(seen.mu);
  EXPECT_TRUE(seen.names.empty());
  // The suppressing hook is gone too: CapsLock reaches the system again.
  EXPECT_TRUE(desk.caps_lock_on());
}

TEST(WiredHotkeys, NoHookFacilityEndsTheRunOnlyWhereHooksExist) {
  struct Case {
    core::Os os;
    bool throws;
  };
  for (const Case& c : {Case{core::Os::Windows, true}, Case{core::Os::Linux, false}}) {
    core::ScopedOs os(c.os);
    core::log::ScopedCapture cap("orvel.hotkeys");
    Seen seen;
    platform::Services none;  // no loader at all, as on Linux
    auto hk = orvel::make_hotkeys_factory(core::HotkeysCfg{}, none)(seen.callbacks(), "alt", {});
    // Linux is known before the start (the pages ask while the model loads); elsewhere only
    // a start can tell.
    EXPECT_EQ(hk->unavailable(), !c.throws);
    if (c.throws) {
      EXPECT_THROW(hk->start(), core::HotkeysError);
      EXPECT_TRUE(cap->messages_at(core::log::ERROR).empty());
    } else {
      EXPECT_NO_THROW(hk->start());
      const auto errors = cap->messages_at(core::log::ERROR);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind("hotkeys: глобальные горячие клавиши недоступны на этой системе — работаю без них: "
                                "hotkeys: библиотека клавиатурных хуков не установлена",
                                0),
                0u)
          << errors[0];
    }
    EXPECT_FALSE(hk->running());
    EXPECT_TRUE(hk->unavailable());  // what the pages are told
    EXPECT_NO_THROW(hk->stop());
  }
  // A Linux desktop whose keyboard loader works is not reported unavailable.
  core::ScopedOs os(core::Os::Linux);
  platform::sim::Desktop desk;
  Seen seen;
  auto hk = orvel::make_hotkeys_factory(core::HotkeysCfg{}, desk.services())(seen.callbacks(), "", {});
  EXPECT_FALSE(hk->unavailable());
  hk->start();
  EXPECT_FALSE(hk->unavailable());
  hk->stop();
}

}  // namespace
