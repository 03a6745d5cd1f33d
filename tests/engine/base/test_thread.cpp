// test_thread.cpp: named threads: the name, the stop request, the finished flag and the rule
// that a thread ending its own handle is let go instead of waiting for itself.
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace {

std::string current_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(NamedThread, NamesItsThreadAndCutsLongNamesAt15Bytes) {
  std::string seen_short, seen_long;
  core::NamedThread("orvel-job", [&] { seen_short = current_name(); }).join();
  core::NamedThread("orvel-hist-retranscribe", [&] { seen_long = current_name(); }).join();
  EXPECT_EQ(seen_short, "orvel-job");
  EXPECT_EQ(seen_long, "orvel-hist-retr");
}

TEST(NamedThread, DestructionStopsAndJoins) {
  std::atomic<bool> saw_stop{false};
  {
    core::NamedThread t("orvel-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_stop = true;
    });
    EXPECT_FALSE(t.finished());
  }
  EXPECT_TRUE(saw_stop);
}

TEST(NamedThread, FinishedOnceTheBodyReturns) {
  core::NamedThread none;
  EXPECT_TRUE(none.finished());
  EXPECT_FALSE(none.joinable());
  core::NamedThread t("orvel-test", [] {});
  for (int i = 0; i < 2000 && !t.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(t.joinable());
  t.join();
}

TEST(NamedThread, AThreadThatDropsItsOwnHandleIsLetGo) {
  // Without the rule the handle's destructor would join the thread from itself and end the
  // process (std::system_error from a destructor).
  auto holder = std::make_shared<std::unique_ptr<core::NamedThread>>();
  std::atomic<bool> done{false};
  std::atomic<bool> go{false};
  *holder = std::make_unique<core::NamedThread>("orvel-test", [holder, &done, &go] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holder->reset();
    done = true;
  });
  go = true;
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
}

TEST(NamedThread, MoveAssignmentJoinsTheThreadItReplaces) {
  std::atomic<int> ended{0};
  core::NamedThread t("orvel-a", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ended;
  });
  t = core::NamedThread("orvel-b", [&] { ++ended; });
  EXPECT_GE(ended.load(), 1);  // the first ended before the assignment returned
  t.join();
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
