// zip_loaded.cpp: libzip opened at the first unpack or DOCX export.
#include <optional>
#include <stdexcept>

#include "base/dynlib.hpp"
#include "base/zip_api.hpp"

namespace core::detail {

ZipApi bind_zip(const std::string& soname) {
  std::optional<Dynlib> lib;
  try {
    lib.emplace(std::vector<std::string>{soname});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("не удалось загрузить библиотеку zip " + soname + " (нужен пакет libzip4): " + e.what());
  }
  ZipApi api;
#define QUILLORY_ZIP_BIND(name) lib->bind(api.name, "zip_" #name);
  QUILLORY_ZIP_FUNCTIONS(QUILLORY_ZIP_BIND)
#undef QUILLORY_ZIP_BIND
  if (!lib->missing().empty()) throw std::runtime_error("в библиотеке zip " + soname + " нет функций: " + lib->missing());
  return api;
}

}  // namespace core::detail
