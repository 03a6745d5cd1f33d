// docx_export.hpp: a transcript as a DOCX package (three XML parts, deflated), built in memory;
// the document part is deflated as it is written, so the package, not its XML, is held.
// One segment is one paragraph, led by its bold time stamp; a speaker change adds a heading.
// Pure and re-entrant. Failures: a zip-writer failure throws std::runtime_error; an infinite
// start with time stamps on throws std::overflow_error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/transcript/transcript.hpp"

namespace core::docx_export {

inline constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

/// XML text: & < > and the double quote escaped; characters XML 1.0 forbids are dropped first.
std::string esc(std::string_view s);
/// One run: bold and a size in half-points (0: none) as run properties.
std::string run(std::string_view text, bool bold = false, int half_pt = 0);
std::string para(std::string_view runs);
/// The three parts in their order: [Content_Types].xml, _rels/.rels, word/document.xml.
std::string content_types();
std::string package_rels();
std::string document_xml(const std::vector<transcript::Segment>& segments, std::string_view title,
                         std::string_view subtitle, bool timecodes, const transcript::SpeakerNames* names);

/// The package as bytes.
std::string to_docx(const std::vector<transcript::Segment>& segments, std::string_view title = "",
                    std::string_view subtitle = "", bool timecodes = true,
                    const transcript::SpeakerNames* names = nullptr);

}  // namespace core::docx_export
