// missing_pdf.cpp: this build has no PDF library; only PDF export fails.
#include "core/export/pdf_export.hpp"
#include "core/export/detail/pdf_layout.hpp"

namespace core::pdf_export::detail {

std::unique_ptr<Page> make_page() {
  throw PdfExportError("PDF-экспорт недоступен: не установлен cairo (соберите движок с libcairo2-dev)");
}

}  // namespace core::pdf_export::detail
