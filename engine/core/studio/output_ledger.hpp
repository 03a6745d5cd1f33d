// output_ledger.hpp: the studio's record of the files it wrote beside their sources, so its
// automatic output replaces only its own earlier file of the same source, never a file the
// user made or changed (those keep their name; the output goes to "<stem> (2).<fmt>" …).
// A file counts as the studio's while its size and modification time are those it had when
// written. The record is a small JSON file (none: kept in memory for this process), replaced
// whole on each change; a missing or damaged record only means that no file counts as ours.
// Threading: one lock guards the record; safe from any thread.
// Failures: `choose` and `note` never throw for the record's own reasons (a record that
// cannot be saved is logged); `choose` throws StudioError when no free name is left.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace core::studio {

class OutputLedger {
 public:
  /// `record` empty: nothing persists beyond this object.
  explicit OutputLedger(std::filesystem::path record = {});

  /// The path to write the output of `source` to instead of `wanted`: `wanted` when it is
  /// free or the studio's own earlier output of that source, else the first such name of
  /// "<stem> (N)<ext>" from N = 2.
  std::filesystem::path choose(const std::filesystem::path& wanted, const std::string& source) const;
  /// Records that `written`, as it is now on disk, is the output of `source`.
  void note(const std::filesystem::path& written, const std::string& source);

 private:
  struct Entry {
    std::string source;
    std::uintmax_t size = 0;
    long long mtime_ns = 0;
    long long seq = 0;  // order of writing, so the oldest entries go first
  };
  bool _ours_locked(const std::filesystem::path& p, const std::string& source) const;
  void _load_locked() const;
  void _save_locked() const;

  std::filesystem::path record_;
  mutable std::mutex mu_;
  mutable bool loaded_ = false;
  mutable std::map<std::string, Entry> entries_;  // by the written path's UTF-8 text
  mutable long long seq_ = 0;
};

}  // namespace core::studio
