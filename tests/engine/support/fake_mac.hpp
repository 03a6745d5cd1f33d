// fake_mac.hpp: Quartz, AppKit and privacy-probe fakes for the macOS paths. The tap's callback is kept so
// the test can deliver events; the run loop blocks until stopped; posted key events and
// pasteboard changes are recorded in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/mac.hpp"

namespace fake_mac {

// Values of the constants as macOS defines them.
inline const std::map<std::string, std::int64_t, std::less<>> kConstants = {
    {"kCGEventKeyDown", 10},
    {"kCGEventFlagsChanged", 12},
    {"kCGEventTapDisabledByTimeout", -2},
    {"kCGEventFlagMaskAlternate", 0x80000},
    {"kCGEventFlagMaskCommand", 0x100000},
    {"kCGEventFlagMaskControl", 0x40000},
    {"kCGEventFlagMaskShift", 0x20000},
    {"kCGEventFlagMaskSecondaryFn", 0x800000},
};
// The same bits as the Alternate, Command, Control and Shift masks in kConstants. Each is a single
// bit, so they combine with |: kCmd | kShift is 0x120000.
inline constexpr std::uint64_t kAlt = 0x80000, kCmd = 0x100000, kCtrl = 0x40000, kShift = 0x20000;

// Stands in for the event tap, its run loop and key posting. mu_ and cv_ let a test thread wait
// for the thread that creates the tap and blocks in run_loop_run(). Set the failure switches
// before that thread starts.
class Quartz : public platform::mac::Quartz {
 public:
  bool refuse_tap = false;
  bool fail_post = false;
  std::vector<std::string> posted;  // "down 9 flags=0x100000", "up 0", "char П"
  int enables = 0, disables = 0;

  std::optional<std::int64_t> constant(std::string_view name) override {
    auto it = kConstants.find(name);
    if (it == kConstants.end()) return std::nullopt;
    return it->second;
  }
  // Event type 10 gives 0x400 and 12 gives 0x1000. The type must lie in 0..63, so the negative
  // tap-disabled value has no mask bit.
  std::uint64_t event_mask_bit(std::int64_t t) override { return std::uint64_t{1} << t; }
  std::uintptr_t tap_create(std::uint64_t mask, TapCallback cb) override {
    std::lock_guard lock(mu_);
    mask_ = mask;
    // Set even when the tap is refused, since wait_running_or_refused() needs it to tell a refusal
    // from a thread that has not got this far.
    created_ = true;
    cv_.notify_all();
    // A zero handle means refusal. The callback is not kept then, so emit() delivers nothing.
    if (refuse_tap) return 0;
    cb_ = std::move(cb);
    return 0x7a9;
  }
  void add_tap_to_current_run_loop(std::uintptr_t) override {}
  std::uintptr_t run_loop_get_current() override { return 0x100f; }
  void tap_enable(std::uintptr_t, bool on) override {
    std::lock_guard lock(mu_);
    (on ? enables : disables)++;
  }
  void run_loop_run() override {
    std::unique_lock lock(mu_);
    running_ = true;
    cv_.notify_all();
    // stopped_ is never reset: a stop that arrives before the loop starts is not lost, and a later
    // run on the same object returns at once.
    cv_.wait(lock, [this] { return stopped_; });
    running_ = false;
  }
  void run_loop_stop(std::uintptr_t) override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void post_key(int keycode, bool down, std::optional<std::uint64_t> flags) override {
    // Thrown before anything is recorded, so a failed post leaves no entry in `posted`.
    if (fail_post) throw std::runtime_error("CGEventPost отказал");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %d", down ? "down" : "up", keycode);
    std::string s = buf;
    // Absent flags and zero flags are recorded differently, "up 0" against "up 0 flags=0x0",
    // though on_post receives 0 for both.
    if (flags) {
      std::snprintf(buf, sizeof buf, " flags=0x%llx", static_cast<unsigned long long>(*flags));
      s += buf;
    }
    posted.push_back(s);
    if (on_post) on_post(keycode, down, flags.value_or(0));
  }
  void post_unicode(std::u16string_view u, bool down) override {
    if (fail_post) throw std::runtime_error("CGEventPost отказал");
    std::u32string s;
    for (std::size_t i = 0; i < u.size(); ++i) {
      char32_t c = u[i];
      // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600. A high half at the very end has no partner and is kept as it is.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size()) c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
      s.push_back(c);
    }
    posted.push_back(std::string(down ? "char " : "char-up ") + core::text::encode_utf8(s));
  }

