// test_thread.cpp: named threads: the name, the stop request, the finished flag and the rule
// that a thread ending its own handle is let go instead of waiting for itself; the processors
// of the affinity mask and a helper thread's priority.
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// The processors a long walk may use are those of the affinity mask, not every online one:
// under a narrower mask (taskset, a container's limit) the walk ran more threads than it had
// processors. The helper's lowered priority is the thread's own, not the process's.
TEST(ThreadPlatform, CoresFollowTheAffinityAndAHelperLowersOnlyItself) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int allowed = CPU_COUNT(&all);
  EXPECT_EQ(core::usable_cores(), static_cast<unsigned>(allowed));
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  std::vector<std::pair<unsigned, unsigned>> seen;  // (usable, for parts) under one and two processors
  std::thread([&] {
    for (std::size_t n = 1; n <= cpus.size(); ++n) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t k = 0; k < n; ++k) CPU_SET(cpus[k], &some);
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      seen.emplace_back(core::usable_cores(), core::cores_for_parts());
    }
  }).join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], std::make_pair(1u, 1u));
  if (seen.size() > 1) {
    EXPECT_EQ(seen[1], std::make_pair(2u, 1u));
  }

  errno = 0;
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  int helper = before;
  std::thread([&] {
    core::lower_thread_priority();
    helper = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  }).join();
  if (before < 19) {
    EXPECT_GT(helper, before);
  } else {
    EXPECT_EQ(helper, 19);  // already as low as it goes
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}
