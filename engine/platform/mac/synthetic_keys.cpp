// synthetic_keys.cpp: key presses and typed text posted through Quartz.
#include <string>

#include "base/text.hpp"
#include "platform/mac_input.hpp"

namespace platform::mac {

// Posts key presses and typed text as down and up pairs; if the down event throws, the up event is
// not sent.
void post_key_press(Quartz& quartz, int keycode, std::uint64_t flag_mask) {
  const std::optional<std::uint64_t> flags = flag_mask ? std::optional<std::uint64_t>(flag_mask) : std::nullopt;
  quartz.post_key(keycode, true, flags);
  quartz.post_key(keycode, false, flags);
}

void post_text(Quartz& quartz, std::string_view utf8) {
  for (char32_t c : core::text::decode_utf8_replace(utf8)) {
    std::u16string units;
    if (c > 0xFFFF) {
      // Splits the 20 bits left after the subtraction into two halves of ten: U+1F600 gives
      // 0xF600, hence the units 0xD83D and 0xDE00.
      const auto v = static_cast<char32_t>(c - 0x10000);
      units = {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
    } else {
      units = {static_cast<char16_t>(c)};
    }
    quartz.post_unicode(units, true);
    quartz.post_unicode(units, false);
  }
}

}  // namespace platform::mac
