// u8path.cpp: char8_t text is UTF-8 by definition, so the standard library converts it to the
// native encoding (UTF-16 on Windows) and back without the code page.
#include "base/u8path.hpp"

namespace core {

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace core
