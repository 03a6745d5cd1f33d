// win32/desktop.cpp — window functions, the clipboard and the loaders of the Windows build.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>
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

/// Whether a clipboard format's data is global memory that can be copied byte for byte. GDI
/// handles (a bitmap's DIB forms are kept instead), metafiles, owner-display formats and
/// private handles are not.
bool _copyable(UINT format) {
  switch (format) {
    case CF_BITMAP: case CF_METAFILEPICT: case CF_PALETTE: case CF_ENHMETAFILE: case CF_OWNERDISPLAY:
    case CF_DSPBITMAP: case CF_DSPMETAFILEPICT: case CF_DSPENHMETAFILE:
      return false;
    default:
      return !(format >= CF_PRIVATEFIRST && format <= CF_GDIOBJLAST);
  }
}

/// Puts the marks that keep the content out of clipboard history and the cloud clipboard on
/// the open clipboard; a mark that cannot be set is not worth failing the content for.
void _mark_transient();

LRESULT CALLBACK _owner_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Clipboard*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
  return static_cast<LRESULT>(self->on_message(hwnd, msg, static_cast<std::uintptr_t>(wparam),
                                               static_cast<std::intptr_t>(lparam)));
}

constexpr const wchar_t* kOwnerClass = L"OrvelClipboardOwner";
// Posted to the owner window: a withdrawn offer's late read has passed (wparam unused), or
// it is withdrawn and its timer to set (wparam: the milliseconds, lparam: the timer's id).
constexpr UINT kSettle = WM_APP + 1;
constexpr UINT kWithdrawn = WM_APP + 2;
constexpr UINT kSettleRetry_ms = 50;  // a settle that found the clipboard held tries again after this

/// The process of the window holding the clipboard open (during WM_RENDERFORMAT: the
/// reader), or 0 when the reader opened it without a window.
DWORD _reader_process() {
  DWORD pid = 0;
  if (HWND opener = GetOpenClipboardWindow()) GetWindowThreadProcessId(opener, &pid);
  return pid;
}

