/*
 * Drives the overlay against a real IpcServer on the loopback address and reads what a connected
 * page receives. Pills come from two sides, direct calls such as recording() or done() and state
 * changes passed to on_state(), and both end in the same "state" frames. The order matters: the
 * server starts first, then the overlay, and the page reads its "ready" frame before any pill. As
 * frames arrive in order, a test shows that nothing was sent by sending a known frame afterwards
 * and checking that it comes next.
 */
#include "core/bridge/ipc_overlay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/log.hpp"
#include "support/ws_client.hpp"

namespace {

using core::Json;

// Port 0 takes any free port, read back with bound_port() after the start; a fixed port lets a
// test provoke a clash. The test and the overlay share the server.
std::shared_ptr<core::IpcServer> page_server(int port, const std::string& token) {
  return std::make_shared<core::IpcServer>("127.0.0.1", port, token);
}

TEST(IpcOverlay, PillsReachThePageWithVariantPrivacyAndLabel) {
  auto server = page_server(0, "t");
  core::IpcOverlay overlay(server, "B");
  // The overlay was created with "B" but reports "A", and the frames below carry "A" too.
  EXPECT_EQ(overlay.variant(), "A");
  ASSERT_TRUE(server->start());
  overlay.recording();  // before start: nothing is sent, nothing is cached
  EXPECT_FALSE(server->last_state().has_value());
  overlay.start();
  testsupport::WsClient page(server->bound_port(), "/overlay?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");

  overlay.recording();
  // The state is "error" both times, yet both frames are sent, because the label changes from a
  // text to null. An empty message is sent as null and not as "".
  overlay.error("Микрофон недоступен");
  overlay.error("");
  overlay.command_backend(true);
  overlay.command_backend(false);
  // Five states lead to three frames: STOPPING has no pill of its own, and one of the others
  // repeats the pill before it.
  for (core::State s : {core::State::STOPPING, core::State::CLEANING, core::State::CANCELLED,
                        core::State::INTERRUPTED, core::State::IDLE})
    overlay.on_state(core::State::IDLE, s, nullptr);
  // Builds the exact text of a frame. `label` is inserted as it stands, so it has to be JSON
  // already: null, or a text with its quotes.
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
  server->stop();
}

// The engine reports a step both through the state machine and by an explicit call, in either
// order; the page must see each pill once, and a pill again once another came between.
TEST(IpcOverlay, EachPillIsPushedOncePerChange) {
  using core::State;
  auto server = page_server(0, "t");
  core::IpcOverlay overlay(server);
  ASSERT_TRUE(server->start());
  overlay.start();
  testsupport::WsClient page(server->bound_port(), "/overlay?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  // Eleven calls for six pills. The state change comes first for recording and done, while
  // processing() comes ahead of TRANSCRIBING, so both orders are covered.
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
  // The second round must send all six pills again: "listen" follows the "idle" that closed the
  // first, so it is a change. 22 calls give 12 frames.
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
  // If the repeated error had been sent, it would be read here in place of "idle".
  overlay.hide();
  EXPECT_EQ(Json::parse(page.read().value())["state"], "idle");  // nothing else came before it
  overlay.stop();
  server->stop();
}

TEST(IpcOverlay, FailedStartSendsNothing) {
  auto first_server = page_server(0, "t");
  core::IpcOverlay first(first_server);
  ASSERT_TRUE(first_server->start());
  first.start();
  // Takes the port the first server is already holding, so this server's start has to fail.
  auto second_server = page_server(first_server->bound_port(), "t");
  core::IpcOverlay second(second_server);
  EXPECT_FALSE(second_server->start());
  // Starting the overlay on a server that is down leaves it silent: done() neither sends a pill
  // nor stores one as the last state.
  second.start();
  second.done();
  EXPECT_FALSE(second_server->last_state().has_value());
  first.stop();
  first_server->stop();
}

// The server's life is its owner's: the overlay neither starts it nor stops it, and says when
// it finds it down.
TEST(IpcOverlay, LeavesTheServersLifeToItsOwner) {
  auto server = page_server(0, "t");
  core::IpcOverlay overlay(server);
  {
    core::log::ScopedCapture cap("orvel.ipc_overlay");
    // The server has not been started yet. The overlay logs this and leaves the server down.
    overlay.start();
    EXPECT_FALSE(server->serving());
    EXPECT_TRUE(cap->contains("ipc-overlay: IPC не поднялся — пилюля не будет обновляться"));
  }
  overlay.done();
  EXPECT_FALSE(server->last_state().has_value());

  // A second overlay on the same server, started this time after the server is up, sends normally.
  core::IpcOverlay started(server);
  ASSERT_TRUE(server->start());
  started.start();
  testsupport::WsClient page(server->bound_port(), "/overlay?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  started.recording();
  EXPECT_EQ(Json::parse(page.read().value())["state"], "listen");
  started.stop();
  EXPECT_TRUE(server->serving());
  started.done();  // after its stop the overlay sends nothing, though the server still serves
  // Sent by the server itself, so it reaches the page although the overlay has stopped. It would
  // come second if done() had still sent a pill.
  server->broadcast(Json{{"type", "marker"}});
  EXPECT_EQ(Json::parse(page.read().value())["type"], "marker");
  server->stop();
}

TEST(IpcOverlay, StoppingSendsNothingAndRecordingStates) {
  // No value means that the state sends nothing and the page keeps its current pill. In a
  // dictation "listen" therefore stays until processing() or TRANSCRIBING brings "recognize".
  EXPECT_EQ(core::pill_for_state(core::State::STOPPING), std::nullopt);
  EXPECT_EQ(core::pill_for_state(core::State::RECORDING), "listen");
  EXPECT_EQ(core::pill_for_state(core::State::TRANSCRIBING), "recognize");
  EXPECT_EQ(core::pill_for_state(core::State::INSERTING), "insert");
  EXPECT_EQ(core::pill_for_state(core::State::DONE), "done");
  EXPECT_EQ(core::pill_for_state(core::State::ERROR), "error");
}

}  // namespace
