// glossary_hint.hpp: the recognition hint, the dictionary's terms that the recogniser is
// primed with: the user's own and learned terms first, then built-in ones, each once.
//
// Thread-safety: a pure function of the rows of one immutable snapshot. Failure: none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/glossary/glossary_store.hpp"

namespace core {

/// At most `max_terms` distinct non-empty canonical terms, joined by blanks.
std::string recognition_hint(const std::vector<GlossaryRow>& rows, std::size_t max_terms);

}  // namespace core
