/*
 * Checks the short memory of recent dictated texts that is kept per application and handed back as
 * a hint. app_key reduces a window title to a key; remember stores a text under that key, and hint
 * joins the texts still young enough and cuts the result to a character limit. Time comes from a
 * fake clock passed in through the options, so expiry is tested without waiting. The tests also
 * fix the defaults, the clamping of limits and what an untitled window does.
 */
#include "core/dictation/context_carry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using core::app_key;
using core::ContextCarry;

TEST(ContextCarry, AppKey) {
  // The key is the lower-cased part after a separator, so different documents in one program share
  // it. With two hyphens the last one counts: "a - b - Firefox" gives "firefox".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "default"},
      {"", "default"},
      {"   \t", "default"},
      {"Отчёт — Word", "word"},
      {"Заметки – Блокнот", "блокнот"},
      {"a - b - Firefox", "firefox"},
      // the em dash is found first; the hyphen after it is not tried
      {"Doc — Foo - Bar", "foo - bar"},
      {"Doc — ", "doc —"},  // empty part after the separator keeps the whole (trimmed) title
      {"  Terminal  ", "terminal"},
      {std::string(70, 'X'), std::string(64, 'x')},
      {"ЖЖЖ", "жжж"},
  };
  for (const auto& [title, key] : cases) EXPECT_EQ(app_key(title), key) << title.value_or("<none>");
  // The titles differ only in character 65, past the cut at 64, so they fall under the same key.
  EXPECT_EQ(app_key(std::string(64, 'a') + "1"), app_key(std::string(64, 'a') + "2"));
  // cut counts characters, not bytes
  std::string long_cyr, cut_cyr;
  // Each of these letters takes two bytes in UTF-8, so a cut at 64 bytes would leave only 32 of
  // them.
  for (int i = 0; i < 70; ++i) long_cyr += "Я";
  for (int i = 0; i < 64; ++i) cut_cyr += "я";
  EXPECT_EQ(app_key(long_cyr), cut_cyr);
}

namespace {

// The function it hands out keeps a pointer to this object, so the clock must stay in place for as
// long as the ContextCarry may ask for the time.
struct FakeClock {
  double now = 0.0;
  ContextCarry::TimeFn fn() {
    return [this] { return now; };
  }
};

ContextCarry make(FakeClock& clock, long long max_chars = 240, long long max_entries = 4, double ttl = 300.0) {
  return ContextCarry({.enabled = true, .max_chars = max_chars, .max_entries = max_entries, .ttl_s = ttl,
                       .time_fn = clock.fn()});
}

}  // namespace

TEST(ContextCarry, DisabledByDefault) {
  ContextCarry cc;
  EXPECT_FALSE(cc.enabled);
  EXPECT_EQ(cc.max_chars, 240);
  EXPECT_EQ(cc.max_entries, 4);
  EXPECT_DOUBLE_EQ(cc.ttl_s, 300.0);
  // While disabled, remember stores nothing at all, which the application count of zero confirms.
  cc.remember("Telegram", "привет");
  EXPECT_EQ(cc.hint("Telegram"), "");
  EXPECT_EQ(cc.app_count(), 0u);
}

TEST(ContextCarry, KeepsLastEntriesTrimmedOldestFirst) {
  FakeClock clock;
  auto cc = make(clock);
  // Five real texts meet a limit of four, so "one" drops out. The two blank texts must be ignored;
  // if stored, they would push out "two" and "three" as well.
  for (const char* t : {"one", "  two  ", "three", "four", "five", "   ", ""}) cc.remember("App — Editor", t);
  EXPECT_EQ(cc.hint("Other — Editor"), "two three four five");
  EXPECT_EQ(cc.hint("Editor"), "two three four five");
}

