// win32/system_info.cpp: RtlGetVersion (GetVersionEx answers with the manifest's version, not
// the system's), GetNativeSystemInfo, GlobalMemoryStatusEx, GetComputerNameExW and
// GetSystemDirectoryW.
#include "platform/system_info.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/win32.hpp"

namespace platform {

namespace {

constexpr DWORD kFirstWindows11Build = 22000;  // Windows 11 21H2

std::string _machine(WORD arch) {
  switch (arch) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    default: return {};
  }
}

}  // namespace

OsInfo os_info() {
  OsInfo info;
  info.name = "Windows";
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (fn && fn(&v) == 0) {
      info.release = std::to_string(v.dwMajorVersion);
      // Windows 11 kept the kernel's version 10.0: only its build numbers, from 22000 on,
      // tell it apart.
      if (v.dwMajorVersion == 10 && v.dwMinorVersion == 0 && v.dwBuildNumber >= kFirstWindows11Build) info.release = "11";
      info.version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                     std::to_string(v.dwBuildNumber);
    }
  }
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  info.machine = _machine(si.wProcessorArchitecture);
  return info;
}

std::optional<unsigned long long> total_physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullTotalPhys;
}

std::string host_name() {
  // The DNS host name, as socket.gethostname() gives it (not the NetBIOS name, which is
  // upper case and cut to 15 characters).
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return win32::narrow(name);
}

std::vector<std::string> driver_tool_dirs() {
  std::vector<std::string> dirs;
  std::wstring system(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n > 0 && n < system.size()) dirs.push_back(win32::narrow(system.substr(0, n)));
  // The 64-bit Program Files, also when asked from a 32-bit process.
  for (const wchar_t* name : {L"ProgramW6432", L"ProgramFiles"}) {
    const DWORD len = GetEnvironmentVariableW(name, nullptr, 0);
    if (len == 0) continue;
    std::wstring value(len, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), len));
    if (value.empty()) continue;
    dirs.push_back(win32::narrow(value) + "\\NVIDIA Corporation\\NVSMI");
    break;
  }
  return dirs;
}

}  // namespace platform
