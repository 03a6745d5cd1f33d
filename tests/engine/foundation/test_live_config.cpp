// The running configuration as snapshots: a change is published whole or not at all, a
// snapshot once taken never changes, and concurrent writers lose no change.
#include "core/foundation/live_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(LiveConfig, AChangeIsPublishedAsANewSnapshot) {
  core::Config initial = core::Config::defaults();
  initial.audio.device = "1";
  core::LiveConfig live(initial);
  const std::shared_ptr<const core::Config> before = live.get();
  EXPECT_EQ(before->audio.device, "1");

  live.update([](core::Config& c) {
    c.audio.device = "USB Mic";
    c.ui.typing_wpm = 55;
  });
  EXPECT_EQ(live.get()->audio.device, "USB Mic");
  EXPECT_EQ(live.get()->ui.typing_wpm, 55);
  // A reader that took the earlier snapshot still reads it unchanged.
  EXPECT_EQ(before->audio.device, "1");
  EXPECT_NE(before->ui.typing_wpm, 55);
}

TEST(LiveConfig, AFailingChangePublishesNothing) {
  core::LiveConfig live;
  const auto before = live.get();
  EXPECT_THROW(live.update([](core::Config& c) {
    c.audio.device = "half done";
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  EXPECT_EQ(live.get(), before);
  EXPECT_EQ(live.get()->audio.device, core::Config::defaults().audio.device);
  live.update([](core::Config& c) { c.audio.device = "2"; });  // the writer lock was released
  EXPECT_EQ(live.get()->audio.device, "2");
}

TEST(LiveConfig, ReadersNeverSeeAHalfMadeChangeAndWritersLoseNone) {
  core::LiveConfig live;
  live.update([](core::Config& c) {
    c.ui.typing_wpm = 0;
    c.audio.device = "0";
  });
  constexpr int kWriters = 4, kChanges = 500;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto snap = live.get();
        // Every change writes both fields together.
        if (snap->audio.device != std::to_string(snap->ui.typing_wpm)) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        live.update([](core::Config& c) {
          c.ui.typing_wpm += 1;
          c.audio.device = std::to_string(c.ui.typing_wpm);
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(live.get()->ui.typing_wpm, kWriters * kChanges);
}

}  // namespace
