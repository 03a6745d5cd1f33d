#include "core/export/docx_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fsutil.hpp"
#include "support/shell.hpp"

namespace dx = core::docx_export;
using core::transcript::Segment;
using testsupport::run_command;
using testsupport::sh_quote;

namespace {

Segment seg(double start, const char* text, std::optional<int> speaker = std::nullopt) {
  return Segment::make(start, start + 1, text, speaker);
}

/// The package written to a file, each part extracted and checked by an XML parser.
struct Unpacked {
  core::TempDir dir{"docx-"};
  std::string listing;
  std::string document;
  explicit Unpacked(const std::string& bytes) {
    const auto file = dir.write("t.docx", bytes).string();
    listing = run_command("unzip -Z1 " + sh_quote(file)).out;
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}) {
      const auto r = run_command("unzip -p " + sh_quote(file) + " " + sh_quote(std::string(part) == "[Content_Types].xml"
                                                                                 ? "\\[Content_Types].xml"
                                                                                 : part) +
                                 " | xmllint --noout - 2>&1");
      EXPECT_EQ(r.exit_code, 0) << part << ": " << r.out;
    }
    document = run_command("unzip -p " + sh_quote(file) + " word/document.xml").out;
  }
};

}  // namespace

TEST(Docx, PackageHoldsExactlyThreeWellFormedParts) {
  Unpacked empty(dx::to_docx({}));
  EXPECT_EQ(empty.listing, "[Content_Types].xml\n_rels/.rels\nword/document.xml\n");
  EXPECT_EQ(empty.document, std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                                R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                                R"(<w:body><w:sectPr/></w:body></w:document>)");
}

TEST(Docx, ParagraphsHeadingsAndStamps) {
  const std::string doc =
      dx::document_xml({seg(65.9, "  первый  "), seg(1, "a", 0), seg(2, "b"), seg(3, "c", 0), seg(4, "   ", 1),
                        seg(5, "d", 1), seg(-4, "e")},
                       "Заголовок", "подзаголовок", true, nullptr);
  const std::string want_body =
      R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="36"/></w:rPr><w:t xml:space="preserve">Заголовок</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:sz w:val="18"/></w:rPr><w:t xml:space="preserve">подзаголовок</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[01:05] </w:t></w:r><w:r><w:t xml:space="preserve">первый</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="22"/></w:rPr><w:t xml:space="preserve">Спикер 1</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[00:01] </w:t></w:r><w:r><w:t xml:space="preserve">a</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[00:02] </w:t></w:r><w:r><w:t xml:space="preserve">b</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[00:03] </w:t></w:r><w:r><w:t xml:space="preserve">c</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/><w:sz w:val="22"/></w:rPr><w:t xml:space="preserve">Спикер 2</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[00:05] </w:t></w:r><w:r><w:t xml:space="preserve">d</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">[00:00] </w:t></w:r><w:r><w:t xml:space="preserve">e</w:t></w:r></w:p>)";
  EXPECT_NE(doc.find("<w:body>" + want_body + "<w:sectPr/>"), std::string::npos) << doc;

  const std::string plain = dx::document_xml({seg(1, "x")}, "", "sub", false, nullptr);
  EXPECT_NE(plain.find(R"(<w:body><w:p><w:r><w:rPr><w:sz w:val="18"/></w:rPr>)"), std::string::npos);
  EXPECT_NE(plain.find(R"(<w:p><w:r><w:t xml:space="preserve">x</w:t></w:r></w:p>)"), std::string::npos);
}

TEST(Docx, TextIsEscapedAndForbiddenCharactersDropped) {
  EXPECT_EQ(dx::esc("A & B <C> \"q\" it's"), "A &amp; B &lt;C&gt; &quot;q&quot; it's");
  EXPECT_EQ(dx::esc("a\x01" "b\tc\n\xef\xbf\xbe" "d"), "ab\tc\nd");
  Unpacked doc(dx::to_docx({seg(0, "A & B <C>"), seg(1, "bad\x01" "char")}, "A & B <C>"));
  EXPECT_NE(doc.document.find("A &amp; B &lt;C&gt;"), std::string::npos);
  EXPECT_NE(doc.document.find(">badchar<"), std::string::npos);
}
