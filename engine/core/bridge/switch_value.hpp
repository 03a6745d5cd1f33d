// switch_value.hpp: whether an on/off setting sent by a page is on.
// A page may send a switch as a boolean, a number or a text. The texts "false", "0", "no" and
// "off" (in any letter case, white space around them ignored) and the empty text are off, as
// a person reads them; any other text is on. Every other value counts by its truth value:
// false, 0, null, an empty list and an empty object are off. Pure; never throws.
#pragma once

#include "base/json.hpp"

namespace core {

bool switch_value(const Json& value);

}  // namespace core
