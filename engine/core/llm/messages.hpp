// messages.hpp: the chat messages that Command Mode and the transforms send (an instruction
// over a selection, or a request for new text), and the one clean-up of a model's answer.
// Pure functions, thread-safe, no failure for text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace core {

extern const std::string kSystemWithSelection;
extern const std::string kSystemNoSelection;

/// (system, user) for an instruction and a selection (blank selection: new text).
std::pair<std::string, std::string> build_messages(std::string_view instruction, std::string_view selection);

/// The answer without surrounding white space and without at most one pair of marks that
/// wraps it whole: straight quotes, apostrophes, guillemets, curly quotes or code fences.
/// A pair is removed only when its marks belong together: «Война» и «мир» stays whole.
std::string sanitize(std::string_view answer);

}  // namespace core
