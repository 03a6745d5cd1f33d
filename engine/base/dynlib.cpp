// dynlib.cpp: where a module shipped with the program belongs, the same on every system.
#include "base/dynlib.hpp"

#include "base/u8path.hpp"

namespace core {

std::vector<std::filesystem::path> module_places(const std::filesystem::path& exe, const std::string& file) {
  const std::filesystem::path dir = exe.parent_path();
  const std::filesystem::path name = path_from_utf8(file);
  return {dir / name, dir.parent_path() / "sidecar" / name};
}

}  // namespace core
