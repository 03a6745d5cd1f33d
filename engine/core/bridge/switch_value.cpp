/*
 * Decides on or off by the value's JSON type; text is stripped and lower-cased before comparison,
 * so " Off " is off.
 */
#include "core/bridge/switch_value.hpp"

#include <array>
#include <string_view>

#include "base/text.hpp"

namespace core {

bool switch_value(const Json& value) {
  if (value.is_string()) {
    static constexpr std::array<std::string_view, 5> kOff{"", "false", "0", "no", "off"};
    const std::string word = text::lower(text::strip(value.get_ref<const std::string&>()));
    for (std::string_view off : kOff)
      if (word == off) return false;
    return true;
  }
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Must precede the integer test: 0.5 read as long long would become 0 and count as off.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<long long>() != 0;
  return !value.empty();  // lists and objects
}

}  // namespace core
