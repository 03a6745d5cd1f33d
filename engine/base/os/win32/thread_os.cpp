// thread_os.cpp (Windows): thread names through SetThreadDescription.
#include "base/thread.hpp"

#include <windows.h>

#include <string>

#include "base/os/win32/utf16.hpp"

namespace core {

void set_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607: looked up, so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  set_description(GetCurrentThread(), widen(name).c_str());
}

}  // namespace core
