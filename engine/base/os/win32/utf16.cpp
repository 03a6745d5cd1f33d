// utf16.cpp (Windows): over MultiByteToWideChar and WideCharToMultiByte with CP_UTF8, never the
// ANSI code page.
#include "base/os/win32/utf16.hpp"

#include <windows.h>

namespace core {

std::wstring widen(std::string_view utf8) {
  // Both conversion calls reject a zero length, so empty text returns before the sizing call.
  if (utf8.empty()) return {};
  // A null buffer with size 0 only counts UTF-16 units; the explicit length keeps a terminator out
  // of the count, so two-byte "é" gives n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // CP_UTF8 requires the last two arguments, default character and used-default flag, to be null.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                    nullptr);
  // A failed sizing call returns 0, which yields an empty string.
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace core
