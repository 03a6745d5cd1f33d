// pango_api.hpp: the Pango, fontconfig and GObject functions the PDF export lays text out with
// (shaping through HarfBuzz, bidirectional order, fallback fonts for scripts the document's
// font lacks), reached through one table bound at the first export, like cairo's: linked at
// start-up, Pango would load GLib, HarfBuzz, FriBidi and fontconfig into every run.
// Thread-safe: bound once. Failure: pango_api() throws PdfExportError naming the libraries
// (and tries again at the next call).
#pragma once

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <string>
#include <vector>

namespace core::pdf_export {

// Every Pango, fontconfig and GObject function the export uses.
#define QUILLORY_PANGO_FUNCTIONS(X)                                                                      \
  X(FcConfigAppFontAddFile) X(FcConfigDestroy) X(FcFreeTypeQuery) X(FcInitLoadConfigAndFonts)           \
  X(FcPatternDestroy) X(FcPatternGetString) X(g_object_unref) X(pango_cairo_font_map_new_for_font_type) \
  X(pango_cairo_show_layout_line) X(pango_cairo_update_context) X(pango_context_set_base_dir)           \
  X(pango_context_set_round_glyph_positions) X(pango_fc_font_map_set_config)                            \
  X(pango_font_description_free) X(pango_font_description_new)                                          \
  X(pango_font_description_set_absolute_size) X(pango_font_description_set_family)                      \
  X(pango_font_description_set_weight) X(pango_font_map_create_context) X(pango_layout_get_iter)        \
  X(pango_layout_iter_free) X(pango_layout_iter_get_line_extents) X(pango_layout_iter_get_line_readonly) \
  X(pango_layout_iter_next_line) X(pango_layout_new) X(pango_layout_set_auto_dir)                       \
  X(pango_layout_set_font_description) X(pango_layout_set_indent) X(pango_layout_set_justify)           \
  X(pango_layout_set_text) X(pango_layout_set_width) X(pango_layout_set_wrap)

struct PangoApi {
#define QUILLORY_PANGO_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_PANGO_FUNCTIONS(QUILLORY_PANGO_MEMBER)
#undef QUILLORY_PANGO_MEMBER
};

/// The process-wide table, bound on first use.
const PangoApi& pango_api();

namespace detail {
/// The library files of the binding (pangoft2 holds the fontconfig font map's functions).
inline const std::vector<std::string> kPangoLibraries = {"libpangocairo-1.0.so.0", "libpangoft2-1.0.so.0",
                                                         "libpango-1.0.so.0", "libgobject-2.0.so.0",
                                                         "libfontconfig.so.1"};
/// Binds a table from `files`, each function looked up in them in order. Throws
/// PdfExportError with the reason.
PangoApi bind_pango(const std::vector<std::string>& files);
}  // namespace detail

}  // namespace core::pdf_export
