// plural_ru.hpp: Russian plural forms and the decimal comma for texts the user reads.
// Pure functions; never throw.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// The noun form for the count n: `one` for 1, 21, 101…, `few` for 2–4, 22–24…, `many` for
/// 0, 5–20, 25…, 111…; a fractional count takes `few`, the genitive singular ("0,5 минуты").
std::string_view plural_ru(double n, std::string_view one, std::string_view few, std::string_view many);

/// `x` rounded to `decimals` digits after a decimal comma: decimal_ru(61.27, 1) == "61,3".
std::string decimal_ru(double x, int decimals);

/// The count and its noun: whole counts as integers ("21 файл"), others with a comma ("0,5 минуты").
std::string count_ru(double n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace core
