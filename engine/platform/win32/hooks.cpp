// win32/hooks.cpp — the low-level keyboard and mouse hooks. Each facility runs its hook on a
// thread of its own with a message loop (a low-level hook is called on the thread that
// installed it, through that thread's messages). The hook procedure only decides
// suppression and queues the event; handlers run on the facility's event thread, so a slow
// handler never trips the system's hook time-out.
#include "platform/win32/win32.hpp"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace platform::win32 {
namespace {

// Feeds system-wide key and mouse button events to the keyboard and mouse objects. A hook callback
// gets no user pointer, so each object publishes itself in a global before its HookThread starts,
// and the callback looks it up there. The keyboard's answer decides whether a key goes further,
// while mouse events are passed on whatever happens. On destruction the hook thread is joined
// before the global is cleared, so a running callback does not lose its object.
std::atomic<Win32Keyboard*> g_keyboard{nullptr};
std::atomic<Win32Mouse*> g_mouse{nullptr};

LRESULT CALLBACK _keyboard_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    // Keys pressed with Alt held arrive as WM_SYSKEYDOWN, so both messages count as a press; the
    // rest are releases.
    const bool down = wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN;
    const bool injected = (k->flags & LLKHF_INJECTED) != 0;
    // Returning 1 without calling the next hook swallows the key; a false answer or no published
    // keyboard lets it through.
    if (auto* self = g_keyboard.load())
      if (self->on_hook_event(static_cast<int>(k->vkCode), down, injected)) return 1;
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK _mouse_proc(int code, WPARAM wp, LPARAM lp) {
  // Movement and wheel messages are frequent and carry no button, so they go straight to the next
  // hook.
  if (code == HC_ACTION && wp != WM_MOUSEMOVE && wp != WM_MOUSEWHEEL && wp != WM_MOUSEHWHEEL) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    const char* button = nullptr;
    bool down = false;
    switch (wp) {
      // Each press sets down and falls into its release case for the name: WM_LBUTTONDOWN gives
      // "left", true and WM_LBUTTONUP gives "left", false.
      case WM_LBUTTONDOWN: down = true; [[fallthrough]];
      case WM_LBUTTONUP: button = "left"; break;
      case WM_RBUTTONDOWN: down = true; [[fallthrough]];
      case WM_RBUTTONUP: button = "right"; break;
      case WM_MBUTTONDOWN: down = true; [[fallthrough]];
      case WM_MBUTTONUP: button = "middle"; break;
      case WM_XBUTTONDOWN: down = true; [[fallthrough]];
      // Both side buttons share one message; the high word of mouseData tells which one it was.
      case WM_XBUTTONUP: button = HIWORD(m->mouseData) == XBUTTON2 ? "x2" : "x"; break;
      default: break;
    }
    if (button)
      if (auto* self = g_mouse.load()) self->on_hook_event(button, down);
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

// ---- HookThread -----------------------------------------------------------------------------

HookThread::HookThread(int hook_id, std::string name) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  thread_ = core::NamedThread(std::move(name), [&, hook_id] {
    MSG msg;
    // PostThreadMessageW fails for a thread without a queue, so the queue must exist before the
    // thread id is published for the destructor.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // create the message queue
    HOOKPROC proc = hook_id == WH_KEYBOARD_LL ? _keyboard_proc : _mouse_proc;
    HHOOK hook = SetWindowsHookExW(hook_id, proc, GetModuleHandleW(nullptr), 0);
    {
      std::lock_guard lock(mu);
      thread_id_ = GetCurrentThreadId();
      // The last error is kept per thread, so it is read here and handed to the constructor
      // through error_.
      error_ = hook ? 0 : GetLastError();
      ready = true;
      cv.notify_all();  // under the lock: the constructor's locals end when it returns
    }
    if (!hook) return;
    // The system calls the hook while this thread waits in GetMessageW; WM_QUIT makes it return 0,
    // and the hook is then removed by the thread that installed it.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready; });
  // The destructor does not run for a constructor that throws, so the finished thread is joined
  // here first.
  if (error_) {
    lock.unlock();
    thread_.join();
    throw FacilityUnavailable("SetWindowsHookExW отказал, код " + std::to_string(error_));
  }
}

HookThread::~HookThread() {
  if (!thread_.joinable()) return;
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

// ---- Win32Keyboard --------------------------------------------------------------------------

Win32Keyboard::Win32Keyboard() : Keyboard(/*synchronous_events=*/false, "orvel-kb-events") {
  // Published before the hook exists because events can arrive as soon as it is installed; a
  // failed installation takes the pointer back.
  g_keyboard = this;
  try {
    hook_ = std::make_unique<HookThread>(WH_KEYBOARD_LL, "orvel-kb-hook");
  } catch (...) {
    g_keyboard = nullptr;
    throw;
  }
}

Win32Keyboard::~Win32Keyboard() {
  hook_.reset();
  g_keyboard = nullptr;
}

bool Win32Keyboard::on_hook_event(int vk, bool down, bool injected) { return process_key(vk, down, injected); }

std::int16_t Win32Keyboard::key_state(int vk) { return GetKeyState(vk); }

void Win32Keyboard::keybd_event(int vk, unsigned scan, unsigned flags) {
  // Noted before the call, as the hook thread may see the event before the call returns.
  note_injected(1);
  ::keybd_event(static_cast<BYTE>(vk), static_cast<BYTE>(scan), flags, 0);
}

void Win32Keyboard::send_input(std::span<const KeyInput> events) {
  std::vector<INPUT> in(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    in[i].type = INPUT_KEYBOARD;
    in[i].ki.wVk = static_cast<WORD>(events[i].vk);
    in[i].ki.wScan = static_cast<WORD>(events[i].scan);
    in[i].ki.dwFlags = events[i].flags;
  }
  note_injected(in.size());
  const UINT sent = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  // SendInput may insert fewer events than asked: with 4 requested and 3 sent, 1 is reported as
  // lost and the call throws, though the first 3 have already gone out.
  if (sent != in.size()) {
    note_injected_lost(in.size() - sent);
    throw std::runtime_error("SendInput отправил " + std::to_string(sent) + " из " + std::to_string(in.size()) +
                             " событий, код " + std::to_string(GetLastError()));
  }
}

// ---- Win32Mouse -----------------------------------------------------------------------------

Win32Mouse::Win32Mouse() : Mouse(/*synchronous_events=*/false, "orvel-mouse-events") {
  g_mouse = this;
  try {
    hook_ = std::make_unique<HookThread>(WH_MOUSE_LL, "orvel-mouse-hook");
  } catch (...) {
    g_mouse = nullptr;
    throw;
  }
}

Win32Mouse::~Win32Mouse() {
  // Joins the hook thread first, so no callback is still using this object when the pointer is
  // cleared.
  hook_.reset();
  g_mouse = nullptr;
}

void Win32Mouse::on_hook_event(const char* button, bool down) {
  process_button(button, down);
  ++seen_;
}

}  // namespace platform::win32
