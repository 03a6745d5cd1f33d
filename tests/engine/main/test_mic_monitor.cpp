// test_mic_monitor.cpp: the microphone level monitor over the scripted backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "base/log.hpp"
#include "core/audio/recorder.hpp"
#include "support/scripted_audio.hpp"

namespace {

using core::DeviceValue;
using core::HostApiKind;
using core::MicMonitor;
using testsupport::ScriptedBackend;

// A scripted backend with three microphones, numbered in the order they are added; the tests use
// those numbers as device values. The mutex guards levels both where the callback appends and
// where got() reads.
struct MonitorFixture : testing::Test {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  core::log::ScopedCapture logs{"orvel.recorder"};
  std::mutex mu;
  std::vector<double> levels;

  MonitorFixture() {
    const int mme = backend->add_host("MME", HostApiKind::mme);
    backend->add("Mic A", mme, 2, 0, 48000.0);  // 0
    backend->add("Mic B", mme, 1, 0, 0.0);      // 1: no default rate
    backend->add("Mic C", mme, 1, 0, 22050.7);  // 2
    backend->default_in = 0;
  }
  // Returned as a temporary, so the monitor is built directly in the caller's variable without a
  // copy or move. Its callback writes into this fixture. An empty device means the system default,
  // and 16000 is the rate used when the device offers none.
  MicMonitor make(DeviceValue device = {}) {
    return MicMonitor(
        [this](double level) {
          std::lock_guard lock(mu);
          levels.push_back(level);
        },
        16000, std::move(device), backend->loader());
  }
  // Hands out a copy taken under the lock, so a test can index it without holding the mutex.
  std::vector<double> got() {
    std::lock_guard lock(mu);
    return levels;
  }
};

TEST(MicMonitorLevel, IsEightTimesTheRmsCappedAtOne) {
  struct Case {
    std::vector<float> block;
    std::optional<double> level;
  };
  // Alternating signs give a mean of zero but a real RMS: 0.05 becomes 0.4, 0.125 just reaches
  // 1.0, and 0.9 would be 7.2 but is capped. An empty block, or one holding a NaN, has no level at
  // all.
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, 0.0},
      {{0.05f, -0.05f, 0.05f, -0.05f}, 0.05 * 8.0},
      {{0.125f, -0.125f}, 1.0},
      {{0.9f, -0.9f}, 1.0},
      {{}, std::nullopt},
      {{NAN, 0.1f}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto level = MicMonitor::level_of(c.block.data(), c.block.size());
    // Both sides must agree on having a level before either is dereferenced.
    ASSERT_EQ(level.has_value(), c.level.has_value());
    if (level) {
      EXPECT_NEAR(*level, *c.level, 1e-6);
    }
  }
}

TEST_F(MonitorFixture, ReportsOneLevelPerBlockOnOneChannelAtTheDeviceRate) {
  MicMonitor m = make();
  ASSERT_TRUE(m.start());
  EXPECT_TRUE(m.is_active());
  ASSERT_TRUE(backend->deliver({0.0f, 0.0f}));
  ASSERT_TRUE(backend->deliver({0.05f, -0.05f}));
  m.stop();
  EXPECT_FALSE(m.is_active());
  // The silent block counts as well: it reports a level of 0 instead of being skipped.
  ASSERT_EQ(got().size(), 2u);
  EXPECT_NEAR(got()[1], 0.4, 1e-6);
  auto req = backend->streams().at(0)->request;
  // Mic A has two input channels, yet only one is requested, and its own 48000 wins over the
  // configured 16000.
  EXPECT_EQ(req.channels, 1);
  EXPECT_EQ(req.samplerate, 48000.0);
  EXPECT_EQ(backend->streams().at(0)->close_calls, 1);
}

TEST_F(MonitorFixture, RateFallsBackToTheConfiguredOne) {
  struct Case {
    DeviceValue device;
    bool info_fails;
    double rate;
  };
  // Device 1 has a default rate of 0, so 16000 is used. Device 2's 22050.7 is cut to 22050, where
  // rounding would give 22051. In the last row the default device's info cannot be read, which
  // also leads to 16000.
  const Case cases[] = {{1, false, 16000.0}, {2, false, 22050.0}, {std::monostate{}, true, 16000.0}};
  for (const Case& c : cases) {
    auto b = std::make_shared<ScriptedBackend>();
    const int mme = b->add_host("MME", HostApiKind::mme);
    b->add("Mic A", mme, 2, 0, 48000.0);
    b->add("Mic B", mme, 1, 0, 0.0);
    b->add("Mic C", mme, 1, 0, 22050.7);
    b->default_in = 0;
    // Affects only device 0, which just the last row opens, as the system default.
    b->devices[0].info_fails = c.info_fails;
    MicMonitor m([](double) {}, 16000, c.device, b->loader());
    ASSERT_TRUE(m.start());
    EXPECT_EQ(b->streams().back()->request.samplerate, c.rate);
  }
}

