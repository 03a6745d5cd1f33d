// dictation_target: the window a user dictates into, for the end-to-end dictation under Wine.
// It owns a focused top-level window with an Edit control, puts content on the clipboard and
// reads it back, and presses keys through SendInput as a keyboard would, timing the first
// change of the Edit's text after a key-up. Commands on standard input, one per line, each
// answered with one line on standard output:
//   put FORMAT:HEX ...  empty the clipboard and put these forms (FORMAT a number, or html,
//                       rtf; HEX the bytes)                                   -> ok
//   dump                the Edit's text and every global-memory form of the clipboard, as
//                       {"text":HEX,"forms":[[FORMAT,HEX],...]} (text in UTF-8)
//   clear               empty the Edit                                        -> ok
//   down VK / up VK     press or release a virtual key                        -> ok
//   focus               whether the window is in front and has the focus      -> yes|no
//   latency             ms from the last "up" to the Edit's first change after it, -1 when
//                       it has not changed
//   other CLASS         from now on dump, clear and focus work on the Edit of another
//                       program's top-level window of that class (notepad: Notepad),
//                       brought to the front                                   -> yes|no
//   own                 back to this program's own window and Edit, brought to the front -> yes
//   pastedelay MS       from now on the Edit takes a paste MS late, its thread not pumping
//                       messages meanwhile (a busy or hung application)          -> ok
//   quit                close the window and end
// A command that arrives while the Edit is inside a paste (which waits for the clipboard's
// owner) is answered "busy" instead, to be sent again.
// With the argument --monitor it is instead a clipboard monitor as many clipboard managers
// and remote-desktop clients are: it reads the text of every new clipboard content at once,
// whatever marks the content carries. Its commands:
//   reads               how many contents it read, and how many of them gave text -> N M
//   quit                end
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <utility>

