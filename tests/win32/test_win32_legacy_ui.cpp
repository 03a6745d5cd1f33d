// The legacy windows on the real Win32 calls: the overlay is a layered topmost tool window
// that never activates, at alpha 235, where the corner table puts it, and showing a status
// leaves the foreground window as it was; the settings window opens with its two tabs and
// hands back what its controls hold.
#include "base/log.hpp"
#include "ui/overlay.hpp"

// The program builds without GDI by default; the common controls' header needs it. After the
// engine's headers: GDI's ERROR macro would clash with the dictation states.
#undef NOGDI
#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Pumps this thread's messages for a while (the test's own window lives on it).
void pump_ms(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HWND find_overlay() { return FindWindowW(L"QuilloryOverlay", nullptr); }

TEST(Win32LegacyOverlay, ALayeredToolWindowThatLeavesTheForegroundWhereItWas) {
  HWND focus = CreateWindowExW(0, L"STATIC", L"Окно с фокусом", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(focus, nullptr);
  SetForegroundWindow(focus);
  pump_ms(300);
  const HWND before = GetForegroundWindow();
  ASSERT_EQ(before, focus);

  for (const char* corner : {"br", "tl"}) {
    core::log::ScopedCapture cap("orvel.overlay", core::log::WARNING);
    ui::Overlay overlay(true, corner);
    overlay.start();
    ASSERT_TRUE(overlay.enabled());
    overlay.recording();
    pump_ms(400);
    HWND pill = find_overlay();
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(IsWindowVisible(pill));
    const LONG_PTR ex = GetWindowLongPtrW(pill, GWL_EXSTYLE);
    for (const LONG_PTR style : {LONG_PTR{WS_EX_LAYERED}, LONG_PTR{WS_EX_TOPMOST}, LONG_PTR{WS_EX_TOOLWINDOW}, LONG_PTR{WS_EX_NOACTIVATE}}) {
      EXPECT_EQ(ex & style, style) << std::hex << style;
    }
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(pill, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 235);
    EXPECT_EQ(GetForegroundWindow(), before) << corner;
    RECT r{};
    GetWindowRect(pill, &r);
    const ui::Point at = ui::place(corner, {r.right - r.left, r.bottom - r.top},
                                   {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
    EXPECT_EQ(r.left, at.x) << corner;
    EXPECT_EQ(r.top, at.y) << corner;
    EXPECT_GT(r.right - r.left, 40);  // dot, gap and "Запись"

    overlay.error("Микрофон недоступен");
    pump_ms(400);
    EXPECT_TRUE(IsWindowVisible(pill));
    pump_ms(1600);
    EXPECT_FALSE(IsWindowVisible(pill));  // the error's auto-hide
    EXPECT_EQ(GetForegroundWindow(), before);

    // The window thread ended at the stop request: no warning that it had to be given up.
    overlay.stop();
    EXPECT_TRUE(cap->messages().empty()) << corner << ": " << cap->messages().front();
    EXPECT_EQ(find_overlay(), nullptr);  // destroyed on its own thread
  }
  DestroyWindow(focus);
}

TEST(Win32LegacySettings, OpensWithItsTwoTabsAndReadsItsControls) {
  ui::ToolkitLoader loader = ui::native_toolkit();
  EXPECT_EQ(loader.name, "Win32");
  std::unique_ptr<ui::Toolkit> tk = loader.load();
  ui::SettingsLayout layout;
  layout.title = "Quillory — настройки";
  layout.min_size = {560, 480};
  layout.form_tab = "Настройки";
  layout.history_tab = "История";
  layout.fields = {{"Модель Whisper", ui::FieldKind::combo, {"large-v3-turbo", "small"}, "small", false},
                   {"LLM-чистка включена", ui::FieldKind::check, {}, "", true},
                   {"Порог словаря (0–100)", ui::FieldKind::integer, {}, "88", false}};
  layout.autostart_label = "Автозапуск с Windows";
  layout.report_button = "Диагностический отчёт";
  layout.save_button = "Сохранить";
  layout.search_button = "Найти";
  layout.status_colour = "#3ba55d";
  std::unique_ptr<ui::SettingsView> view = tk->create_settings(layout);
  int saves = 0;
  view->set_handlers({[&] { ++saves; }, {}, {}});

  HWND window = FindWindowW(nullptr, L"Quillory — настройки");
  ASSERT_NE(window, nullptr);
  HWND tabs = FindWindowExW(window, nullptr, WC_TABCONTROLW, nullptr);
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0), 2);
  for (int i = 0; i < 2; ++i) {
    wchar_t text[64] = {};
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 64;
    SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(std::wstring(text), i == 0 ? L"Настройки" : L"История");
  }
  EXPECT_EQ(view->fields(), (std::vector<ui::FieldState>{{"small", false}, {"", true}, {"88", false}}));
  EXPECT_FALSE(view->autostart());
  HWND save = FindWindowExW(window, nullptr, L"BUTTON", L"Сохранить");
  ASSERT_NE(save, nullptr);
  tk->after(50, [&] { SendMessageW(save, BM_CLICK, 0, 0); });
  tk->after(150, [&] { PostMessageW(window, WM_CLOSE, 0, 0); });
  tk->run();  // until the window is closed
  EXPECT_EQ(saves, 1);
}

}  // namespace
