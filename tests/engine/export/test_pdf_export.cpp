#include "core/export/pdf_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fsutil.hpp"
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
