// config_writer.cpp: a small TOML serializer for flat sections, and the merge-and-replace
// save of the local configuration file.
#include "core/foundation/config_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/foundation/config.hpp"
#include "core/foundation/detail/config_toml.hpp"
#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

core::log::Logger& _log() { return core::log::get("orvel.config_writer"); }

// Declared noreturn so that switch cases and value-returning functions can end in this call
// without a break or a return.
[[noreturn]] void _unsupported(std::string_view kind) {
  throw ConfigWriteError("Неподдерживаемый тип значения для TOML: " + std::string(kind));
}

[[noreturn]] void _not_a_section(std::string_view name) {
  throw ConfigWriteError("Секция [" + std::string(name) + "] должна быть словарём");
}

// A TOML basic string: every control character escaped, so any text reads back unchanged.
std::string _quote(std::string_view s) {
  // Checked before any escaping because bytes from 0x80 up are copied through unchanged below, so
  // broken UTF-8 would otherwise reach the file.
  if (!text::is_valid_utf8(s)) throw ConfigWriteError("Текст для TOML не в кодировке UTF-8");
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed; without the cast, the bytes of a Cyrillic letter would be
    // negative, compare below 0x20 and be escaped as controls.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The existing file's document as JSON; values JSON cannot hold here are refused with the
// same error as an unsupported update value.
Json _from_toml(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      Json obj = Json::object();
      // Recursion keeps nested tables as nested objects. They survive reading, but
      // format_toml_value refuses an object as a value, so a file with a table inside a section
      // cannot be saved again.
      for (const auto& [k, v] : *n.as_table()) obj[std::string(k.str())] = _from_toml(v);
      return obj;
    }
    case toml::node_type::array: {
      Json arr = Json::array();
      for (const auto& el : *n.as_array()) arr.push_back(_from_toml(el));
      return arr;
    }
    case toml::node_type::string: return Json(n.as_string()->get());
    case toml::node_type::integer: return Json(n.as_integer()->get());
    case toml::node_type::floating_point: return Json(n.as_floating_point()->get());
    case toml::node_type::boolean: return Json(n.as_boolean()->get());
    case toml::node_type::date_time: _unsupported("datetime");
    case toml::node_type::date: _unsupported("date");
    case toml::node_type::time: _unsupported("time");
    default: _unsupported("?");
  }
}

// ordered_json iterates in insertion order; sorting makes the output depend on the content alone,
// not on the order in which keys were merged.
std::vector<std::string> _sorted_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());  // byte order of UTF-8 is code-point order
  return keys;
}

// An empty entry (false, zero, empty text, list or table) counts as an absent section.
bool _is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

}  // namespace

std::string format_toml_key(std::string_view key) {
  // An empty key is not bare and comes out as "". A dot also forces quotes: a.b written bare would
  // be read as key b inside table a.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : _quote(key);
}

std::string format_toml_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must precede the signed test: is_number_integer is also true for unsigned values, and a large
  // one read as int64 would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // TOML integers are signed 64-bit here, so 9223372036854775807 passes and 9223372036854775808
    // is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ConfigWriteError("Целое число " + std::to_string(u) +
                             " не помещается в 64 бита — такое значение нельзя сохранить");
    return std::to_string(u);
  }
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return py_float_repr(v.get<double>());
  if (v.is_string()) return _quote(v.get_ref<const std::string&>());
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& el : v) {
      if (!first) out += ", ";
      // Elements go through the same checks, so a null or an object inside a list also throws.
      out += format_toml_value(el);
      first = false;
    }
    return out + "]";
  }
  if (v.is_object()) _unsupported("dict");
  _unsupported("NoneType");
}

std::string toml_dumps(const Json& data) {
  if (!data.is_object()) _not_a_section("");
  std::vector<std::string> lines;
  for (const auto& name : _sorted_keys(data)) {
    const Json& section = data.at(name);
    if (!section.is_object()) _not_a_section(name);
    // A section without keys leaves no header, so it disappears from the saved file.
    if (section.empty()) continue;
    lines.push_back("[" + format_toml_key(name) + "]");
    for (const auto& key : _sorted_keys(section))
      lines.push_back(format_toml_key(key) + " = " + format_toml_value(section.at(key)));
    // The empty entry separates sections and, for the last one, supplies the final newline:
    // {"a":{"x":1}} gives "[a]\nx = 1\n".
    lines.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

fs::path save_local(const Json& updates, const std::optional<fs::path>& directory) {
  fs::path dir = (directory && !directory->empty()) ? *directory : fs::current_path();
  fs::path target = dir / kLocalConfigName;

  Json doc = Json::object();
  std::error_code ec;
  if (fs::exists(target, ec)) {
    try {
      doc = _from_toml(config_detail::parse_config_text(config_detail::read_config_text(target)));
    } catch (const ConfigWriteError&) {
      // Passed on as it is, so that a refused value type keeps its own message; the broader
      // handler below would wrap it as a read failure.
      throw;
    } catch (const std::exception& e) {
      throw ConfigWriteError("Не удалось прочитать " + path_utf8(target) + ": " + e.what());
    }
  }

  if (!updates.is_object()) _not_a_section("");
  for (const auto& [name, values] : updates.items()) {
    if (!values.is_object()) _not_a_section(name);
    Json section = Json::object();
    if (doc.contains(name) && !_is_empty(doc[name])) {
      if (!doc[name].is_object()) _not_a_section(name);
      section = doc[name];
    }
    // Merging is per key: an update replaces or adds its own keys, and the section's other keys
    // keep the values read from the file.
    for (const auto& [key, value] : values.items()) section[key] = value;
    doc[name] = std::move(section);
  }

  // The whole text is built before the target is touched, so an unsupported value throws while the
  // old file is still intact. Only parsed values are carried over; comments in the old file are
  // not, and the header is written anew each time.
  std::string text = std::string(kLocalConfigHeader) + "\n\n" + toml_dumps(doc);
  try {
    atomic_write(target, text);
  } catch (const std::exception& e) {
    throw ConfigWriteError("Не удалось записать " + path_utf8(target) + ": " + e.what());
  }
  _log().info("config: сохранён %s", path_utf8(target));
  return target;
}

}  // namespace core
