// win32/desktop.cpp — window functions, the clipboard and the loaders of the Windows build.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/win32/win32.hpp"

namespace platform::win32 {
namespace {

HWND _h(WindowHandle h) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(h)); }

std::string _last_error(const char* call) { return std::string(call) + ": код " + std::to_string(GetLastError()); }

// Clipboard formats that tell Windows' clipboard history, cloud clipboard and clipboard
// managers to leave the content alone.
constexpr const wchar_t* kExcludeFromMonitoring = L"ExcludeClipboardContentFromMonitorProcessing";
constexpr const wchar_t* kCanIncludeInHistory = L"CanIncludeInClipboardHistory";
constexpr const wchar_t* kCanUploadToCloud = L"CanUploadToCloudClipboard";

/// The clipboard held open for one operation; retried every 0.01 s for up to 0.5 s while
/// another program holds it.
class ClipboardOpen {
 public:
  explicit ClipboardOpen(HWND owner) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kClipboardRetryFor_s);
    for (;;) {
      if (OpenClipboard(owner)) return;
      if (std::chrono::steady_clock::now() >= until) throw ClipboardError(_last_error("OpenClipboard"));
      std::this_thread::sleep_for(std::chrono::duration<double>(kClipboardRetryEvery_s));
    }
  }
  ~ClipboardOpen() { CloseClipboard(); }
  ClipboardOpen(const ClipboardOpen&) = delete;
  ClipboardOpen& operator=(const ClipboardOpen&) = delete;
};

/// Movable global memory for SetClipboardData; freed unless the clipboard took it.
class GlobalBlock {
 public:
  GlobalBlock(const void* data, std::size_t size) : h_(GlobalAlloc(GMEM_MOVEABLE, size ? size : 1)) {
    if (!h_) throw ClipboardError(_last_error("GlobalAlloc"));
    void* p = GlobalLock(h_);
    if (!p) {
      GlobalFree(h_);
      throw ClipboardError(_last_error("GlobalLock"));
    }
    if (size) std::memcpy(p, data, size);
    GlobalUnlock(h_);
  }
  ~GlobalBlock() {
    if (h_) GlobalFree(h_);
  }
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  void set(UINT format) {
    if (!SetClipboardData(format, h_)) throw ClipboardError(_last_error("SetClipboardData"));
    h_ = nullptr;  // the clipboard owns it now
  }

 private:
  HGLOBAL h_;
};

}  // namespace

// ---- window functions -------------------------------------------------------------------------

WindowHandle Win32Windows::foreground_window() {
  return static_cast<WindowHandle>(reinterpret_cast<std::intptr_t>(GetForegroundWindow()));
}

std::string Win32Windows::window_text(WindowHandle hwnd) {
  SetLastError(0);
  const int len = GetWindowTextLengthW(_h(hwnd));
  if (len == 0) {
    if (GetLastError() != 0) throw WindowError(_last_error("GetWindowTextLengthW"));
    return {};
  }
  std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
  SetLastError(0);
  const int got = GetWindowTextW(_h(hwnd), buf.data(), len + 1);
  if (got == 0 && GetLastError() != 0) throw WindowError(_last_error("GetWindowTextW"));
  buf.resize(static_cast<std::size_t>(got));
  return narrow(buf);
}

bool Win32Windows::is_window(WindowHandle hwnd) { return IsWindow(_h(hwnd)) != FALSE; }

void Win32Windows::set_foreground_window(WindowHandle hwnd) {
  if (!SetForegroundWindow(_h(hwnd))) throw WindowError("SetForegroundWindow: система отказала");
}

// ---- clipboard ----------------------------------------------------------------------------------

Win32Clipboard::Win32Clipboard() {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  thread_ = core::NamedThread("orvel-clipboard", [&] {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"orvel-clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    {
      std::lock_guard lock(mu);
      hwnd_ = hwnd;
      thread_id_ = GetCurrentThreadId();
      ready = true;
      cv.notify_all();  // under the lock: the constructor's locals end when it returns
    }
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(hwnd);
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return ready; });
  if (!hwnd_) {
    lock.unlock();
    thread_.join();
    throw FacilityUnavailable(_last_error("CreateWindowExW"));
  }
}

Win32Clipboard::~Win32Clipboard() {
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

std::string Win32Clipboard::get_text() {
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (!h) return {};
  const auto* p = static_cast<const wchar_t*>(GlobalLock(h));
  if (!p) throw ClipboardError(_last_error("GlobalLock"));
  const std::size_t cap = GlobalSize(h) / sizeof(wchar_t);
  std::size_t n = 0;
  while (n < cap && p[n]) ++n;
  std::string text = narrow(std::wstring_view(p, n));
  GlobalUnlock(h);
  return text;
}

void Win32Clipboard::set_text(std::string_view text, bool transient) {
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  if (!EmptyClipboard()) throw ClipboardError(_last_error("EmptyClipboard"));
  if (text.empty()) return;
  const std::wstring w = widen(text);
  GlobalBlock data(w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  data.set(CF_UNICODETEXT);
  if (!transient) return;
  const DWORD zero = 0;
  for (const wchar_t* name : {kExcludeFromMonitoring, kCanIncludeInHistory, kCanUploadToCloud}) {
    const UINT format = RegisterClipboardFormatW(name);
    if (!format) continue;  // the text is on the clipboard; a missing mark is not worth failing for
    GlobalBlock mark(&zero, sizeof zero);
    mark.set(format);
  }
}

}  // namespace platform::win32

namespace platform {

Services system_services() {
  Services s;
  s.keyboard = []() -> std::shared_ptr<Keyboard> {
    static std::mutex mu;
    static std::shared_ptr<win32::Win32Keyboard> kb;
    std::lock_guard lock(mu);
    if (!kb) kb = std::make_shared<win32::Win32Keyboard>();
    return kb;
  };
  s.mouse = []() -> std::shared_ptr<Mouse> {
    static std::mutex mu;
    static std::shared_ptr<win32::Win32Mouse> m;
    std::lock_guard lock(mu);
    if (!m) m = std::make_shared<win32::Win32Mouse>();
    return m;
  };
  s.windows = []() -> std::shared_ptr<WindowFunctions> {
    static auto w = std::make_shared<win32::Win32Windows>();
    return w;
  };
  s.clipboard = []() -> std::shared_ptr<Clipboard> {
    static std::mutex mu;
    static std::shared_ptr<win32::Win32Clipboard> c;
    std::lock_guard lock(mu);
    if (!c) c = std::make_shared<win32::Win32Clipboard>();
    return c;
  };
  s.quartz = []() -> std::shared_ptr<mac::Quartz> { throw FacilityUnavailable("Quartz есть только на macOS"); };
  s.appkit = []() -> std::shared_ptr<mac::AppKit> { throw FacilityUnavailable("AppKit есть только на macOS"); };
  return s;
}

}  // namespace platform
