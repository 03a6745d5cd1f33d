// hooks.cpp: registration tables, combination matching and the event thread shared by the
// Win32 hooks and the simulated desktop.
#include "platform/hooks.hpp"

#include <algorithm>
#include <chrono>

#include "base/text.hpp"

namespace platform {

// ---- EventThread ----------------------------------------------------------------------

EventThread::EventThread(std::string name, bool synchronous) : synchronous_(synchronous) {
  if (!synchronous_) {
    // The thread starts in the body, and the wait below holds the constructor until run_ has
    // stored thread_id_. After that the id never changes, so on_event_thread can read it without
    // the lock.
    thread_ = core::NamedThread(std::move(name), [this] { run_(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return thread_id_ != std::thread::id(); });
  }
}

EventThread::~EventThread() {
  if (synchronous_) return;
  {
    // Setting the flag under mu_ keeps the worker from missing it between testing its condition
    // and going to sleep. Jobs already queued still run before the join returns.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void EventThread::post(std::function<void()> job) {
  if (synchronous_) {
    try {
      job();
    } catch (...) {
      // A handler reports its own failures (the hotkeys log theirs); the events go on.
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // Counted under the same lock as the push, so a drain that starts after this post includes the
    // job in its target.
    ++posted_;
  }
  cv_.notify_all();
}

void EventThread::drain() {
  if (synchronous_ || on_event_thread()) return;
  std::unique_lock lock(mu_);
  // The target is fixed here, so later posts do not prolong the wait: with 5 posted and 3 done it
  // returns once done_ reaches 5, even if a sixth job has arrived.
  const auto target = posted_;
  cv_.wait(lock, [&] { return done_ >= target || stopping_; });
}

bool EventThread::on_event_thread() const { return !synchronous_ && std::this_thread::get_id() == thread_id_; }

void EventThread::run_() {
  std::unique_lock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  cv_.notify_all();
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping with nothing left
    // The job is moved out and the lock released before it runs, since a job that posts another
    // one would otherwise deadlock on mu_.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A handler reports its own failures (the hotkeys log theirs); the events go on.
    }
    lock.lock();
    // Reached after a throwing job too; without that count a drain waiting for it would not see
    // its target met.
    ++done_;
    cv_.notify_all();
  }
}

// ---- Keyboard -------------------------------------------------------------------------

Keyboard::Keyboard(bool synchronous_events, std::string event_thread_name)
    : events_(std::move(event_thread_name), synchronous_events) {}

Keyboard::~Keyboard() = default;

HookHandle Keyboard::hook_key(std::string_view name, KeyHandler handler, bool suppress) {
  // The name is resolved before the lock and the table are touched, so an unknown name leaves no
  // registration behind.
  const KeyDef key = key_by_name(name);
  std::lock_guard lock(mu_);
  const HookHandle h = next_++;
  key_hooks_[h] = KeyHook{std::set<int>(key.match_vks.begin(), key.match_vks.end()), std::move(handler), suppress};
  return h;
}

HookHandle Keyboard::add_hotkey(std::string_view combination, std::function<void()> handler) {
  const auto keys = parse_combination(combination);
  HotkeyReg hk;
  for (const auto& k : keys) {
    // Each key becomes a set of interchangeable codes, any one of which satisfies it. The modifier
    // groups named here are the ones process_key will tolerate as held.
    hk.keys.emplace_back(k.match_vks.begin(), k.match_vks.end());
    if (k.group != ModGroup::None) hk.groups.insert(k.group);
  }
  hk.handler = std::move(handler);
  std::lock_guard lock(mu_);
  const HookHandle h = next_++;
  hotkeys_[h] = std::move(hk);
  return h;
}

// The caller must hold mu_, which guards held_; locking here would deadlock is_pressed and
// process_key.
bool Keyboard::_held_any(const std::set<int>& vks) const {
  for (int v : vks)
    if (held_.count(v)) return true;
  return false;
}

bool Keyboard::is_pressed(std::string_view name) {
  const KeyDef key = key_by_name(name);
  std::lock_guard lock(mu_);
  return _held_any(std::set<int>(key.match_vks.begin(), key.match_vks.end()));
}

void Keyboard::unhook(HookHandle handle) {
  std::lock_guard lock(mu_);
  // Removal stops future matches only: process_key queues copies of the handlers, so a call
  // already queued still runs after this returns.
  if (!key_hooks_.erase(handle)) throw UnknownHandleError("нет такого хука: " + std::to_string(handle));
}

void Keyboard::remove_hotkey(HookHandle handle) {
  std::lock_guard lock(mu_);
  if (!hotkeys_.erase(handle)) throw UnknownHandleError("нет такого сочетания: " + std::to_string(handle));
}

void Keyboard::unhook_all() {
  // next_ is not reset, so a handle from before the clearing cannot come to name a newer
  // registration.
  std::lock_guard lock(mu_);
  key_hooks_.clear();
  hotkeys_.clear();
}

void Keyboard::post(std::function<void()> job) { events_.post(std::move(job)); }

void Keyboard::drain() { events_.drain(); }

bool Keyboard::process_key(int code, bool down, bool injected) {
  if (injected) {
    std::lock_guard lock(inj_mu_);
    ++injected_seen_;
  }
  inj_cv_.notify_all();
  bool suppress = false;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    // Read before held_ changes, because this is what tells a first press from an auto-repeat: key
    // hooks get both, combinations only the first.
    const bool was_held = held_.count(code) > 0;
    if (down) held_.insert(code);
    else held_.erase(code);
    const KeyEvent ev{down ? "down" : "up", code, injected};
    for (const auto& [h, hook] : key_hooks_) {
      if (!hook.vks.count(code)) continue;
      // One suppressing hook is enough to suppress the event, yet the loop goes on so that the
      // other matching hooks still get it.
      suppress = suppress || hook.suppress;
      calls.push_back([handler = hook.handler, ev] { handler(ev); });
    }
    if (down && !was_held) {
      for (const auto& [h, hk] : hotkeys_) {
        // For "ctrl+v" with Ctrl held, the V press sets `mine` and leaves `all` true. Pressing an
        // unrelated key while both are held leaves `mine` false, so the combination does not fire
        // again.
        bool mine = false, all = true;
        for (const auto& k : hk.keys) {
          if (k.count(code)) mine = true;
          if (!_held_any(k)) all = false;
        }
        if (!mine || !all) continue;
        // A held modifier whose group the combination does not name blocks it: with Shift also
        // down, "ctrl+v" stays silent and "ctrl+shift+v" can fire. Held keys that are not
        // modifiers do not matter.
        bool foreign_mod = false;
        for (int v : held_) {
          const ModGroup g = group_of_vk(v);
          if (g != ModGroup::None && !hk.groups.count(g)) foreign_mod = true;
        }
        if (!foreign_mod) calls.push_back(hk.handler);
      }
    }
  }
  // Posted after mu_ is released: a synchronous event thread runs the handler right here, and one
  // that calls is_pressed or unhook would deadlock on the lock.
  for (auto& c : calls) events_.post(std::move(c));
  return suppress;
}

void Keyboard::note_injected(std::size_t n) {
  std::lock_guard lock(inj_mu_);
  injected_sent_ += n;
}

void Keyboard::note_injected_lost(std::size_t n) {
  {
    std::lock_guard lock(inj_mu_);
    // The subtraction is capped because the counter is unsigned: taking 3 from 2 gives 0 instead
    // of wrapping to a huge number that wait_injected_seen could never reach.
    injected_sent_ -= std::min<std::uint64_t>(n, injected_sent_);
  }
  inj_cv_.notify_all();
}

bool Keyboard::wait_injected_seen(double timeout_s) {
  std::unique_lock lock(inj_mu_);
  // Both counters are running totals, so the wait ends at once when the hook has already caught
  // up. Either a seen event or a lost one can complete it, and both notify.
  return inj_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                          [this] { return injected_seen_ >= injected_sent_; });
}

