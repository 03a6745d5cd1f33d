// pango_loaded.cpp: Pango and fontconfig opened at the first PDF export.
#include "base/dynlib.hpp"
#include "core/export/backends/pango_api.hpp"
#include "core/export/pdf_export.hpp"

namespace core::pdf_export {

const PangoApi& pango_api() {
  // A failed binding throws out of the initialiser, so the next export tries again.
  static const PangoApi api = detail::bind_pango(detail::kPangoLibraries);
  return api;
}

}  // namespace core::pdf_export

namespace core::pdf_export::detail {

PangoApi bind_pango(const std::vector<std::string>& files) {
  return bind_table<PdfExportError, PangoApi>(
      files,
      "PDF-экспорт недоступен: не удалось загрузить библиотеку Pango или fontconfig (нужны пакеты libpangocairo-1.0-0, "
      "libpangoft2-1.0-0 и libfontconfig1): ",
      "PDF-экспорт недоступен: в библиотеках Pango и fontconfig нет функций: ", [](Dynlib& lib, PangoApi& api) {
#define QUILLORY_PANGO_BIND(name) lib.bind(api.name, #name);
        QUILLORY_PANGO_FUNCTIONS(QUILLORY_PANGO_BIND)
#undef QUILLORY_PANGO_BIND
      });
}

}  // namespace core::pdf_export::detail
