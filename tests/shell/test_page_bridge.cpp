/*
 * Checks the path of a page's request through the shell: the capability decides whether a window
 * may ask for an operation, and the bridge then turns it into a host call or a shell command and
 * replies with `ok` plus `data` or `error`. The bridge tests run against FakeWebHost, whose call
 * list shows what really reached the host. The remaining tests cover what pages are served with:
 * the content policy, the embedded assets and the bridge script.
 */
#include "webhost/page_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/capability.hpp"
#include "app/content_policy.hpp"
#include "support/fake_web_host.hpp"
#include "webhost/assets.hpp"
#include "webhost/bridge_script.hpp"

namespace shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeWebHost;

// `host` is declared before `bridge` because the bridge is built on it. The command handler
// captures `this`, so a fixture must stay where it was made. The handler knows one command,
// `core_status`, and answers nullopt to others.
struct BridgeFixture {
  FakeWebHost host;
  std::vector<std::string> commands;
  PageBridge bridge{host,
                    [this](const std::string& name, const Json&) -> std::optional<Json> {
                      commands.push_back(name);
                      if (name == "core_status") return Json{{"spawned", false}};
                      return std::nullopt;
                    },
                    nullptr};
  // `run` is never called here, so the windows are put in by hand; without them `exists` would
  // deny each label.
  BridgeFixture() {
    for (const char* l : {"overlay", "main", "settings", "onboarding", "studio"}) host.windows[l] = {};
  }
  // Wraps the arguments as a page request and returns the reply. This works because the bridge
  // replies before `handle` returns: the callback writes to a local variable, which a later reply
  // would find gone. With no reply at all the result is a null Json.
  Json call(const std::string& label, const std::string& op, Json args = Json::object()) {
    Json out;
    bridge.handle(label, Json{{"op", op}, {"args", std::move(args)}}, [&](const Json& r) { out = r; });
    return out;
  }
};

// `check_permission` returns the error text, or nothing when the operation is granted, hence the
// negation in the check.
TEST(Capability, GrantedAndRefusedOperations) {
  struct Case {
    const char* op;
    bool allowed;
  } cases[] = {
      {"event.emit", true},         {"app.version", true},          {"window.show", true},
      {"window.unminimize", true},  {"window.set_focus", true},     {"window.hide", true},
      {"window.minimize", true},    {"window.close", true},         {"window.start_dragging", true},
      {"dialog.open", true},        {"dialog.save", true},          {"updater.check", true},
      {"process.restart", true},    {"window.create", false},       {"window.set_size", false},
      {"window.set_position", false}, {"window.set_ignore_cursor_events", false}, {"dialog.message", false},
      {"dialog.ask", false},        {"dialog.confirm", false},      {"process.exit", false},
  };
  for (const auto& c : cases)
    for (const char* label : {"main", "overlay", "studio"})
      EXPECT_EQ(!check_permission(label, c.op).has_value(), c.allowed) << c.op << " in " << label;
  // A label outside the capability is refused even an operation that the listed windows have. An
  // operation the bridge doesn't know gets its own message, not the one about a lacking
  // permission.
  EXPECT_TRUE(check_permission("elsewhere", "window.show"));
  EXPECT_EQ(check_permission("main", "fs.read"), "неизвестная операция моста: fs.read");
}

// The permission in the message follows from the operation: `window.set_position` becomes
// `window:allow-set-position`, with hyphens for underscores.
TEST(PageBridge, ACallOutsideTheCapabilityGetsThePermissionError) {
  BridgeFixture f;
  const Json r = f.call("main", "window.set_position", {{"x", 0}, {"y", 0}});
  EXPECT_EQ(r, Json({{"ok", false},
                     {"error", "window.set_position запрещено: у окна main нет разрешения window:allow-set-position"}}));
  // The fake records attempts that fail too, so an empty list proves the refusal came before the
  // host was asked.
  EXPECT_TRUE(f.host.calls.empty());
  EXPECT_EQ(f.call("main", "process.exit")["ok"], false);
}

TEST(PageBridge, ShellCommandsFromEveryWindow) {
  BridgeFixture f;
  for (const char* label : {"overlay", "main", "settings", "onboarding", "studio"})
    EXPECT_EQ(f.call(label, "invoke", {{"cmd", "core_status"}}), Json({{"ok", true}, {"data", {{"spawned", false}}}}));
  // The handler's nullopt, meaning not my command, becomes an error reply that names the command.
  EXPECT_EQ(f.call("main", "invoke", {{"cmd", "delete_everything"}}),
            Json({{"ok", false}, {"error", "команда delete_everything не найдена"}}));
}

// Without a `label` argument the operation applies to the window that sent the request:
// `window.minimize` from studio minimizes studio.
TEST(PageBridge, WindowOperationsOnThisOrAnotherWindow) {
  BridgeFixture f;
  EXPECT_EQ(f.call("main", "window.show", {{"label", "settings"}})["ok"], true);
  EXPECT_EQ(f.call("main", "window.set_focus", {{"label", "settings"}})["ok"], true);
  EXPECT_EQ(f.call("studio", "window.minimize")["ok"], true);
  EXPECT_EQ(f.call("main", "window.show", {{"label", "nowhere"}})["ok"], true);  // silently nothing
  f.host.failing.insert("unminimize main");
  EXPECT_EQ(f.call("main", "window.unminimize")["ok"], true);  // failures are not reported
  // "show nowhere" is absent although the fake would have recorded it, so the bridge dropped the
  // call before `show`. "unminimize main" is there because that call was made and failed.
  EXPECT_THAT(f.host.calls, ElementsAre("show settings", "focus settings", "minimize studio", "unminimize main"));
  EXPECT_EQ(f.call("settings", "window.current"), Json({{"ok", true}, {"data", {{"label", "settings"}}}}));
  EXPECT_EQ(f.call("main", "window.exists", {{"label", "studio"}})["data"], true);
  EXPECT_EQ(f.call("main", "window.exists", {{"label", "nowhere"}})["data"], false);
}

