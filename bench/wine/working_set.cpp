// working_set.cpp: prints the working set of every running process of a given file name as
// Windows reports it (GetProcessMemoryInfo), one "<pid> <bytes>" line each; for the Wine
// benchmark (bench/wine/bench_wine.mjs). Usage: working_set.exe quillory.exe
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int found = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, argv[1]) != 0) continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, e.th32ProcessID);
    if (!p) continue;
    PROCESS_MEMORY_COUNTERS c{};
    if (GetProcessMemoryInfo(p, &c, sizeof c)) {
      std::printf("%lu %llu\n", e.th32ProcessID, static_cast<unsigned long long>(c.WorkingSetSize));
      ++found;
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return found ? 0 : 1;
}
