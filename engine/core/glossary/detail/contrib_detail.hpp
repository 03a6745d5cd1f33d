// contrib_detail.hpp: the contribution's reading of page input that its tests call directly.
// Private to core/glossary and its tests.
//
// Thread-safety: a pure function. Failure: none; what cannot serve is dropped.
#pragma once

#include <vector>

#include "base/json.hpp"
#include "core/glossary/glossary_contrib.hpp"

namespace core::detail {

/// The pairs of a list in either shape ({variant, canonical} or {v, c}), trimmed; elements
/// that are not objects or lack a text are dropped. Order kept, duplicates kept.
std::vector<ContribPair> _norm_pairs(const Json& pairs);

}  // namespace core::detail
