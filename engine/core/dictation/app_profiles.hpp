// app_profiles.hpp: per-application overrides of dictation behaviour, chosen by plain
// substring match on the lower-cased title of the window that receives the text. Today the
// only override is "send_enter" (Enter after insertion: on in messengers, off in editors).
//
// Threading: pure, stateless. Failure: none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace core {

using ProfileValue = std::variant<bool>;
using ProfileOverrides = std::map<std::string, ProfileValue>;

/// A new overrides map for the title (empty: no rule applies, the global settings stand).
ProfileOverrides match_profile(const std::optional<std::string>& window_title);

/// The `send_enter` override of a profile, if it holds one.
std::optional<bool> profile_send_enter(const ProfileOverrides& profile);

}  // namespace core
