// docx_export.cpp: no document library; the package is fixed XML around one generated part,
// packed with libzip (base/zip_api) into a memory buffer. The generated part is deflated as
// it is made, so an export holds the compressed package, not the document's XML.
#include "core/export/docx_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <ctime>
#include <memory>
#include <optional>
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

/// Valid UTF-8 of XML characters only: decoding and encoding it again would give it back.
bool clean_xml_text(std::string_view s) {
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD) return false;
  }
  // U+FFFE and U+FFFF are the only other characters valid UTF-8 can carry that XML forbids.
  return s.find("\xEF\xBF\xBE") == std::string_view::npos && s.find("\xEF\xBF\xBF") == std::string_view::npos &&
         text::is_valid_utf8(s);
}

}  // namespace

std::string esc(std::string_view s) {
  std::string clean;
  if (!clean_xml_text(s)) {
    clean.reserve(s.size());
    for (char32_t c : text::decode_utf8_replace(s))
      if (xml_char(c)) text::append_utf8(clean, c);
    s = clean;
  }
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // Runs without a character to escape are copied whole.
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t special = std::min(s.find_first_of("&<>\"", at), s.size());
    out.append(s, at, special - at);
    if (special == s.size()) break;
    switch (s[special]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    at = special + 1;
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

namespace {

/// word/document.xml in pieces, in order: the head with the title lines, one piece per
/// segment (its heading when the speaker changes, then its paragraph), the tail. Throws what
/// the stamps throw (std::overflow_error).
class DocumentPieces {
 public:
  DocumentPieces(const std::vector<transcript::Segment>& segments, std::string_view title, std::string_view subtitle,
                 bool timecodes, const transcript::SpeakerNames* names)
      : segments_(segments), title_(title), subtitle_(subtitle), timecodes_(timecodes), names_(names) {}

  /// Back to the first piece.
  void rewind() {
    step_ = Step::Head;
    next_segment_ = 0;
    last_heading_.reset();
  }

  /// Appends the next piece to `out`; false when none is left.
  bool next(std::string& out) {
    switch (step_) {
      case Step::Head:
        out += kDecl;
        out += "<w:document xmlns:w=\"";
        out += kWordNs;
        out += "\"><w:body>";
        if (!title_.empty()) out += para(run(title_, true, 36));
        if (!subtitle_.empty()) out += para(run(subtitle_, false, 18));
        step_ = Step::Segments;
        return true;
      case Step::Segments:
        while (next_segment_ < segments_.size()) {
          const transcript::Segment& seg = segments_[next_segment_++];
          const std::string t = text::strip(seg.text);
          if (t.empty()) continue;
          if (seg.speaker && seg.speaker != last_heading_) {
            out += para(run(transcript::speaker_label(seg.speaker, names_), true, 22));
            last_heading_ = seg.speaker;
          }
          out += para((timecodes_ ? run(transcript::minute_stamp(seg.start), true) : std::string()) + run(t));
          return true;
        }
        out += "<w:sectPr/></w:body></w:document>";
        step_ = Step::Done;
        return true;
      case Step::Done:
        return false;
    }
    return false;
  }

 private:
  enum class Step { Head, Segments, Done };
  const std::vector<transcript::Segment>& segments_;
  std::string_view title_, subtitle_;
  bool timecodes_;
  const transcript::SpeakerNames* names_;
  Step step_ = Step::Head;
  std::size_t next_segment_ = 0;
  std::optional<int> last_heading_;
};

/// A libzip source that deflates the document as the pieces are made, so the whole XML never
/// sits in memory. Its size is counted by a first pass, so the archive's headers are those of
/// a buffer of that size (no Zip64 fields for an unknown length).
class PieceSource {
 public:
  explicit PieceSource(DocumentPieces& pieces) : pieces_(pieces) {
    zip_api().error_init(&error_);
    std::string piece;
    while (pieces_.next(piece)) {
      size_ += piece.size();
      piece.clear();
    }
  }
  ~PieceSource() { zip_api().error_fini(&error_); }
  PieceSource(const PieceSource&) = delete;
  PieceSource& operator=(const PieceSource&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<PieceSource*>(self)->handle(data, len, cmd);
  }

  /// What failed inside a read, rethrown once libzip has given up.
  std::exception_ptr failure;

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pieces_.rewind();
        pending_.clear();
        at_ = 0;
        return 0;
      case ZIP_SOURCE_READ: return read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        // The fields a buffer source gives.
        auto* st = static_cast<zip_stat_t*>(data);
        st->size = st->comp_size = size_;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: return zip_api().error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE) |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
      default:
        zip_api().error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    // Nothing may escape into libzip's C frames.
    try {
      zip_uint64_t done = 0;
      while (done < len) {
        if (at_ == pending_.size()) {
          pending_.clear();
          at_ = 0;
          if (!pieces_.next(pending_)) break;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len - done, pending_.size() - at_));
        std::memcpy(out + done, pending_.data() + at_, n);
        at_ += n;
        done += n;
      }
      return static_cast<zip_int64_t>(done);
    } catch (...) {
      failure = std::current_exception();
      zip_api().error_set(&error_, ZIP_ER_INTERNAL, 0);
      return -1;
    }
  }

  DocumentPieces& pieces_;
  zip_error_t error_;
  zip_uint64_t size_ = 0;
  std::string pending_;
  std::size_t at_ = 0;
};

}  // namespace

std::string document_xml(const std::vector<transcript::Segment>& segments, std::string_view title,
                         std::string_view subtitle, bool timecodes, const transcript::SpeakerNames* names) {
  DocumentPieces pieces(segments, title, subtitle, timecodes, names);
  std::string out;
  while (pieces.next(out)) {
  }
  return out;
}

std::string to_docx(const std::vector<transcript::Segment>& segments, std::string_view title, std::string_view subtitle,
                    bool timecodes, const transcript::SpeakerNames* names) {
  const std::string types = content_types(), rels = package_rels();
  DocumentPieces pieces(segments, title, subtitle, timecodes, names);
  PieceSource document(pieces);  // counts the document: a stamp that cannot be written throws here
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
  const auto add = [&](const char* name, zip_source_t* src) {
    if (!src) zip_fail(zip.get_error(archive.get()));
    const zip_int64_t index = zip.file_add(archive.get(), name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip.source_free(src);
      zip_fail(zip.get_error(archive.get()));
    }
    if (zip.set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) < 0 ||
        zip.file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), now, 0) < 0)
      zip_fail(zip.get_error(archive.get()));
  };
  add("[Content_Types].xml", zip.source_buffer(archive.get(), types.data(), types.size(), 0));
  add("_rels/.rels", zip.source_buffer(archive.get(), rels.data(), rels.size(), 0));
  add("word/document.xml", zip.source_function(archive.get(), &PieceSource::callback, &document));
  // The sources point into `types`, `rels` and `document`, which live until here.
  if (zip.close(archive.get()) < 0) {
    if (document.failure) std::rethrow_exception(document.failure);
    zip_fail(zip.get_error(archive.get()));
  }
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
