// docx_export.cpp: no document library; the package is fixed XML around one generated part,
// packed with libzip (base/zip_api) into a memory buffer.
#include "core/export/docx_export.hpp"

#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "base/text.hpp"
#include "base/zip_api.hpp"

namespace core::docx_export {

namespace {

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

/// Tab, LF, CR and U+0020..U+D7FF, U+E000..U+FFFD, U+10000.. are the characters of XML 1.0.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         c >= 0x10000;
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_api().discard(z); }
};

[[noreturn]] void zip_fail(zip_error_t* err) {
  const std::string message = std::string("zip: ") + zip_api().error_strerror(err);
  throw std::runtime_error(message);
}

}  // namespace

std::string esc(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char32_t c : text::decode_utf8_replace(s))
    if (xml_char(c)) text::append_utf8(clean, c);
  std::string out;
  out.reserve(clean.size());
  for (char ch : clean) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string run(std::string_view text, bool bold, int half_pt) {
  std::string props;
  if (bold) props += "<w:b/>";
  if (half_pt != 0) props += "<w:sz w:val=\"" + std::to_string(half_pt) + "\"/>";
  std::string out = "<w:r>";
  if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
  return out + "<w:t xml:space=\"preserve\">" + esc(text) + "</w:t></w:r>";
}

std::string para(std::string_view runs) { return "<w:p>" + std::string(runs) + "</w:p>"; }

std::string content_types() {
  return std::string(kDecl) +
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
         R"(</Types>)";
}

std::string package_rels() {
  return std::string(kDecl) +
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
         R"(</Relationships>)";
}

std::string document_xml(const std::vector<transcript::Segment>& segments, std::string_view title,
                         std::string_view subtitle, bool timecodes, const transcript::SpeakerNames* names) {
  std::string body;
  if (!title.empty()) body += para(run(title, true, 36));
  if (!subtitle.empty()) body += para(run(subtitle, false, 18));
  std::optional<int> last_heading;
  for (const auto& seg : segments) {
    const std::string t = text::strip(seg.text);
    if (t.empty()) continue;
    if (seg.speaker && seg.speaker != last_heading) {
      body += para(run(transcript::speaker_label(seg.speaker, names), true, 22));
      last_heading = seg.speaker;
    }
    body += para((timecodes ? run(transcript::minute_stamp(seg.start), true) : std::string()) + run(t));
  }
  return std::string(kDecl) + "<w:document xmlns:w=\"" + std::string(kWordNs) + "\"><w:body>" + body +
         "<w:sectPr/></w:body></w:document>";
}

std::string to_docx(const std::vector<transcript::Segment>& segments, std::string_view title, std::string_view subtitle,
                    bool timecodes, const transcript::SpeakerNames* names) {
  const std::string parts[3][2] = {{"[Content_Types].xml", content_types()},
                                   {"_rels/.rels", package_rels()},
                                   {"word/document.xml", document_xml(segments, title, subtitle, timecodes, names)}};
  const ZipApi& zip = zip_api();
  zip_error_t err;
  zip.error_init(&err);
  zip_source_t* out = zip.source_buffer_create(nullptr, 0, 0, &err);
  if (!out) zip_fail(&err);
  zip.source_keep(out);  // the archive's close frees one reference; we read the buffer after it
  std::unique_ptr<zip_source_t, decltype(zip.source_free)> out_ref(out, zip.source_free);
  std::unique_ptr<zip_t, ZipDeleter> archive(zip.open_from_source(out, ZIP_TRUNCATE, &err));
  if (!archive) {
    zip.source_free(out);  // the failed open did not take its reference
    zip_fail(&err);
  }
  const time_t now = std::time(nullptr);
  for (const auto& [name, content] : parts) {
    zip_source_t* src = zip.source_buffer(archive.get(), content.data(), content.size(), 0);
    if (!src) zip_fail(zip.get_error(archive.get()));
    const zip_int64_t index = zip.file_add(archive.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip.source_free(src);
      zip_fail(zip.get_error(archive.get()));
    }
    if (zip.set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0 ||
        zip.file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), now, 0) < 0)
      zip_fail(zip.get_error(archive.get()));
  }
  // The sources point into `parts`, which lives until here.
  if (zip.close(archive.get()) < 0) zip_fail(zip.get_error(archive.get()));
  archive.release();
  zip_stat_t st;
  if (zip.source_stat(out, &st) < 0 || zip.source_open(out) < 0) zip_fail(zip.source_error(out));
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip.source_read(out, bytes.data(), st.size);
  zip.source_close(out);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) zip_fail(zip.source_error(out));
  return bytes;
}

}  // namespace core::docx_export
