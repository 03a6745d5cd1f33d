/*
 * Checks the DOCX writer from three sides: the exact XML it produces, the finished package as
 * outside tools read it, and its bytes against a second way of building them. Unpacked saves a
 * package to a temporary folder and runs unzip and xmllint over it, so those commands must be on
 * the machine. Text escaping is first tested on fixed strings and then compared with a slow
 * reference on random, partly malformed UTF-8. The package comparison depends on the clock, as
 * each zip entry carries a time stamp.
 */
#include "core/export/docx_export.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <random>
#include <fstream>
#include <vector>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "base/zip_api.hpp"
#include "support/shell.hpp"

namespace dx = core::docx_export;
using core::transcript::Segment;
using testsupport::run_command;
using testsupport::sh_quote;

namespace {

// Speakers count from 0 here, while the headings count from 1: speaker 0 is written as "Спикер 1".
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
    // -Z1 prints one member name a line in archive order, so comparing `listing` also fixes the
    // order of the parts.
    listing = run_command("unzip -Z1 " + sh_quote(file)).out;
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}) {
      // unzip reads a member name as a pattern, where [Content_Types] would be a set of
      // characters; the backslash makes the bracket literal. The exit code is that of xmllint, the
      // last command in the pipe, and it also fails on empty input, so a part that cannot be
      // extracted is noticed.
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
  // 65.9 s gives [01:05], as fractions are cut and not rounded, and -4 gives [00:00]. "b" has no
  // speaker and gets no heading, nor does it end speaker 0's turn, so "c" follows without a new
  // one. The blank segment of speaker 1 writes nothing; that heading comes with "d".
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
  // Tying the text to the opening body tag and to sectPr leaves no room for an extra paragraph at
  // either end.
  EXPECT_NE(doc.find("<w:body>" + want_body + "<w:sectPr/>"), std::string::npos) << doc;

  const std::string plain = dx::document_xml({seg(1, "x")}, "", "sub", false, nullptr);
  // An empty title writes no paragraph at all, so the subtitle comes straight after the body tag.
  EXPECT_NE(plain.find(R"(<w:body><w:p><w:r><w:rPr><w:sz w:val="18"/></w:rPr>)"), std::string::npos);
  EXPECT_NE(plain.find(R"(<w:p><w:r><w:t xml:space="preserve">x</w:t></w:r></w:p>)"), std::string::npos);
}

TEST(Docx, TextIsEscapedAndForbiddenCharactersDropped) {
  EXPECT_EQ(dx::esc("A & B <C> \"q\" it's"), "A &amp; B &lt;C&gt; &quot;q&quot; it's");
  // The literals are split because a hex escape takes in every hex digit after it, and "b" and "d"
  // are hex digits. U+0001 and U+FFFE (EF BF BE) are not allowed in XML 1.0 and vanish; tab and
  // line feed stay.
  EXPECT_EQ(dx::esc("a\x01" "b\tc\n\xef\xbf\xbe" "d"), "ab\tc\nd");
  Unpacked doc(dx::to_docx({seg(0, "A & B <C>"), seg(1, "bad\x01" "char")}, "A & B <C>"));
  EXPECT_NE(doc.document.find("A &amp; B &lt;C&gt;"), std::string::npos);
  EXPECT_NE(doc.document.find(">badchar<"), std::string::npos);
}