/// The clipboard held open for one operation; retried every 0.01 s for up to 0.5 s while
/// another program holds it.
class ClipboardOpen {
 public:
  explicit ClipboardOpen(HWND owner, double retry_for_s = kClipboardRetryFor_s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(retry_for_s);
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

void _mark_transient() {
  const DWORD zero = 0;
  for (const wchar_t* name : {kExcludeFromMonitoring, kCanIncludeInHistory, kCanUploadToCloud}) {
    const UINT format = RegisterClipboardFormatW(name);
    if (!format) continue;
    try {
      GlobalBlock mark(&zero, sizeof zero);
      mark.set(format);
    } catch (const ClipboardError&) {
      // The text is on the clipboard; see above.
    }
  }
}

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
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = _owner_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kOwnerClass;
    RegisterClassExW(&wc);  // fails harmlessly when a clipboard before this one registered it
    HWND hwnd = CreateWindowExW(0, kOwnerClass, L"orvel-clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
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
    DestroyWindow(hwnd);  // renders an offer still unread (WM_RENDERALLFORMATS), so it outlives us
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
  settle_withdrawn_();
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

std::intptr_t Win32Clipboard::on_message(void* window, unsigned msg, std::uintptr_t wparam, std::intptr_t lparam) {
  HWND hwnd = static_cast<HWND>(window);
  switch (msg) {
    case WM_RENDERFORMAT: {
      // The reader holds the clipboard open; the owner only sets the data.
      if (wparam != CF_UNICODETEXT) return 0;
      const DWORD reader = _reader_process();
      std::lock_guard lock(mu_);
      if (!offered_) return 0;
      const bool paste = sent_ && (reader == 0 || reader_pid_ == 0 || reader == reader_pid_);
      if (withdrawn_) {
        // The target woke after all: it gets nothing, and what the offer gives way to goes
        // on the clipboard once it has closed it.
        if (paste) PostMessageW(hwnd, kSettle, 0, 0);
        return 0;
      }
      // Another program (a clipboard manager, a remote-desktop client), or a read before the
      // paste: it gets no text, and the offer stays announced for the paste's own read.
      if (!paste) return 0;
      try {
        GlobalBlock data(offered_text_.c_str(), (offered_text_.size() + 1) * sizeof(wchar_t));
        data.set(CF_UNICODETEXT);
        taken_ = true;
      } catch (const ClipboardError&) {
        return 0;  // the reader gets no text; wait_taken tells the inserter it was not taken
      }
      cv_.notify_all();
      return 0;
    }
    case WM_RENDERALLFORMATS: {
      // The window ends with our text still announced: put it there for good (a withdrawn
      // offer was settled before the end).
      std::lock_guard lock(mu_);
      if (!offered_ || withdrawn_ || !OpenClipboard(hwnd)) return 0;
      if (GetClipboardOwner() == hwnd) {
        try {
          GlobalBlock data(offered_text_.c_str(), (offered_text_.size() + 1) * sizeof(wchar_t));
          data.set(CF_UNICODETEXT);
        } catch (const ClipboardError&) {
          // The clipboard keeps the announcement only; nothing else can be done at the end.
        }
      }
      CloseClipboard();
      return 0;
    }
    case WM_DESTROYCLIPBOARD: {
      // Emptied, by us or another program: the offer is gone, and with it whatever a
      // withdrawn offer was to give way to (new content is not put over).
      std::lock_guard lock(mu_);
      offered_ = false;
      offered_text_.clear();
      withdrawn_ = false;
      then_.reset();
      cv_.notify_all();
      return 0;
    }
    case kWithdrawn:
      SetTimer(hwnd, static_cast<UINT_PTR>(lparam), static_cast<UINT>(wparam), nullptr);
      return 0;
    case WM_TIMER: {
      KillTimer(hwnd, wparam);
      bool current = false;
      {
        std::lock_guard lock(mu_);
        current = withdrawn_ && wparam == withdraw_timer_;
      }
      if (current) settle_withdrawn_(true);
      return 0;
    }
    case kSettle:
      settle_withdrawn_(true);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
  }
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

namespace {

/// Empties the open clipboard and puts `text` on it (nothing for an empty text).
void _put_text(std::wstring_view text, bool transient) {
  if (!EmptyClipboard()) throw ClipboardError(_last_error("EmptyClipboard"));
  if (text.empty()) return;
  const std::wstring w(text);
  GlobalBlock data(w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  data.set(CF_UNICODETEXT);
  if (transient) _mark_transient();
}

/// Empties the open clipboard and puts the forms on it; a form that fails does not keep the
/// others from going back, and its failure is thrown after them.
void _put_forms(const ClipboardContent& content) {
  if (!EmptyClipboard()) throw ClipboardError(_last_error("EmptyClipboard"));
  std::string failed;
  for (const ClipboardForm& form : content.forms) {
    try {
      GlobalBlock data(form.bytes.data(), form.bytes.size());
      data.set(form.format);
    } catch (const ClipboardError& e) {
      failed = e.what();
    }
  }
  if (!failed.empty()) throw ClipboardError(failed);
}

}  // namespace

void Win32Clipboard::set_text(std::string_view text, bool transient) {
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  _put_text(widen(text), transient);
}

ClipboardContent Win32Clipboard::save(double within_s) {
  settle_withdrawn_();  // a withdrawn offer holds no content of the user's; what it waits for does
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(within_s);
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  ClipboardContent content;
  const int held = CountClipboardFormats();
  content.held = held > 0 ? static_cast<std::size_t>(held) : 0;
  std::vector<UINT> formats;
  for (UINT format = EnumClipboardFormats(0); format; format = EnumClipboardFormats(format))
    if (_copyable(format)) formats.push_back(format);
  std::vector<std::optional<std::string>> copied(formats.size());
  auto copy = [&](std::size_t k) {
    HANDLE h = GetClipboardData(formats[k]);
    if (!h) return;  // a delayed form its owner failed to render
    const SIZE_T size = GlobalSize(h);
    const void* p = GlobalLock(h);
    if (!p) return;  // not global memory after all
    copied[k] = std::string(static_cast<const char*>(p), size);
    GlobalUnlock(h);
  };
  // The text first, whatever the time: it is what the user most likely copied.
  const auto text = std::find(formats.begin(), formats.end(), static_cast<UINT>(CF_UNICODETEXT));
  if (text != formats.end()) copy(static_cast<std::size_t>(text - formats.begin()));
  for (std::size_t k = 0; k < formats.size(); ++k) {
    if (formats[k] == CF_UNICODETEXT) continue;
    if (std::chrono::steady_clock::now() >= until) break;
    copy(k);
  }
  for (std::size_t k = 0; k < formats.size(); ++k)
    if (copied[k]) content.forms.push_back({formats[k], std::move(*copied[k])});
  return content;
}

void Win32Clipboard::restore(const ClipboardContent& content) {
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  _put_forms(content);
}

void Win32Clipboard::offer_text(std::string_view text, WindowHandle reader) {
  settle_withdrawn_();
  DWORD reader_pid = 0;
  if (reader) GetWindowThreadProcessId(_h(reader), &reader_pid);
  ClipboardOpen open(static_cast<HWND>(hwnd_));
  // Not under mu_: emptying sends WM_DESTROYCLIPBOARD to the owner, which may be our window.
  if (!EmptyClipboard()) throw ClipboardError(_last_error("EmptyClipboard"));
  {
    std::lock_guard lock(mu_);
    offered_text_ = widen(text);
    offered_ = true;
    taken_ = false;
    sent_ = false;
    reader_pid_ = reader_pid;
  }
  SetLastError(0);
  if (!SetClipboardData(CF_UNICODETEXT, nullptr) && GetLastError() != 0) {
    std::lock_guard lock(mu_);
    offered_ = false;
    throw ClipboardError(_last_error("SetClipboardData"));
  }
  _mark_transient();
}

void Win32Clipboard::paste_sent() {
  std::lock_guard lock(mu_);
  sent_ = true;
}

bool Win32Clipboard::wait_taken(double timeout_s) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return taken_ || !offered_; });
  return taken_;
}

void Win32Clipboard::withdraw_offer(std::optional<ClipboardContent> then, double restore_within_s) {
  UINT_PTR timer = 0;
  {
    std::lock_guard lock(mu_);
    if (!offered_ || taken_) return;  // replaced by other content, or read after all
    withdrawn_ = true;
    then_is_text_ = !then;
    then_ = std::move(then);
    timer = ++withdraw_timer_;
  }
  PostMessageW(static_cast<HWND>(hwnd_), kWithdrawn, static_cast<WPARAM>(restore_within_s * 1000), static_cast<LPARAM>(timer));
}

void Win32Clipboard::settle_withdrawn_(bool from_owner) {
  std::optional<ClipboardContent> then;
  std::wstring text;
  {
    std::lock_guard lock(mu_);
    if (!withdrawn_) return;
    then = then_;
    if (then_is_text_) text = offered_text_;
  }
  try {
    // The owner's own thread tries once: the reader that still holds the clipboard open may be
    // waiting for this very thread (to render a form), so it must go back to its messages.
    ClipboardOpen open(static_cast<HWND>(hwnd_), from_owner ? 0.0 : kClipboardRetryFor_s);
    if (then) _put_forms(*then);
    else _put_text(text, true);
  } catch (const ClipboardError&) {
    std::lock_guard lock(mu_);
    // Still withdrawn (the clipboard was not emptied): tried again shortly, on the owner's thread.
    if (withdrawn_) PostMessageW(static_cast<HWND>(hwnd_), kWithdrawn, kSettleRetry_ms, static_cast<LPARAM>(++withdraw_timer_));
    return;
  }
  std::lock_guard lock(mu_);
  withdrawn_ = false;  // emptying it told the owner already; said again for a clipboard that was not ours
  then_.reset();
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
