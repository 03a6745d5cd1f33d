// thread.hpp: named threads. Every engine thread starts through NamedThread, so it shows its
// role ("orvel-job", "orvel-ipc", "feedback-done") in debuggers and the system's tools, and
// every one has a stop request and a join: none is let go while it may still run.
// Threading: a NamedThread object is used by the thread that owns it (start, stop, join);
// finished() may be read from any thread. Failures: starting throws std::system_error when the
// system has no thread to give; an exception escaping the body ends the process (bodies catch
// their own, as with std::thread). Naming is best effort and never fails.
#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace core {

/// Names the calling thread. Linux keeps the first 15 bytes; Windows shows the whole name.
void set_thread_name(std::string_view name);

/// The processors this process may run on (its affinity where the system keeps one), at least
/// one. Never fails.
unsigned usable_cores();

/// How many threads a computation split in parts may keep busy at once: the usable processors
/// but one (at least one), so a long computation always leaves one to the engine's other
/// threads and to the pages.
inline unsigned cores_for_parts() { return usable_cores() > 1 ? usable_cores() - 1 : 1; }

/// Marks the calling thread as a helper of a long computation: it yields its processor to the
/// engine's other threads whenever they wake, so a page's trivial request is not queued behind
/// another page's heavy one. Best effort, never fails.
void lower_thread_priority();

/// A std::jthread whose body first names its thread. The body takes a std::stop_token or
/// nothing. Destruction (and assigning another thread) requests stop and joins, except on the
/// thread itself: a body that ends its own handle is on its way out, so it is let go.
class NamedThread {
 public:
  NamedThread() = default;

  template <typename Body>
    requires std::is_invocable_v<std::decay_t<Body>&, std::stop_token> || std::is_invocable_v<std::decay_t<Body>&>
  NamedThread(std::string name, Body&& body) : finished_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::jthread([name = std::move(name), body = std::forward<Body>(body),
                            finished = finished_](std::stop_token stop) mutable {
      set_thread_name(name);
      struct MarkFinished {
        std::atomic<bool>& flag;
        ~MarkFinished() { flag.store(true, std::memory_order_release); }
      } mark{*finished};
      if constexpr (std::is_invocable_v<decltype(body)&, std::stop_token>) body(std::move(stop));
      else body();
    });
  }

  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      release_own_();
      thread_ = std::move(other.thread_);
      finished_ = std::move(other.finished_);
    }
    return *this;
  }
  ~NamedThread() { release_own_(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  /// True once the body has returned (also when it was never started).
  bool finished() const noexcept { return !finished_ || finished_->load(std::memory_order_acquire); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }
  std::stop_token get_stop_token() const noexcept { return thread_.get_stop_token(); }
  /// Asks the body to end (its stop token turns); true when this call made the request.
  bool request_stop() noexcept { return thread_.request_stop(); }
  void join() { thread_.join(); }

 private:
  void release_own_() noexcept {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }

  std::shared_ptr<std::atomic<bool>> finished_;
  std::jthread thread_;
};

}  // namespace core