namespace {

/// The package as a buffer of the whole document would make it: each part a libzip buffer,
/// deflated, stamped `now`.
std::string packed_from_buffers(const std::string parts[3], time_t now) {
  const core::ZipApi& zip = core::zip_api();
  zip_error_t err;
  zip.error_init(&err);
  zip_source_t* out = zip.source_buffer_create(nullptr, 0, 0, &err);
  // Closing the archive gives up its reference to `out`; this extra one keeps the buffer readable
  // afterwards, until source_free below.
  zip.source_keep(out);
  zip_t* archive = zip.open_from_source(out, ZIP_TRUNCATE, &err);
  const char* names[3] = {"[Content_Types].xml", "_rels/.rels", "word/document.xml"};
  for (int i = 0; i < 3; ++i) {
    // The last argument 0 leaves the memory with the caller, and libzip reads it only at close, so
    // `parts` must live until then.
    const zip_int64_t index = zip.file_add(archive, names[i], zip.source_buffer(archive, parts[i].data(), parts[i].size(), 0),
                                           ZIP_FL_ENC_UTF_8);
    // Level 0 asks libzip for its default deflate level, not for no compression.
    zip.set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    zip.file_set_mtime(archive, static_cast<zip_uint64_t>(index), now, 0);
  }
  // The entries are compressed and written into `out` here, so its size can be asked only after
  // this.
  EXPECT_EQ(zip.close(archive), 0);
  zip_stat_t st;
  zip.source_stat(out, &st);
  zip.source_open(out);
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  zip.source_read(out, bytes.data(), st.size);
  zip.source_close(out);
  zip.source_free(out);
  return bytes;
}

}  // namespace

// The document is deflated as it is made; the package is the very one its whole XML in a
// buffer gives, header for header.
TEST(Docx, PackageIsByteForByteThatOfTheWholeDocument) {
  // Every seventh segment is blank, the speaker changes every 40 segments (0, 1, 2, then 0 again),
  // and the starts run up to 9997.5 s, well past an hour.
  std::vector<Segment> many;
  for (int i = 0; i < 4000; ++i)
    many.push_back(seg(i * 2.5, i % 7 == 0 ? "  " : "длинная реплика & <разметка> номер со словами", i / 40 % 3));
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    const char* title;
  } cases[] = {{"empty", {}, ""}, {"one", {seg(1, "x")}, "t"}, {"4000 segments", many, "Совещание"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `true` turns the stamps on and has to agree with what to_docx does when that argument is
    // left out, as in the call below.
    const std::string parts[3] = {dx::content_types(), dx::package_rels(),
                                  dx::document_xml(c.segments, c.title, "sub", true, nullptr)};
    std::string got, want;
    // Both packages stamped within one second (the stamp is the clock's).
    for (time_t before = 0; before != std::time(nullptr);) {
      // If the clock moves on to the next second while the two packages are built, the loop
      // condition fails to match and both are built again.
      before = std::time(nullptr);
      got = dx::to_docx(c.segments, c.title, "sub");
      want = packed_from_buffers(parts, before);
    }
    EXPECT_EQ(got.size(), want.size());
    // A plain comparison inside EXPECT_TRUE keeps two whole binary packages out of the failure
    // message.
    EXPECT_TRUE(got == want);
  }
}

// Clean text skips the decode-and-encode round; every text escapes as the round gives it.
TEST(Docx, EscapeAgreesWithTheCharacterByCharacterRound) {
  // The reference: decode with replacement characters for malformed bytes, keep only what XML 1.0
  // allows, encode again, then escape. Escaping byte by byte is sound because the bytes of a
  // multi-byte UTF-8 character are all 0x80 or above and cannot equal a markup character.
  const auto round = [](std::string_view s) {
    std::string clean;
    for (char32_t c : core::text::decode_utf8_replace(s))
      if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000)
        core::text::append_utf8(clean, c);
    std::string out;
    for (char ch : clean) out += ch == '&' ? "&amp;" : ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : ch == '"' ? "&quot;" : std::string(1, ch);
    return out;
  };
  // Besides clean and forbidden characters there are malformed bytes: an encoded surrogate, an
  // overlong form, a value above U+10FFFF and cut-off sequences. Neighbours can also join up:
  // "\xC3" followed by "\x80" becomes the valid U+00C0.
  const char* pieces[] = {"a", " ", "&", "<", ">", "\"", "'", "\t", "\n", "\r", "\x01", "\x1f", "\x7f", "д", "ё",
                          "€", "😀", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xED\xA0\x80", "\xC0\xAF",
                          "\x80", "\xC3", "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98"};
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Up to 11 pieces are joined; a draw of 0 tests the empty string.
    for (int n = static_cast<int>(gen() % 12); n > 0; --n) s += pieces[gen() % std::size(pieces)];
    ASSERT_EQ(dx::esc(s), round(s)) << testing::PrintToString(s);
  }
}
