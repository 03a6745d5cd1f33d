// glossary_match.hpp: correction of recognised text against the effective dictionary. Windows
// of adjacent words (at most max_window, with only white space between them) are looked up
// exactly, then by the fuzzy ratio (base/fuzzy) at the threshold, then both again with the
// phrase's Latin letters written in Cyrillic; the widest window that matches wins.
//
// Thread-safety: an index never changes once built, so any number of threads read one at
// once. Failure: none; text that matches nothing comes back as it was.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fuzzy.hpp"

namespace core {

class GlossaryIndex {
 public:
  struct Corrected {
    std::string text;
    long long hits = 0;  // replacements that changed the text
  };

  GlossaryIndex() = default;
  /// Over the pairs in effective order; a key of more than `max_window` words is left out.
  /// The index refers to the pairs' texts, so `effective` must outlive it unchanged.
  GlossaryIndex(const std::vector<std::pair<std::string, std::string>>& effective, int max_window);

  /// The text with spoken variants replaced by canonical terms.
  Corrected correct(std::string_view text, int max_window, int threshold) const;

 private:
  /// The keys of one word count, in effective order.
  struct Bucket {
    std::vector<const std::string*> canonicals;                 // into the pairs
    std::unordered_map<std::string_view, std::size_t> exact;  // key (in the pairs) -> first position
    /// The keys by length in code points, each group in effective order, with their positions.
    struct Group {
      std::vector<std::u32string> keys;
      std::vector<std::size_t> positions;
      std::vector<fuzzy::CharBag> bags;  // each key's, to rule most keys out before the ratio
    };
    std::map<std::size_t, Group> by_length;
  };

  static const std::string* lookup(const Bucket& b, const std::string& phrase, int threshold);
  const std::string* best_match(const std::string& phrase, std::size_t size, int threshold) const;

  std::map<std::size_t, Bucket> by_count_;
};

}  // namespace core
