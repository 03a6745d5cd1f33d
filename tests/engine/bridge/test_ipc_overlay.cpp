#include "core/bridge/ipc_overlay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/ws_client.hpp"

namespace {

using core::Json;

std::shared_ptr<core::IpcServer> page_server(int port, const std::string& token) {
  return std::make_shared<core::IpcServer>("127.0.0.1", port, token);
}

TEST(IpcOverlay, PillsReachThePageWithVariantPrivacyAndLabel) {
  core::IpcOverlay overlay(page_server(0, "t"), "B");
  EXPECT_EQ(overlay.variant(), "A");
  overlay.recording();  // before start: nothing is sent, nothing is cached
  EXPECT_FALSE(overlay.server().last_state().has_value());
  overlay.start();
  testsupport::WsClient page(overlay.server().bound_port(), "/overlay?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");

  overlay.recording();
  overlay.error("Микрофон недоступен");
  overlay.error("");
  overlay.command_backend(true);
  overlay.command_backend(false);
  overlay.set_status("ignored");
  for (core::State s : {core::State::STOPPING, core::State::CLEANING, core::State::CANCELLED,
                        core::State::INTERRUPTED, core::State::IDLE})
    overlay.on_state(core::State::IDLE, s, nullptr);
  auto push = [](const std::string& state, const std::string& privacy, const std::string& label) {
    return R"({"type": "state", "state": ")" + state + R"(", "variant": "A", "privacy": ")" + privacy +
           R"(", "label": )" + label + "}";
  };
  for (const auto& expected : {push("listen", "local", "null"), push("error", "local", "\"Микрофон недоступен\""),
                               push("error", "local", "null"), push("cmdCloud", "cloud", "null"),
                               push("cmdLocal", "local", "null"), push("clean", "local", "null"),
                               push("cancel", "local", "null"), push("idle", "local", "null")})
    EXPECT_EQ(page.read(), expected);
  overlay.done();  // a marker: the second "idle" above was never sent
  EXPECT_EQ(page.read(), push("done", "local", "null"));
  overlay.stop();
}

// The engine reports a step both through the state machine and by an explicit call, in either
// order; the page must see each pill once, and a pill again once another came between.
TEST(IpcOverlay, EachPillIsPushedOncePerChange) {
  using core::State;
  core::IpcOverlay overlay(page_server(0, "t"));
  overlay.start();
  testsupport::WsClient page(overlay.server().bound_port(), "/overlay?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  const std::vector<std::function<void()>> dictation = {
      [&] { overlay.on_state(State::IDLE, State::RECORDING, nullptr); },
      [&] { overlay.recording(); },
      [&] { overlay.on_state(State::RECORDING, State::STOPPING, nullptr); },
      [&] { overlay.processing(); },
      [&] { overlay.on_state(State::STOPPING, State::TRANSCRIBING, nullptr); },
      [&] { overlay.on_state(State::TRANSCRIBING, State::CLEANING, nullptr); },
      [&] { overlay.on_state(State::CLEANING, State::INSERTING, nullptr); },
      [&] { overlay.on_state(State::INSERTING, State::DONE, nullptr); },
      [&] { overlay.done(); },
      [&] { overlay.on_state(State::DONE, State::IDLE, nullptr); },
      [&] { overlay.hide(); },
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& step : dictation) step();
  overlay.error("Микрофон недоступен");
  overlay.error("Микрофон недоступен");
  for (int round = 0; round < 2; ++round)
    for (const char* expected : {"listen", "recognize", "clean", "insert", "done", "idle"})
      EXPECT_EQ(Json::parse(page.read().value())["state"], expected) << "round " << round;
  const auto error = Json::parse(page.read().value());
  EXPECT_EQ(error["state"], "error");
  EXPECT_EQ(error["label"], "Микрофон недоступен");
  overlay.hide();
  EXPECT_EQ(Json::parse(page.read().value())["state"], "idle");  // nothing else came before it
  overlay.stop();
}

TEST(IpcOverlay, FailedStartSendsNothing) {
  core::IpcOverlay first(page_server(0, "t"));
  first.start();
  core::IpcOverlay second(page_server(first.server().bound_port(), "t"));
  second.start();
  second.done();
  EXPECT_FALSE(second.server().last_state().has_value());
  first.stop();
}

TEST(IpcOverlay, StoppingSendsNothingAndRecordingStates) {
  EXPECT_EQ(core::pill_for_state(core::State::STOPPING), std::nullopt);
  EXPECT_EQ(core::pill_for_state(core::State::RECORDING), "listen");
  EXPECT_EQ(core::pill_for_state(core::State::TRANSCRIBING), "recognize");
  EXPECT_EQ(core::pill_for_state(core::State::INSERTING), "insert");
  EXPECT_EQ(core::pill_for_state(core::State::DONE), "done");
  EXPECT_EQ(core::pill_for_state(core::State::ERROR), "error");
}

}  // namespace
