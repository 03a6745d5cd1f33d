/*
 * Compares whole output strings from TextFormat::format with the text expected for each input.
 * Tables of input and result go through expect_all, once each for a default formatter, for one
 * with spoken punctuation switched on and for the edge cases. The last test turns steps off
 * through the constructor flags and feeds in blank text. One const formatter serves a whole table,
 * so no row may depend on the row before it.
 */
#include "core/cleanup/textformat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using core::TextFormat;

struct Case {
  std::string input, expected;
};

// A mismatch is reported with its input and the loop goes on, so one run shows all the broken rows
// of a table.
void expect_all(const TextFormat& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(f.format(c.input), c.expected) << "input: " << c.input;
}

TEST(TextFormat, WorkedExamplesWithDefaults) {
  // An ordinal opens an item only when it is the next number due. After "первое" the word "третье"
  // stays plain text inside item 1, and the later "второе" still becomes item 2.
  expect_all(TextFormat{}, {
      {"Во-первых, купить хлеб. Во-вторых, молоко.", "1. Купить хлеб\n2. Молоко"},
      {"Значит так: первое — купить хлеб; второе — молоко.", "Значит так:\n1. Купить хлеб\n2. Молоко"},
      {"Список дел: 1. купить хлеб 2. позвонить маме", "Список дел:\n1. Купить хлеб\n2. Позвонить маме"},
      {"1) один 2) два 3) три", "1. Один\n2. Два\n3. Три"},
      {"итак новая строка первое, хлеб новая строка второе, молоко", "Итак\n1. Хлеб\n2. Молоко"},
      {"первое, хлеб. третье, соль. второе, молоко.", "1. Хлеб. третье, соль\n2. Молоко"},
      {"Первое: хлеб. Второе: молоко. 1. один 2. два", "1. Хлеб\n2. Молоко. 1. один 2. два"},
      {"первое впечатление было хорошим", "Первое впечатление было хорошим"},
      {"привет новый абзац как дела", "Привет\n\nКак дела"},
      {"привет, новая строка, пока", "Привет,\nПока"},
      {"я я я думаю что это очень очень важно", "Я думаю что это очень очень важно"},
  });
}

TEST(TextFormat, WorkedExamplesWithSpokenPunctuation) {
  // Longer spoken names must win over shorter ones: "точка с запятой" gives ";", where matching
  // "точка" first would leave ". с запятой".
  expect_all(TextFormat(true, true, true, true, true), {
      {"привет запятая как дела вопросительный знак", "Привет, как дела?"},
      {"это всё точка новый абзац дальше", "Это всё.\n\nДальше"},
      {"раз точка с запятой два", "Раз; два"},
      {"ТОЧКА ЗАПЯТАЯ", ".,"},
      {"многоточие и знак вопроса", "… и?"},
      {"точками запятаяя", "Точками запятаяя"},  // whole words only
  });
}

TEST(TextFormat, EdgeCases) {
  // Repeats collapse from three copies upward, so "Да да да" becomes "Да" while "очень очень"
  // keeps both words. Digits and words parted by commas are left alone. A list needs at least
  // items 1 and 2, which is why "10) текст" stays as it is.
  expect_all(TextFormat{}, {
      {"новая строка", "новая строка"},  // formats to nothing: input back
      {"  привет", "привет"},
      {"a\n  b", "A\n B"},  // the line start is capitalised behind the blanks, which only shrink
      {"Да да да", "Да"},
      {"это это это это", "Это"},
      {"да, да, да", "Да, да, да"},
      {"5 5 5", "5 5 5"},
      {"очень очень", "Очень очень"},
      {"ДА да Да нет", "ДА нет"},  // copies compare without case; the first is kept as written
      {"первое, хлеб. первое, соль", "Первое, хлеб. первое, соль"},
      {"первое, второе, третье", "Первое, второе, третье"},
      {"первое! хлеб. второе! молоко", "Первое! хлеб. второе! молоко"},
      {"первое - хлеб. второе – молоко", "Первое - хлеб. второе – молоко"},
      {"3.5 и 1990. года", "3.5 и 1990. года"},
      {"10) текст", "10) текст"},
      {"первое, хлеб. второе, ", "1. Хлеб\n2."},
      {"a\n\n\n\nb", "A\n\nB"},
      {"раз  \nдва\t\tтри", "Раз\nДва три"},
      {"ёж\nщука", "Ёж\nЩука"},
      {"ПЕРВОЕ, хлеб; ВТОРОЕ, молоко", "1. Хлеб\n2. Молоко"},
      {"\u0661) один \u0662) два", "1. Один\n2. Два"},  // Arabic-Indic digits are decimal digits
      {"с новой строки", "с новой строки"},
      {"Раз Новый Абзац два", "Раз\n\nДва"},
  });
}

TEST(TextFormat, SwitchesAndBlankInput) {
  // With the first flag false nothing runs: neither the triple "я" nor the spoken line break is
  // touched.
  const TextFormat off(false);
  EXPECT_EQ(off.format("я я я новая строка"), "я я я новая строка");
  EXPECT_EQ(TextFormat{}.format(""), "");
  // Blank input comes back with its whitespace intact instead of being trimmed to an empty string.
  EXPECT_EQ(TextFormat{}.format(" \t\n "), " \t\n ");
  const TextFormat no_steps(true, false, false, false, false);
  // Capitalising the first letter does not hang on the four flags switched off here; it is the one
  // change left.
  EXPECT_EQ(no_steps.format("я я я новая строка первое, а второе, б"), "Я я я новая строка первое, а второе, б");
  const TextFormat no_lists(true, true, false);
  // The ordinals stay as words, and the sentence after the full stop keeps its small letter.
  EXPECT_EQ(no_lists.format("первое, хлеб. второе, молоко"), "Первое, хлеб. второе, молоко");
}

}  // namespace