TEST_F(MonitorFixture, TwoStartsLeaveOneStream) {
  MicMonitor m = make();
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(m.start());
  auto streams = backend->streams();
  // The backend still lists the first stream after it is closed and destroyed, so both can be
  // examined.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->close_calls, 1);
  EXPECT_TRUE(streams[0]->destroyed);
  EXPECT_EQ(backend->running_streams(), 1);
}

TEST_F(MonitorFixture, StartArgumentSetsOrKeepsTheDevice) {
  MicMonitor m = make(2);
  ASSERT_TRUE(m.start());  // none keeps 2
  EXPECT_EQ(backend->streams().back()->request.device, 2);
  ASSERT_TRUE(m.start(DeviceValue(std::string(""))));  // empty text: the default device
  // The monitor stores "no device" here, not 0; the number is worked out only for the open
  // request.
  EXPECT_EQ(m.device(), DeviceValue());
  EXPECT_EQ(backend->streams().back()->request.device, 0);
  // Text holding a number is trimmed and used as a device index, so " 1 " opens device 1.
  ASSERT_TRUE(m.start(DeviceValue(std::string(" 1 "))));
  EXPECT_EQ(backend->streams().back()->request.device, 1);
  ASSERT_TRUE(m.start());
  EXPECT_EQ(backend->streams().back()->request.device, 1);
}

TEST_F(MonitorFixture, FallsBackAndRemembersTheDevice) {
  backend->devices[2].open_error = "-9999";
  MicMonitor m = make(2);
  ASSERT_TRUE(m.start());
  // The chosen device is tried first, then the default. The one that opened replaces the monitor's
  // device, and a later start() without an argument keeps it.
  EXPECT_EQ(backend->attempts(), (std::vector<int>{2, 0}));
  EXPECT_EQ(m.device(), DeviceValue(0));
  EXPECT_TRUE(logs->contains("mic-monitor: основной микрофон недоступен — переключился на устройство 0"));
}

TEST_F(MonitorFixture, FailuresAreQuiet) {
  // Every device refuses, so the fallback cannot rescue the start. Each failure must come back as
  // false plus a log line; an exception would fail the test.
  for (auto& d : backend->devices) d.open_error = "refused";
  MicMonitor m = make(std::string("Mic B"));
  EXPECT_FALSE(m.start());
  EXPECT_FALSE(m.is_active());
  // The log names the device as it was configured, with text in quotes and None for an unset one,
  // not the index that was tried.
  EXPECT_TRUE(logs->contains("mic-monitor: не открыть микрофон (device='Mic B'): refused"));

  MicMonitor d = make();
  EXPECT_FALSE(d.start());
  EXPECT_TRUE(logs->contains("mic-monitor: не открыть микрофон (device=None): refused"));

  MicMonitor none([](double) {}, 16000, {}, testsupport::missing_library_loader());
  EXPECT_FALSE(none.start());
  EXPECT_TRUE(logs->contains("mic-monitor: нет аудио-бэкенда: "));
}

TEST_F(MonitorFixture, ARaisingCallbackDoesNotStopTheLevels) {
  int calls = 0;
  MicMonitor m(
      [&](double) {
        ++calls;
        throw std::runtime_error("push failed");
      },
      16000, {}, backend->loader());
  ASSERT_TRUE(m.start());
  ASSERT_TRUE(backend->deliver({0.1f}));
  // The second block must still be accepted and reach the callback after the first one threw.
  ASSERT_TRUE(backend->deliver({0.1f}));
  m.stop();
  EXPECT_EQ(calls, 2);
}

TEST_F(MonitorFixture, StopWhenIdleIsHarmlessAndCloseErrorsAreLogged) {
  MicMonitor m = make();
  m.stop();
  ASSERT_TRUE(m.start());
  // Can be set only after start(), which creates the stream. The failing stop is logged, and the
  // monitor still ends up inactive.
  backend->streams().at(0)->stop_error = "gone";
  m.stop();
  EXPECT_FALSE(m.is_active());
  EXPECT_TRUE(logs->contains("mic-monitor: ошибка закрытия: gone"));
}

TEST_F(MonitorFixture, RunsBesideTheRecorder) {
  MicMonitor m = make();
  core::Recorder r(16000, 1, 2, backend->loader());
  ASSERT_TRUE(m.start());
  r.start();
  // The monitor and the recorder each open a stream of their own, so cancelling the recording
  // leaves the monitor running.
  EXPECT_EQ(backend->running_streams(), 2);
  r.cancel();
  EXPECT_TRUE(m.is_active());
  m.stop();
  EXPECT_EQ(backend->running_streams(), 0);
}

}  // namespace