void Keyboard::send(std::string_view chord) {
  const auto keys = parse_combination(chord);
  for (const auto& k : keys) keybd_event(k.send_vk, 0, is_extended_vk(k.send_vk) ? kKeyEventExtended : 0);
  // Releasing in reverse keeps the modifiers down until the main key is up: "ctrl+v" goes out as
  // Ctrl down, V down, V up, Ctrl up.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    keybd_event(it->send_vk, 0, kKeyEventKeyUp | (is_extended_vk(it->send_vk) ? kKeyEventExtended : 0));
}

void Keyboard::release(std::string_view name) {
  const KeyDef key = key_by_name(name);
  // Sends a key-up for each code the name matches, without asking which one is held.
  for (int code : key.match_vks) keybd_event(code, 0, kKeyEventKeyUp | (is_extended_vk(code) ? kKeyEventExtended : 0));
}

bool Keyboard::is_toggled(std::string_view name) { return (key_state(key_by_name(name).send_vk) & 1) != 0; }

void Keyboard::write(std::string_view text) {
  for (const char32_t c : core::text::decode_utf8_replace(text)) {
    std::vector<KeyInput> ev;
    if (c == U'\n' || c == U'\b') {
      const int code = c == U'\n' ? vk::kReturn : vk::kBack;
      ev = {{code, 0, 0}, {code, 0, kKeyEventKeyUp}};
    } else if (c > 0xFFFF) {
      // Splits the character into a surrogate pair. U+1F600 gives v = 0xF600, whose upper bits
      // 0x3D make hi 0xD83D and whose low ten bits 0x200 make lo 0xDE00.
      const unsigned v = static_cast<unsigned>(c) - 0x10000;
      const unsigned hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
      ev = {{0, hi, kKeyEventUnicode}, {0, lo, kKeyEventUnicode},
            {0, hi, kKeyEventUnicode | kKeyEventKeyUp}, {0, lo, kKeyEventUnicode | kKeyEventKeyUp}};
    } else {
      const auto u = static_cast<unsigned>(c);
      ev = {{0, u, kKeyEventUnicode}, {0, u, kKeyEventUnicode | kKeyEventKeyUp}};
    }
    send_input(ev);
  }
}

