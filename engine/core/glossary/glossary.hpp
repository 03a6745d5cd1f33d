// glossary.hpp: the term glossary: built-in and user layers, correction of recognised text
// (exact, fuzzy and transliterated matching in windows of adjacent words), the recognition
// hint, the hit counter, management and learning from corrections. The facade over its parts:
// the layers and their files (glossary_store), the matching (glossary_match), the hint
// (glossary_hint) and the learning (glossary_learn).
//
// Files in the user's data folder: the user layer, the candidate queue and the hit counter;
// every failure to read or write them is logged and survived. Thread-safety: changes
// serialise on one (non-re-entrant) lock; readers (correct, asr_hint, entries, ...) take no
// lock and read one immutable snapshot of the effective dictionary, swapped atomically.
// Management errors are GlossaryValueError with a Russian message for the user.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/value_error.hpp"
#include "core/glossary/glossary_learn.hpp"
#include "core/glossary/glossary_match.hpp"
#include "core/glossary/glossary_store.hpp"

namespace core {

/// Bad input from the user, with the message shown to them.
class GlossaryValueError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct GlossaryEntry {
  std::string variant, canonical, source;  // source: "learned", "user" or "builtin"
  Json to_json() const { return Json{{"variant", variant}, {"canonical", canonical}, {"source", source}}; }
};

struct StarterAdded {
  int added = 0;
  std::string label;
};

struct ImportResult {
  int added = 0;
  int skipped = 0;
};

struct ClearedUser {
  int terms = 0;
  int candidates = 0;
};

/// How a Glossary is built besides its built-in mapping.
struct GlossaryOptions {
  int fuzzy_threshold = 88;
  int max_window = 3;
  bool enabled = true;
  std::optional<std::filesystem::path> user_path, candidates_path, stats_path;
  /// Seconds of a monotonic clock (paces the counter's saves); empty: the system's.
  std::function<double()> time_fn;
  /// Test seam: false when the fuzzy matcher cannot be loaded; empty: it can.
  std::function<bool()> load_fuzzy;
};

class Glossary;
namespace detail {
std::string _source(const Glossary& glossary, std::string_view key);
}  // namespace detail

class Glossary {
 public:
  static constexpr int kDefaultMaxWindow = 3;
  static constexpr std::size_t kMaxCandidates = GlossaryLearner::kMaxCandidates;

  /// Reads the built-in mapping with detail::_load_mapping(path) and builds the glossary over it.
  static std::shared_ptr<Glossary> from_config(std::optional<std::filesystem::path> path = std::nullopt,
                                               int fuzzy_threshold = 88, int max_window = kDefaultMaxWindow,
                                               bool enabled = true,
                                               std::optional<std::filesystem::path> user_path = std::nullopt,
                                               std::optional<std::filesystem::path> candidates_path = std::nullopt,
                                               std::optional<std::filesystem::path> stats_path = std::nullopt);

  /// `mapping` none: DEFAULT_GLOSSARY; an empty mapping gives an empty built-in layer.
  /// Loads the user layer, the candidates and the counter before returning.
  explicit Glossary(std::optional<GlossaryMapping> mapping = std::nullopt, GlossaryOptions options = {});
  virtual ~Glossary();
  Glossary(const Glossary&) = delete;
  Glossary& operator=(const Glossary&) = delete;

  /// The text with spoken variants replaced by canonical terms.
  virtual std::string correct(std::string_view text);
  /// The recognition hint: user and learned terms first, then built-in ones, joined by blanks.
  virtual std::string asr_hint(std::size_t max_terms = 120) const;
  /// Queues learning candidates from a correction; the pairs queued or counted up.
  virtual std::vector<GlossaryCandidate> capture(std::string_view before, std::string_view after);

  /// Every effective term: learned, then user, then built-in, each by variant.
  virtual std::vector<GlossaryEntry> entries() const;
  virtual std::size_t size() const;
  /// The user's own and learned terms.
  virtual std::size_t user_count() const;
  /// Queued candidates, most frequent first.
  virtual std::vector<GlossaryCandidate> candidates() const;
  std::size_t candidate_count() const;
  /// Distinct canonical terms in dictionary order.
  virtual std::vector<std::string> canonical_terms() const;

  /// Throw GlossaryValueError with the user's message when the input is refused.
  virtual GlossaryEntry add_term(std::string_view variant, std::string_view canonical);
  /// Deletes a user term or hides a built-in one; false when the variant is neither.
  virtual bool remove_term(std::string_view variant);
  /// Checks the new pair first, so a refused edit keeps the old term.
  virtual GlossaryEntry update_term(std::string_view old_variant, std::string_view variant,
                                    std::string_view canonical);
  virtual StarterAdded add_starter_set(std::string_view set_id);
  virtual ImportResult import_text(std::string_view text);
  /// Adds the pair as a learned term.
  virtual GlossaryEntry learn(std::string_view variant, std::string_view canonical);
  /// Learns a queued candidate; "кандидат не найден" when it is not queued.
  virtual GlossaryEntry approve_candidate(std::string_view variant);
  /// Forgets a candidate for good; whether it was queued.
  virtual bool dismiss_candidate(std::string_view variant);
  /// Erases the user's layer, the candidates and the hit counter; the counts erased.
  virtual ClearedUser clear_user();
  /// The effective dictionary as "variant,canonical" lines sorted by variant.
  virtual std::string export_text() const;
  /// Corrections made so far.
  virtual long long hits_total() const;

  /// White-space runs folded into one blank, trimmed, lower case.
  static std::string normalize_variant(std::string_view variant);

  const int fuzzy_threshold;
  const int max_window;
  const bool enabled;

 private:
  friend std::string detail::_source(const Glossary& glossary, std::string_view key);

  /// What readers see: published whole by every change, never changed afterwards. A change
  /// builds new views only for the parts (GlossaryIndex::part_of) of the keys it touches and
  /// edits a copy of the index that shares what the change leaves alone.
  struct Snapshot {
    std::array<std::shared_ptr<const GlossaryView>, GlossaryIndex::kParts> parts;
    GlossaryIndex index;
    std::size_t size = 0, user_count = 0;
    const GlossaryView& part(std::string_view key) const { return *parts[GlossaryIndex::part_of(key)]; }
    std::vector<GlossaryRow> rows() const;
  };

  GlossaryEntry add_locked_(std::string_view variant, std::string_view canonical, bool learned);
  void bump_hits_(long long n);
  /// Publishes a new snapshot of the layers, built afresh; under lock_.
  void rebuild_();
  /// Publishes a new snapshot after a change of only `keys`; under lock_.
  void rebuild_(std::initializer_list<std::string_view> keys);

  // Every change; not re-entrant. Guards store_ (the layers, the user and candidates files)
  // and learn_'s queue and counter pacing. The counter's own lock (inside learn_, one write of
  // the counter file at a time) comes after it: clear_user holds both, and nothing takes
  // lock_ while holding the counter's.
  mutable std::mutex lock_;
  GlossaryStore store_;
  GlossaryLearner learn_;
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
};

}  // namespace core
