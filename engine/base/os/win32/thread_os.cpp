// thread_os.cpp (Windows): thread names through SetThreadDescription, the processors of the
// affinity mask, and a helper thread's priority.
#include "base/thread.hpp"

#include <windows.h>

#include <algorithm>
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

unsigned usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void lower_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace core
