// json_plain.hpp: a fast path beside the general JSON reader and writer, for the small flat
// objects a page's requests mostly are: members whose names and strings are printable ASCII
// without escapes, integers of up to 18 digits, true, false and null. What it reads or writes
// is byte for byte what `loads` and `dumps` give; any other text is left to them.
// Pure functions, thread-safe. Failure: a false or nullopt result, never an exception but for
// memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace core {

/// An object of at most eight plain members (no name twice) read without the general reader:
/// the value `loads` gives, or nullopt for any other text (left to `loads`).
std::optional<Json> read_plain_object(std::string_view text);
/// The same into `into`, reusing its storage where it holds an object of the same names in the
/// same order (the last request read, mostly); false (and `into` unspecified) for other text.
bool read_plain_object_into(std::string_view text, Json& into);
/// Appends `dumps(value)` when the value is built of such plain parts (objects and arrays of
/// them too); false, with `out` as it was, when it holds anything else.
bool write_plain(const Json& value, std::string& out);

}  // namespace core
