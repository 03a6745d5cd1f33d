// hooks.hpp: the keyboard and mouse hook facilities behind one interface for every system.
//
// A facility owns a table of registrations (key hooks with or without suppression, key
// combinations, mouse buttons) and the state of held keys. The system side (the Win32
// low-level hook procedure, or the simulated desktop) feeds each raw event through
// `process_key`/`process_button`, which answers at once whether to suppress it and hands
// the matching handlers to the facility's event thread. Handlers therefore never run inside
// the hook procedure: a slow handler cannot make the system drop the hook.
//
// Thread-safety: every operation may be called from any thread. Handlers run one at a time
// on the event thread, in the order of the events. Unknown names and handles fail with the
// HookArgumentError kinds of keys.hpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread.hpp"
#include "platform/keys.hpp"

namespace platform {

/// What a key hook's handler receives. `event_type` is "down" (auto-repeats included) or "up".
struct KeyEvent {
  std::string event_type;
  int vk = 0;
  bool injected = false;  // a synthetic event (SendInput, keybd_event)
};

using KeyHandler = std::function<void(const KeyEvent&)>;
using HookHandle = std::uint64_t;

/// Runs posted jobs one at a time on a named thread of its own, or inline on the posting
/// thread when built `synchronous` (the simulated desktop's default, so tests see handler
/// effects right after an event). A job that throws is dropped; the thread goes on.
class EventThread {
 public:
  EventThread(std::string name, bool synchronous);
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  void post(std::function<void()> job);
  /// Waits until every job posted before this call has run (inline when synchronous; a call
  /// from the event thread itself returns at once).
  void drain();
  bool on_event_thread() const;
  bool synchronous() const { return synchronous_; }

 private:
  void run_();
  bool synchronous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::uint64_t posted_ = 0, done_ = 0;
  bool stopping_ = false;
  std::thread::id thread_id_;
  core::NamedThread thread_;  // last: it starts once every other member exists
};

/// One synthetic key event in the form SendInput takes it.
struct KeyInput {
  int vk = 0;            // 0 with kKeyEventUnicode
  unsigned scan = 0;     // the UTF-16 unit with kKeyEventUnicode
  unsigned flags = 0;    // kKeyEventKeyUp, kKeyEventUnicode, kKeyEventExtended
};

/// The keyboard hook facility: global key hooks, key combinations, held-key state and
/// synthetic key input.
class Keyboard {
 public:
  explicit Keyboard(bool synchronous_events, std::string event_thread_name = "orvel-kb-events");
  virtual ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // ---- hooks ----
  /// Every "down" and "up" of the named key reaches `handler`; with `suppress` the key's
  /// events stop at the hook. Throws UnknownKeyError.
  virtual HookHandle hook_key(std::string_view name, KeyHandler handler, bool suppress);
  /// `handler` runs once each time the combination becomes pressed: the key-down that
  /// completes it while no modifier outside it is held. Never suppresses. Throws
  /// UnknownKeyError.
  virtual HookHandle add_hotkey(std::string_view combination, std::function<void()> handler);
  /// Whether the named key is held, as far as the hook has seen. Throws UnknownKeyError.
  virtual bool is_pressed(std::string_view name);
  /// Throw UnknownHandleError for a handle this facility does not hold.
  virtual void unhook(HookHandle handle);
  virtual void remove_hotkey(HookHandle handle);
  virtual void unhook_all();
  /// Runs `job` on the event thread, after the handlers already queued.
  virtual void post(std::function<void()> job);
  /// Waits until every handler and job queued so far has run (returns at once on the event
  /// thread itself).
  virtual void drain();
  /// Waits (at most `timeout_s`) until the hook has seen every event this facility injected
  /// so far; true when it has. Events reach a real hook asynchronously.
  virtual bool wait_injected_seen(double timeout_s);

  // ---- input ----
  /// GetKeyState: bit 0x8000 held, bit 0x1 toggled (CapsLock lit).
  virtual std::int16_t key_state(int vk) = 0;
  /// One keybd_event call.
  virtual void keybd_event(int vk, unsigned scan, unsigned flags) = 0;
  /// One SendInput call with the events in order.
  virtual void send_input(std::span<const KeyInput> events) = 0;

  /// "ctrl+v": the key-downs in the named order, then the key-ups in reverse, through
  /// keybd_event. Throws UnknownKeyError before sending anything.
  void send(std::string_view chord);
  /// The key-up of the named key (both sides for a side-less modifier).
  void release(std::string_view name);
  /// Whether the named toggle key ("caps lock") is on: bit 0x1 of its key_state. Throws
  /// UnknownKeyError, and what key_state throws.
  bool is_toggled(std::string_view name);
  /// Types UTF-8 text: each character as a KEYEVENTF_UNICODE down and up (a character
  /// beyond the BMP as its two UTF-16 units, both downs before the ups); a line feed as the
  /// Enter key and a backspace character as the Backspace key. One SendInput per character.
  void write(std::string_view text);

 protected:
  /// Feeds one raw event from the system; returns whether to suppress it.
  bool process_key(int vk, bool down, bool injected);
  /// Counts an event this facility injected (for wait_injected_seen).
  void note_injected(std::size_t n);
  /// Takes back events counted by note_injected that the system refused.
  void note_injected_lost(std::size_t n);
  EventThread& events() { return events_; }

 private:
  struct KeyHook {
    std::set<int> vks;
    KeyHandler handler;
    bool suppress;
  };
  struct HotkeyReg {
    std::vector<std::set<int>> keys;
    std::set<ModGroup> groups;
    std::function<void()> handler;
  };
  bool _held_any(const std::set<int>& vks) const;
  mutable std::mutex mu_;
  std::map<HookHandle, KeyHook> key_hooks_;
  std::map<HookHandle, HotkeyReg> hotkeys_;
  std::set<int> held_;
  HookHandle next_ = 1;
  std::mutex inj_mu_;
  std::condition_variable inj_cv_;
  std::uint64_t injected_sent_ = 0, injected_seen_ = 0;
  EventThread events_;
};

/// The mouse hook facility: a handler per button and event type ("down", "up"). Mouse
/// events are never suppressed.
class Mouse {
 public:
  explicit Mouse(bool synchronous_events, std::string event_thread_name = "orvel-mouse-events");
  virtual ~Mouse();
  Mouse(const Mouse&) = delete;
  Mouse& operator=(const Mouse&) = delete;

  /// Throws UnknownKeyError for an unknown button or event type.
  virtual HookHandle on_button(std::string_view button, std::string_view event_type, std::function<void()> handler);
  /// Throws UnknownHandleError.
  virtual void remove(HookHandle handle);
  virtual void unhook_all();
  /// Waits until every handler queued so far has run.
  virtual void drain();

 protected:
  void process_button(std::string_view button, bool down);
  EventThread& events() { return events_; }

 private:
  struct ButtonHook {
    std::string button;
    bool down;
    std::function<void()> handler;
  };
  std::mutex mu_;
  std::map<HookHandle, ButtonHook> regs_;
  HookHandle next_ = 1;
  EventThread events_;
};

}  // namespace platform
