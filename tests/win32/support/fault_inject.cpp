// fault_inject NAME: makes the running program NAME (one process of that file name) fault
// after its start, from outside, as a bug in it would: a thread started in it
// (CreateRemoteThread) writes to address space reserved in it and never committed. Exits 0 once the thread is
// started, 1 when the program is not found or cannot be reached.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  DWORD pid = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  wchar_t name[MAX_PATH] = {};
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name, MAX_PATH);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, name) == 0) pid = entry.th32ProcessID;
  CloseHandle(snapshot);
  if (!pid) {
    std::fprintf(stderr, "no process %s\n", argv[1]);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) {
    std::fprintf(stderr, "OpenProcess(%lu): %lu\n", pid, GetLastError());
    return 1;
  }
  void* reserved = VirtualAllocEx(process, nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  // mov rax, <reserved> ; mov dword [rax], 1 ; ud2
  unsigned char code[] = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0F, 0x0B};
  const auto address = reinterpret_cast<unsigned long long>(reserved);
  std::memcpy(code + 2, &address, sizeof address);
  void* at = VirtualAllocEx(process, nullptr, sizeof code, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  SIZE_T written = 0;
  if (!reserved || !at || !WriteProcessMemory(process, at, code, sizeof code, &written) || written != sizeof code) {
    std::fprintf(stderr, "writing the code: %lu\n", GetLastError());
    return 1;
  }
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(at), nullptr, 0, nullptr);
  if (!thread) {
    std::fprintf(stderr, "CreateRemoteThread: %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(thread);
  CloseHandle(process);
  return 0;
}
