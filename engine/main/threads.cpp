// threads.cpp: the task runner and timers over named std::thread objects.
#include "main/threads.hpp"

#include <chrono>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orvel {

void set_thread_name(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // the kernel keeps 15 bytes
#else
  (void)name;
#endif
}

ThreadRunner::~ThreadRunner() { join_all(); }

void ThreadRunner::spawn(const std::string& name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(mu_);
  reap_locked();
  tasks_.push_back({std::thread([name, body = std::move(body), finished] {
                      set_thread_name(name);
                      try {
                        body();
                      } catch (...) {
                      }
                      finished->store(true);
                    }),
                    finished});
}

void ThreadRunner::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadRunner::join_all() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard g(mu_);
      taken.swap(tasks_);
    }
    if (taken.empty()) return;
    for (Task& t : taken) {
      if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
      else if (t.thread.joinable()) t.thread.detach();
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
