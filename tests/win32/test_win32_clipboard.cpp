// The inserter's paste through the real Win32 clipboard under Wine: the dictation goes by
// delayed rendering, so a target that reads the clipboard late still gets it, and one that
// reads it only past the wait fails the insertion, gets nothing when it reads, and the user's
// text comes back after its read; every copyable form of the user's clipboard (an image, HTML
// with its text) comes back byte for byte after a dictation, and a program that renders its
// forms slowly holds a dictation up only for its text and what the time for saving allows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/input/inserter.hpp"
#include "platform/win32/win32.hpp"
#include "support/edit_window.hpp"
#include "support/paste_target.hpp"
#include "support/window_thread.hpp"

#include <windows.h>

namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F done, double timeout_s = 5.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::int64_t handle_of(HWND h) { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(h)); }

using Forms = std::vector<std::pair<UINT, std::string>>;

/// Puts the forms on the clipboard as another program would (the clipboard left ownerless).
void put(const Forms& forms) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  for (const auto& [format, bytes] : forms) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    EXPECT_TRUE(SetClipboardData(format, h)) << format;
  }
  CloseClipboard();
}

/// The bytes of one form, none when the clipboard does not hold it.
std::optional<std::string> read(UINT format) {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::string> out;
  if (HANDLE h = GetClipboardData(format)) {
    if (const void* p = GlobalLock(h)) {
      out.emplace(static_cast<const char*>(p), GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

std::string utf16_bytes(const std::wstring& w) {
  return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
}

std::string text_now() {
  const auto bytes = read(CF_UNICODETEXT);
  if (!bytes) return {};
  return platform::win32::narrow(reinterpret_cast<const wchar_t*>(bytes->c_str()));
}

/// A 2×2 24-bit bottom-up DIB: its BITMAPINFOHEADER (40 bytes, little-endian) then two
/// rows padded to four bytes.
std::string tiny_dib() {
  std::string out;
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le(40, 4);  // biSize
  le(2, 4);   // biWidth
  le(2, 4);   // biHeight
  le(1, 2);   // biPlanes
  le(24, 2);  // biBitCount
  le(0, 4);   // biCompression: BI_RGB
  le(16, 4);  // biSizeImage
  for (int i = 0; i < 4; ++i) le(0, 4);  // resolution and colour counts
  out += std::string("\x10\x20\x30\x40\x50\x60\0\0\x70\x80\x90\xA0\xB0\xC0\0\0", 16);
  return out;
}

std::string cf_html(const std::string& fragment) {
  // The offsets of the CF_HTML header, computed for this header's fixed width.
  const std::string pre = "<html><body><!--StartFragment-->", post = "<!--EndFragment--></body></html>";
  char head[200];
  const int hlen = 105;
  std::snprintf(head, sizeof head,
                "Version:0.9\r\nStartHTML:%08d\r\nEndHTML:%08d\r\nStartFragment:%08d\r\nEndFragment:%08d\r\n", hlen,
                hlen + static_cast<int>(pre.size() + fragment.size() + post.size()), hlen + static_cast<int>(pre.size()),
                hlen + static_cast<int>(pre.size() + fragment.size()));
  return std::string(head) + pre + fragment + post + std::string(1, '\0');
}

bool transient_marked() {
  const UINT mark = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  return read(mark).has_value();
}

TEST(Win32Paste, ASlowTargetGetsTheDictationAndTheOldTextComesBackAfter) {
  PasteTarget win(L"Медленное окно", 400);
  ASSERT_TRUE(eventually([&] { return win.focused(); }, 2.0)) << "Wine gave the test window no focus";
  put({{CF_UNICODETEXT, utf16_bytes(L"прежний текст")}});
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  const auto r = ins.insert("диктовка для медленного окна", core::TargetWindow{handle_of(win.hwnd()), "Медленное окно"});
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(win.pastes_asked(), 1);
  EXPECT_EQ(win.text(), "диктовка для медленного окна") << "the target read the clipboard after the old text was back";
  EXPECT_GE(r.latency_ms, 400.0) << "the restore waited for the read";
  EXPECT_EQ(text_now(), "прежний текст");
  EXPECT_FALSE(transient_marked());
}

TEST(Win32Paste, ATargetReadingPastTheWaitGetsNothingAndTheOldTextComesBackAfterItsRead) {
  // 5 s: past the inserter's 3 s wait, as a window that stops pumping messages for a while.
  PasteTarget win(L"Зависшее окно", 5000);
  ASSERT_TRUE(eventually([&] { return win.focused(); }, 2.0)) << "Wine gave the test window no focus";
  put({{CF_UNICODETEXT, utf16_bytes(L"прежний текст")}});
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  const auto r = ins.insert("никем не вставленная диктовка", core::TargetWindow{handle_of(win.hwnd()), "Зависшее окно"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, "not_pasted");
  EXPECT_EQ(win.pastes_asked(), 1);
  // The window reads at 5 s; the clipboard's owner puts the old text back right after.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(win.text(), "") << "a dictation reported as not inserted reached the window";
  EXPECT_TRUE(eventually([] { return text_now() == "прежний текст"; }, 2.0)) << text_now();
  EXPECT_FALSE(transient_marked());
}

TEST(Win32Paste, ASlowRenderingOwnerIsAskedForItsTextAndWhatTheTimeForSavingAllows) {
  // Another window owns the clipboard with five forms rendered only when asked, 500 ms each.
  struct SlowOwner {
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
      if (msg == WM_RENDERFORMAT) {
        auto* asked = reinterpret_cast<std::vector<UINT>*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        asked->push_back(static_cast<UINT>(wp));
        Sleep(500);
        const std::string bytes = wp == CF_UNICODETEXT ? utf16_bytes(L"медленный текст") : std::string("form ") + std::to_string(wp);
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
        std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
        GlobalUnlock(h);
        SetClipboardData(static_cast<UINT>(wp), h);
        return 0;
      }
      return DefWindowProcW(hwnd, msg, wp, lp);
    }
  };
  std::vector<UINT> asked;
  const UINT html = RegisterClipboardFormatW(L"HTML Format");
  const UINT rtf = RegisterClipboardFormatW(L"Rich Text Format");
  WindowThread ui;
  HWND owner = ui.start([&] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &SlowOwner::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuillorySlowOwner";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&asked));
    OpenClipboard(hwnd);
    EmptyClipboard();
    for (UINT format : {html, rtf, static_cast<UINT>(CF_DIB), static_cast<UINT>(CF_UNICODETEXT), RegisterClipboardFormatW(L"Slow Format")})
      SetClipboardData(format, nullptr);
    CloseClipboard();
    return hwnd;
  });
  ASSERT_NE(owner, nullptr);
  EditWindow win(L"Заметки");
  ASSERT_TRUE(eventually([&] { return win.focused(); }, 2.0)) << "Wine gave the test window no focus";
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  const auto r = ins.insert("мимо медленного буфера", ins.capture_target());
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_TRUE(eventually([&] { return win.text() == "мимо медленного буфера"; })) << win.text();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), static_cast<UINT>(CF_UNICODETEXT)) << "the text is saved first";
  EXPECT_LE(asked.size(), 2u) << "every slow form was waited for";
  EXPECT_EQ(text_now(), "медленный текст");
}

TEST(Win32Paste, EveryCopyableFormSurvivesADictationByteForByte) {
  const UINT html = RegisterClipboardFormatW(L"HTML Format");
  const UINT rtf = RegisterClipboardFormatW(L"Rich Text Format");
  struct Case {
    const char* name;
    Forms forms;
  };
  const std::vector<Case> cases = {
      {"an image", {{CF_DIB, tiny_dib()}}},
      {"HTML with its text", {{html, cf_html("<b>жирный</b> текст")}, {CF_UNICODETEXT, utf16_bytes(L"жирный текст")}}},
      {"RTF with its text", {{rtf, std::string("{\\rtf1 \\b bold\\b0 text}", 25) + '\0'},
                             {CF_UNICODETEXT, utf16_bytes(L"bold text")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditWindow win(L"Заметки");
    ASSERT_TRUE(eventually([&] { return win.focused(); }, 2.0)) << "Wine gave the test window no focus";
    put(c.forms);
    core::InsertCfg cfg;
    core::Inserter ins(cfg, platform::system_services());
    const auto r = ins.insert("поверх картинки и разметки", ins.capture_target());
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_TRUE(eventually([&] { return win.text() == "поверх картинки и разметки"; })) << win.text();
    for (const auto& [format, bytes] : c.forms) {
      const auto now = read(format);
      ASSERT_TRUE(now) << "format " << format << " is gone";
      // GlobalSize may round a block up: the bytes put there lead it.
      EXPECT_EQ(now->substr(0, bytes.size()), bytes) << "format " << format;
    }
    EXPECT_FALSE(transient_marked());
  }
}

TEST(Win32Paste, ContentOfNoCopyableFormIsNotRestoredOverTheDictation) {
  EditWindow win(L"Заметки");
  ASSERT_TRUE(eventually([&] { return win.focused(); }, 2.0)) << "Wine gave the test window no focus";
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 4);
  SetClipboardData(CF_PRIVATEFIRST, h);  // a private handle: nothing a copy could mean
  CloseClipboard();
  core::InsertCfg cfg;
  core::Inserter ins(cfg, platform::system_services());
  ASSERT_TRUE(ins.insert("диктовка", ins.capture_target()).ok);
  EXPECT_TRUE(eventually([&] { return win.text() == "диктовка"; })) << win.text();
  EXPECT_EQ(text_now(), "диктовка") << "an empty restore would have left the user nothing";
}

TEST(Win32Paste, TheOfferOutlivesTheClipboardObject) {
  // An unread offer is rendered when its owner window ends (WM_RENDERALLFORMATS).
  {
    platform::win32::Win32Clipboard clip;
    clip.offer_text("останется после выхода", 0);
  }
  EXPECT_EQ(text_now(), "останется после выхода");
}

}  // namespace
