// platform_os_win32.hpp: PlatformOS on Win32, with the process-creation call injectable so a
// test can make it fail with a chosen system error (225, the antivirus refusal). Processes
// start through the engine's base (base/os/win32/spawn_win32.hpp).
#pragma once

#include <windows.h>

#include <memory>

#include "base/os/win32/spawn_win32.hpp"
#include "platform/platform_os.hpp"

namespace shell {

using CreateProcessFn = core::win32::CreateProcessFn;

std::unique_ptr<PlatformOS> make_win32_platform_os(CreateProcessFn create_process = &CreateProcessW);

/// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

/// One argument quoted for the C runtime's command-line parser.
using core::win32::quote_argument;

}  // namespace shell
