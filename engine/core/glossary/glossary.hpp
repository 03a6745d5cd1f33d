// glossary.hpp: the term glossary's interface as the cleanup chain, the orchestrator and the
// window bridge use it.
//
// This build's glossary changes nothing: correct() returns its text, the hint is empty and
// the lists are empty. Management operations check their input as the full glossary does
// and then refuse with GlossaryValueError, so nothing the user enters is silently dropped.
// The full dictionary (built-in and user layers, fuzzy and transliterated matching,
// learning) replaces these bodies behind the same operations. Thread-safe: no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// The starter sets in display order.
std::vector<StarterSet> starter_sets();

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

  /// Keeps the settings; reads nothing in this build.
  static std::shared_ptr<Glossary> from_config(std::optional<std::filesystem::path> path = std::nullopt,
                                               int fuzzy_threshold = 88, int max_window = kDefaultMaxWindow,
                                               bool enabled = true,
                                               std::optional<std::filesystem::path> user_path = std::nullopt,
                                               std::optional<std::filesystem::path> candidates_path = std::nullopt,
                                               std::optional<std::filesystem::path> stats_path = std::nullopt);

  explicit Glossary(int fuzzy_threshold = 88, int max_window = kDefaultMaxWindow, bool enabled = true)
      : fuzzy_threshold(fuzzy_threshold), max_window(max_window), enabled(enabled) {}
  virtual ~Glossary() = default;

  /// The text with spoken variants replaced by canonical terms (unchanged here).
  virtual std::string correct(std::string_view text);
  /// The recognition hint: canonical terms joined by blanks (empty here).
  virtual std::string asr_hint(std::size_t max_terms = 120) const;
  /// Learning candidates taken from a correction (none here).
  virtual std::vector<GlossaryCandidate> capture(std::string_view before, std::string_view after);

  virtual std::vector<GlossaryEntry> entries() const { return {}; }
  virtual std::size_t size() const { return 0; }
  virtual std::size_t user_count() const { return 0; }
  virtual std::vector<GlossaryCandidate> candidates() const { return {}; }
  virtual std::vector<std::string> canonical_terms() const { return {}; }

  /// Throw GlossaryValueError: bad input with the glossary's messages, else
  /// "глоссарий недоступен в этой сборке".
  virtual GlossaryEntry add_term(std::string_view variant, std::string_view canonical);
  virtual bool remove_term(std::string_view variant);
  virtual GlossaryEntry update_term(std::string_view old_variant, std::string_view variant,
                                    std::string_view canonical);
  virtual StarterAdded add_starter_set(std::string_view set_id);
  virtual ImportResult import_text(std::string_view text);
  /// Adds the pair as a learned term (refused here like add_term).
  virtual GlossaryEntry learn(std::string_view variant, std::string_view canonical);
  /// Learns a queued candidate; "кандидат не найден" when it is not queued (nothing is here).
  virtual GlossaryEntry approve_candidate(std::string_view variant);
  /// Forgets a candidate; whether it was queued (never here).
  virtual bool dismiss_candidate(std::string_view variant);
  /// Erases the user's layer and the candidates; the counts erased (none here).
  virtual ClearedUser clear_user();
  /// The effective dictionary as "variant,canonical" lines sorted by variant (empty here).
  virtual std::string export_text() const { return {}; }
  /// Corrections made so far.
  virtual long long hits_total() const { return 0; }

  /// White-space runs folded into one blank, trimmed, lower case.
  static std::string normalize_variant(std::string_view variant);

  const int fuzzy_threshold;
  const int max_window;
  const bool enabled;
};

}  // namespace core
