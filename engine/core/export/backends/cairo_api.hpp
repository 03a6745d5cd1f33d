// cairo_api.hpp: the cairo and FreeType functions the PDF export calls, reached through one
// table. Where they are shared libraries (Linux) the table is bound at the first export:
// linked at start-up, cairo would load pixman, fontconfig, libpng and the X11 client
// libraries into every run. Where they are linked statically (Windows) the table holds the
// linked functions. Thread-safe: bound once. Failure: cairo_api() throws PdfExportError
// naming the library (and tries again at the next call).
#pragma once

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

namespace core::pdf_export {

// Every cairo and FreeType function the export uses.
#define QUILLORY_CAIRO_FUNCTIONS(X)                                                                        \
  X(cairo_create) X(cairo_destroy) X(cairo_font_face_destroy) X(cairo_font_face_set_user_data)            \
  X(cairo_ft_font_face_create_for_ft_face) X(cairo_move_to) X(cairo_pdf_surface_create_for_stream)        \
  X(cairo_scale) X(cairo_set_font_face) X(cairo_set_font_size) X(cairo_set_source_rgb) X(cairo_show_page) \
  X(cairo_show_text) X(cairo_status_to_string) X(cairo_surface_destroy) X(cairo_surface_finish)           \
  X(cairo_surface_status) X(cairo_text_extents) X(FT_Done_Face) X(FT_Done_FreeType) X(FT_Init_FreeType)   \
  X(FT_New_Memory_Face)

struct CairoApi {
#define QUILLORY_CAIRO_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_CAIRO_FUNCTIONS(QUILLORY_CAIRO_MEMBER)
#undef QUILLORY_CAIRO_MEMBER
};

/// The process-wide table, bound on first use.
const CairoApi& cairo_api();

namespace detail {
/// The library files of the shared-library binding (cairo's FreeType is the one cairo loads).
inline const std::vector<std::string> kCairoLibraries = {"libcairo.so.2", "libfreetype.so.6"};
/// Binds a table from `files`, each function looked up in them in order (the shared-library
/// binding only; the static one ignores them). Throws PdfExportError with the reason.
CairoApi bind_cairo(const std::vector<std::string>& files);
}  // namespace detail

}  // namespace core::pdf_export
