// fault_child: a program that arms the engine's crash report as the engine does at start-up
// (crashguard::report_faults) and then faults on a thread of its own the way its first
// argument names: "access_violation" (a write to reserved address space), "stack_overflow"
// (endless recursion) or "illegal_instruction" (ud2). The report goes into the folder of the
// second argument. A fault that is not reported leaves the process running (or in Wine's
// crash debugger), so the test's time-out shows it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/os/win32/utf16.hpp"
#include "core/foundation/crashguard.hpp"

// Outside any namespace, so that the trace names them as they are written.
[[gnu::noinline]] void fault_by_access_violation() {
  // Address space reserved and never committed: a write there always faults.
  auto* page = static_cast<volatile int*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
  *page = 1;
}

[[gnu::noinline]] int fault_by_stack_overflow(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the depth only grows
  return fault_by_stack_overflow(depth + 1) + frame[0];  // not a tail call: every frame stays
}

[[gnu::noinline]] void fault_by_illegal_instruction() { __builtin_trap(); }

int main() {
  // The folder may have any letters: the arguments as the system keeps them, in UTF-16.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 3) return 2;
  const std::string kind = core::narrow(argv[1]);
  core::crashguard::report_faults(std::filesystem::path(argv[2]), "0.0-fault", std::string("whisper_cpp"));
  std::thread worker([&] {
    if (kind == "access_violation") fault_by_access_violation();
    if (kind == "stack_overflow") std::printf("%d\n", fault_by_stack_overflow(0));
    if (kind == "illegal_instruction") fault_by_illegal_instruction();
  });
  worker.join();
  std::puts("no fault");
  return 0;
}
