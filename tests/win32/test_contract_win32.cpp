// The Win32 implementations against the contracts: the desktop facilities of this build
// (real windows, the clipboard, the low-level keyboard hook) and the process runner with the
// child program built beside this one, under Wine.
#include <windows.h>

#include <map>
#include <memory>
#include <string>

#include "contract/desktop_contract.hpp"
#include "contract/process_contract.hpp"
#include "platform/win32/win32.hpp"
#include "support/edit_window.hpp"

namespace {

struct Win32Env {
  std::map<platform::WindowHandle, std::unique_ptr<EditWindow>> windows;

  platform::Services services() { return platform::system_services(); }
  platform::WindowHandle open_window(const std::string& title) {
    auto w = std::make_unique<EditWindow>(platform::win32::widen(title));
    const auto h = static_cast<platform::WindowHandle>(reinterpret_cast<std::intptr_t>(w->hwnd()));
    windows[h] = std::move(w);
    return h;
  }
  void close_window(platform::WindowHandle hwnd) { windows.erase(hwnd); }
  void settle(platform::Keyboard& kb) {
    ASSERT_TRUE(kb.wait_injected_seen(5.0)) << "the hook never saw the event";
    kb.drain();
  }
};

struct Win32ProcessEnv {
  static std::string child() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return platform::win32::narrow(path.substr(0, path.find_last_of(L"\\/")) + L"\\quillory_win32_child.exe");
  }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ClipboardContract, ::testing::Types<Win32Env>);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, WindowContract, ::testing::Types<Win32Env>);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, KeyboardContract, ::testing::Types<Win32Env>);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, ProcessContract, ::testing::Types<Win32ProcessEnv>);
}  // namespace contract