  /// Waits until the hotkey thread runs its loop (or was refused a tap); true when it did.
  bool wait_running_or_refused() {
    std::unique_lock lock(mu_);
    // A refused tap may never reach the run loop, so waiting on running_ alone would use up the
    // five seconds. A timeout returns false.
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ || (created_ && refuse_tap); });
  }
  std::uint64_t mask() {
    std::lock_guard lock(mu_);
    return mask_;
  }
  /// Delivers one event on the caller's thread, as the tap would on the hotkey thread.
  void emit(std::int64_t etype, std::int64_t keycode, std::uint64_t flags) {
    // The callback is copied under the lock and called outside it. mu_ is not recursive, so a
    // callback that calls tap_enable() or run_loop_stop() would otherwise deadlock.
    TapCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = cb_;
    }
    if (cb) cb(etype, keycode, flags);
  }
  // 12 and 10 are the flags-changed and key-down types from kConstants; other types go through
  // emit() directly.
  void flags(std::int64_t keycode, std::uint64_t f) { emit(12, keycode, f); }
  void key(std::int64_t keycode, std::uint64_t f = 0) { emit(10, keycode, f); }

  // Optional; runs inside post_key() on the posting thread, after the entry is recorded.
  // post_unicode() does not call it.
  std::function<void(int, bool, std::uint64_t)> on_post;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TapCallback cb_;
  std::uint64_t mask_ = 0;
  bool running_ = false, stopped_ = false, created_ = false;
};

class AppKit : public platform::mac::AppKit {
 public:
  std::optional<platform::mac::RunningApp> front;
  std::map<std::int64_t, std::string> running;  // pid -> name
  bool activation_works = true;
  bool fail_read = false, fail_write_after_first = false;
  std::optional<std::string> pasteboard;
  std::vector<std::string> log;  // "activate 42", "set Привет"
  int writes = 0;

  std::optional<platform::mac::RunningApp> frontmost_application() override { return front; }
  bool application_running(std::int64_t pid) override { return running.count(pid) > 0; }
  bool activate(std::int64_t pid) override {
    log.push_back("activate " + std::to_string(pid));
    // The attempt is already in the log, so a pid missing from `running` leaves a trace as well as
    // returning false.
    if (!running.count(pid)) return false;
    // With activation_works off the call still reports success but `front` stays unchanged, which
    // imitates a request that is accepted and has no effect.
    if (activation_works) front = platform::mac::RunningApp{pid, running[pid]};
    return true;
  }
  std::optional<std::string> pasteboard_string() override {
    if (fail_read) throw std::runtime_error("pasteboard нечитаем");
    return pasteboard;
  }
  void pasteboard_set_string(std::string_view t) override {
    // `writes` counts successful writes, so the first passes and later ones throw before touching
    // `pasteboard`, which keeps the text of the first.
    if (fail_write_after_first && writes > 0) throw std::runtime_error("pasteboard не пишется");
    ++writes;
    pasteboard = std::string(t);
    log.push_back("set " + std::string(t));
  }
};

/// The privacy probes: statuses as set, every call recorded, any of them made to fail.
class Privacy : public platform::mac::Privacy {
 public:
  long long mic_code = 3;
  bool trusted = true, listen = true;
  bool fail = false;  // every call throws, as without the frameworks
  std::vector<std::string> calls;

  // The comma runs call() first, so the probe is recorded, and may throw, before the status is
  // returned.
  long long microphone_authorization() override { return call("mic-status"), mic_code; }
  void request_microphone_access() override { call("mic-request"); }
  bool accessibility_trusted() override { return call("ax"), trusted; }
  bool listen_event_access() override { return call("listen"), listen; }
  void request_listen_event_access() override { call("listen-request"); }
  void start_open(const std::string& link) override { call("open " + link); }

 private:
  void call(const std::string& what) {
    // Recorded before the throw, so `calls` also lists the probes that failed.
    calls.push_back(what);
    if (fail) throw std::runtime_error("фреймворк не загрузился");
  }
};

}  // namespace fake_mac
