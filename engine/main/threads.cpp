// threads.cpp: the task runner and timers over named threads (base/thread).
#include "main/threads.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace orvel {

ThreadRunner::~ThreadRunner() { join_all(); }

void ThreadRunner::spawn(const std::string& name, std::function<void()> body) {
  std::lock_guard g(mu_);
  reap_locked();
  tasks_.emplace_back(name, [body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // Every task catches and logs its own failures; this only keeps the process alive.
    }
  });
}

void ThreadRunner::reap_locked() {
  tasks_.remove_if([](const core::NamedThread& t) { return t.finished(); });  // joins them
}

void ThreadRunner::join_all() {
  for (;;) {
    std::list<core::NamedThread> taken;
    {
      std::lock_guard g(mu_);
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    // A task that waits here for the others does not wait for itself: its handle is let go
    // as it goes out (NamedThread), and the task ends on its own right after.
    for (core::NamedThread& t : taken) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
  }
}

namespace {

class CvTimer : public Timer {
 public:
  void cancel() override {
    std::lock_guard g(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  /// True when the delay passed without a cancel.
  bool wait(double delay_s) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, std::chrono::duration<double>(delay_s), [this] { return cancelled_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<Timer> ThreadTimers::start(double delay_s, const std::string& name, std::function<void()> body) {
  auto timer = std::make_shared<CvTimer>();
  runner_->spawn(name, [timer, delay_s, body = std::move(body)] {
    if (timer->wait(delay_s)) body();
  });
  return timer;
}

}  // namespace orvel
