// latch.hpp: a one-shot countdown latch on a mutex and a condition variable. std::latch
// waits on atomics, whose fallback outside Linux (the mingw-w64 test program) can miss a
// wake-up in this toolchain.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testsupport {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace testsupport
