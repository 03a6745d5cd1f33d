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

#include "core/json.hpp"

namespace core {

class GlossaryValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

/// The starter sets in display order.
std::vector<StarterSet> starter_sets();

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

  /// White-space runs folded into one blank, trimmed, lower case.
  static std::string normalize_variant(std::string_view variant);

  const int fuzzy_threshold;
  const int max_window;
  const bool enabled;
};

}  // namespace core
