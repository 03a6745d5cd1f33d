// detail/line_facts.hpp: the statistics' facts of a stored history line, read in place.
// Lines in the form the store writes (an object of texts, numbers, null and the latency map)
// are scanned once without building a map: texts are viewed where they lie (copied only when
// they hold escapes). Any other line goes through the full JSON reader, so the facts are
// always those of parse_line followed by stats::facts_of. Not thread-safe: one per reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/history/tally.hpp"

namespace core::history_detail {

class LineFacts {
 public:
  /// Absent for a blank line (`bad` false) or a line parse_line refuses (`bad` true).
  std::optional<stats::EntryFacts> operator()(std::string_view line, bool& bad);

  /// Whether `line` (stripped) was read in place: it is then valid UTF-8 and JSON in the
  /// common form. False: the full reader must decide. For tests.
  bool scan(std::string_view line, stats::FactFields& out);

 private:
  // Unescaped copies of texts written with escapes, one per field that may need one.
  std::string own_[5];
};

}  // namespace core::history_detail
