#include "core/export/pdf_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/fsutil.hpp"
#include "core/export/docx_export.hpp"
#include "support/shell.hpp"

namespace pe = core::pdf_export;
namespace fs = std::filesystem;
using core::transcript::Segment;
using testsupport::run_command;
using testsupport::sh_quote;

namespace {

const fs::path kSystemFonts = "/usr/share/fonts/truetype/dejavu";

struct Written {
  core::TempDir dir{"pdf-"};
  std::string file;
  explicit Written(const std::string& bytes) : file(dir.write("t.pdf", bytes).string()) {}
  std::string tool(const std::string& cmd) const { return run_command(cmd + " " + sh_quote(file) + " - 2>&1").out; }
  std::string info() const { return run_command("pdfinfo " + sh_quote(file) + " 2>&1").out; }
  std::string fonts() const { return run_command("pdffonts " + sh_quote(file) + " 2>&1").out; }
  int pages() const {
    const auto out = run_command("pdfinfo " + sh_quote(file) + " 2>&1 | sed -n 's/^Pages: *//p'").out;
    return out.empty() ? -1 : std::stoi(out);
  }
};

std::vector<Segment> meeting() {
  return {Segment::make(3.2, 5, "Добрый день, коллеги. Начнём с отчёта о продажах за квартал.", 0),
          Segment::make(65.9, 70, "Спасибо. По плану у нас рост на двенадцать процентов.", 1),
          Segment::make(70, 71, "   ", 2), Segment::make(72, 75, "Хорошо, продолжаем.", 0)};
}

}  // namespace

