// detail/lines.hpp: the history file's lines for the store and its tests: splitting, reading
// one line, and the byte folding and pre-filter of search. Private to core/history.
// Pure functions and a const filter object; thread-safe. parse_line reports a bad line
// through its flag and never throws; the filter never fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace core::history_detail {

/// One line of the file: offset and length within the file's bytes.
struct LineSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};

/// The longest line the store reads, in bytes without its line break. No dictation comes near
/// it (an hour of speech is well under 100 KB of text), so a longer line is damage or a hand
/// edit: readers skip it like a torn line, without keeping more of it than this in memory, and
/// rewrites keep it as it is.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

/// The tally reads a file in stretches of at least this many bytes, up to eight at once (below
/// 8 MiB a thread costs more than it saves). Tests lower it to read small files in parts.
extern std::atomic<std::uint64_t> bytes_per_read_part;

/// Splits on LF, CR and CR LF only (U+2028, U+0085 and the like stay inside a line).
std::vector<LineSpan> split_lines(std::string_view bytes);

/// The entry map of one line; absent for a blank line (`bad` false) or for a line that is
/// longer than kMaxLineBytes, not UTF-8, not JSON or not an object (`bad` true).
std::optional<Json> parse_line(std::string_view line, bool& bad);

/// Byte folding of the search pre-filter: ASCII and basic Cyrillic (U+0400..U+042F) capitals
/// to their small letters, every other byte kept; the length is kept, so offsets do not move.
void fold_bytes(std::string_view in, std::string& out);
/// Whether the pre-filter may rely on `c` of a lower-cased query: every character whose
/// lower case contains `c` lower-cases to exactly `c`, folds like `c` and is never escaped.
bool fold_safe(char32_t c);

/// Pre-filter of search: may_match is false only when the line certainly holds no entry that
/// the lower-cased, trimmed query matches (texts stored as JSON strings, as the store writes).
class QueryFilter {
 public:
  explicit QueryFilter(std::string_view query_lower);
  bool may_match(std::string_view line, std::string& scratch) const;
  /// Appends, in file order, the lines of `region` (whole lines, split as split_lines does)
  /// for which may_match is true, without folding the region: two bytes of the needle are
  /// looked for a block of positions at a time, each with every byte that folds to it, and
  /// only those places are folded and compared. Needs a non-empty needle.
  void matching_lines(std::string_view region, std::vector<LineSpan>& out) const;
  /// The piece the filter looks for (empty: every line may match).
  const std::string& needle() const { return needle_; }
  /// The needle as fold_bytes gives it.
  const std::string& folded_needle() const { return folded_needle_; }

 private:
  bool folds_to_needle_at(std::string_view region, std::size_t at) const;

  std::string needle_;
  std::string folded_needle_;
  // The two probes: places in the folded needle, and the bits in which bytes that fold to the
  // needle's byte there may differ from it.
  std::size_t probe_at_[2] = {0, 0};
  unsigned char probe_free_[2] = {0, 0};
};

/// Whether `hay` holds `needle`. glibc's memmem is the fastest substring search there (the
/// search pre-filter leans on it); elsewhere the standard one serves.
inline bool contains(std::string_view hay, std::string_view needle) {
#if defined(__GLIBC__)
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
#else
  return hay.find(needle) != std::string_view::npos;
#endif
}

}  // namespace core::history_detail
