// pdf_pango.cpp: the page operations on cairo's PDF surface with the text laid out by Pango:
// HarfBuzz shapes every script (Arabic joining, Indic clusters), right-to-left runs read in
// their visual order, and characters the document's font lacks (CJK, emoji) come from the
// system's fonts through fontconfig's fallback list. cairo embeds each font as a subset with
// a ToUnicode map, so the text stays extractable.
//
// The grid is the cell layout's: a fixed line height, baseline at y + h/2 + 0.3 * font size,
// 1 mm cell margin. Paragraphs keep the left-to-right base direction, as a word processor
// opens a document whose paragraphs carry no direction of their own.

#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "core/export/backends/cairo_api.hpp"
#include "core/export/backends/pango_api.hpp"
#include "core/export/detail/pdf_layout.hpp"
#include "core/export/pdf_export.hpp"

namespace core::pdf_export::detail {

namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kPageW = 210.0;  // A4 portrait, millimetres
constexpr double kPageH = 297.0;
constexpr double kCellMargin = 1.0;

int to_pango(double mm) { return static_cast<int>(mm * PANGO_SCALE + 0.5); }
double from_pango(int units) { return static_cast<double>(units) / PANGO_SCALE; }

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct GObjectUnref {
  void operator()(void* p) const { pango_api().g_object_unref(p); }
};
struct FontMapFree {
  void operator()(PangoFontMap* p) const {
    // A released map keeps its fontconfig set-up (and every font added to it) for ever:
    // hand it back first.
    pango_api().pango_fc_font_map_set_config(reinterpret_cast<PangoFcFontMap*>(p), nullptr);
    pango_api().g_object_unref(p);
  }
};
struct FontDescriptionFree {
  void operator()(PangoFontDescription* p) const { pango_api().pango_font_description_free(p); }
};
struct LayoutIterFree {
  void operator()(PangoLayoutIter* p) const { pango_api().pango_layout_iter_free(p); }
};
struct FcConfigFree {
  void operator()(FcConfig* p) const { pango_api().FcConfigDestroy(p); }
};
struct FcPatternFree {
  void operator()(FcPattern* p) const { pango_api().FcPatternDestroy(p); }
};
struct CairoFree {
  void operator()(cairo_t* p) const { cairo_api().cairo_destroy(p); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* p) const { cairo_api().cairo_surface_destroy(p); }
};

/// A registered font: the family name in its file, and whether it is the bold face.
struct FontRef {
  std::string family;
  bool bold = false;
};

class PangoPage : public Page {
 public:
  PangoPage() : fc_(load_config()) {
    surface_.reset(
        cairo_api().cairo_pdf_surface_create_for_stream(append_to_string, &out_, kPageW * kPtPerMm, kPageH * kPtPerMm));
    cr_.reset(cairo_api().cairo_create(surface_.get()));
    cairo_api().cairo_scale(cr_.get(), kPtPerMm, kPtPerMm);  // user space in millimetres
  }
  ~PangoPage() override {
    // Pango's objects hold cairo fonts; they go before the surface.
    context_.reset();
    font_map_.reset();
  }

  void set_margins(double left, double top, double right) override {
    lmargin_ = left;
    tmargin_ = top;
    rmargin_ = right;
  }
  void set_auto_page_break(bool on, double bottom) override {
    auto_break_ = on;
    trigger_ = kPageH - bottom;
  }

  void add_font(const std::string& family, const std::string& style, const std::filesystem::path& path) override {
    if (context_) throw PdfExportError("PDF-экспорт: шрифт добавлен после начала текста");
    const auto file = reinterpret_cast<const FcChar8*>(path.c_str());
    int count = 0;
    std::unique_ptr<FcPattern, FcPatternFree> pattern(pango_api().FcFreeTypeQuery(file, 0, nullptr, &count));
    FcChar8* name = nullptr;
    if (!pattern || pango_api().FcPatternGetString(pattern.get(), FC_FAMILY, 0, &name) != FcResultMatch || !name)
      throw PdfExportError("PDF-экспорт: повреждён файл шрифта");
    if (!pango_api().FcConfigAppFontAddFile(fc_.get(), file)) throw PdfExportError("PDF-экспорт: не прочитать шрифт");
    fonts_[family + "/" + style] = FontRef{reinterpret_cast<const char*>(name), style.find('B') != std::string::npos};
  }

