// platform_os_win32.hpp: PlatformOS on Win32, with the process-creation call injectable so a
// test can make it fail with a chosen system error (225, the antivirus refusal).
#pragma once

#include <windows.h>

#include <memory>

#include "platform/platform_os.hpp"

namespace shell {

using CreateProcessFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                      LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);

std::unique_ptr<PlatformOS> make_win32_platform_os(CreateProcessFn create_process = &CreateProcessW);

/// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

/// One argument quoted for the C runtime's command-line parser.
std::wstring quote_argument(const std::wstring& arg);

}  // namespace shell
