// glossary_match.hpp: correction of recognised text against the effective dictionary. Windows
// of adjacent words (at most max_window, with only white space between them) are looked up
// exactly, then by the fuzzy ratio (base/fuzzy) at the threshold, then both again with the
// phrase's Latin letters written in Cyrillic; the widest window that matches wins.
//
// A change of the glossary edits a copy of the index that shares every table the change does
// not touch: the exact tables are split by key into kParts parts, the fuzzy groups are one
// per word count and length. Each term carries its place in the whole dictionary's order,
// which decides between equal scores, so the copy answers as an index built afresh.
//
// Thread-safety: an index is never changed once published, so any number of threads read
// one at once; copies share tables read-only. Failure: none; text that matches nothing
// comes back as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fuzzy.hpp"

namespace core {

/// One term as the index takes it.
struct GlossaryTerm {
  std::string_view key, canonical;
  std::uint64_t order = 0;  // its place in the whole dictionary's order
};

class GlossaryIndex {
 public:
  struct Corrected {
    std::string text;
    long long hits = 0;  // replacements that changed the text
  };

  static constexpr std::size_t kParts = 16;

  /// The exact table that holds `key`.
  static std::size_t part_of(std::string_view key);

  explicit GlossaryIndex(int max_window = 3) : max_window_(max_window) {}
  /// Over every term, in the dictionary's order; a key of more than max_window words is
  /// left out.
  GlossaryIndex(const std::vector<GlossaryTerm>& terms, int max_window);

  /// Replaces part `part`'s exact table with one over `terms` (that part's keys).
  void set_part(std::size_t part, const std::vector<GlossaryTerm>& terms);
  /// Adds a term to, or takes it out of, its fuzzy group (the exact tables come from
  /// set_part).
  void add_fuzzy(const GlossaryTerm& term);
  void remove_fuzzy(const GlossaryTerm& term);

  /// The text with spoken variants replaced by canonical terms.
  Corrected correct(std::string_view text, int threshold) const;

 private:
  using Exact = std::map<std::size_t, std::unordered_map<std::string, std::string>>;  // words -> key -> canonical
  /// The keys of one word count and length in code points, in the dictionary's order.
  struct Group {
    std::vector<std::u32string> keys;
    std::vector<std::uint64_t> order;
    std::vector<std::string> canonicals;
    std::vector<fuzzy::CharBag> bags;  // each key's, to rule most keys out before the ratio
  };
  using Groups = std::map<std::size_t, std::map<std::size_t, std::shared_ptr<const Group>>>;  // words -> length
  struct Best {
    fuzzy::Ratio ratio;
    std::uint64_t order = 0;
    const std::string* canonical = nullptr;
  };

  /// The key's word count when the index takes it, else 0.
  std::size_t words_of(std::string_view key) const;
  static Exact exact_of(const std::vector<GlossaryTerm>& terms, const GlossaryIndex& index);
  const std::string* lookup(const std::string& phrase, std::size_t size, int threshold) const;
  const std::string* best_match(const std::string& phrase, std::size_t size, int threshold) const;

  int max_window_;
  std::array<std::shared_ptr<const Exact>, kParts> exact_;
  Groups groups_;
};

}  // namespace core
