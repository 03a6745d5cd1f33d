// cairo_linked.cpp: the table over statically linked cairo and FreeType (the Windows build).
#include "core/export/backends/cairo_api.hpp"

namespace core::pdf_export::detail {

CairoApi bind_cairo(const std::vector<std::string>&) {
  CairoApi api;
#define QUILLORY_CAIRO_BIND(name) api.name = &::name;
  QUILLORY_CAIRO_FUNCTIONS(QUILLORY_CAIRO_BIND)
#undef QUILLORY_CAIRO_BIND
  return api;
}

}  // namespace core::pdf_export::detail
