// history.hpp: append-only dictation history in history.jsonl, one JSON object per line.
// A crash loses at most the entry being appended; rewrites (delete, update, clear) go through
// a temporary file and an atomic rename, so readers see the old file or the new one.
// Threading: one store object serialises its own writes with a lock; reads take no lock.
// Several store objects (the engine's, the command line's) coordinate only through the file.
// Failures: append logs and never throws; a read that cannot open the file logs and yields no
// entries; a line that is not UTF-8, not JSON or not an object is skipped (one warning per
// read); a failed rewrite throws HistoryError, so the caller knows nothing changed on disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/json.hpp"

namespace core {

struct UsageStats;
namespace stats {
class Tally;
}

class Clock;

/// A rewrite of the history file failed; the file on disk is unchanged.
class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Durations of one dictation in milliseconds.
struct LatencyMs {
  double asr = 0.0;     // speech recognition
  double clean = 0.0;   // cleanup (for a voice command: the language model)
  double insert = 0.0;  // insertion
  double total = 0.0;   // end of recording to end of insertion
};

/// One history line; the field order is the key order of the stored line.
struct HistoryEntry {
  std::string raw_text;
  std::optional<std::string> cleaned_text;  // absent: null in the line
  std::string mode = "raw";
  std::string target_window_title;
  std::string status = "inserted";
  LatencyMs latency_ms;
  double speech_ms = 0.0;
  std::string ts;  // filled by History::append when empty
  std::string id;  // filled by History::append when empty
  std::string audio_file;

  Json to_json() const;
  /// The stored line without its line break: ", " and ": " separators, non-ASCII unescaped,
  /// durations as CPython writes floats.
  std::string to_json_line() const;
};

/// The history file's name in the data folder.
inline constexpr std::string_view kHistoryFileName = "history.jsonl";

class History {
 public:
  /// `path` empty: history.jsonl in the per-user data folder. Creates the file's folder (the
  /// file itself appears with the first append or clear); a folder that cannot be created
  /// throws std::filesystem::filesystem_error. `clock` (default: the system clock) stamps
  /// appended entries and must outlive the store.
  explicit History(const std::filesystem::path& path = {}, const Clock* clock = nullptr);
  virtual ~History() = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  virtual const std::filesystem::path& path() const { return path_; }

  /// Fills `entry.ts` (local time with offset) and `entry.id` (12 hex digits) when empty,
  /// then appends its line. Never throws: a write error is logged and the entry is lost.
  virtual void append(HistoryEntry& entry);

  /// The last `n` entries, oldest first (n <= 0 counts from the end like a Python slice).
  virtual std::vector<Json> tail(long long n = 10) const;
  virtual std::vector<Json> all_entries() const;
  /// Entries whose raw text, cleaned text or window title contain `query` (trimmed and
  /// lower-cased), newest first, stopping once `limit` are found (at least one).
  virtual std::vector<Json> search(std::string_view query, long long limit = 50) const;
  /// Empties the file and returns how many entries it held. Throws HistoryError when the
  /// file cannot be replaced (it then keeps its entries).
  virtual int clear();
  /// The newest non-blank text (cleaned, else raw), as stored.
  virtual std::optional<std::string> last_text() const;
  /// The newest non-blank raw text, as stored.
  virtual std::optional<std::string> last_raw() const;

  /// The stored `id`, or "h" + 11 hex digits of SHA-1(ts NUL raw_text) for lines without one.
  static std::string entry_id(const Json& entry);
  /// A new id as append gives one: 12 random lower-case hex digits. Thread-safe.
  static std::string new_id();

  /// The first entry (oldest first) with that id.
  virtual std::optional<Json> get(std::string_view entry_id) const;
  /// Removes the first entry with that id and returns it; absent (file untouched) when no
  /// entry has it. Throws HistoryError when the rewrite fails (the entry is still stored).
  virtual std::optional<Json> delete_entry(std::string_view entry_id);
  /// Merges the members of `fields` (an object) into the first entry with that id: existing
  /// keys keep their place, new ones go to the end. False (file untouched) when none has it.
  /// Throws HistoryError when the rewrite fails.
  virtual bool update(std::string_view entry_id, const Json& fields);

  /// Calls `use` with the statistics' tally of every entry (as all_entries reads them). The
  /// file is read as a stream once; later calls read only what was appended since, unless
  /// the file was rewritten (here or behind the store's back), which reads it anew. `use`
  /// runs under the tally's lock: keep it short and do not call back into the tally.
  virtual void with_tally(const std::function<void(const stats::Tally&)>& use) const;
  /// Bytes read from the file by with_tally so far (a seam for tests).
  std::uint64_t tally_bytes_read() const { return tally_bytes_read_.load(); }

 protected:
  /// Every entry of the file in file order; the read behind every query.
  std::vector<Json> _read_all() const;
  /// Replaces the file with `entries`; call with the lock held. Throws HistoryError.
  void _rewrite(const std::vector<Json>& entries);

 private:
  void _forget_tally();

  struct TallyCache;

  std::filesystem::path path_;
  const Clock* clock_;
  std::mutex mu_;
  mutable std::mutex tally_mu_;  // taken after mu_ when both are held
  std::shared_ptr<TallyCache> tally_cache_;
  mutable std::atomic<std::uint64_t> tally_bytes_read_{0};
};

/// stats::summarize over every entry of the history (today: the local date), from its tally.
UsageStats summarize_history(const History& history);
/// How many entries the history holds, from its tally.
std::size_t count_entries(const History& history);

namespace history_detail {

/// One line of the file: offset and length within the file's bytes.
struct LineSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
};

/// The tally reads a file in stretches of at least this many bytes, up to eight at once (below
/// 8 MiB a thread costs more than it saves). Tests lower it to read small files in parts.
extern std::atomic<std::uint64_t> bytes_per_read_part;

/// Splits on LF, CR and CR LF only (U+2028, U+0085 and the like stay inside a line).
std::vector<LineSpan> split_lines(std::string_view bytes);

/// The entry map of one line; absent for a blank line (`bad` false) or for a line that is not
/// UTF-8, not JSON or not an object (`bad` true).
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

}  // namespace history_detail

}  // namespace core