// ---- Mouse ------------------------------------------------------------------------------

Mouse::Mouse(bool synchronous_events, std::string event_thread_name)
    : events_(std::move(event_thread_name), synchronous_events) {}

Mouse::~Mouse() = default;

HookHandle Mouse::on_button(std::string_view button, std::string_view event_type, std::function<void()> handler) {
  // The name returned by the lookup is what gets stored, and process_button compares it as plain
  // text, so the system side must feed that same spelling.
  std::string b = mouse_button_by_name(button);
  if (event_type != "down" && event_type != "up")
    throw UnknownKeyError("неизвестный тип события мыши: '" + std::string(event_type) + "'");
  std::lock_guard lock(mu_);
  const HookHandle h = next_++;
  regs_[h] = ButtonHook{std::move(b), event_type == "down", std::move(handler)};
  return h;
}

void Mouse::remove(HookHandle handle) {
  std::lock_guard lock(mu_);
  if (!regs_.erase(handle)) throw UnknownHandleError("нет такого хука мыши: " + std::to_string(handle));
}

void Mouse::unhook_all() {
  std::lock_guard lock(mu_);
  regs_.clear();
}

void Mouse::drain() { events_.drain(); }

void Mouse::process_button(std::string_view button, bool down) {
  // Handlers are copied under the lock and posted after it, so one run inline may add or remove
  // registrations without deadlocking or disturbing the loop.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, r] : regs_)
      if (r.button == button && r.down == down) calls.push_back(r.handler);
  }
  for (auto& c : calls) events_.post(std::move(c));
}

}  // namespace platform
