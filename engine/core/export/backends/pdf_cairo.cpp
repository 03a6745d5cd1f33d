// pdf_cairo.cpp: the page operations on cairo's PDF surface with FreeType faces. cairo embeds
// each face as a TrueType subset with a ToUnicode map, so the text stays extractable. Text is
// placed like a classic cell layout: baseline at y + h/2 + 0.3 * font size, 1 mm cell margin.

#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "base/text.hpp"
#include "core/export/backends/cairo_api.hpp"
#include "core/export/pdf_export.hpp"
#include "core/export/detail/pdf_layout.hpp"

namespace core::pdf_export::detail {

namespace {

// Draws text onto A4 pages in millimetres and returns the finished PDF as a string. Both
// multi_cell and write measure text with cairo, start a new page when a line would pass the bottom
// trigger, and draw through show, sharing one cursor whose y is the top of the current line. Fonts
// must be added before they are selected, and a page added before text is placed. Calling output
// closes the document, so it comes last and once.
constexpr double kPtPerMm = 72.0 / 25.4;
constexpr double kPageW = 210.0;  // A4 portrait, millimetres
constexpr double kPageH = 297.0;
constexpr double kCellMargin = 1.0;

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() {
    // Throwing from the constructor means the destructor never runs, so FT_Done_FreeType is not
    // called on a library that failed to start.
    if (cairo_api().FT_Init_FreeType(&lib) != 0) throw PdfExportError("PDF-экспорт: FreeType не запускается");
  }
  ~FtLibrary() { cairo_api().FT_Done_FreeType(lib); }
};

/// A face and the bytes it reads from; cairo holds the face until its own font face is freed.
struct FaceData {
  // Shared, because cairo may keep a face longer than the page lives, and FreeType must outlast
  // its last face.
  std::shared_ptr<FtLibrary> library;
  // FreeType does not copy a memory font, so these bytes must stay unchanged in place while the
  // face is open.
  std::string bytes;
  FT_Face face = nullptr;
  // The body runs before the members are destroyed, so the face closes while its bytes and library
  // still exist.
  ~FaceData() {
    if (face) cairo_api().FT_Done_Face(face);
  }
};

// cairo identifies user data by the key's address; the contents are irrelevant.
const cairo_user_data_key_t kFaceKey{};

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

class CairoPage : public Page {
 public:
  CairoPage() : library_(std::make_shared<FtLibrary>()) {
    surface_ = cairo_api().cairo_pdf_surface_create_for_stream(append_to_string, &out_, kPageW * kPtPerMm, kPageH * kPtPerMm);
    cr_ = cairo_api().cairo_create(surface_);
    cairo_api().cairo_scale(cr_, kPtPerMm, kPtPerMm);  // user space in millimetres
  }
  // Destroying an unfinished surface can still write to out_, which is valid here because members
  // outlive the destructor body. After output both pointers are null and are skipped.
  ~CairoPage() override {
    for (auto& [_, f] : faces_) cairo_api().cairo_font_face_destroy(f);
    if (cr_) cairo_api().cairo_destroy(cr_);
    if (surface_) cairo_api().cairo_surface_destroy(surface_);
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
    auto data = new FaceData;
    data->library = library_;
    std::ifstream in(path, std::ios::binary);
    data->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
      delete data;
      throw PdfExportError("PDF-экспорт: не прочитать шрифт");
    }
    if (cairo_api().FT_New_Memory_Face(library_->lib, reinterpret_cast<const FT_Byte*>(data->bytes.data()),
                           static_cast<FT_Long>(data->bytes.size()), 0, &data->face) != 0) {
      delete data;
      throw PdfExportError("PDF-экспорт: повреждён файл шрифта");
    }
    cairo_font_face_t* face = cairo_api().cairo_ft_font_face_create_for_ft_face(data->face, 0);
    // From here cairo owns data and deletes it with the font face. If attaching fails, ownership
    // stays here, so the font face is dropped first and data is deleted by hand.
    if (cairo_api().cairo_font_face_set_user_data(face, &kFaceKey, data, [](void* p) { delete static_cast<FaceData*>(p); }) !=
        CAIRO_STATUS_SUCCESS) {
      cairo_api().cairo_font_face_destroy(face);
      delete data;
      throw PdfExportError("PDF-экспорт: нет памяти для шрифта");
    }
    faces_[family + "/" + style] = face;
  }

  void add_page() override {
    // Emits the previous page, not the new one, so the first call emits nothing. With three pages,
    // two are emitted here and the last by output.
    if (pages_ > 0) cairo_api().cairo_show_page(cr_);
    ++pages_;
    x_ = lmargin_;
    y_ = tmargin_;
    apply_font();
    apply_color();
  }

  void set_font(const std::string& family, const std::string& style, double size_pt) override {
    font_ = family + "/" + style;
    size_pt_ = size_pt;
    apply_font();
  }

  void set_text_color(int r, int g, int b) override {
    r_ = r / 255.0;
    g_ = g / 255.0;
    b_ = b / 255.0;
    apply_color();
  }

