// pdf_layout.hpp: the few page operations the PDF writer needs (margins, automatic page break,
// fonts by family and style, colour, justified multi-line cells, flowing text, line breaks),
// in millimetres, over whichever PDF library the build has. Private to core/export.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core::pdf_export::detail {

class Page {
 public:
  virtual ~Page() = default;
  virtual void set_margins(double left, double top, double right) = 0;
  virtual void set_auto_page_break(bool on, double bottom) = 0;
  /// Registers a TrueType file under family + style; it is embedded and subset.
  virtual void add_font(const std::string& family, const std::string& style, const std::filesystem::path& path) = 0;
  virtual void add_page() = 0;
  virtual void set_font(const std::string& family, const std::string& style, double size_pt) = 0;
  virtual void set_text_color(int r, int g, int b) = 0;
  /// Text wrapped at words across the width to the right margin, justified, last line flush
  /// left; the cursor goes to the left margin of the next line.
  virtual void multi_cell(double line_h, std::string_view text) = 0;
  /// Text from the cursor on, wrapping at the right margin, continuing at the left margin.
  virtual void write(double line_h, std::string_view text) = 0;
  virtual void ln(double h) = 0;
  virtual std::string output() = 0;
};

/// A4 portrait in millimetres; throws PdfExportError when the library is not in the build.
std::unique_ptr<Page> make_page();

}  // namespace core::pdf_export::detail
