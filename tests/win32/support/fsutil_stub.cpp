// fsutil_stub.cpp: the two file helpers that the logging kernel links against, for the
// Windows test program only (the engine's file helpers have no Windows port yet, and these
// tests write no files).
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/fsutil.hpp"

namespace core {

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string os_error_text(int error_code, const std::filesystem::path& path) {
  return "[Errno " + std::to_string(error_code) + "] " + std::strerror(error_code) + ": '" + path.string() + "'";
}

}  // namespace core
