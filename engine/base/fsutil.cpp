// fsutil.cpp: the parts of the file helpers that need no system call; the reads, writes and
// the temporary folder's creation are in base/os/<system>/fsutil_<system>.cpp.
#include "base/fsutil.hpp"

#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "base/u8path.hpp"

namespace core {

namespace fs = std::filesystem;

std::string os_error_text(int error_code, const fs::path& path) {
  return "[Errno " + std::to_string(error_code) + "] " + std::strerror(error_code) + ": " +
         text::repr(path_utf8(path));
}

fs::path tmp_path_for(const fs::path& target) {
  fs::path p = target;
  p += ".tmp";
  return p;
}

std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FsError&) {
    return std::nullopt;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view bytes) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  return p;
}

}  // namespace core
