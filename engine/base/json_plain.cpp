#include "base/json_plain.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>

namespace core {

namespace {

// What the plain readers and writers below take as is: printable ASCII that no JSON string
// escapes. Anything else goes through the general reader and writer.
bool plain_char(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// One member's value as the plain scanner found it.
struct PlainValue {
  enum class Kind { string, integer, boolean, null } kind;
  std::string_view text;     // a string's
  std::int64_t number = 0;   // an integer's
  bool flag = false;         // a boolean's

  Json json() const {
    switch (kind) {
      case Kind::string: return Json(std::string(text));
      case Kind::integer: return Json(number);
      case Kind::boolean: return Json(flag);
      case Kind::null: break;
    }
    return Json();
  }
  // Overwrites `v` with this value, in place where `v` already holds a value of its kind.
  void assign_to(Json& v) const {
    if (kind == Kind::string && v.is_string()) {
      v.get_ref<std::string&>().assign(text);
    } else {
      v = json();
    }
  }
};

// Hands each member of a plain object to `member(name, value)` (which may stop the scan by
// returning false); false when the text is not such an object or the scan was stopped.
template <typename Member>
bool scan_plain_object(std::string_view s, Member&& member) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && json_space(s[i])) ++i;
  };
  // At a quote: the string's text when it is plain and closed.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = ++i;
    while (i < s.size() && plain_char(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    return s.substr(start, i++ - start);
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto end_of_object = [&] {
    ++i;
    skip_space();
    return i == s.size();
  };
  skip_space();
  if (!at('{')) return false;
  ++i;
  skip_space();
  if (at('}')) return end_of_object();
  for (;;) {
    if (!at('"')) return false;
    const auto name = plain_string();
    if (!name) return false;
    skip_space();
    if (!at(':')) return false;
    ++i;
    skip_space();
    PlainValue value{PlainValue::Kind::null, {}};
    if (at('"')) {
      const auto text = plain_string();
      if (!text) return false;
      value = {PlainValue::Kind::string, *text};
    } else if (at('-') || (i < s.size() && s[i] >= '0' && s[i] <= '9')) {
      // An integer of at most 18 digits always fits; longer ones, fractions and exponents are
      // the general reader's.
      const std::size_t start = i;
      if (at('-')) ++i;
      const std::size_t digits = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      const std::size_t count = i - digits;
      if (count == 0 || count > 18 || (count > 1 && s[digits] == '0')) return false;
      if (at('.') || at('e') || at('E')) return false;
      value.kind = PlainValue::Kind::integer;
      std::from_chars(s.data() + start, s.data() + i, value.number);
    } else if (s.substr(i, 4) == "true") {
      i += 4;
      value = {PlainValue::Kind::boolean, {}, 0, true};
    } else if (s.substr(i, 5) == "false") {
      i += 5;
      value = {PlainValue::Kind::boolean, {}, 0, false};
    } else if (s.substr(i, 4) == "null") {
      i += 4;
    } else {
      return false;
    }
    if (!member(*name, value)) return false;
    skip_space();
    if (at('}')) return end_of_object();
    if (!at(',')) return false;
    ++i;
    skip_space();
  }
}

constexpr std::size_t kMaxPlainMembers = 8;

}  // namespace

std::optional<Json> read_plain_object(std::string_view s) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(4);
  const bool plain = scan_plain_object(s, [&](std::string_view name, const PlainValue& value) {
    if (members.size() == kMaxPlainMembers) return false;
    // A repeated name is left to the general reader, which keeps its first place.
    for (const auto& member : members)
      if (member.first == name) return false;
    members.emplace_back(std::string(name), value.json());
    return true;
  });
  if (!plain) return std::nullopt;
  return object;
}

bool read_plain_object_into(std::string_view s, Json& into) {
  // A page's requests mostly repeat one shape: the same names in the same order, as the last
  // one read into `into` had them (no name twice, then). Their values are overwritten in place.
  if (into.is_object()) {
    auto& members = into.get_ref<Json::object_t&>();
    std::size_t k = 0;
    const bool same = scan_plain_object(s, [&](std::string_view name, const PlainValue& value) {
      if (k == members.size() || members.begin()[static_cast<std::ptrdiff_t>(k)].first != name) return false;
      value.assign_to(members.begin()[static_cast<std::ptrdiff_t>(k++)].second);
      return true;
    });
    if (same && k == members.size()) return true;
  }
  auto fresh = read_plain_object(s);
  if (!fresh) return false;
  into = std::move(*fresh);
  return true;
}

bool write_plain(const Json& value, std::string& out) {
  constexpr int kMaxDepth = 32;
  const std::size_t undo = out.size();
  auto write = [&out](auto& self, const Json& v, int depth) -> bool {
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return true;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: {
        char digits[24];
        const char* end = v.is_number_unsigned()
                              ? std::to_chars(digits, std::end(digits), v.get<std::uint64_t>()).ptr
                              : std::to_chars(digits, std::end(digits), v.get<std::int64_t>()).ptr;
        out.append(digits, static_cast<std::size_t>(end - digits));
        return true;
      }
      case Json::value_t::string: {
        const auto& text = v.get_ref<const std::string&>();
        for (char c : text)
          if (!plain_char(c)) return false;
        out += '"';
        out += text;
        out += '"';
        return true;
      }
      case Json::value_t::array: {
        if (depth == kMaxDepth) return false;
        out += '[';
        bool first = true;
        for (const Json& item : v) {
          if (!first) out += ", ";
          first = false;
          if (!self(self, item, depth + 1)) return false;
        }
        out += ']';
        return true;
      }
      case Json::value_t::object: {
        if (depth == kMaxDepth) return false;
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ", ";
          first = false;
          for (char c : it.key())
            if (!plain_char(c)) return false;
          out += '"';
          out += it.key();
          out += "\": ";
          if (!self(self, it.value(), depth + 1)) return false;
        }
        out += '}';
        return true;
      }
      default:
        // Floats have CPython's own notation; the general writer knows it.
        return false;
    }
  };
  if (write(write, value, 0)) return true;
  out.resize(undo);
  return false;
}

}  // namespace core
