// hotkey_specs.hpp: how the hotkeys read the push-to-talk setting's forms (a mouse button,
// a chord). Pure functions; no threads. A chord longer than three keys logs a warning on
// "orvel.hotkeys"; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::detail {

/// The mouse button of a "mouse:<name>" setting (trimmed, lower-cased), none otherwise.
std::optional<std::string> mouse_button_from_spec(std::string_view value);
/// The keys of a push-to-talk chord: two or three distinct lower-case names, none for a
/// single key, a mouse button or an empty text. Longer chords keep their first three keys.
std::optional<std::vector<std::string>> combo_tokens(std::string_view value);

}  // namespace core::detail
