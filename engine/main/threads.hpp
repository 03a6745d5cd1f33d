// threads.hpp: the real task runner and one-shot timers of the application object.
// Every task runs on its own named thread; threads are kept so that shutdown can wait for
// them (finished ones are reaped as new ones start). A timer is a task that waits for its
// delay unless cancelled first.
//
// Threading: spawn/start/cancel from any thread. Failure: an exception escaping a task is
// swallowed (tasks guard themselves; this is the last line).
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "base/thread.hpp"
#include "main/ports.hpp"

namespace orvel {

class ThreadRunner : public TaskRunner {
 public:
  ~ThreadRunner() override;
  void spawn(const std::string& name, std::function<void()> body) override;
  void join_all() override;

 private:
  void reap_locked();
  std::mutex mu_;
  std::list<core::NamedThread> tasks_;
};

class ThreadTimers : public TimerFactory {
 public:
  explicit ThreadTimers(std::shared_ptr<TaskRunner> runner) : runner_(std::move(runner)) {}
  std::shared_ptr<Timer> start(double delay_s, const std::string& name, std::function<void()> body) override;

 private:
  std::shared_ptr<TaskRunner> runner_;
};

}  // namespace orvel