  void add_page() override {
    if (pages_ > 0) cairo_api().cairo_show_page(cr_.get());
    ++pages_;
    x_ = lmargin_;
    y_ = tmargin_;
    apply_color();
  }

  void set_font(const std::string& family, const std::string& style, double size_pt) override {
    auto it = fonts_.find(family + "/" + style);
    if (it == fonts_.end()) it = fonts_.find(family + "/");
    if (it == fonts_.end()) return;  // as the cell layout: an unknown font keeps the current one
    font_ = it->second;
    size_pt_ = size_pt;
  }

  void set_text_color(int r, int g, int b) override {
    r_ = r / 255.0;
    g_ = g / 255.0;
    b_ = b / 255.0;
    apply_color();
  }

  void multi_cell(double h, std::string_view text) override {
    // Runs of white space between words count as one, as in the cell layout.
    std::string flat;
    bool first = true;
    for (const auto& paragraph : text::split(text::to_valid_utf8(text), "\n")) {
      if (!first) flat += '\n';
      first = false;
      flat += text::join(text::split(paragraph), " ");
    }
    x_ = lmargin_;
    lay_out(h, flat, 0, true);
    x_ = lmargin_;
    y_ += h;
  }

  void write(double h, std::string_view text) override {
    if (text.empty()) return;
    lay_out(h, text::to_valid_utf8(text), x_ - lmargin_, false);
  }

  void ln(double h) override {
    x_ = lmargin_;
    y_ += h;
  }

  std::string output() override {
    cairo_api().cairo_show_page(cr_.get());
    context_.reset();
    font_map_.reset();
    cr_.reset();
    cairo_api().cairo_surface_finish(surface_.get());
    const auto status = cairo_api().cairo_surface_status(surface_.get());
    surface_.reset();
    if (status != CAIRO_STATUS_SUCCESS)
      throw PdfExportError(std::string("PDF-экспорт: ") + cairo_api().cairo_status_to_string(status));
    return std::move(out_);
  }

 private:
  /// The system's fontconfig set-up (its fonts are the fallback for every script), into which
  /// the document's own font files are added.
  static std::unique_ptr<FcConfig, FcConfigFree> load_config() {
    std::unique_ptr<FcConfig, FcConfigFree> fc(pango_api().FcInitLoadConfigAndFonts());
    if (!fc) throw PdfExportError("PDF-экспорт: fontconfig не запускается");
    return fc;
  }

