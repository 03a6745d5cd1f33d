// pdf_export.cpp: the document's structure; the page operations are in pdf_layout.
#include "core/export/pdf_export.hpp"

#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/export/detail/pdf_layout.hpp"
#include "platform/process.hpp"

namespace core::pdf_export {

namespace fs = std::filesystem;

// The path is made absolute, so a later change of the working directory cannot redirect the font
// lookup.
fs::path default_font_dir() {
  const auto exe = platform::current_executable();
  const fs::path dir = exe ? exe->parent_path() : fs::current_path();
  return fs::absolute(dir / "assets" / "fonts");
}

std::string to_pdf(const std::vector<transcript::Segment>& segments, std::string_view title, std::string_view subtitle,
                   bool timecodes, const transcript::SpeakerNames* names, const fs::path& font_dir) {
  auto page = detail::make_page();
  const fs::path dir = font_dir.empty() ? default_font_dir() : font_dir;
  const fs::path regular = dir / kRegularFont;
  const fs::path bold = dir / kBoldFont;
  std::error_code ec;
  // The regular face is required, so it is checked before any font is added. With the error_code
  // overload an unreadable path counts as a missing font and ends in PdfExportError too.
  if (!fs::is_regular_file(regular, ec)) throw PdfExportError("PDF-экспорт: не найден шрифт " + path_utf8(regular));
  const bool has_bold = fs::is_regular_file(bold, ec);
  page->set_margins(18, 16, 18);
  page->set_auto_page_break(true, 16);
  page->add_font("DejaVu", "", regular);
  if (has_bold) page->add_font("DejaVu", "B", bold);
  page->add_page();
  // Without the bold file the style "B" was not added, so headings and stamps fall back to the
  // regular face.
  const std::string b = has_bold ? "B" : "";
  if (!title.empty()) {
    page->set_font("DejaVu", b, 17);
    page->multi_cell(9, title);
  }
  if (!subtitle.empty()) {
    page->set_font("DejaVu", "", 9);
    page->set_text_color(120, 120, 120);
    page->multi_cell(6, subtitle);
    // Black is put back here, or the headings and the text would stay grey like the subtitle.
    page->set_text_color(0, 0, 0);
  }
  if (!title.empty() || !subtitle.empty()) page->ln(3);
  std::optional<int> last_heading;
  for (const auto& seg : segments) {
    const std::string t = text::strip(seg.text);
    // Blank segments are dropped before the speaker check, so they neither print a heading nor
    // count as a change of speaker.
    if (t.empty()) continue;
    // A segment without a speaker leaves last_heading alone: speakers 1, none, 1 give one heading,
    // while 1, none, 2 give two.
    if (seg.speaker && seg.speaker != last_heading) {
      page->ln(2);
      page->set_font("DejaVu", b, 12);
      page->multi_cell(7, transcript::speaker_label(seg.speaker, names));
      last_heading = seg.speaker;
    }
    if (timecodes) {
      page->set_font("DejaVu", b, 10);
      page->write(6, transcript::minute_stamp(seg.start));
    }
    page->set_font("DejaVu", "", 11);
    page->write(6, t);
    page->ln(8);
  }
  return page->output();
}

}  // namespace core::pdf_export
