// glossary_hint.cpp: the recognition hint over one view of the dictionary.
#include "core/glossary/glossary_hint.hpp"

#include <set>
#include <vector>

#include "base/text.hpp"

namespace core {

// Pointers into the rows avoid copying terms that the cap may drop. The user list is walked first,
// so when space runs out built-in terms are the ones left out.
std::string recognition_hint(const std::vector<GlossaryRow>& rows, std::size_t max_terms) {
  std::vector<const std::string*> user, builtin;
  for (const GlossaryRow& r : rows) (r.source == GlossaryView::Source::builtin ? builtin : user).push_back(&r.pair->second);
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto* list : {&user, &builtin})
    for (const std::string* term : *list) {
      if (kept.size() >= max_terms) break;
      // Several variants may share one canonical, as "серп" and "сёрп" both give "SERP".
      if (term->empty() || !seen.insert(*term).second) continue;
      kept.push_back(*term);
    }
  return text::join(kept, " ");
}

}  // namespace core
