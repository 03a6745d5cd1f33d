// The PDF export in the Windows build, on the cairo and FreeType built for it: a Cyrillic
// transcript with the DejaVu fonts read from a Cyrillic folder, embedded as subsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fsutil.hpp"
#include "base/u8path.hpp"
#include "core/export/pdf_export.hpp"

namespace {

namespace fs = std::filesystem;
namespace pe = core::pdf_export;
using core::transcript::Segment;

// The build machine's DejaVu fonts, as Wine shows the Linux file system.
const fs::path kSystemFonts = L"Z:\\usr\\share\\fonts\\truetype\\dejavu";

TEST(Win32Pdf, CyrillicTranscriptWithSubsetFontsFromACyrillicFolder) {
  if (!fs::exists(kSystemFonts / pe::kRegularFont)) GTEST_SKIP() << "no DejaVu fonts on the build machine";
  core::TempDir dir("quillory-шрифты-");
  for (const std::string_view font : {pe::kRegularFont, pe::kBoldFont}) fs::copy_file(kSystemFonts / font, dir / font);
  const std::string pdf = pe::to_pdf({Segment::make(3.2, 5, "Добрый день, коллеги.", 0), Segment::make(6, 9, "Спасибо.", 1)},
                                     "Совещание", "2 сегмента", true, nullptr, dir.path());
  EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
  EXPECT_NE(pdf.find("+DejaVuSans"), std::string::npos);       // a subset of the regular face
  EXPECT_NE(pdf.find("+DejaVuSans-Bold"), std::string::npos);  // and of the bold one
  EXPECT_NE(pdf.find("/FontFile2"), std::string::npos);         // embedded as TrueType
  EXPECT_NE(pdf.find("/ToUnicode"), std::string::npos);         // the text stays extractable
  if (const char* keep = std::getenv("QUILLORY_KEEP_PDF")) core::write_file(core::path_from_utf8(keep), pdf);

  fs::remove(dir / pe::kRegularFont);
  try {
    pe::to_pdf({}, "", "", true, nullptr, dir.path());
    FAIL();
  } catch (const pe::PdfExportError& e) {
    EXPECT_EQ(std::string(e.what()), "PDF-экспорт: не найден шрифт " + core::path_utf8(dir / pe::kRegularFont));
  }
}

}  // namespace
