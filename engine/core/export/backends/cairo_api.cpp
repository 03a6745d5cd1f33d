// cairo_api.cpp: the process-wide cairo table, shared by both PDF page backends.
#include "core/export/backends/cairo_api.hpp"

namespace core::pdf_export {

const CairoApi& cairo_api() {
  // A failed binding throws out of the initialiser, so the next export tries again.
  static const CairoApi api = detail::bind_cairo(detail::kCairoLibraries);
  return api;
}

}  // namespace core::pdf_export
