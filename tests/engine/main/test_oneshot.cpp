// The one-shot console commands' history listing: the defaults of missing keys, the status
// column's width by characters, the half-even total and the text chosen for the second line.
#include "main/oneshot.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using core::Json;

// Runs the real print_history into a string stream, so the tests compare the exact text, with its
// spaces and line ends, and need no console.
std::string listing(const std::vector<Json>& entries) {
  std::ostringstream out;
  orvel::print_history(out, entries);
  return out.str();
}

// A fresh listing is made for each row, so rows do not affect one another. The status column is
// nine characters wide and a space follows it: "error" takes five, so five spaces stand before the
// bracket, while the twelve of "not_inserted" overflow the column and keep just that one space.
TEST(HistoryListing, EntryLines) {
  struct Case {
    std::string name;
    Json entry;
    std::string expected;
  };
  // Braced pairs whose first member is a string become a JSON object in nlohmann's library. The
  // Cyrillic status has eight characters in sixteen bytes: padding by bytes would add nothing, and
  // the expected second space before the bracket would be gone.
  const std::vector<Case> cases = {
      {"every key present",
       Json::parse(R"({"ts": "2026-12-01T10:00:00+03:00", "status": "inserted", "mode": "baseline",
                      "latency_ms": {"asr": 300, "total": 1234.4}, "target_window_title": "Отчёт — Word",
                      "cleaned_text": "Привет, мир.", "raw_text": "привет мир"})"),
       "[2026-12-01T10:00:00+03:00] inserted  (baseline, total 1234 мс, окно: Отчёт — Word)\n    Привет, мир.\n"},
      {"every key missing", Json::object(), "[?] ?         (raw, total 0 мс, окно: —)\n    \n"},
      {"an empty time stamp prints as nothing", Json{{"ts", ""}, {"status", "error"}},
       "[] error     (raw, total 0 мс, окно: —)\n    \n"},
      {"a status longer than the column is not cut", Json{{"ts", "t"}, {"status", "not_inserted"}},
       "[t] not_inserted (raw, total 0 мс, окно: —)\n    \n"},
      {"the column counts characters, not bytes", Json{{"ts", "t"}, {"status", "вставлен"}},
       "[t] вставлен  (raw, total 0 мс, окно: —)\n    \n"},
      {"halfway totals go to the even number", Json{{"ts", "t"}, {"status", "ok"}, {"latency_ms", {{"total", 2.5}}}},
       "[t] ok        (raw, total 2 мс, окно: —)\n    \n"},
      {"and up when the even number is above", Json{{"ts", "t"}, {"status", "ok"}, {"latency_ms", {{"total", 3.5}}}},
       "[t] ok        (raw, total 4 мс, окно: —)\n    \n"},
      {"an empty latency map", Json{{"ts", "t"}, {"status", "ok"}, {"latency_ms", Json::object()}},
       "[t] ok        (raw, total 0 мс, окно: —)\n    \n"},
      {"an empty window title", Json{{"ts", "t"}, {"status", "ok"}, {"target_window_title", ""}},
       "[t] ok        (raw, total 0 мс, окно: —)\n    \n"},
      {"empty cleaned text falls back to the raw text",
       Json{{"ts", "t"}, {"status", "ok"}, {"cleaned_text", ""}, {"raw_text", "сырой"}},
       "[t] ok        (raw, total 0 мс, окно: —)\n    сырой\n"},
      {"no cleaned text at all", Json{{"ts", "t"}, {"status", "ok"}, {"cleaned_text", nullptr}, {"raw_text", "сырой"}},
       "[t] ok        (raw, total 0 мс, окно: —)\n    сырой\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing({c.entry}), c.expected);
  }
}

// An empty list prints one sentence instead of nothing. Two entries come out in the order given,
// with no blank line added between them; the line of four spaces is the empty text of the first
// entry.
TEST(HistoryListing, EmptyAndOrder) {
  EXPECT_EQ(listing({}), "История пуста.\n");
  EXPECT_EQ(listing({Json{{"ts", "1"}, {"status", "a"}}, Json{{"ts", "2"}, {"status", "b"}}}),
            "[1] a         (raw, total 0 мс, окно: —)\n    \n[2] b         (raw, total 0 мс, окно: —)\n    \n");
}

}  // namespace
