// Hallucination filters: invented credits and outros are removed, speech is kept.
#include "core/asr/asr_filters.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string repeat(const std::string& word, int n, const std::string& sep = " ") {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + word;
  return out;
}

TEST(AsrFilters, NormalizeLowersAndCollapsesPunctuation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"«Привет» — мир!", "привет мир"},
      {"  Ёлка...  ЗЕЛЁНАЯ  ", "ёлка зелёная"},  // ё is not folded into е
      {"a\u00a0b\u2003c", "a b c"},            // Unicode white space
      {"(x)[y]\"z\" 'w';:", "x y z w"},
      {"100% #тег", "100% #тег"},  // symbols outside the class stay
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::detail::_normalize_phrase(c.in), c.out) << c.in;
}

TEST(AsrFilters, IsHallucinatedSegment) {
  const std::vector<std::string> none;
  const std::string long_speech =
      "сегодня мы долго обсуждали план работ на следующую неделю и решили многое ";
  struct Case {
    std::string text;
    std::vector<std::string> extra;
    bool expected;
  } cases[] = {
      {"", none, false},
      {" ... , !? — ", none, false},
      {"Продолжение следует...", none, true},
      {"Thanks for watching!", none, true},
      {"Субтитры сделал DimaTorzok", none, true},
      // Ten words with a context phrase mark; eleven do not.
      {"ну вот и всё на сегодня спасибо за просмотр друзья", none, true},
      {"ну вот и всё на сегодня спасибо за просмотр друзья мои", none, false},
      // The subtitling site's domain marks a text of any length.
      {long_speech + "Субтитры: amara.org", none, true},
      {long_speech + "AMARA ORG", none, true},
      // The user's own phrase marks at any length, in any letter case.
      {long_speech + "а теперь РЕКЛАМА нашего спонсора", {"Реклама!"}, true},
      {"обычный текст без ничего", {"!!!"}, false},  // a punctuation-only phrase is skipped
      {"обычный текст", {"", "  "}, false},
      // Substring matches ignore word boundaries.
      {"Поставьте лайк, друзья", none, true},
      {"Привет, как дела?", none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::is_hallucinated_segment(c.text, c.extra), c.expected) << c.text;
}

TEST(AsrFilters, StripTrailingHallucination) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Итак, начнём. Продолжение следует.", "Итак, начнём."},
      {"Спасибо за просмотр!", "Спасибо за просмотр!"},  // never drops the only sentence
      {"Сегодня обсудим план спасибо за просмотр", "Сегодня обсудим план"},
      {"Сегодня обсудим план ПОДПИСЫВАЙТЕСЬ НА НАШ КАНАЛ", "Сегодня обсудим план"},
      {"Сегодня обсудим план, продолжение следует...", "Сегодня обсудим план, продолжение следует..."},
      {"Раз.\nДва.", "Раз. Два."},
      {"Раз.   Два!  Три?", "Раз. Два! Три?"},
      {"   ", ""},
      {"", ""},
      {"  Текст. Продолжение следует. Спасибо за просмотр. ", "Текст."},
      {"Сегодня обсудим план. Всем спасибо за просмотр!", "Сегодня обсудим план."},
      {"Итак… продолжение следует", "Итак…"},
      {"План готов, thank you for watching.", "План готов,"},
      {"Всё. Subtitles by someone", "Всё."},
      // A credit phrase inside a longer word is speech, not a credit.
      {"Вы поставьте лайки на фото и всё", "Вы поставьте лайки на фото и всё"},
      {"Его зовут Эндо новых встреч не ждёт", "Его зовут Эндо новых встреч не ждёт"},
      {"Мы переподписывайтесь не говорим", "Мы переподписывайтесь не говорим"},
      // A long last sentence stays even though it holds a phrase; only a glued tail is cut.
      {"Вступление. Мы долго говорили о том что продолжение следует всегда и везде в каждом фильме",
       "Вступление. Мы долго говорили о том что"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::strip_trailing_hallucination(c.in), c.out) << c.in;
}

TEST(AsrFilters, StripTrailingUsesUserPhrases) {
  EXPECT_EQ(core::strip_trailing_hallucination("Первое. Второе. Купите наш курс!", {"купите наш курс"}),
            "Первое. Второе.");
}

TEST(AsrFilters, StripRepeatedTail) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"я думаю что и так далее и так далее и так далее", "я думаю что и так далее"},
      {"очень очень очень", "очень очень очень"},
      {repeat("очень", 6), "очень очень"},
      {repeat("очень", 9), "очень очень очень"},
      {"раз два раз два раз", "раз два раз два раз"},
      {"x y z " + repeat("a b", 4), "x y z a b"},
      {repeat("a b", 12), "a b a b a b"},
      {"a b a b a b.", "a b a b a b."},
      {"a b a b a b c", "a b a b a b c"},  // the loop must reach the last word
      {"Раз\nдва " + repeat("x y", 3), "Раз два x y"},
      {"раз\nдва  три четыре пять шесть", "раз\nдва  три четыре пять шесть"},
      {"", ""},
      {"A b a b a b", "A b a b a b"},  // letter case counts
  };
  for (const auto& c : cases) EXPECT_EQ(core::strip_repeated_tail(c.in), c.out) << c.in;
}

TEST(AsrFilters, StripRepeatedTailMinRepeats) {
  EXPECT_EQ(core::strip_repeated_tail("x a b a b", 2), "x a b");
  EXPECT_EQ(core::strip_repeated_tail("x a b a b", 3), "x a b a b");
}

}  // namespace
