// pdf_export.hpp: a transcript as an A4 PDF with DejaVu Sans embedded and subset, built in
// memory. Title, grey subtitle, bold speaker headings and stamps, justified cells and flowing
// text with automatic page breaks. Where the build lays text out with Pango (Linux), every
// script is shaped, right-to-left words read in their order and characters DejaVu Sans lacks
// (CJK, emoji) come from the system's fonts; the Windows build places DejaVu's glyphs alone.
//
// Each call builds its own document: re-entrant, no shared state. Failures throw
// PdfExportError ("PDF-экспорт недоступен: …" without the PDF library, "PDF-экспорт: не найден
// шрифт <path>" without the regular font); an infinite start with stamps on throws
// std::overflow_error. Nothing is written to disk.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript/transcript.hpp"

namespace core::pdf_export {

class PdfExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kRegularFont = "DejaVuSans.ttf";
inline constexpr std::string_view kBoldFont = "DejaVuSans-Bold.ttf";

/// assets/fonts beside the engine program (never the working directory).
std::filesystem::path default_font_dir();

std::string to_pdf(const std::vector<transcript::Segment>& segments, std::string_view title = "",
                   std::string_view subtitle = "", bool timecodes = true,
                   const transcript::SpeakerNames* names = nullptr, const std::filesystem::path& font_dir = {});

}  // namespace core::pdf_export