namespace {

HWND g_main = nullptr, g_edit = nullptr;
HWND g_own = nullptr;  // this program's window, which opens the clipboard
HWND g_own_edit = nullptr;
WNDPROC g_edit_proc = nullptr;
bool g_other = false;  // g_main and g_edit are another program's
bool g_pasting = false;  // the Edit is inside a paste (on the window's thread)
std::atomic<int> g_paste_delay_ms{0};
std::atomic<int> g_reads{0}, g_texts{0};
std::atomic<long long> g_up_ticks{0}, g_change_ticks{0};
constexpr UINT kRun = WM_APP + 1;  // runs a command on the window's thread

long long now_ticks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

std::string hex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string unhex(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

UINT format_of(const std::string& name) {
  if (name == "html") return RegisterClipboardFormatW(L"HTML Format");
  if (name == "rtf") return RegisterClipboardFormatW(L"Rich Text Format");
  return static_cast<UINT>(std::stoul(name));
}

bool copyable(UINT f) {
  switch (f) {
    case CF_BITMAP: case CF_METAFILEPICT: case CF_PALETTE: case CF_ENHMETAFILE: case CF_OWNERDISPLAY:
    case CF_DSPBITMAP: case CF_DSPMETAFILEPICT: case CF_DSPENHMETAFILE:
      return false;
    default:
      return !(f >= CF_PRIVATEFIRST && f <= CF_GDIOBJLAST);
  }
}

bool open_clipboard() {
  for (int i = 0; i < 100; ++i) {
    if (OpenClipboard(g_own)) return true;
    Sleep(10);
  }
  return false;
}

std::string run(const std::string& line) {
  const auto sp = line.find(' ');
  const std::string cmd = line.substr(0, sp);
  const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (cmd == "put") {
    if (!open_clipboard()) return "error OpenClipboard";
    EmptyClipboard();
    std::size_t at = 0;
    while (at < rest.size()) {
      std::size_t end = rest.find(' ', at);
      if (end == std::string::npos) end = rest.size();
      const std::string item = rest.substr(at, end - at);
      at = end + 1;
      const auto colon = item.find(':');
      const std::string bytes = unhex(item.substr(colon + 1));
      HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size() ? bytes.size() : 1);
      std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
      GlobalUnlock(h);
      SetClipboardData(format_of(item.substr(0, colon)), h);
    }
    CloseClipboard();
    return "ok";
  }
  if (cmd == "dump") {
    wchar_t buf[4096] = {};
    // WM_GETTEXT, not GetWindowText: that gives no text of another program's control.
    SendMessageW(g_edit, WM_GETTEXT, 4095, reinterpret_cast<LPARAM>(buf));
    char utf8[16384] = {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, buf, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::string out = "{\"text\":\"" + hex(utf8, n > 0 ? n - 1 : 0) + "\",\"forms\":[";
    if (!open_clipboard()) return "error OpenClipboard";
    bool first = true;
    for (UINT f = EnumClipboardFormats(0); f; f = EnumClipboardFormats(f)) {
      if (!copyable(f)) continue;
      HANDLE h = GetClipboardData(f);
      const void* p = h ? GlobalLock(h) : nullptr;
      if (!p) continue;
      out += std::string(first ? "" : ",") + "[" + std::to_string(f) + ",\"" + hex(p, GlobalSize(h)) + "\"]";
      first = false;
      GlobalUnlock(h);
    }
    CloseClipboard();
    return out + "]}";
  }
  if (cmd == "clear") {
    SendMessageW(g_edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    return "ok";
  }
  if (cmd == "down" || cmd == "up") {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(std::stoul(rest, nullptr, 0));
    if (cmd == "up") {
      in.ki.dwFlags = KEYEVENTF_KEYUP;
      g_change_ticks = 0;
      g_up_ticks = now_ticks();
    }
    return SendInput(1, &in, sizeof in) == 1 ? "ok" : "error SendInput";
  }
  if (cmd == "other") {
    HWND other = FindWindowW(std::wstring(rest.begin(), rest.end()).c_str(), nullptr);
    HWND edit = other ? FindWindowExW(other, nullptr, L"Edit", nullptr) : nullptr;
    if (!edit) return "no";
    g_main = other;
    g_edit = edit;
    g_other = true;
    SetForegroundWindow(other);
    return "yes";
  }
  if (cmd == "own") {
    g_main = g_own;
    g_edit = g_own_edit;
    g_other = false;
    SetForegroundWindow(g_main);
    SetFocus(g_edit);
    return "yes";
  }
  if (cmd == "pastedelay") {
    g_paste_delay_ms = std::stoi(rest);
    return "ok";
  }
  if (cmd == "reads") return std::to_string(g_reads.load()) + " " + std::to_string(g_texts.load());
  if (cmd == "focus") {
    if (g_other) {
      GUITHREADINFO info{};
      info.cbSize = sizeof info;
      const DWORD thread = GetWindowThreadProcessId(g_main, nullptr);
      return GetForegroundWindow() == g_main && GetGUIThreadInfo(thread, &info) && info.hwndFocus == g_edit ? "yes" : "no";
    }
    return GetForegroundWindow() == g_main && GetFocus() == g_edit ? "yes" : "no";
  }
  if (cmd == "latency") {
    const long long up = g_up_ticks, change = g_change_ticks;
    if (!up || !change) return "-1";
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    char out[64];
    std::snprintf(out, sizeof out, "%.3f", (change - up) * 1000.0 / static_cast<double>(f.QuadPart));
    return out;
  }
  return "error unknown command";
}

LRESULT CALLBACK edit_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_PASTE) return CallWindowProcW(g_edit_proc, hwnd, msg, wp, lp);
  if (g_paste_delay_ms > 0) Sleep(static_cast<DWORD>(g_paste_delay_ms.load()));
  // While the paste waits for the clipboard's owner, commands sent meanwhile run inside it.
  g_pasting = true;
  const LRESULT r = CallWindowProcW(g_edit_proc, hwnd, msg, wp, lp);
  g_pasting = false;
  return r;
}

LRESULT CALLBACK monitor_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLIPBOARDUPDATE) {
    ++g_reads;
    if (open_clipboard()) {
      if (HANDLE h = GetClipboardData(CF_UNICODETEXT); h && GlobalLock(h)) {
        ++g_texts;
        GlobalUnlock(h);
      }
      CloseClipboard();
    }
    return 0;
  }
  if (msg == kRun) {
    auto* job = reinterpret_cast<std::pair<const std::string*, std::string*>*>(lp);
    *job->second = run(*job->first);
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE) {
    long long expected = 0;
    if (g_up_ticks) g_change_ticks.compare_exchange_strong(expected, now_ticks());
    return 0;
  }
  if (msg == kRun) {
    auto* job = reinterpret_cast<std::pair<const std::string*, std::string*>*>(lp);
    // Inside a paste the clipboard is the paste's: the caller asks again after it.
    *job->second = g_pasting ? "busy" : run(*job->first);
    return 0;
  }
  if (msg == WM_ACTIVATE && LOWORD(wp) != WA_INACTIVE) SetFocus(g_edit);
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  const bool monitor = argc > 1 && std::strcmp(argv[1], "--monitor") == 0;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = monitor ? monitor_proc : proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = monitor ? L"QuilloryClipboardMonitor" : L"QuilloryDictationTarget";
  RegisterClassExW(&wc);
  if (monitor) {
    g_main = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    g_own = g_main;
    AddClipboardFormatListener(g_main);
  } else {
    g_main = CreateWindowExW(0, wc.lpszClassName, L"Диктовка — проверка", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                             600, 300, nullptr, nullptr, wc.hInstance, nullptr);
    g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 580, 260, g_main, nullptr,
                             wc.hInstance, nullptr);
    g_own = g_main;
    g_own_edit = g_edit;
    g_edit_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(g_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&edit_proc)));
    SetForegroundWindow(g_main);
    SetFocus(g_edit);
  }
  // Commands are read on a thread of their own and run on the window's thread, which owns the
  // window and answers the clipboard's messages.
  std::thread reader([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") break;
      std::string answer;
      std::pair<const std::string*, std::string*> job{&line, &answer};
      SendMessageW(g_own, kRun, 0, reinterpret_cast<LPARAM>(&job));
      std::cout << answer << std::endl;
    }
    PostMessageW(g_own, WM_CLOSE, 0, 0);
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  reader.join();
  return 0;
}