TEST(ContextCarry, TimeToLiveIsInclusiveAndEmptyQueueIsRemoved) {
  FakeClock clock;
  auto cc = make(clock, 240, 4, 300.0);
  cc.remember("A", "old");
  clock.now = 100.0;
  cc.remember("A", "newer");
  clock.now = 300.0;
  EXPECT_EQ(cc.hint("A"), "old newer");
  // "old" is now 300.5 seconds old and past the limit, while "newer", stored at 100, is 200.5
  // seconds old.
  clock.now = 300.5;
  EXPECT_EQ(cc.hint("A"), "newer");  // expired front entries only stop counting
  clock.now = 400.0;
  EXPECT_EQ(cc.hint("A"), "newer");
  clock.now = 400.01;
  // Moving the clock removes nothing by itself: the application is still counted until hint finds
  // its last entry expired and drops the queue.
  EXPECT_EQ(cc.app_count(), 1u);
  EXPECT_EQ(cc.hint("A"), "");
  EXPECT_EQ(cc.app_count(), 0u);
}

TEST(ContextCarry, ApplicationsAreSeparateAndUntitledShareOne) {
  FakeClock clock;
  auto cc = make(clock);
  cc.remember("Doc — Word", "word text");
  cc.remember(std::nullopt, "untitled one");
  cc.remember("", "untitled two");
  EXPECT_EQ(cc.hint("Telegram"), "");
  EXPECT_EQ(cc.hint("Other — Word"), "word text");
  // A blank title, an empty one and a missing one lead to the same key, so both untitled texts
  // appear here.
  EXPECT_EQ(cc.hint("  "), "untitled one untitled two");
  cc.clear();
  EXPECT_EQ(cc.hint("Other — Word"), "");
  EXPECT_EQ(cc.app_count(), 0u);
}

TEST(ContextCarry, TailStartsOnWholeWord) {
  struct Case {
    long long max_chars;
    std::vector<std::string> texts;
    std::string hint;
  };
  // When the joined text is too long, its tail is taken and everything up to the first space goes.
  // With limit 10, "alpha beta gamma delta" leaves "amma delta" and then "delta". At 22 the whole
  // text fits, so nothing is dropped.
  const std::vector<Case> cases = {
      {10, {"alpha beta", "gamma delta"}, "delta"},  // cut inside "gamma"
      {11, {"alpha beta", "gamma delta"}, "delta"},  // cut on the boundary: first word still dropped
      {22, {"alpha beta", "gamma delta"}, "alpha beta gamma delta"},
      {5, {"abcdefghij"}, "fghij"},                   // no space: unchanged
      {6, {"abcd efghi "}, "efghi"},                  // stored trimmed
      {3, {"ab ", "c"}, "c"},
      {4, {"тест ёжик"}, "ёжик"},                     // characters, not bytes
      {2, {"a b"}, "b"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    auto cc = make(clock, c.max_chars);
    for (const auto& t : c.texts) cc.remember("X", t);
    EXPECT_EQ(cc.hint("X"), c.hint) << c.max_chars;
  }
}

TEST(ContextCarry, TailEndingInSpaceKeepsIt) {
  // A tail whose only space is its last character is returned unchanged.
  FakeClock clock;
  auto cc = make(clock, 2);
  cc.remember("X", "ab");
  cc.remember("X", "c");  // joined "ab c" -> tail " c": the space is first, not last
  EXPECT_EQ(cc.hint("X"), "c");
}

TEST(ContextCarry, BoundsAreClamped) {
  FakeClock clock;
  ContextCarry cc({.enabled = true, .max_chars = -5, .max_entries = 0, .ttl_s = 10.0, .time_fn = clock.fn()});
  EXPECT_EQ(cc.max_chars, 0);
  // One entry is the smallest queue allowed, so zero and negative limits both keep the latest
  // text.
  EXPECT_EQ(cc.max_entries, 1);
  cc.remember("X", "text");
  EXPECT_EQ(cc.hint("X"), "");
  ContextCarry one({.enabled = true, .max_entries = -3, .time_fn = clock.fn()});
  one.remember("X", "a");
  one.remember("X", "b");
  EXPECT_EQ(one.hint("X"), "b");
}
