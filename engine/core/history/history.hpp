// history.hpp: append-only dictation history in history.jsonl, one JSON object per line.
// A crash loses at most the entry being appended; rewrites (delete, update, clear) go through
// a temporary file and an atomic rename, so readers see the old file or the new one.
// Threading: one store object serialises its own writes with a lock; reads take no lock.
// Several store objects (the engine's, the command line's) coordinate only through the file.
// Failures: append logs and never throws; a read that cannot open the file logs and yields no
// entries; a line that is not UTF-8, not JSON or not an object, or longer than any dictation
// (over 1 MiB), is skipped (one warning per read); a rewrite drops the blank and broken lines
// but keeps the over-long ones as they are; a failed rewrite throws HistoryError, so the
// caller knows nothing changed on disk.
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
#include "core/history/entry_schema.hpp"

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

 private:
  struct KeptLine;
  /// Every entry of the file in file order; the read behind every query.
  std::vector<Json> _read_all() const;
  /// What a rewrite keeps of the file, in file order: the entries and the lines too long to
  /// read (viewed in `bytes`, which must outlive the result); blank and unreadable lines go.
  std::vector<KeptLine> _read_kept(std::string& bytes) const;
  /// Replaces the file with `lines`; call with the lock held. Throws HistoryError.
  void _rewrite(const std::vector<KeptLine>& lines);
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

}  // namespace core