TEST(PageBridge, EventsVersionDialogsAndRestart) {
  BridgeFixture f;
  EXPECT_EQ(f.call("main", "event.emit", {{"event", "goto-glossary"}, {"payload", nullptr}})["ok"], true);
  // Unlike `event.emit`, which reaches the host as an event, this goes to a single page as a
  // message of type "event" carrying the name and payload.
  EXPECT_EQ(f.call("main", "event.emit_to", {{"target", "settings"}, {"event", "x"}, {"payload", 1}})["ok"], true);
  EXPECT_EQ(f.call("main", "app.version"), Json({{"ok", true}, {"data", "0.5.0"}}));
  // One entry per dialog: two files, an empty choice, one file to save to. The fourth dialog below
  // finds the queue empty, which the fake reports as a failure.
  f.host.dialog_answers = {{"/a.mp3", "/b.wav"}, {}, {"/out.srt"}};
  EXPECT_EQ(f.call("studio", "dialog.open", {{"title", "Выберите"}, {"multiple", true}})["data"],
            Json::array({"/a.mp3", "/b.wav"}));
  // An empty choice is a null result, kept apart from the failed dialog further down, whose `ok`
  // is false.
  EXPECT_EQ(f.call("studio", "dialog.open", {{"title", "Выберите"}})["data"], nullptr);
  // Saving gives a plain string, where opening with `multiple` gives an array.
  EXPECT_EQ(f.call("studio", "dialog.save", {{"title", "Сохранить"}})["data"], "/out.srt");
  EXPECT_EQ(f.call("studio", "dialog.save")["ok"], false);  // the dialog itself failed
  // The capability grants `updater.check`, so this error comes from the bridge's handling of it
  // and not from the permission check.
  EXPECT_EQ(f.call("main", "updater.check"), Json({{"ok", false}, {"error", "обновление недоступно в этой сборке"}}));
  EXPECT_EQ(f.call("main", "process.restart")["ok"], true);
  EXPECT_THAT(f.host.calls,
              ElementsAre("emit goto-glossary null", "send settings {\"type\":\"event\",\"event\":\"x\",\"payload\":1}",
                          "open_dialog studio Выберите", "open_dialog studio Выберите", "save_dialog studio Сохранить",
                          "save_dialog studio ", "restart"));
}

TEST(ContentPolicy, ReleasePolicyWithScriptHashes) {
  const std::string release = base_policy(false);
  EXPECT_EQ(release,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src 'self' ws://127.0.0.1:*; object-src 'none'; base-uri 'self'; "
            "form-action 'self'");
  // The first 60 characters end right after the second "'sha256-", so they show the hashes placed
  // after 'self' inside `script-src`, in the order given, with the directive before it unchanged.
  EXPECT_EQ(policy_with_script_hashes(release, {"AAA=", "BBB="}).substr(0, 60),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-");
  EXPECT_THAT(base_policy(true), HasSubstr("connect-src 'self' ws://127.0.0.1:* ws://localhost:1420 http://localhost:1420;"));
}

TEST(Assets, EmbeddedPagesAreServedWithThePolicy) {
  AssetServer server(embedded::assets(), "POLICY");
  for (const char* page : {"/main.html", "/settings.html", "/onboarding.html", "/studio.html", "/overlay.html"}) {
    auto served = server.serve(page);
    ASSERT_TRUE(served) << page;
    EXPECT_EQ(served->mime, "text/html; charset=utf-8");
    EXPECT_EQ(served->headers.at("Content-Security-Policy"), "POLICY");
    EXPECT_THAT(served->body, HasSubstr("<html"));
  }
  // The query plays no part in finding the page, which matters because pages are loaded with their
  // connection address in it.
  EXPECT_TRUE(server.serve("/main.html?ws=127.0.0.1:1&token=x"));
  EXPECT_FALSE(server.serve("/nothing.html"));
  // A path with ".." isn't resolved to the page it would lead to; it simply finds nothing.
  EXPECT_FALSE(server.serve("/../main.html"));
  EXPECT_FALSE(embedded::script_hashes().empty());
  for (const auto& h : embedded::script_hashes()) EXPECT_EQ(h.size(), 44u);  // base64 of 32 bytes
  // Three bytes of plain text in place of packed data: `decompress` has to report failure instead
  // of returning a body.
  const EmbeddedAsset damaged{"/x", "text/plain", reinterpret_cast<const unsigned char*>("xyz"), 3, 10};
  EXPECT_FALSE(decompress(damaged));
}

// The script is only searched for these names here, not run.
TEST(BridgeScript, DefinesTheQuilloryObject) {
  const std::string js = bridge_script();
  EXPECT_THAT(js, HasSubstr("Object.defineProperty(window, 'quillory'"));
  EXPECT_THAT(js, HasSubstr("__quilloryReceive"));
}

}  // namespace
}  // namespace shell
