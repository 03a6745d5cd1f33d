// thread_os.cpp (Windows): thread names through SetThreadDescription.
#include "base/thread.hpp"

#include <windows.h>

#include <string>

namespace core {

void set_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607: looked up, so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace core
