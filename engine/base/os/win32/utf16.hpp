// utf16.hpp (Windows): UTF-8 text to the UTF-16 of the wide Win32 calls and back, the one
// conversion every Windows file of the engine uses. Never throws except std::bad_alloc;
// invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar does.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace core
