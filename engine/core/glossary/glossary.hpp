// glossary.hpp: the term glossary: built-in and user layers, correction of recognised text
// (exact, fuzzy and transliterated matching in windows of adjacent words), the recognition
// hint, the hit counter, management and learning from corrections.
//
// Files in the user's data folder: the user layer, the candidate queue and the hit counter;
// every failure to read or write them is logged and survived. Thread-safety: changes
// serialise on one (non-re-entrant) lock; readers (correct, asr_hint, entries, ...) take no
// lock and read one immutable snapshot of the effective dictionary, swapped atomically.
// Management errors are GlossaryValueError with a Russian message for the user.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/value_error.hpp"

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

struct GlossaryCandidate {
  std::string variant, canonical;
  int count = 1;
  Json to_json() const { return Json{{"variant", variant}, {"canonical", canonical}, {"count", count}}; }
};

struct StarterSet {
  std::string id, label;
  int count = 0;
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

/// A term pair proposed from an edit.
struct Suggestion {
  std::string variant;  // normalised
  std::string canonical;
  Json to_json() const { return Json{{"variant", variant}, {"canonical", canonical}}; }
  bool operator==(const Suggestion&) const = default;
};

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

/// The starter sets in display order.
std::vector<StarterSet> starter_sets();

/// The built-in mapping: the file at `path`, else assets/glossary.json beside the engine
/// program when `path` is empty, else DEFAULT_GLOSSARY. Never throws.
GlossaryMapping _load_mapping(const std::filesystem::path& path = {});
/// A JSON object {variant: canonical} from a file; none (with a warning) when it cannot serve.
std::optional<GlossaryMapping> _read_json_mapping(const std::filesystem::path& path);
/// The pairs of an import text: a JSON object, or lines "variant<sep>canonical".
GlossaryMapping _parse_pairs(std::string_view text);
/// Lower case, then Latin letter groups and letters written in Cyrillic ("serp" -> "серп").
std::string _translit_lat_to_cyr(std::string_view s);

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

/// Whether the text holds a Latin letter (a to z in either case).
bool _looks_like_term(std::string_view text);

/// Term pairs from the spans an edit replaced: the words of `before` and `after` (split at
/// white space) are aligned compared in lower case; each replaced run whose before side has
/// at most `max_words` words and whose after side looks like a term gives {variant, canonical},
/// unless the variant equals the lower-cased canonical, is in `known` (any spacing or case)
/// or was already proposed. Stores nothing.
std::vector<Suggestion> suggest_corrections(std::string_view before, std::string_view after,
                                            const std::vector<std::string>& known = {}, int max_words = 3);

class Glossary {
 public:
  static constexpr int kDefaultMaxWindow = 3;
  static constexpr std::size_t kMaxCandidates = 200;

  /// Reads the built-in mapping with _load_mapping(path) and builds the glossary over it.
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

  /// "learned", "user" or "builtin" for a normalised key.
  std::string _source(std::string_view key) const;

  /// White-space runs folded into one blank, trimmed, lower case.
  static std::string normalize_variant(std::string_view variant);

  const int fuzzy_threshold;
  const int max_window;
  const bool enabled;

 private:
  struct State;
  GlossaryEntry add_locked_(std::string_view variant, std::string_view canonical, bool learned);
  void bump_hits_(long long n);
  std::unique_ptr<State> st_;
};

}  // namespace core
