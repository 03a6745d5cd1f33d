// glossary_detail.hpp: the glossary modules' helpers that their tests call directly: reading
// the built-in mapping and import texts (glossary_store), the transliteration (glossary_match),
// the term test of suggestions (glossary_learn) and a term's layer (the Glossary facade).
// Private to core/glossary and its tests.
//
// Thread-safety: pure functions, except _source, which reads the glossary's current snapshot
// without a lock as its readers do. Failure: as each says; none throws for a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/glossary/glossary_store.hpp"

namespace core {

class Glossary;

namespace detail {

/// The built-in mapping: the file at `path`, else assets/glossary.json beside the engine
/// program when `path` is empty, else DEFAULT_GLOSSARY. Never throws.
GlossaryMapping _load_mapping(const std::filesystem::path& path = {});
/// A JSON object {variant: canonical} from a file; none (with a warning) when it cannot serve.
std::optional<GlossaryMapping> _read_json_mapping(const std::filesystem::path& path);
/// The pairs of an import text: a JSON object, or lines "variant<sep>canonical".
GlossaryMapping _parse_pairs(std::string_view text);
/// Lower case, then Latin letter groups and letters written in Cyrillic ("serp" -> "серп").
std::string _translit_lat_to_cyr(std::string_view s);
/// Whether the text holds a Latin letter (a to z in either case).
bool _looks_like_term(std::string_view text);
/// "learned", "user" or "builtin" for a normalised key.
std::string _source(const Glossary& glossary, std::string_view key);

}  // namespace detail
}  // namespace core
