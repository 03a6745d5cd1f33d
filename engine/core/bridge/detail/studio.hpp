// detail/studio.hpp: the studio group's reading of a request member that its tests reach on
// their own. Private to the bridge; pure.
#pragma once

#include <optional>

#include "base/json.hpp"

namespace core::ipc_app_detail {

/// A positive whole number of speakers, or none (automatic).
std::optional<long long> num_speakers(const Json& value);

}  // namespace core::ipc_app_detail
