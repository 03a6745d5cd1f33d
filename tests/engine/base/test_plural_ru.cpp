/*
 * Checks how a number picks its Russian noun form and how it is printed with a decimal comma.
 */
#include "base/plural_ru.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PluralRu, FormsFollowTheLastTwoDigitsAndFractionsTakeTheGenitiveSingular) {
  const struct {
    double n;
    const char* want;
  } cases[] = {{0, "минут"},     {1, "минута"},   {2, "минуты"},   {5, "минут"},    {11, "минут"},
               {12, "минут"},    {14, "минут"},   {21, "минута"},  {22, "минуты"},  {25, "минут"},
               {101, "минута"},  {111, "минут"},  {0.5, "минуты"}, {1.5, "минуты"}, {-21, "минута"},
               {112, "минут"},   {1004, "минуты"}};
  // 112 ends in 12 and takes the third form, 1004 ends in 04 and takes the second, and 101 ends in
  // 01 and takes the first. The sign is ignored, so -21 behaves like 21.
  for (const auto& c : cases) EXPECT_EQ(core::plural_ru(c.n, "минута", "минуты", "минут"), c.want) << c.n;
}

TEST(PluralRu, CountsAndDecimalsReadWithADecimalComma) {
  EXPECT_EQ(core::count_ru(21, "сегмент", "сегмента", "сегментов"), "21 сегмент");
  EXPECT_EQ(core::count_ru(0.5, "минута", "минуты", "минут"), "0,5 минуты");
  EXPECT_EQ(core::count_ru(1.5, "секунда", "секунды", "секунд"), "1,5 секунды");
  EXPECT_EQ(core::count_ru(11, "файл", "файла", "файлов"), "11 файлов");
  // Rounds to the given number of places; with 0 places the comma goes too.
  EXPECT_EQ(core::decimal_ru(61.27, 1), "61,3");
  EXPECT_EQ(core::decimal_ru(0.2, 1), "0,2");
  EXPECT_EQ(core::decimal_ru(9.0, 0), "9");
}

}  // namespace