TEST(Pdf, CyrillicTranscriptWithEmbeddedSubsetFont) {
  Written pdf(pe::to_pdf(meeting(), "Совещание", "3 сегмента · 01:15 аудио", true, nullptr, kSystemFonts));
  const auto fonts = pdf.fonts();
  EXPECT_NE(fonts.find("DejaVuSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("DejaVuSans-Bold"), std::string::npos) << fonts;
  // Every font line says embedded and subset ("yes yes").
  EXPECT_EQ(fonts.find(" no "), std::string::npos) << fonts;
  const auto text = pdf.tool("pdftotext -layout");
  for (const char* want : {"Совещание", "Спикер 1", "Спикер 2", "[00:03]", "[01:05]", "продажах", "продолжаем"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("Спикер 3"), std::string::npos);  // a blank segment writes no heading
  EXPECT_EQ(pdf.pages(), 1);
  EXPECT_LT(fs::file_size(pdf.file), 100u * 1024u);
  if (const char* keep = std::getenv("QUILLORY_KEEP_PDF")) fs::copy_file(pdf.file, keep, fs::copy_options::overwrite_existing);
}

TEST(Pdf, LongTextFlowsOntoASecondPage) {
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "слово ";
  Written pdf(pe::to_pdf({Segment::make(0, 1, long_text)}, "", "", false, nullptr, kSystemFonts));
  EXPECT_EQ(pdf.pages(), 2) << pdf.info();
  if (const char* keep = std::getenv("QUILLORY_KEEP_LONG_PDF")) fs::copy_file(pdf.file, keep, fs::copy_options::overwrite_existing);
  Written empty(pe::to_pdf({}, "", "", true, nullptr, kSystemFonts));
  EXPECT_EQ(empty.pages(), 1);
}

TEST(Pdf, FontsFromTheFolderGiven) {
  core::TempDir only_regular("fonts-");
  fs::copy_file(kSystemFonts / pe::kRegularFont, only_regular / std::string(pe::kRegularFont));
  Written pdf(pe::to_pdf(meeting(), "Совещание", "", true, nullptr, only_regular.path()));
  EXPECT_EQ(pdf.fonts().find("Bold"), std::string::npos);
  EXPECT_NE(pdf.tool("pdftotext").find("Совещание"), std::string::npos);

  core::TempDir only_bold("fonts-");
  fs::copy_file(kSystemFonts / pe::kBoldFont, only_bold / std::string(pe::kBoldFont));
  try {
    pe::to_pdf(meeting(), "", "", true, nullptr, only_bold.path());
    FAIL();
  } catch (const pe::PdfExportError& e) {
    EXPECT_EQ(std::string(e.what()), "PDF-экспорт: не найден шрифт " + (only_bold.path() / "DejaVuSans.ttf").string());
  }
  EXPECT_EQ(pe::default_font_dir().filename(), "fonts");
}

namespace {

struct Script {
  const char* name;
  const char* text;
};

// One segment per script a user may dictate or import: joined letters (Arabic), right-to-left
// words (Hebrew, Arabic), characters DejaVu Sans lacks (CJK, emoji).
const Script kScripts[] = {
    {"Cyrillic", "Добрый день, коллеги"},
    {"emoji", "Отлично 👍 🎉 готово"},
    {"CJK", "你好世界 こんにちは 안녕하세요"},
    {"Hebrew", "שלום עולם יפה"},
    {"Arabic", "مرحبا بالعالم الجميل"},
};

std::vector<Segment> every_script() {
  std::vector<Segment> out;
  double t = 0;
  for (const Script& s : kScripts) {
    out.push_back(Segment::make(t, t + 2, s.text, 0));
    t += 3;
  }
  return out;
}

}  // namespace

namespace {

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

/// The box pdftotext -bbox gives the first word `word`, in points from the page's top left.
std::optional<Box> word_box(const std::string& bbox_html, const std::string& word) {
  const auto end = bbox_html.find(">" + word + "</word>");
  if (end == std::string::npos) return std::nullopt;
  const auto start = bbox_html.rfind("<word ", end);
  const std::string tag = bbox_html.substr(start, end - start);
  auto attr = [&](const char* name) {
    const auto at = tag.find(std::string(name) + "=\"");
    return std::stod(tag.substr(at + std::strlen(name) + 2));
  };
  return Box{attr("xMin"), attr("yMin"), attr("xMax"), attr("yMax")};
}

/// The page rendered at 72 dpi (one pixel a point) as RGB rows.
struct Raster {
  int w = 0, h = 0;
  std::string rgb;
  /// Pixels in `box` whose channels differ by more than `spread`: colour, not grey ink.
  int coloured(const Box& box, int spread = 60) const {
    int n = 0;
    for (int y = std::max(0, int(box.y0)); y < std::min(h, int(box.y1) + 1); ++y)
      for (int x = std::max(0, int(box.x0)); x < std::min(w, int(box.x1) + 1); ++x) {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (std::size_t(y) * w + x);
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > spread) ++n;
      }
    return n;
  }
};

Raster render_first_page(const Written& pdf) {
  const std::string ppm = run_command("pdftoppm -r 72 -f 1 -l 1 " + sh_quote(pdf.file) + " 2>/dev/null").out;
  Raster r;
  std::istringstream in(ppm);
  std::string magic;
  int maxval = 0;
  in >> magic >> r.w >> r.h >> maxval;
  in.get();
  r.rgb = ppm.substr(static_cast<std::size_t>(in.tellg()));
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(r.rgb.size(), std::size_t(r.w) * r.h * 3);
  return r;
}

}  // namespace

TEST(Pdf, EveryScriptShapedInReadingOrderFromAFontThatHasIt) {
  Written pdf(pe::to_pdf(every_script(), "Скрипты", "5 сегментов", true, nullptr, kSystemFonts));
  if (const char* dir = std::getenv("QUILLORY_PDF_ARTIFACTS")) {
    fs::create_directories(dir);
    fs::copy_file(pdf.file, fs::path(dir) / "scripts.pdf", fs::copy_options::overwrite_existing);
    run_command("pdftoppm -png -r 110 -f 1 -l 1 " + sh_quote(pdf.file) + " " + sh_quote(std::string(dir) + "/scripts-page"));
    // The same transcript as DOCX, for a side-by-side look at a word processor's rendering.
    core::TempDir docx_dir("docx-");
    fs::copy_file(docx_dir.write("scripts.docx", core::docx_export::to_docx(every_script(), "Скрипты", "5 сегментов")),
                  fs::path(dir) / "scripts.docx", fs::copy_options::overwrite_existing);
  }
  const auto fonts = pdf.fonts();
  EXPECT_EQ(fonts.find(" no "), std::string::npos) << fonts;  // every font embedded and subset
  // Characters DejaVu Sans lacks come from a fallback font that has them, not as empty boxes.
  EXPECT_NE(fonts.find("CJK"), std::string::npos) << fonts;

  // pdftotext reads a line in its visual order and gives right-to-left runs back in logical
  // order: words drawn left to right in the order typed come back reversed.
  const auto text = pdf.tool("pdftotext");
  for (const Script& s : kScripts) {
    if (std::string(s.name) == "emoji") continue;  // colour glyphs are drawn as images
    EXPECT_NE(text.find(s.text), std::string::npos) << s.name << "\n" << text;
  }

  // The colour emoji between "Отлично" and "готово" are drawn in colour; a missing glyph is a
  // grey box.
  const auto bbox = pdf.tool("pdftotext -bbox");
  const auto before = word_box(bbox, "Отлично");
  const auto after = word_box(bbox, "готово");
  ASSERT_TRUE(before && after) << bbox;
  const Raster page = render_first_page(pdf);
  EXPECT_GT(page.coloured({before->x1, before->y0, after->x0, before->y1}), 20);
  EXPECT_EQ(page.coloured({before->x0, before->y0, before->x1, before->y1}), 0);  // the text itself is black
}
