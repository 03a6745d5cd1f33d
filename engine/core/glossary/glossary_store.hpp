// glossary_store.hpp: the glossary's layers and their files. The built-in layer is the mapping
// the engine ships (assets/glossary.json beside the program, else DEFAULT_GLOSSARY); the user's
// layer holds their own terms, the learned ones and the built-in ones they hid. Three files in
// the data folder keep the user layer, the candidate queue and the hit counter; each is written
// to a fresh temporary file beside itself and renamed over the old one when whole.
//
// Thread-safety: none of its own. The Glossary facade calls it under its lock, and the
// counter's writes under the counter's own lock (glossary_learn). Failure: nothing here throws
// for a file: an unreadable file is logged (logger "orvel.glossary") and read as empty, and set
// aside at the next save; a failed save is logged and the change stays in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/glossary/detail/ordered_map.hpp"

namespace core {

/// Variant -> canonical pairs in order.
using GlossaryMapping = std::vector<std::pair<std::string, std::string>>;

/// The built-in layer when no mapping file yields terms.
extern const GlossaryMapping DEFAULT_GLOSSARY;

struct StarterSetDef {
  std::string id, label;
  GlossaryMapping terms;  // normalised variant -> canonical, in merge order
};
/// The ready-made term sets, in display order.
const std::vector<StarterSetDef>& STARTER_SETS();

struct StarterSet {
  std::string id, label;
  int count = 0;
};

/// The starter sets in display order.
std::vector<StarterSet> starter_sets();

/// One part (GlossaryIndex::part_of) of the effective dictionary at one moment, as the layers
/// give it.
struct GlossaryView {
  enum class Source { learned = 0, user = 1, builtin = 2 };  // the order entries are listed in
  static std::string_view source_name(Source s);

  /// Built-in terms not hidden, then the user's in their order; an override keeps the
  /// built-in place.
  std::vector<std::pair<std::string, std::string>> effective;
  /// Each pair's place in the whole dictionary's order: a built-in term's index in its layer,
  /// after them the user's in the order they were first set, so a change moves no other term.
  std::vector<std::uint64_t> order;
  std::unordered_map<std::string, std::size_t> position;  // key -> index in `effective`
  std::unordered_map<std::string, Source> user_sources;    // keys of the user layer
  std::size_t user_count = 0;

  Source source(const std::string& key) const {
    auto it = user_sources.find(key);
    return it == user_sources.end() ? Source::builtin : it->second;
  }
};

/// One term of the effective dictionary, with its layer.
struct GlossaryRow {
  const std::pair<std::string, std::string>* pair;  // into a view
  GlossaryView::Source source;
};

/// The terms of all parts' views in the whole dictionary's order.
std::vector<GlossaryRow> rows_in_order(const std::vector<const GlossaryView*>& parts);

/// The learning queue as the candidates file keeps it.
struct CandidateQueue {
  struct Item {
    std::string canonical;
    int count = 1;
  };
  detail::OrderedMap<Item> items;  // variant -> candidate, in queue order
  std::set<std::string> dismissed;  // variants never queued again
};

class GlossaryStore {
 public:
  /// An absent or empty path keeps that part in memory only.
  struct Paths {
    std::optional<std::filesystem::path> user, candidates, stats;
  };

  /// The built-in layer from `builtin` (variants normalised); reads no file.
  GlossaryStore(const GlossaryMapping& builtin, Paths paths);

  /// White-space runs folded into one blank, trimmed, lower case.
  static std::string normalize_variant(std::string_view variant);

  /// Reads the user layer's file over the built-in layer.
  void load_user();
  void save_user();
  /// Sets `key` as the user's own term (a learned one when `learned`), shown again if hidden.
  void put(const std::string& key, std::string canonical, bool learned);
  /// Shows `key` again if hidden and sets it as the user's own unless the user layer already
  /// maps it to `canonical`; whether it set it.
  bool merge(const std::string& key, const std::string& canonical);
  /// Deletes a user term or hides a built-in one; false when the key is neither.
  bool remove(const std::string& key);
  /// Forgets every user term and every hidden one.
  void clear_user();
  std::size_t user_count() const { return added_.size(); }
  /// The terms of one part (GlossaryIndex::part_of).
  GlossaryView view(std::size_t part) const;

  void load_candidates(CandidateQueue& queue);
  void save_candidates(const CandidateQueue& queue);

  /// Whether the counter has a file.
  bool keeps_stats() const { return paths_.stats.has_value(); }
  /// The stored count; 0 (with a warning when the file is unreadable) when there is none.
  long long load_stats() const;
  /// Writes the count over the file's text, so a crash of the program leaves the old count or
  /// the new one; `synced` writes it beside the file, waits until it is on the disk and renames
  /// it over, so a crash of the system does too. A failure is logged at debug level.
  void save_stats(long long hits, bool synced) const;
  void remove_stats() const;

 private:
  void set_added_(const std::string& key, std::string canonical);

  Paths paths_;
  detail::OrderedMap<std::string> builtin_;
  detail::OrderedMap<std::string> added_;
  std::unordered_map<std::string, std::uint64_t> added_order_;  // key -> when it was first set
  std::uint64_t next_order_ = 0;
  std::set<std::string> removed_, learned_;
  bool user_bad_ = false, candidates_bad_ = false;  // set the unreadable file aside at the next save
};

}  // namespace core
