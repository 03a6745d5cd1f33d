// cairo_loaded.cpp: cairo and FreeType opened at the first PDF export.
#include "base/dynlib.hpp"
#include "core/export/backends/cairo_api.hpp"
#include "core/export/pdf_export.hpp"

namespace core::pdf_export::detail {

// Passes the library files, two error texts and a binding callback to bind_table, which yields the
// filled function table or reports failure as PdfExportError.
CairoApi bind_cairo(const std::vector<std::string>& files) {
  return bind_table<PdfExportError, CairoApi>(
      files,
      "PDF-экспорт недоступен: не удалось загрузить библиотеку cairo или FreeType (нужны пакеты libcairo2 и "
      "libfreetype6): ",
      "PDF-экспорт недоступен: в библиотеках cairo и FreeType нет функций: ", [](Dynlib& lib, CairoApi& api) {
// Member and symbol name come from one token, so they cannot drift apart.
#define QUILLORY_CAIRO_BIND(name) lib.bind(api.name, #name);
        QUILLORY_CAIRO_FUNCTIONS(QUILLORY_CAIRO_BIND)
#undef QUILLORY_CAIRO_BIND
      });
}

}  // namespace core::pdf_export::detail