  PangoContext* context() {
    if (context_) return context_.get();
    const auto& api = pango_api();
    font_map_.reset(api.pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
    if (!font_map_) throw PdfExportError("PDF-экспорт: в cairo нет шрифтов FreeType");
    // The map is a fontconfig one (the FreeType type); no GObject cast, which would need GLib linked.
    api.pango_fc_font_map_set_config(reinterpret_cast<PangoFcFontMap*>(font_map_.get()), fc_.get());
    context_.reset(api.pango_font_map_create_context(static_cast<PangoFontMap*>(font_map_.get())));
    api.pango_cairo_update_context(cr_.get(), context_.get());  // the millimetre scale and the PDF's font options
    api.pango_context_set_round_glyph_positions(context_.get(), FALSE);
    api.pango_context_set_base_dir(context_.get(), PANGO_DIRECTION_LTR);
    return context_.get();
  }

  /// Lays `text` out across the line width, its first line indented by `indent` (the cursor's
  /// place), and draws it line by line on the grid; the cursor ends after the last line.
  void lay_out(double h, const std::string& text, double indent, bool justify) {
    const auto& api = pango_api();
    std::unique_ptr<PangoLayout, GObjectUnref> layout(api.pango_layout_new(context()));
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> desc(api.pango_font_description_new());
    api.pango_font_description_set_family(desc.get(), font_.family.c_str());
    api.pango_font_description_set_weight(desc.get(), font_.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    api.pango_font_description_set_absolute_size(desc.get(), size_pt_ / kPtPerMm * PANGO_SCALE);
    api.pango_layout_set_font_description(layout.get(), desc.get());
    api.pango_layout_set_width(layout.get(), to_pango(kPageW - lmargin_ - rmargin_ - 2 * kCellMargin));
    api.pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);  // a word wider than the line is cut
    api.pango_layout_set_indent(layout.get(), to_pango(indent));
    api.pango_layout_set_justify(layout.get(), justify);
    api.pango_layout_set_auto_dir(layout.get(), FALSE);
    api.pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    std::unique_ptr<PangoLayoutIter, LayoutIterFree> iter(api.pango_layout_get_iter(layout.get()));
    const double font_mm = size_pt_ / kPtPerMm;
    double end = indent;
    bool first = true;
    do {
      if (!first) y_ += h;
      first = false;
      break_if_needed(h);
      PangoRectangle logical{};
      api.pango_layout_iter_get_line_extents(iter.get(), nullptr, &logical);
      cairo_api().cairo_move_to(cr_.get(), lmargin_ + kCellMargin + from_pango(logical.x), y_ + 0.5 * h + 0.3 * font_mm);
      api.pango_cairo_show_layout_line(cr_.get(), api.pango_layout_iter_get_line_readonly(iter.get()));
      end = from_pango(logical.x + logical.width);
    } while (api.pango_layout_iter_next_line(iter.get()));
    x_ = lmargin_ + end;
  }

  void apply_color() { cairo_api().cairo_set_source_rgb(cr_.get(), r_, g_, b_); }

  void break_if_needed(double h) {
    if (!auto_break_ || y_ + h <= trigger_) return;
    add_page();
  }

  std::unique_ptr<FcConfig, FcConfigFree> fc_;
  std::string out_;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface_;
  std::unique_ptr<cairo_t, CairoFree> cr_;
  std::unique_ptr<PangoFontMap, FontMapFree> font_map_;
  std::unique_ptr<PangoContext, GObjectUnref> context_;
  std::map<std::string, FontRef> fonts_;
  FontRef font_;
  double size_pt_ = 12;
  double r_ = 0, g_ = 0, b_ = 0;
  double lmargin_ = 10, tmargin_ = 10, rmargin_ = 10, trigger_ = kPageH - 20;
  bool auto_break_ = true;
  double x_ = 10, y_ = 10;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<Page> make_page() { return std::make_unique<PangoPage>(); }

}  // namespace core::pdf_export::detail

// The leak checker's exemptions in the sanitizer build, read by its runtime before main:
// fontconfig 2.14 loses part of its default set-up, which Pango loads once per process, and
// cairo 1.16 loses a buffer each time it subsets an OpenType CFF font (the CJK fonts). With
// the fast unwinder only the library's own frames show, so the exemption is the library; our
// use of both was checked leak-free with full stacks. The process has one such list, so it
// also holds sherpa-onnx 1.13.4's: its C functions lose the handle they allocated when the
// model they build throws (a file that is not a model), and ONNX Runtime's processor probe
// keeps its tables for the process's life.
extern "C" {
const char* quillory_pdf_leak_suppressions() asm("__lsan_default_suppressions");
__attribute__((visibility("default"), used)) const char* quillory_pdf_leak_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libcairo.so\n"
         "leak:libsherpa-onnx-c-api.so\n"
         "leak:libonnxruntime.so\n";
}
}
