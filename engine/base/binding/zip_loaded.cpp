// zip_loaded.cpp: libzip opened at the first unpack or DOCX export.
#include <stdexcept>

#include "base/dynlib.hpp"
#include "base/zip_api.hpp"

namespace core::detail {

ZipApi bind_zip(const std::string& soname) {
  return bind_table<std::runtime_error, ZipApi>(
      {soname}, "не удалось загрузить библиотеку zip " + soname + " (нужен пакет libzip4): ",
      "в библиотеке zip " + soname + " нет функций: ", [](Dynlib& lib, ZipApi& api) {
#define QUILLORY_ZIP_BIND(name) lib.bind(api.name, "zip_" #name);
        QUILLORY_ZIP_FUNCTIONS(QUILLORY_ZIP_BIND)
#undef QUILLORY_ZIP_BIND
      });
}

}  // namespace core::detail
