#include "core/llm/transforms.hpp"

#include "base/text.hpp"

namespace core {

std::optional<Transform> Transforms::get(const std::string&) { return std::nullopt; }

std::vector<std::pair<std::string, std::string>> Transforms::hotkey_bindings() { return {}; }

bool TransformEngine::is_active() { return false; }

TransformResult TransformEngine::run(const std::string& prompt, const std::string& text, TransformOnBackend) {
  TransformResult r;
  r.before = text;
  if (text::strip(prompt).empty()) r.reason = "empty_prompt";
  else if (text::strip(text).empty()) r.reason = "no_selection";
  else r.reason = "no_backends";
  return r;
}

}  // namespace core
