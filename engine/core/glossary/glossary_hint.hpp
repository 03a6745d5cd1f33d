// glossary_hint.hpp: the recognition hint, the dictionary's terms that the recogniser is
// primed with: the user's own and learned terms first, then built-in ones, each once.
//
// Thread-safety: a pure function of one immutable view. Failure: none.
#pragma once

#include <cstddef>
#include <string>

#include "core/glossary/glossary_store.hpp"

namespace core {

/// At most `max_terms` distinct non-empty canonical terms, joined by blanks.
std::string recognition_hint(const GlossaryView& view, std::size_t max_terms);

}  // namespace core
