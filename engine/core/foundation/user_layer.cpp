// user_layer.cpp: thin composition of the file-system kernel's atomic write.
#include "core/foundation/user_layer.hpp"

#include "base/fsutil.hpp"

namespace core::user_layer {

namespace fs = std::filesystem;

fs::path bad_path_for(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  return bad;
}

fs::path set_aside(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  const fs::path bad = bad_path_for(file);
  fs::rename(file, bad);  // throws filesystem_error; the caller must then not overwrite
  return bad;
}

void write(const fs::path& file, std::string_view bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  atomic_write(file, bytes);
}

}  // namespace core::user_layer