  void multi_cell(double h, std::string_view text) override {
    // With 10 mm margins and the cursor at the left margin this is 210 - 10 - 10 - 2 = 188 mm.
    const double wmax = kPageW - rmargin_ - x_ - 2 * kCellMargin;
    for (const auto& paragraph : text::split(text, "\n")) {
      const auto words = text::split(paragraph);
      std::vector<std::string> line;
      double line_w = 0;
      auto flush = [&](bool justify) {
        break_if_needed(h);
        double gap = width(" ");
        // Spreads the slack over the gaps, since line_w already counts one plain space per gap.
        // Five words measuring 180 of 188 mm get 8 / 4 = 2 mm extra in each gap.
        if (justify && line.size() > 1) gap += (wmax - line_w) / static_cast<double>(line.size() - 1);
        double x = x_ + kCellMargin;
        for (const auto& w : line) {
          show(x, w, h);
          x += width(w) + gap;
        }
        x_ = lmargin_;
        y_ += h;
        line.clear();
        line_w = 0;
      };
      // A blank paragraph draws nothing but still takes one line of height.
      if (words.empty()) flush(false);
      for (const auto& word : words) {
        for (const auto& piece : fit_pieces(word, wmax)) {
          const double add = (line.empty() ? 0 : width(" ")) + width(piece);
          if (!line.empty() && line_w + add > wmax) flush(true);
          // Measured afresh rather than reusing add, because flush may have emptied the line, and
          // its first piece has no space before it.
          line_w += (line.empty() ? 0 : width(" ")) + width(piece);
          line.push_back(piece);
        }
      }
      if (!line.empty()) flush(false);
    }
  }

  void write(double h, std::string_view text) override {
    // Words and the spaces after them are laid down one at a time.
    const auto cps = text::decode_utf8_replace(text);
    std::string word;
    auto put = [&](const std::string& chunk) {
      if (chunk.empty()) return;
      double w = width(chunk);
      // A chunk already at the left margin is not wrapped, since that would only leave an empty
      // line above it.
      if (x_ + w > kPageW - rmargin_ - kCellMargin && x_ > lmargin_) {
        const bool spaces = text::strip(chunk).empty();
        x_ = lmargin_;
        y_ += h;
        if (spaces) return;  // a line never starts with the break's spaces
      }
      break_if_needed(h);
      show(x_ + kCellMargin, chunk, h);
      x_ += w;
    };
    for (char32_t c : cps) {
      if (c == U'\n') {
        put(word);
        word.clear();
        x_ = lmargin_;
        y_ += h;
        continue;
      }
      const bool space = text::is_space(c);
      // A space ends the pending word, so "a b" is laid down as "a", " ", "b" and a line can break
      // between them.
      if (space && !word.empty() && !text::is_space(text::decode_utf8(word).back())) {
        put(word);
        word.clear();
      }
      text::append_utf8(word, c);
      if (space) {
        put(word);
        word.clear();
      }
    }
    put(word);
  }

  void ln(double h) override {
    x_ = lmargin_;
    y_ += h;
  }

  std::string output() override {
    cairo_api().cairo_show_page(cr_);
    cairo_api().cairo_destroy(cr_);
    cr_ = nullptr;
    // Finishing writes the rest of the PDF into out_, so the status is read only afterwards, and
    // before the surface is released.
    cairo_api().cairo_surface_finish(surface_);
    const auto status = cairo_api().cairo_surface_status(surface_);
    cairo_api().cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (status != CAIRO_STATUS_SUCCESS)
      throw PdfExportError(std::string("PDF-экспорт: ") + cairo_api().cairo_status_to_string(status));
    return std::move(out_);
  }

 private:
  void apply_font() {
    auto it = faces_.find(font_);
    if (it == faces_.end()) return;
    cairo_api().cairo_set_font_face(cr_, it->second);
    // User space is in millimetres, so 12 pt becomes about 4.23.
    cairo_api().cairo_set_font_size(cr_, size_pt_ / kPtPerMm);
  }
  void apply_color() { cairo_api().cairo_set_source_rgb(cr_, r_, g_, b_); }

  double width(const std::string& s) {
    cairo_text_extents_t ext;
    cairo_api().cairo_text_extents(cr_, s.c_str(), &ext);
    // The advance, unlike the ink width, counts spaces, which the gaps and the cursor depend on.
    return ext.x_advance;
  }

  /// A word wider than the line is cut into pieces that fit, as a cell layout does.
  std::vector<std::string> fit_pieces(const std::string& word, double wmax) {
    if (width(word) <= wmax) return {word};
    std::vector<std::string> out;
    std::string cur;
    for (char32_t c : text::decode_utf8_replace(word)) {
      std::string next = cur;
      text::append_utf8(next, c);
      // The empty check lets a character wider than the line form its own piece. With wmax 10 and
      // characters 3 mm wide, three fit (9) and the fourth starts a new piece.
      if (!cur.empty() && width(next) > wmax) {
        out.push_back(cur);
        cur.clear();
        text::append_utf8(cur, c);
      } else {
        cur = std::move(next);
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  void break_if_needed(double h) {
    if (!auto_break_ || y_ + h <= trigger_) return;
    // add_page moves the cursor to the left margin, but a break in the middle of write must
    // continue at the same x.
    const double x = x_;
    add_page();
    x_ = x;
  }

  void show(double x, const std::string& s, double h) {
    const double font_mm = size_pt_ / kPtPerMm;
    // For a 6 mm line at 12 pt the baseline lies 3 + 1.27 = 4.27 mm below y_.
    cairo_api().cairo_move_to(cr_, x, y_ + 0.5 * h + 0.3 * font_mm);
    cairo_api().cairo_show_text(cr_, s.c_str());
  }

  std::shared_ptr<FtLibrary> library_;
  std::string out_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::map<std::string, cairo_font_face_t*> faces_;
  std::string font_;
  double size_pt_ = 12;
  double r_ = 0, g_ = 0, b_ = 0;
  double lmargin_ = 10, tmargin_ = 10, rmargin_ = 10, trigger_ = kPageH - 20;
  bool auto_break_ = true;
  double x_ = 10, y_ = 10;
  int pages_ = 0;
};

}  // namespace

std::unique_ptr<Page> make_page() { return std::make_unique<CairoPage>(); }

}  // namespace core::pdf_export::detail
