// Tests of the statistics' facts read from stored lines in place: every line gives the facts
// of the full reader followed by facts_of, and the store's own lines are read without it.
#include "core/history/detail/line_facts.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/history/detail/lines.hpp"
#include "support/stats_reference.hpp"
#include "support/varied_history.hpp"

namespace {

using core::CivilDate;
using core::Json;
namespace stats = core::stats;
using core::history_detail::LineFacts;

// A fixed day keeps the generated history and the figures that depend on today the same on any
// date the tests run.
constexpr CivilDate kToday{2025, 3, 14};

/// The facts as the full reader gives them.
std::optional<stats::EntryFacts> reference(std::string_view line, bool& bad) {
  // The optional and the flag are two separate results of one read, so the callers below compare
  // both of them with what LineFacts gives.
  auto e = core::history_detail::parse_line(line, bad);
  if (!e) return std::nullopt;
  return stats::facts_of(*e);
}

// Puts all facts into one text, so a single comparison covers them and a failure prints both sides
// in full. An absent day or latency becomes "-", which keeps "no total" apart from a total of 0,
// and the times go through py_float_repr rather than being rounded for display.
std::string describe(const std::optional<stats::EntryFacts>& f) {
  if (!f) return "none";
  std::string s = "status " + std::to_string(static_cast<int>(f->status));
  s += f->command ? " command" : "";
  s += f->fallback_to_raw ? " fallback" : "";
  s += f->speech_counts ? " speech" : "";
  s += " day " + (f->day ? std::to_string(*f->day) : "-");
  s += " total " + (f->total_ms ? core::py_float_repr(*f->total_ms) : "-");
  s += " asr " + (f->asr_ms ? core::py_float_repr(*f->asr_ms) : "-");
  s += " words " + std::to_string(f->words) + " speech_ms " + core::py_float_repr(f->speech_ms);
  s += f->summary_error ? " summary-error" : "";
  s += f->speech_error ? " speech-error" : "";
  return s;
}

// Reads each line in three ways: by LineFacts as its users call it, by the full reader as the
// measure, and by scan alone to see which path the line took.
TEST(LineFacts, EveryFormGivesTheFullReadersFacts) {
  const std::string store =
      R"({"raw_text": "привет мир", "cleaned_text": null, "mode": "raw", "target_window_title": "Блокнот", )"
      R"("status": "inserted", "latency_ms": {"asr": 812.5, "clean": 0.0, "insert": 31.2, "total": 901.0}, )"
      R"("speech_ms": 2300.0, "ts": "2025-03-14T09:26:53+03:00", "id": "0123456789ab", "audio_file": ""})";
  // The flag names the path and not the validity of the line. The row with speech_ms
  // 12345678901234567890 is proper JSON and is still expected to go to the full reader, and so is
  // a latency total given as the text "900", while a latency_ms that is itself the text "900" is
  // read in place.
  struct Case {
    std::string line;
    bool in_place;  // read without the full reader
  } cases[] = {
      {store, true},
      {"  " + store + "\t ", true},
      {R"({"raw_text": "a\u0431\n\"b\"", "cleaned_text": "\u00e9t\u00e9 \ud83d\ude00", "status": "failed", "speech_ms": 10})", true},
      {R"({"raw_text": "x", "status": "inserted", "speech_ms": 5, "ts": "2025-03-14"})", true},
      {R"({"raw_text": "дубль", "raw_text": "два слова", "latency_ms": {"total": 1}, "latency_ms": {"asr": 2}})", true},
      {R"({"latency_ms": {}, "speech_ms": -0, "mode": "normal", "status": "failed"})", true},
      {R"({"latency_ms": {"total": -0.0, "asr": 1e3, "x": "y", "z": true}, "other": {"a": null}})", true},
      {R"({"latency_ms": null, "speech_ms": 12345678901234567890, "status": "inserted", "raw_text": "a"})", false},
      {R"({"latency_ms": "900", "status": "inserted"})", true},
      {R"({"latency_ms": {"total": "900"}, "status": "inserted"})", false},
      {R"({"latency_ms": {"total": "быстро"}, "status": "inserted"})", false},
      {R"({"speech_ms": "долго", "status": "failed", "raw_text": "a"})", false},
      {R"({"speech_ms": NaN, "status": "failed", "raw_text": "a"})", false},
      {R"({"status": 1, "mode": 7, "raw_text": 42, "ts": 20250314})", false},
      {R"({"cleaned_text": ["два", "слова"], "status": true})", false},
      {R"({"\u0072aw_text": "escaped key"})", false},
      {R"({"raw_text": "a", "nested": {"deep": {"x": 1}}})", false},
      {"{}", true},
      {"", false},
      {"   ", false},
      {"\u00a0" + store + "\u2003", false},
      {R"({"raw_text": "torn)", false},
      {R"({"raw_text": "a",})", false},
      {R"({"raw_text": "a"} x)", false},
      {"{\"raw_text\": \"tab\tinside\"}", false},
      {R"({"raw_text": "bad \x escape"})", false},
      {"{\"raw_text\": \"\xff\xfe\"}", false},
      {R"(["not", "an", "object"])", false},
      {R"({"speech_ms": 01})", false},
      {R"({"speech_ms": 1., "status": "failed"})", false},
      {R"({"speech_ms": 2e, "status": "failed"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LineFacts read;
    // The two flags start from opposite values on purpose. On a good line the reader has to clear
    // its flag itself; if it left the flag alone, true would stand against false below.
    bool bad = true, want_bad = false;
    const auto got = read(c.line, bad);
    const auto want = reference(c.line, want_bad);
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_EQ(bad, want_bad);
    stats::FactFields fields;
    // scan is called directly here, so the blanks around the line are cut first. Only spaces and
    // tabs go: the second case reaches scan as the bare store line, while the one wrapped in
    // U+00A0 and U+2003 keeps them and must be turned down.
    std::string_view stripped = c.line;
    while (!stripped.empty() && (stripped.front() == ' ' || stripped.front() == '\t')) stripped.remove_prefix(1);
    while (!stripped.empty() && (stripped.back() == ' ' || stripped.back() == '\t')) stripped.remove_suffix(1);
    // The facts agree on either path, so only this check notices when a line that should be read
    // in place silently falls back to the full reader.
    EXPECT_EQ(read.scan(stripped, fields), c.in_place);
  }
}

// Texts long enough to be checked sixteen bytes at a time: a broken sequence at any place of a
// block leaves the line to the full reader, longer valid characters are read in place.
TEST(LineFacts, BrokenUtf8AnywhereInALongText) {
  // Lone continuation bytes, overlong forms (C0 80, C1 BF), lead bytes followed by a space or
  // another lead byte, sequences cut short, a surrogate (ED A0 80) and bytes that UTF-8 does not
  // use. The text after the piece starts with a lead byte, so it cannot complete a cut sequence by
  // accident.
  const std::string bad[] = {"\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xD0", "\xD0 ", "\xD0\xD0", "\xE2\x80",
                             "\xED\xA0\x80", "\xF0\x9F\x98", "\xF8", "\xFF"};
  const std::string good[] = {"—", "😀", "\xC2\xA0", "ё", "Ӏ", "x"};
  std::string cyrillic;
  // Six two-byte letters and a space make a group of 13 bytes, so the letters of successive groups
  // start at even and odd offsets in turn. The 40 steps give 75 bytes, enough for whole blocks
  // after the piece.
  for (int k = 0; k < 40; ++k) cyrillic += k % 7 == 6 ? " " : "ж";
  // Each offset from 0 to 35 comes up twice, which moves the piece through more than two blocks of
  // sixteen bytes.
  for (std::size_t at = 0; at < 72; ++at) {
    // The piece at byte `at / 2` of the text, after ASCII or after Russian letters.
    std::string before = at % 2 ? std::string(at / 2, 'a') : "";
    // Fills exactly `at / 2` bytes with two-byte letters and ends with one "a" when the number is
    // odd: 5 bytes are two letters and an "a".
    for (std::size_t k = 0; at % 2 == 0 && k < at / 2; k += 2) before += k + 1 < at / 2 ? "ж" : "a";
    const auto line_with = [&](const std::string& piece) {
      return R"({"raw_text": ")" + before + piece + cyrillic + R"(", "status": "inserted"})";
    };
    // The arrays differ in length, so each goes as a pointer and a count. The pointer also tells
    // the last check which of the two sets is being run.
    for (const auto& pieces : {std::pair{&bad[0], std::size(bad)}, std::pair{&good[0], std::size(good)}}) {
      for (std::size_t k = 0; k < pieces.second; ++k) {
        const std::string line = line_with(pieces.first[k]);
        SCOPED_TRACE(core::text::repr(line));
        LineFacts read;
        bool got_bad = false, want_bad = false;
        EXPECT_EQ(describe(read(line, got_bad)), describe(reference(line, want_bad)));
        EXPECT_EQ(got_bad, want_bad);
        stats::FactFields fields;
        EXPECT_EQ(read.scan(line, fields), pieces.first == &good[0]);
      }
    }
  }
}

TEST(LineFacts, StoredLinesOfAVariedHistoryGiveThePlainReading) {
  // Every kind of value, written as the store writes lines and with escapes, among torn,
  // blank and broken lines.
  const auto entries = varied::history(21, 1500, kToday);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    core::DumpOptions opt;
    opt.ensure_ascii = i % 5 == 0;
    lines.push_back(core::dumps(entries[i], opt));
    // The cut is made by bytes, so it can also fall inside a character of an unescaped line.
    if (i % 97 == 0) lines.push_back(lines.back().substr(0, lines.back().size() / 2));  // torn
    if (i % 131 == 0) lines.push_back("");
    if (i % 173 == 0) lines.push_back("не JSON");
  }
  // One reader serves all lines here, so anything it carried over from a torn line would show in
  // the facts of the next ones.
  LineFacts read;
  stats::Tally tally;
  std::vector<Json> parsed;
  std::size_t bad_lines = 0, want_bad_lines = 0;
  for (const auto& line : lines) {
    bool bad = false, want_bad = false;
    if (auto f = read(line, bad)) tally.add(*f);
    if (auto e = core::history_detail::parse_line(line, want_bad)) parsed.push_back(std::move(*e));
    bad_lines += bad;
    want_bad_lines += want_bad;
  }
  EXPECT_EQ(bad_lines, want_bad_lines);
  // The 16 torn halves and the 9 lines that are not JSON already make 25, so the broken lines are
  // known to have been met.
  EXPECT_GT(bad_lines, 20u);
  ASSERT_EQ(tally.entries(), parsed.size());
  // The day is an argument of dashboard and not of add, so one filled tally has to answer for
  // different days.
  for (const CivilDate today : {kToday, CivilDate{2025, 2, 1}}) {
    const stats::Dashboard d = tally.dashboard(40, 13, today);
    EXPECT_EQ(core::dumps(d.summary.as_dict()), core::dumps(stats_reference::summarize(parsed, today).as_dict()));
    EXPECT_EQ(core::dumps(d.insights), core::dumps(stats_reference::insights(parsed, 13, today)));
    EXPECT_EQ(core::dumps(d.speed), core::dumps(stats_reference::speed_summary(parsed, 40)));
  }
}

}  // namespace
