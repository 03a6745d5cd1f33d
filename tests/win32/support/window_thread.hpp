// window_thread.hpp: the UI thread of a test window: it creates the window there, hands it
// back once created, and runs the window's message loop until stop() (or the object's end)
// destroys the window on that same thread.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class WindowThread {
 public:
  /// Runs `create` on a new thread and returns its window once it exists. `on_message` may
  /// take a thread message first (true: handled, not dispatched).
  HWND start(std::function<HWND()> create, std::function<bool(const MSG&)> on_message = {}) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, on_message = std::move(on_message)] {
      hwnd_ = create();
      {
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kClose) {
          DestroyWindow(hwnd_);
          break;
        }
        if (on_message && on_message(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    return hwnd_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    PostMessageW(hwnd_, kClose, 0, 0);
    thread_.join();
  }
  ~WindowThread() { stop(); }
  /// A thread message of the window's own, past the one that closes it.
  static constexpr UINT kFirstFree = WM_APP + 1;

 private:
  static constexpr UINT kClose = WM_APP;
  std::thread thread_;
  HWND hwnd_ = nullptr;
};
