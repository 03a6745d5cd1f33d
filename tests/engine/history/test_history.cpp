// Tests of the dictation history store: the stored line format byte for byte, old lines
// without ids, every query, the rewrites and their failures.
#include "core/history/history.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/history/detail/lines.hpp"
#include "core/history/stats.hpp"
#include "core/history/tally.hpp"
#include "support/stats_reference.hpp"

namespace {

namespace fs = std::filesystem;
using core::History;
using core::HistoryEntry;
using core::Json;
using ::testing::ElementsAre;

// The build passes the data folder in as a macro. Tests that edit a file from here first copy it
// into their own temporary folder.
const fs::path kData = fs::path(QUILLORY_TEST_DATA) / "history";

// Splits at LF and CR only. A stored text may hold U+2028 or U+0085 unescaped, and a splitter that
// breaks at those would cut a line in two.
std::vector<std::string> fixture_lines(const std::string& name) {
  return core::text::split_lf_cr(core::read_file(kData / name));
}

// The fixed default time keeps append from taking the clock's. An empty id, the default, makes
// append generate one.
HistoryEntry make(std::string raw, std::optional<std::string> cleaned = std::nullopt, std::string id = "",
                  std::string ts = "2025-03-14T09:26:53+03:00") {
  HistoryEntry e;
  e.raw_text = std::move(raw);
  e.cleaned_text = std::move(cleaned);
  e.id = std::move(id);
  e.ts = std::move(ts);
  return e;
}

// An entry without a raw text shows as "?", so it still takes its place in the list and a
// comparison does not hide it.
std::vector<std::string> raws(const std::vector<Json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.value("raw_text", std::string("?")));
  return out;
}

// The members depend on each other in this order: the path is made from the folder, and the store
// opens on the path.
struct Store {
  core::TempDir dir{"quillory-history-"};
  fs::path file = dir / "history.jsonl";
  History history{file};

  // Ids are eleven zeros and a digit, so the first entry is 000000000000 and the second
  // 000000000001. The digit starts again with each call and after ten texts, and then ids repeat.
  void append_all(std::initializer_list<std::string> raw_texts) {
    int n = 0;
    for (const auto& r : raw_texts) {
      HistoryEntry e = make(r);
      e.id = "00000000000" + std::to_string(n++ % 10);
      history.append(e);
    }
  }
  std::string bytes() const { return core::read_file(file); }
};

// --- The stored line ------------------------------------------------------------------------

TEST(HistoryLine, MatchesTheStoredFormatByteForByte) {
  // The same records as make_fixtures.py; lines.jsonl holds CPython's bytes for them.
  std::vector<HistoryEntry> cases(4);
  // Holds a quote and a line break, which JSON must escape, beside Cyrillic.
  cases[0].raw_text = "Привет, \"мир\"\nвторая строка";
  cases[0].mode = core::EntryMode("baseline");
  cases[0].target_window_title = "Блокнот — «Заметки»";
  cases[0].latency_ms = {412.73291015625, 35.5, 120.0, 1840.0};
  cases[0].speech_ms = 2350.0;
  cases[0].ts = "2025-03-14T09:26:53+03:00";
  cases[0].id = "3f9a1c2b7d4e";
  cases[0].audio_file = "3f9a1c2b7d4e.wav";

  // JSON demands escapes for the tab, the backslash, CR and the other controls below U+0020, while
  // U+007F, U+2028 and U+0085 may stand as they are. This text has both sorts.
  cases[1].raw_text = "tab\there\\back\rcr\x01\x1f\x7f\u2028\u0085 end";
  // An empty cleaned text is stored as "" and must not turn into the null that stands for no
  // cleaned text.
  cases[1].cleaned_text = "";
  cases[1].mode = core::EntryMode("normal");
  cases[1].status = core::EntryStatus::Failed;
  // CPython writes a float with an exponent below 1e-04 and from 1e16 on, so the first two values
  // sit where a plain number formatter would differ.
  cases[1].latency_ms = {1e-05, 1e16, 0.1, 123456789.125};
  cases[1].ts = "2025-01-02T03:04:05+00:00";
  cases[1].id = "a1b2c3d4e5f6";

  // The texts, the mode and the timings stay at their defaults, which fixes how an otherwise empty
  // entry is written.
  cases[2].status = core::EntryStatus::Failed;
  cases[2].ts = "2024-12-31T23:59:59-05:30";
  cases[2].id = "000000000000";

  cases[3].raw_text = "😀 emoji ß";
  cases[3].cleaned_text = "Emoji";
  cases[3].mode = core::EntryMode("command:ollama");
  cases[3].target_window_title = "T";
  cases[3].status = core::EntryStatus::Cancelled;
  cases[3].latency_ms = {1.5, 2.25, 0.0, 3.75};
  cases[3].speech_ms = 0.5;
  cases[3].ts = "2025-06-01T00:00:00+14:00";
  cases[3].id = "ffffffffffff";

  const auto expected = fixture_lines("lines.jsonl");
  // An ASSERT, since the loop below indexes expected by the number of the case.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].to_json_line(), expected[i]);
  }

  // Appended, they make exactly these lines, and read back equal.
  Store s;
  for (auto& e : cases) s.history.append(e);
  std::string want;
  // The store adds exactly one LF to each line, also after the last one.
  for (const auto& l : expected) want += l + "\n";
  EXPECT_EQ(s.bytes(), want);
  const auto back = s.history.all_entries();
  ASSERT_EQ(back.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(back[i], cases[i].to_json());
}

TEST(HistoryLine, AppendFillsTimestampWithOffsetAndId) {
  // East of UTC, UTC itself, and west by a half-hour offset, where sign and minutes must both come
  // out right: -(5 * 3600 + 30 * 60) = -19800 seconds turns 06:26:53 into 00:56:53.
  for (int offset_s : {3 * 3600, 0, -(5 * 3600 + 30 * 60)}) {
    SCOPED_TRACE(offset_s);
    core::ManualClock clock(1'741'933'613.0, offset_s);  // 2025-03-14T06:26:53Z
    core::TempDir dir;
    History h(dir / "h.jsonl", &clock);
    // Both id and time are empty, so append has to supply them. It writes them into the caller's
    // entry too, which is how the caller learns the id.
    HistoryEntry e = make("текст", std::nullopt, "", "");
    h.append(e);
    // UTC is written as +00:00, not as Z.
    const std::string want_ts = offset_s == 0            ? "2025-03-14T06:26:53+00:00"
                                : offset_s > 0           ? "2025-03-14T09:26:53+03:00"
                                                         : "2025-03-14T00:56:53-05:30";
    EXPECT_EQ(e.ts, want_ts);
    // A generated id is 12 lower-case hex digits.
    EXPECT_EQ(e.id.size(), 12u);
    EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef"), std::string::npos) << e.id;
    const auto back = h.all_entries();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["ts"], want_ts);
    EXPECT_EQ(back[0]["id"], e.id);
    // A missing cleaned text is stored as null; the member is not left out.
    EXPECT_EQ(back[0]["cleaned_text"], nullptr);
  }
}

TEST(HistoryLine, AppendKeepsGivenIdAndTimestamp) {
  Store s;
  HistoryEntry e = make("a", "A", "abcdefabcdef", "2020-01-01T00:00:00+01:00");
  s.history.append(e);
  EXPECT_EQ(e.id, "abcdefabcdef");
  EXPECT_EQ(e.ts, "2020-01-01T00:00:00+01:00");
  EXPECT_EQ(s.history.get("abcdefabcdef").value()["cleaned_text"], "A");
}

TEST(HistoryLine, GeneratedIdsDiffer) {
  Store s;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Text and time are the same for all 50 entries, so ids worked out from the content would
    // collide here.
    HistoryEntry e = make("x", std::nullopt, "");
    s.history.append(e);
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(HistoryLine, AppendAfterATornLineStartsANewLine) {
  // A crash while appending leaves a line without its break; the next entry must survive.
  Store s;
  // Without a line break put in first, the new entry would be glued to the torn one and both would
  // be lost as one broken line.
  core::write_file(s.file, "{\"raw_text\": \"torn");
  HistoryEntry e = make("after", std::nullopt, "111111111111");
  s.history.append(e);
  const auto back = s.history.all_entries();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["raw_text"], "after");
}

TEST(HistoryLine, AppendFailureIsLoggedNotThrown) {
  core::TempDir dir;
  // A folder makes the open fail for root as well, which a file without write permission would
  // not.
  fs::create_directories(dir / "h.jsonl");  // a folder where the file should be
  History h(dir / "h.jsonl");
  core::log::ScopedCapture cap("orvel.history");
  HistoryEntry e = make("lost");
  EXPECT_NO_THROW(h.append(e));
  const auto msgs = cap->messages_at(core::log::ERROR);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], ::testing::StartsWith("history: не удалось записать в " + (dir / "h.jsonl").string() + ": [Errno"));
}

TEST(HistoryStore, DefaultPathAndFolderCreation) {
  core::TempDir dir;
  History h(dir / "a" / "b" / "h.jsonl");
  // The constructor makes the missing parent folders but no file; that appears with the first
  // write.
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "h.jsonl"));
  EXPECT_EQ(h.path(), dir / "a" / "b" / "h.jsonl");
}

// --- Reading old and damaged files ------------------------------------------------------------

TEST(HistoryRead, OldFileWithEveryLineBreakAndDamage) {
  // The fixture has four readable entries and four damaged lines. The second entry holds U+2028
  // and U+0085 inside its text and must stay one line.
  Store s;
  fs::copy_file(kData / "old_history.jsonl", s.file);
  core::log::ScopedCapture cap("orvel.history");
  const auto entries = s.history.all_entries();
  EXPECT_THAT(raws(entries), ElementsAre("старая запись", "строка\u2028с разделителем\u0085внутри", "новая", "пустой id"));
  // One warning for the torn, undecodable and non-object lines, not one per query failure.
  const auto warnings = cap->messages_at(core::log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "history: пропущено повреждённых строк в " + s.file.string() + ": 4");

  const auto ids = fixture_lines("old_history_ids.txt");
  ASSERT_EQ(ids.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(History::entry_id(entries[i]), ids[i]);
    EXPECT_EQ(History::entry_id(entries[i]), History::entry_id(s.history.all_entries()[i]));  // stable
    // Old entries without an id are looked up by the derived one, so deriving has to give the same
    // result on each read.
    ASSERT_TRUE(s.history.get(ids[i]).has_value());
    EXPECT_EQ(*s.history.get(ids[i]), entries[i]);
  }
}

TEST(HistoryRead, DeleteOfDerivedIdRewritesInWriterForm) {
  Store s;
  fs::copy_file(kData / "old_history.jsonl", s.file);
  const auto ids = fixture_lines("old_history_ids.txt");
  // The id here is a stored one, and the removed entry is returned to the caller.
  const auto removed = s.history.delete_entry("0123456789ab");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["raw_text"], "новая");
  // A rewrite does not copy the old entry lines: it writes them again in the store's own form, so
  // the whole file is compared with a fixture.
  EXPECT_EQ(s.bytes(), core::read_file(kData / "old_history_after_delete.jsonl"));
  // A derived id works for delete too.
  ASSERT_TRUE(s.history.delete_entry(ids[0]));
  EXPECT_THAT(raws(s.history.all_entries()), ElementsAre("строка\u2028с разделителем\u0085внутри", "пустой id"));
}

TEST(HistoryRead, EntryIdCases) {
  struct Case {
    const char* name;
    Json entry;
    std::string id;
  };
  // A missing, empty or null id is derived from the time and the raw text, and null counts as
  // absent there, so "nothing" and "null texts" agree. The leading h is no hex digit, which keeps
  // derived ids apart from generated ones.
  const std::vector<Case> cases = {
      {"stored", {{"id", "abc"}, {"ts", "x"}}, "abc"},
      {"empty id derives", {{"id", ""}, {"ts", "2025-03-14T09:26:53+03:00"}, {"raw_text", "Привет"}}, "hdb6521885df"},
      {"null id derives", {{"id", nullptr}, {"ts", "2025-03-14T09:26:53+03:00"}, {"raw_text", "Привет"}}, "hdb6521885df"},
      {"nothing", Json::object(), "h5ba93c9db0c"},
      {"null texts", {{"ts", nullptr}, {"raw_text", nullptr}}, "h5ba93c9db0c"},
      {"no ts", {{"raw_text", "без даты"}}, "h2796da57503"},
  };
  for (const auto& c : cases) EXPECT_EQ(History::entry_id(c.entry), c.id) << c.name;
}

TEST(HistoryRead, MissingFileGivesEmptyResults) {
  Store s;
  EXPECT_TRUE(s.history.all_entries().empty());
  EXPECT_TRUE(s.history.tail().empty());
  EXPECT_TRUE(s.history.search("a").empty());
  EXPECT_FALSE(s.history.last_text());
  EXPECT_FALSE(s.history.last_raw());
  EXPECT_FALSE(s.history.get("abc"));
  EXPECT_FALSE(s.history.delete_entry("abc"));
  EXPECT_FALSE(s.history.update("abc", {{"mode", "raw"}}));
  // None of the queries and failed edits above may create the file. clear does: it leaves an empty
  // file behind and reports 0 entries.
  EXPECT_FALSE(fs::exists(s.file));
  EXPECT_EQ(s.history.clear(), 0);
  EXPECT_TRUE(fs::exists(s.file));
  EXPECT_EQ(s.bytes(), "");
}

TEST(HistoryRead, UnreadableFileIsLoggedAndYieldsNothing) {
  Store s;
  fs::create_directories(s.file);  // reading a folder fails with an OS error
  core::log::ScopedCapture cap("orvel.history");
  EXPECT_TRUE(s.history.all_entries().empty());
  const auto msgs = cap->messages_at(core::log::ERROR);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], ::testing::StartsWith("history: не удалось прочитать " + s.file.string() + ": [Errno"));
}

TEST(HistoryRead, ByteOrderMarkAndUnicodeBlanksAroundALine) {
  Store s;
  // JSON itself allows only blank, tab, LF and CR around a value, so the mark and the Unicode
  // blanks must be stripped before parsing. The third line is nothing but such blanks and counts
  // as empty.
  core::write_file(s.file, "\xEF\xBB\xBF{\"raw_text\": \"a\"}\n\u3000{\"raw_text\": \"b\"}\u2028\n\u00a0\u2029\n");
  EXPECT_THAT(raws(s.history.all_entries()), ElementsAre("a", "b"));
}

// --- Queries -----------------------------------------------------------------------------------

TEST(HistoryQuery, TailCountsLikeASliceFromTheEnd) {
  Store s;
  s.append_all({"1", "2", "3", "4", "5"});
  struct Case {
    long long n;
    std::vector<std::string> want;
  };
  // The rule is Python's entries[-n:]. For 0 that is the whole list, and a negative count drops
  // entries from the front: -2 becomes entries[2:], which leaves 3, 4 and 5, and -5 or less leaves
  // nothing.
  const std::vector<Case> cases = {
      {3, {"3", "4", "5"}},           {0, {"1", "2", "3", "4", "5"}}, {10, {"1", "2", "3", "4", "5"}},
      {-2, {"3", "4", "5"}},          {1, {"5"}},                     {-5, {}},
      {-7, {}},                       {5, {"1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(raws(s.history.tail(c.n)), c.want) << c.n;
  EXPECT_EQ(raws(s.history.tail()), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST(HistoryQuery, NewestEntriesReadBackwardsAcrossBlocks) {
  // tail and last_text read the file from its end in blocks; lines of every length and
  // every line break must come out as the whole-file read gives them.
  Store s;
  std::string bytes = "\xEF\xBB\xBF";
  const char* breaks[] = {"\n", "\r\n", "\r"};
  auto fill = [](std::size_t n, std::string_view piece) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += piece;
    return out;
  };
  // A linear congruential generator with a fixed seed, so each run builds the same file. The
  // unsigned arithmetic wraps at 2^32, and the low bits are shifted out below because they repeat
  // after short periods.
  std::uint32_t r = 7;
  for (int i = 0; i < 400; ++i) {
    r = r * 1103515245u + 12345u;
    // i % 97 == 5 holds for 5, 102, 199, 296 and 393. Even numbers are filled with a two-byte
    // letter, so a block boundary can also fall inside a character.
    const std::size_t len = (i % 97 == 5) ? 70000 + r % 90000 : r % 1500;  // a few lines longer than a block
    bytes += "{\"raw_text\": \"" + std::to_string(i) + fill(len, i % 2 ? "x" : "ж") + "\"}";
    bytes += breaks[(r >> 8) % 3];
    // Adds an empty and a broken line after 8 of the entries, which must count neither in the
    // total of 400 nor in a tail.
    if (i % 50 == 7) bytes += "\r\n{broken\n";
  }
  core::write_file(s.file, bytes);
  const auto all = s.history.all_entries();
  ASSERT_EQ(all.size(), 400u);
  for (long long n : {1LL, 2LL, 3LL, 17LL, 64LL, 200LL, 399LL, 400LL, 1000LL}) {
    const auto t = s.history.tail(n);
    // The count is capped at 400, since going back 1000 places would leave the vector.
    const auto want = std::vector<Json>(all.end() - std::min<long long>(n, 400), all.end());
    EXPECT_EQ(t, want) << n;
  }
  EXPECT_EQ(s.history.last_text(), all.back()["raw_text"].get<std::string>());
  // Blank newest lines are walked over.
  core::append_file(s.file, "{\"raw_text\": \"  \"}\r\n\r\n");
  EXPECT_EQ(s.history.last_raw(), all.back()["raw_text"].get<std::string>());
}

TEST(HistoryQuery, BlockBoundaryAtEveryPlaceOfALine) {
  // Short CR LF lines, and a last line that grows one byte at a time, so the first block
  // boundary falls on every byte of a line once: before the CR, between CR and LF, after LF.
  Store s;
  std::string body;
  // A line with a four-digit number takes 14 + 4 + 2 bytes and its CR LF, 22 in all. The 26 pads
  // below therefore move a boundary counted from the end over more than one whole line.
  for (int i = 0; i < 6000; ++i) body += "{\"raw_text\": \"" + std::to_string(i) + "\"}\r\n";
  for (int pad = 0; pad < 26; ++pad) {
    SCOPED_TRACE(pad);
    core::write_file(s.file, body + "{\"raw_text\": \"" + std::string(static_cast<std::size_t>(pad), 'p') + "last\"}");
    const auto all = s.history.all_entries();
    ASSERT_EQ(all.size(), 6001u);
    // 5000 short lines reach some 110 000 bytes back from the end. An ASSERT, so that the first
    // pad that fails ends the test and thousands of entries are not printed again and again.
    ASSERT_EQ(s.history.tail(5000), std::vector<Json>(all.end() - 5000, all.end()));
  }
}

TEST(HistoryQuery, TailSkipsBadLinesWhenCounting) {
  Store s;
  // The empty and the broken line stand between the last two entries; if they were counted,
  // tail(2) would return only "3".
  core::write_file(s.file, "{\"raw_text\": \"1\"}\n{\"raw_text\": \"2\"}\n\n{bad\n{\"raw_text\": \"3\"}\n");
  EXPECT_THAT(raws(s.history.tail(2)), ElementsAre("2", "3"));
}

TEST(HistoryQuery, Search) {
  Store s;
  // Three texts are searched: raw, cleaned and window title. Each row below leaves some of them
  // empty.
  auto add = [&](std::string raw, std::optional<std::string> cleaned, std::string title) {
    HistoryEntry e = make(std::move(raw), std::move(cleaned));
    e.target_window_title = std::move(title);
    s.history.append(e);
  };
  add("привет мир", std::nullopt, "");                 // 0
  add("ПРИВЕТ снова", "Привет, снова.", "Telegram");   // 1
  add("ёлка", std::nullopt, "Блокнот");                // 2
  add("Hello World", "", "");                          // 3
  add("кавычки \"в\" тексте\nи строка", std::nullopt, "Word");  // 4
  add("iPhone İstanbul", std::nullopt, "KELVIN");      // 5
  struct Case {
    std::string query;
    long long limit;
    std::vector<std::string> want;  // raw texts, newest first
  };
  // The query is trimmed, lower-cased and looked for as one piece in the three texts joined by
  // blanks. So "снова привет," matches where the raw text ends and the cleaned one begins, while
  // "снова мир" finds nothing, although both words occur in the store.
  const std::vector<Case> cases = {
      {"привет", 50, {"ПРИВЕТ снова", "привет мир"}},
      {"  ПрИвЕт  ", 50, {"ПРИВЕТ снова", "привет мир"}},
      {"привет", 1, {"ПРИВЕТ снова"}},
      {"привет", 0, {"ПРИВЕТ снова"}},  // the count is compared after a match is added
      {"привет", -3, {"ПРИВЕТ снова"}},
      {"елка", 50, {}},  // no folding of ё to е
      {"ЁЛКА", 50, {"ёлка"}},
      {"блокнот", 50, {"ёлка"}},  // the window title alone
      {"мир ", 50, {"привет мир"}},
      {"снова мир", 50, {}},
      {"снова привет,", 50, {"ПРИВЕТ снова"}},  // across raw and cleaned text
      {"снова. telegram", 50, {"ПРИВЕТ снова"}},  // across cleaned text and title
      {"world", 50, {"Hello World"}},
      {"\"в\"", 50, {"кавычки \"в\" тексте\nи строка"}},
      {"тексте\nи", 50, {"кавычки \"в\" тексте\nи строка"}},
      {"i\u0307stanbul", 50, {"iPhone İstanbul"}},  // İ lower-cases to i + U+0307
      {"iphone", 50, {"iPhone İstanbul"}},
      {"kelvin", 50, {"iPhone İstanbul"}},
      {"   ", 50, {}},
      {"", 50, {}},
      {"нет такого", 50, {}},
      {"raw_text", 50, {}},  // keys are no text
  };
  for (const auto& c : cases) EXPECT_EQ(raws(s.history.search(c.query, c.limit)), c.want) << c.query;
}

TEST(HistoryQuery, SearchAgreesWithThePlainReadingOverAVariedFile) {
  // A file of several read blocks with texts in many scripts and cases, texts that are not
  // JSON strings, lines written with escapes, every line break and damaged lines: search must
  // give what parsing every line and lower-casing the joined texts gives. (Queries made of
  // Python's text form of a list, such as "['a', 1]", are the pre-filter's known blind spot.)
  Store s;
  // Many pieces differ only in case or have unusual case pairs: İ lower-cases to two characters,
  // and ǅ is a title-case letter. These are the ones a byte-wise filter can easily miss.
  const char* const kPieces[] = {"Привет", "ПРИВЕТ", "привет", "Ёлка", "ёлка", "елка", "Hello", "HELLO", "İstanbul",
                                 "KELVIN", "Straße", "STRASSE", "ΣΟΦΙΑ", "σοφία", "Ѐxo", "ѐxo", "Ωmega", "«Кавычки»",
                                 "\"q\"", "back\\slash", "tab\there", "line\nbreak", "😀", "ǅemal", "x", "Ab"};
  const char* const kBreaks[] = {"\n", "\n", "\n", "\r\n", "\r"};
  std::uint32_t r = 99;
  auto pick = [&](std::size_t n) {
    r = r * 1103515245u + 12345u;
    return static_cast<std::size_t>((r >> 8) % n);
  };
  // Joins 0 to 11 pieces, so empty texts occur as well.
  auto text = [&] {
    std::string t;
    for (std::size_t i = 0, n = pick(12); i < n; ++i) t += std::string(i ? " " : "") + kPieces[pick(std::size(kPieces))];
    return t;
  };
  std::string bytes;
  for (int i = 0; i < 1800; ++i) {
    Json e = make(text(), pick(3) ? std::optional<std::string>(text()) : std::nullopt).to_json();
    e["target_window_title"] = pick(4) ? Json(kPieces[pick(std::size(kPieces))]) : Json("");
    // A member outside the searched texts. The query "\"n\": 5" occurs in the line's bytes but
    // must not match because of it.
    e["n"] = i;
    // Some entries get a number or a list in place of a text, or no raw text at all. Search must
    // treat them as the plain reading does.
    if (pick(40) == 0) e["raw_text"] = 1234;
    if (pick(40) == 0) e["cleaned_text"] = Json::array({"Привет", 1});
    if (pick(50) == 0) e.erase("raw_text");
    core::DumpOptions opts;
    // About one line in thirty has its non-ASCII characters written as escapes, so the words of a
    // query do not stand there as bytes.
    opts.ensure_ascii = pick(30) == 0;
    bytes += core::dumps(e, opts);
    bytes += kBreaks[pick(std::size(kBreaks))];
    if (pick(200) == 0) bytes += "{\"raw_text\": \"привет\n";  // torn
    if (pick(300) == 0) bytes += "\xff\xfe привет\n";           // not UTF-8
  }
  core::write_file(s.file, bytes);
  const auto all = s.history.all_entries();
  // Guards the purpose of the test: with a smaller file the search might never cross from one read
  // block to the next.
  ASSERT_GT(bytes.size(), 460u * 1024);  // several read blocks
  const std::vector<std::string> queries = {
      "привет",  "ПРИВЕТ", "ёлка",    "елка",  "hello",     "i\u0307stanbul", "istanbul", "kelvin", "straße", "strasse",
      "σοφια",   "σοφία",  "ѐxo",     "ωmega", "«кавычки»", "\"q\"",          "k\\s",     "\\",     "tab\th", "line\nb",
      "😀",      "ǆemal",  "x",       "ab",    "привет ёлка", "hello x",      "1234",     "no such", "\\u",
      "\"n\": 5", "ab h"};
  for (const auto& q : queries) {
    // A limit of 1 makes the search stop at the newest match; 100000 is more than the 1800
    // entries, so every match must come out.
    for (long long limit : {1LL, 100000LL}) {
      ASSERT_EQ(s.history.search(q, limit), stats_reference::search(all, q, limit)) << q << " limit " << limit;
    }
  }
}

TEST(HistoryQuery, SearchLimitKeepsNewest) {
  Store s;
  s.append_all({"a1", "a2", "b", "a3", "a4", "a5"});
  // The limit cuts off the older matches: a1 to a3 are dropped.
  EXPECT_THAT(raws(s.history.search("A", 2)), ElementsAre("a5", "a4"));
  EXPECT_THAT(raws(s.history.search("a")), ElementsAre("a5", "a4", "a3", "a2", "a1"));
}

TEST(HistoryQuery, SearchFindsTextsWrittenWithEscapes) {
  // Lines written by another JSON writer may escape every non-ASCII character.
  Store s;
  core::write_file(s.file, "{\"raw_text\": \"\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442\"}\n"
                           "{\"raw_text\": \"\\u0041BC\\/x\"}\n");
  EXPECT_THAT(raws(s.history.search("привет")), ElementsAre("Привет"));
  EXPECT_THAT(raws(s.history.search("abc/x")), ElementsAre("ABC/x"));
}

TEST(HistoryQuery, LastTextAndLastRaw) {
  struct Row {
    std::string raw;
    std::optional<std::string> cleaned;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // oldest first
    std::optional<std::string> last_text, last_raw;
  };
  // An entry offers its cleaned text unless that is null or empty, else its raw text; an offer of
  // blanks alone passes to the next older entry. With raw "raw" and cleaned " \n " the cleaned
  // text is chosen, found blank, and last_text moves on to "old", while last_raw looks at raw
  // texts alone and gives "raw". The text found is returned with its blanks.
  const std::vector<Case> cases = {
      {"cleaned wins", {{"raw", "Cleaned"}}, "Cleaned", "raw"},
      {"null cleaned gives raw", {{"  raw  ", std::nullopt}}, "  raw  ", "  raw  "},
      {"empty cleaned gives raw", {{"raw", ""}}, "raw", "raw"},
      {"blank newest skipped", {{"old", "Old."}, {"   ", std::nullopt}, {"", ""}}, "Old.", "old"},
      {"blank cleaned passes the entry over", {{"old", std::nullopt}, {"raw", " \n "}}, "old", "raw"},
      {"raw only for last_raw", {{"first", std::nullopt}, {"", "answer"}}, "answer", "first"},
      {"nothing", {{"", std::nullopt}, {" ", std::nullopt}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    for (const auto& r : c.rows) {
      HistoryEntry e = make(r.raw, r.cleaned);
      e.status = core::EntryStatus::Failed;  // status does not matter
      s.history.append(e);
    }
    EXPECT_EQ(s.history.last_text(), c.last_text);
    EXPECT_EQ(s.history.last_raw(), c.last_raw);
  }
}

// --- Edits -------------------------------------------------------------------------------------

TEST(HistoryEdit, DeleteUnknownIdLeavesFileByteForByte) {
  Store s;
  // This file has damaged lines and foreign formatting that a rewrite would change, so comparing
  // the bytes shows that an unknown id causes no write at all.
  fs::copy_file(kData / "old_history.jsonl", s.file);
  const std::string before = s.bytes();
  EXPECT_FALSE(s.history.delete_entry("ffffffffffff"));
  // This id has the form of a derived one, so both kinds of lookup are tried.
  EXPECT_FALSE(s.history.delete_entry("h00000000000"));
  EXPECT_FALSE(s.history.update("ffffffffffff", {{"mode", "raw"}}));
  EXPECT_EQ(s.bytes(), before);
}

TEST(HistoryEdit, DuplicateIdsActOnTheOlder) {
  Store s;
  for (const char* raw : {"first", "second", "third"}) {
    // The first two entries share an id. Lookup, update and delete must agree on which one they
    // mean, or a user could see one entry and delete the other.
    HistoryEntry e = make(raw, std::nullopt, std::string(raw) == "third" ? "bbbbbbbbbbbb" : "aaaaaaaaaaaa");
    s.history.append(e);
  }
  EXPECT_EQ(s.history.get("aaaaaaaaaaaa").value()["raw_text"], "first");
  EXPECT_TRUE(s.history.update("aaaaaaaaaaaa", {{"mode", "normal"}}));
  auto all = s.history.all_entries();
  EXPECT_EQ(all[0]["mode"], "normal");
  EXPECT_EQ(all[1]["mode"], "raw");
  EXPECT_EQ(s.history.delete_entry("aaaaaaaaaaaa").value()["raw_text"], "first");
  EXPECT_THAT(raws(s.history.all_entries()), ElementsAre("second", "third"));
}

TEST(HistoryEdit, UpdateReplacesInPlaceAndAddsAtTheEnd) {
  Store s;
  HistoryEntry e = make("raw", std::nullopt, "cccccccccccc");
  s.history.append(e);
  // Two members exist and keep their places; the third is new and goes after the others. The
  // statistics read members by place, so an update must not reorder the line.
  ASSERT_TRUE(s.history.update("cccccccccccc", {{"cleaned_text", "Новый текст."}, {"mode", "normal"}, {"extra", 1}}));
  const auto lines = core::text::split_lf_cr(s.bytes());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"raw_text\": \"raw\", \"cleaned_text\": \"Новый текст.\", \"mode\": \"normal\", "
            "\"target_window_title\": \"\", \"status\": \"inserted\", \"latency_ms\": {\"asr\": 0.0, \"clean\": "
            "0.0, \"insert\": 0.0, \"total\": 0.0}, \"speech_ms\": 0.0, \"ts\": \"2025-03-14T09:26:53+03:00\", "
            "\"id\": \"cccccccccccc\", \"audio_file\": \"\", \"extra\": 1}");
}

TEST(HistoryEdit, UpdateOfRawTextChangesADerivedId) {
  Store s;
  core::write_file(s.file, "{\"raw_text\": \"старая запись\", \"ts\": \"2024-01-01T10:00:00+03:00\"}\n");
  // The line has no id, so its name comes from its time and raw text. Changing the raw text gives
  // it another name, and a caller still holding the old one finds nothing.
  const std::string old_id = History::entry_id(s.history.all_entries()[0]);
  ASSERT_TRUE(s.history.update(old_id, {{"raw_text", "новая"}}));
  EXPECT_FALSE(s.history.get(old_id));
  const std::string new_id = History::entry_id(s.history.all_entries()[0]);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(s.history.get(new_id).value()["raw_text"], "новая");
}

TEST(HistoryEdit, ClearCountsOnlyEntries) {
  Store s;
  // The count covers the two entries, but the empty and the broken line are removed with them.
  core::write_file(s.file, "{\"raw_text\": \"1\"}\n\n{bad\n{\"raw_text\": \"2\"}\n");
  core::log::ScopedCapture cap("orvel.history");
  EXPECT_EQ(s.history.clear(), 2);
  EXPECT_EQ(s.bytes(), "");
  EXPECT_TRUE(cap->contains("history: очищено записей: 2"));
}

TEST(HistoryEdit, FailedRewriteIsReportedAndKeepsTheFile) {
  // A folder without room for the temporary file makes every rewrite fail.
  Store s;
  s.append_all({"one", "two"});
  const std::string before = s.bytes();
  // Held in an optional so that the fault can be lifted in mid-test with reset. Until then
  // creating a temporary file fails with ENOSPC.
  std::optional<core::fs_detail::ScopedCreateFault> full(std::in_place, ENOSPC);
  core::log::ScopedCapture cap("orvel.history");
  EXPECT_THROW(s.history.delete_entry("000000000000"), core::HistoryError);
  EXPECT_THROW(s.history.update("000000000001", {{"mode", "normal"}}), core::HistoryError);
  EXPECT_THROW(s.history.clear(), core::HistoryError);
  // A rewrite goes to a temporary file first, so a failure there leaves the history as it was.
  EXPECT_EQ(s.bytes(), before);
  const auto errors = cap->messages_at(core::log::ERROR);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("history: не удалось переписать " + s.file.string() + ": "));
  EXPECT_THAT(errors[2], ::testing::StartsWith("history: не удалось очистить " + s.file.string() + ": "));
  try {
    // The fault is still on, so a fourth call throws as well. The exception starts with the same
    // words as the log message.
    s.history.delete_entry("000000000000");
  } catch (const core::HistoryError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("history: не удалось переписать "));
  }
  // Once there is room the same delete works.
  full.reset();
  EXPECT_TRUE(s.history.delete_entry("000000000000"));
  EXPECT_THAT(raws(s.history.all_entries()), ElementsAre("two"));
}

TEST(HistoryEdit, RewriteReplacesTheFileAtomically) {
  // A reader holding the old file keeps seeing it whole; the path then names the new file.
  Store s;
  s.append_all({"one", "two"});
  // Opened before the delete. The rewrite puts a new file under the same name, and this handle
  // stays on the old one; writing in place would let the reader see a cut or mixed text.
  std::FILE* reader = std::fopen(s.file.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(s.history.delete_entry("000000000000"));
  std::string seen;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, reader)) > 0) seen.append(buf, n);
  std::fclose(reader);
  // The old file still shows both lines, though the store by now reads one.
  EXPECT_EQ(core::text::split_lf_cr(seen).size(), 2u);
  EXPECT_THAT(raws(s.history.all_entries()), ElementsAre("two"));
  // The temporary file took the place of the history, so none may be left beside it.
  EXPECT_TRUE(core::fs_detail::temps_of(s.file).empty());
}

TEST(HistoryEdit, AppendsDuringRewritesAreNotLost) {
  Store s;
  s.append_all({"seed"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        HistoryEntry e = make("t" + std::to_string(t) + "-" + std::to_string(i), std::nullopt, "");
        s.history.append(e);
      }
    });
  }
  threads.emplace_back([&] {
    // Each update reads the whole file, changes the seed entry and replaces the file. An append
    // that slipped in between reading and replacing would vanish with the old file.
    for (int i = 0; i < 20; ++i) s.history.update("000000000000", {{"n", i}});
  });
  for (auto& th : threads) th.join();
  const auto all = s.history.all_entries();
  // The seed and 4 * 25 appended entries; n ends at 19, the last of the 20 updates.
  EXPECT_EQ(all.size(), 101u);
  EXPECT_EQ(all[0]["n"], 19);
}

// --- Pre-filter of search ----------------------------------------------------------------------

TEST(HistoryFilter, SafeCharactersFoldExactly) {
  // For every code point x and every safe c in lower(x): lower(x) is c alone and x folds to c.
  using core::history_detail::fold_bytes;
  using core::history_detail::fold_safe;
  std::string folded, want;
  for (char32_t x = 0; x <= 0x10FFFF; ++x) {
    // Surrogates are not characters and have no UTF-8 form.
    if (x >= 0xD800 && x <= 0xDFFF) continue;
    const std::string enc = core::text::encode_utf8(x);
    const std::u32string low = core::text::decode_utf8(core::text::lower(enc));
    for (char32_t c : low) {
      if (!fold_safe(c)) continue;
      // A safe character must come from a letter that lower-cases to it alone. İ gives i and
      // U+0307, which is one reason why i cannot be safe.
      ASSERT_EQ(low.size(), 1u) << std::hex << static_cast<unsigned>(x);
      fold_bytes(enc, folded);
      fold_bytes(core::text::encode_utf8(c), want);
      // If this failed for a letter, the filter would rule out a line that the full comparison
      // finds, and search would silently lose a match.
      ASSERT_EQ(folded, want) << std::hex << static_cast<unsigned>(x);
    }
  }
  // Quote, backslash, slash and the controls may be written as escapes in a line, and capitals do
  // not occur in a lower-cased query. Others have more than one source: k also comes from the
  // Kelvin sign, ß from the capital ẞ.
  for (char32_t c : {U'"', U'\\', U'/', U'\n', U'\x1f', U' ', U'A', U'Я', U'i', U'k', U'ß', U'σ'}) {
    EXPECT_FALSE(fold_safe(c)) << static_cast<unsigned>(c);
  }
}

TEST(HistoryFilter, NeedleIsTheLongestSafeRunWithoutBlanks) {
  using core::history_detail::QueryFilter;
  // A blank ends a run, and of "привет" and "мир" the longer one is kept.
  EXPECT_EQ(QueryFilter("привет мир").needle(), "привет");
  // The i is not safe, so the run starts after it.
  EXPECT_EQ(QueryFilter("iphone").needle(), "phone");
  EXPECT_EQ(QueryFilter("ab \"quoted\" c").needle(), "quoted");
  // Without a safe character there is no needle to look for.
  EXPECT_EQ(QueryFilter("ΣΣ").needle(), "");
  std::string scratch;
  // The filter is given a lower-cased query and must accept a line that has the word in capitals.
  EXPECT_TRUE(QueryFilter("привет").may_match("{\"raw_text\": \"ПРИВЕТ\"}", scratch));
  EXPECT_FALSE(QueryFilter("привет").may_match("{\"raw_text\": \"пока\"}", scratch));
}

TEST(HistoryFilter, RegionScanFindsExactlyTheLinesThatMayMatch) {
  // Regions of random bytes rich in what folding and the probes look at (Cyrillic lead and
  // tail bytes of capitals and small letters, ASCII of both cases, backslash, u, line breaks,
  // broken UTF-8), of every length around a block of places: the region scan must name the
  // same lines as asking may_match line by line.
  using core::history_detail::LineSpan;
  using core::history_detail::QueryFilter;
  using core::history_detail::split_lines;
  const unsigned char kBytes[] = {0xD0, 0xD1, 0xD0, 0xD1, 0x80, 0x90, 0xA0, 0xB0, 0xBF, 0x8F, 0x9F, 0xAF, 0x81,
                                  0x91, 'A',  'a',  'B',  'b',  'X',  'x',  'U',  'u',  '\\', '\n', '\r', ' ',
                                  '"',  '1',  0xC2, 0xE2, 0xFF};
  const std::vector<std::string> queries = {"привет", "ж", "x", "ab", "ёж", "ѐ", "р", "я", "uu", "bu", "a1xa", "ра"};
  std::uint32_t r = 5;
  auto pick = [&](std::size_t n) {
    r = r * 1103515245u + 12345u;
    return static_cast<std::size_t>((r >> 8) % n);
  };
  std::string scratch;
  for (const auto& q : queries) {
    const QueryFilter filter(core::text::lower(q));
    // The comparison below is about scanning for a needle, so each query has to leave one.
    ASSERT_FALSE(filter.needle().empty()) << q;
    for (int round = 0; round < 300; ++round) {
      std::string region;
      // The first 60 rounds take the lengths 0 to 59 one by one, the empty region included; the
      // others take 20 to 419.
      const std::size_t len = round < 60 ? static_cast<std::size_t>(round) : 20 + pick(400);
      for (std::size_t i = 0; i < len; ++i) {
        // Now and then the needle itself, in capitals or small letters.
        if (pick(40) == 0) {
          // Random bytes would hardly ever spell a whole needle, so without this the two sides
          // would mostly agree on finding nothing.
          region += pick(2) ? core::text::upper(filter.needle()) : filter.needle();
        } else {
          region += static_cast<char>(kBytes[pick(std::size(kBytes))]);
        }
      }
      std::vector<std::pair<std::size_t, std::size_t>> want, got;
      for (const LineSpan& l : split_lines(region)) {
        // The slow side: each line is cut out and asked on its own. Place and size are compared as
        // pairs, so a line found with wrong ends fails too.
        if (filter.may_match(std::string_view(region).substr(l.begin, l.size), scratch)) want.emplace_back(l.begin, l.size);
      }
      std::vector<LineSpan> lines;
      filter.matching_lines(region, lines);
      for (const LineSpan& l : lines) got.emplace_back(l.begin, l.size);
      // The region is printed in escaped form, as it holds line breaks and broken UTF-8.
      ASSERT_EQ(got, want) << q << ": " << core::text::repr(region);
    }
  }
}

TEST(HistoryLines, SplitOnlyOnLineFeedAndCarriageReturn) {
  using core::history_detail::split_lines;
  const std::string bytes = "a\r\nb\rc\nd\u2028e\u0085f\x0b\x0cg\n\nh";
  std::vector<std::string> got;
  for (const auto& sp : split_lines(bytes)) got.push_back(bytes.substr(sp.begin, sp.size));
  // CR LF counts as one break and two LF in a row leave an empty line. U+2028, U+0085, VT and FF
  // stay inside their line.
  EXPECT_THAT(got, ElementsAre("a", "b", "c", "d\u2028e\u0085f\x0b\x0cg", "", "h"));
  // An empty text has no lines, and a final break does not open another one.
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("x\n").size(), 1u);
}

}  // namespace

// --- The statistics' tally ------------------------------------------------------------------------

namespace {

/// The dashboard's figures of the store's tally and of its entries read plainly.
std::string tally_figures(const History& h) {
  std::string out;
  h.with_tally([&](const core::stats::Tally& t) {
    // The 40 goes to the speed figures and the 13 to the insights, as in the reference calls of
    // plain_figures. The day is fixed so that the result does not depend on when the test runs.
    const auto d = t.dashboard(40, 13, core::CivilDate{2025, 3, 14});
    out = core::dumps(d.summary.as_dict()) + core::dumps(d.insights) + core::dumps(d.speed) + " " +
          std::to_string(t.entries());
  });
  return out;
}

// The expected side: it parses each entry and counts with the reference functions. The parts are
// joined in the same order as in tally_figures, so one comparison of strings covers all figures
// and the number of entries.
std::string plain_figures(const History& h) {
  const auto es = h.all_entries();
  const core::CivilDate today{2025, 3, 14};
  return core::dumps(stats_reference::summarize(es, today).as_dict()) +
         core::dumps(stats_reference::insights(es, 13, today)) +
         core::dumps(stats_reference::speed_summary(es, 40)) + " " + std::to_string(es.size());
}

// Varies the fields with different periods so that their combinations mix: entry 12 has no cleaned
// text (12 % 3 = 0), failed (12 % 4 = 0) and falls on 12 March (10 + 12 % 5). The latest day, 14
// March, is the "today" of the figures.
HistoryEntry made(int i) {
  HistoryEntry e = make("слово " + std::to_string(i) + " ещё", i % 3 ? std::optional<std::string>("чисто") : std::nullopt);
  e.id = "";
  e.ts = "2025-03-" + std::to_string(10 + i % 5) + "T09:26:53+03:00";
  e.status = i % 4 ? core::EntryStatus::Inserted : core::EntryStatus::Failed;
  e.speech_ms = 1000.0 + i;
  e.latency_ms.total = 500.0 + i;
  return e;
}

}  // namespace

TEST(HistoryTally, ReadsEveryFormOfTheFile) {
  // A byte-order mark, every line break, broken lines, blanks around lines and a last line
  // without a line break.
  for (const std::string_view data : {
           std::string_view("\xEF\xBB\xBF{\"raw_text\": \"a b\", \"status\": \"inserted\"}\r\n"
                            "\u3000{\"raw_text\": \"b\", \"ts\": \"2025-03-14\"}\u2028\r"
                            "не JSON\n\n{\"raw_text\": \"c\", \"speech_ms\": 10, \"status\": \"failed\"}"),
           std::string_view("{\"raw_text\": \"a\"}\n{\"raw_text\": \"torn"),
           std::string_view(""),
           std::string_view("\xEF\xBB\xBF"),
       }) {
    Store s;
    core::write_file(s.file, std::string(data));
    EXPECT_EQ(tally_figures(s.history), plain_figures(s.history)) << data;
  }
  // No file exists here; both sides have to give the figures of an empty history.
  Store missing;
  EXPECT_EQ(tally_figures(missing.history), plain_figures(missing.history));
}

TEST(HistoryTally, AnAppendIsReadAloneAndRewritesReadAnew) {
  Store s;
  for (int i = 0; i < 200; ++i) {
    HistoryEntry e = made(i);
    s.history.append(e);
  }
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  const auto file_size = [&] { return static_cast<std::uint64_t>(fs::file_size(s.file)); };
  // The first tally has nothing to build on, so it must read at least the whole file.
  EXPECT_GE(s.history.tally_bytes_read(), file_size());
  // Unchanged: nothing but the check of the last bytes read is read again.
  auto before = s.history.tally_bytes_read();
  (void)tally_figures(s.history);
  // Allows 128 bytes for that check. Reading the 200 entries again would go far beyond it.
  EXPECT_LE(s.history.tally_bytes_read() - before, 64u * 2);
  // An append: only the new line (and that check).
  const auto size = file_size();
  HistoryEntry e = made(1000);
  s.history.append(e);
  // Taken after the append and before the tally, so the difference covers just what the tally
  // reads to catch up.
  before = s.history.tally_bytes_read();
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  EXPECT_LE(s.history.tally_bytes_read() - before, file_size() - size + 64u * 2);
  // Another store appends to the same file (the engine and the command line).
  History other(s.file);
  HistoryEntry e2 = made(1001);
  // This append goes through another object, so the first store can learn of it from the file
  // alone.
  other.append(e2);
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  // A delete, an update and a clear read the file anew.
  const std::string first_id = History::entry_id(s.history.all_entries().front());
  ASSERT_TRUE(s.history.delete_entry(first_id));
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  const std::string second_id = History::entry_id(s.history.all_entries()[1]);
  // Both values enter the figures, so a tally that kept the old line would show it.
  ASSERT_TRUE(s.history.update(second_id, Json{{"status", "failed"}, {"speech_ms", 0}}));
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  // Changed behind the store's back: by another store, or replaced by a longer file.
  ASSERT_TRUE(other.delete_entry(History::entry_id(s.history.all_entries()[5])));
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  // The file becomes longer, just as after an append. Judged by its size alone, the tally would
  // read only the end and keep figures of lines that have changed.
  ASSERT_TRUE(other.update(History::entry_id(s.history.all_entries()[7]), Json{{"extra", "поле подлиннее"}}));
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  s.history.clear();
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  EXPECT_EQ(core::count_entries(s.history), 0u);
}

TEST(HistoryTally, ATornLastLineCountsUntilItIsCompleted) {
  Store s;
  s.append_all({"один", "два"});
  core::append_file(s.file, "{\"raw_text\": \"три\"}");  // no line break yet
  // The line parses although its break is missing, so it counts already.
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  core::append_file(s.file, "\n");
  // The break completes a line that was already counted; it must not be added a second time.
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  core::append_file(s.file, "{\"raw_text\": \"четыре");  // torn by a crash
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  s.append_all({"пять"});  // starts a new line after the torn one
  EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));
  // Four entries: the two first, the one completed later and the last. The torn line does not
  // count.
  EXPECT_EQ(core::count_entries(s.history), 4u);
}

TEST(HistoryTally, AFileReadInStretchesAtOnceGivesTheSameFigures) {
  // Stretches of a few hundred bytes: their ends fall at every place of a line, and CR LF
  // line ends may be split between two of them.
  const auto saved = core::history_detail::bytes_per_read_part.load();
  for (const std::string_view end : {std::string_view("\n"), std::string_view("\r\n")}) {
    for (std::uint64_t per_part : {300u, 1000u, 4096u}) {
      Store s;
      std::string data;
      for (int i = 0; i < 120; ++i) {
        HistoryEntry e = made(i);
        e.id = "0000000000" + std::to_string(10 + i % 90);
        // Sums of such fractions differ in their last digits with the order of adding, so the
        // figures agree only if the stretches are put together in file order.
        e.speech_ms = 1000.3 * (i % 7 + 1) / 3;  // sums that depend on their order
        data += e.to_json_line();
        // Each 13th line ends in a plain LF, so the CR LF files have mixed breaks.
        data += i % 13 == 0 ? std::string("\n") : std::string(end);
      }
      // The last line has no break and must still be counted by the stretch that holds it.
      data += "{\"raw_text\": \"без конца строки\", \"speech_ms\": 0.1}";
      core::write_file(s.file, data);
      // This setting is shared by the whole process, so it is changed for the one tally call and
      // put back before the plain reading and the check.
      core::history_detail::bytes_per_read_part = per_part;
      const std::string parts = tally_figures(s.history);
      core::history_detail::bytes_per_read_part = saved;
      SCOPED_TRACE(per_part);
      EXPECT_EQ(parts, plain_figures(s.history));
    }
  }
  core::history_detail::bytes_per_read_part = saved;
}

// --- Lines longer than any dictation ------------------------------------------------------------

TEST(HistoryLongLine, SkippedWithTheWarningByEveryReaderAndKeptByRewrites) {
  using core::history_detail::kMaxLineBytes;
  // A stored-form entry line of exactly `size` bytes.
  const std::string head = "{\"raw_text\": \"", tail = "\", \"id\": \"0000000000ff\"}";
  // The filler makes up what head and tail leave of the size, so the limit can be hit to the byte.
  const auto long_line = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  struct Case {
    std::size_t size;
    bool read;
  };
  // The limit itself is still read, and one byte more is not. The last size is 64 MiB, far more
  // than a line just over the limit.
  const Case sizes[] = {{kMaxLineBytes - 1, true}, {kMaxLineBytes, true}, {kMaxLineBytes + 1, false},
                        {64u << 20, false}};
  // LastUnended is Last without the final line break, where the end of the file has to end the
  // long line.
  enum class Place { First, Middle, Last, LastUnended };
  // Texts as compared: long ones by their length, so that a failure prints a line, not megabytes.
  const auto brief = [](std::vector<std::string> texts) {
    // The length stays in the shortened text, so two long texts that differ in length still
    // compare as different.
    for (auto& t : texts)
      if (t.size() > 64) t = t.substr(0, 8) + "…(" + std::to_string(t.size()) + " bytes)";
    return texts;
  };
  for (const Case& c : sizes) {
    for (const Place place : {Place::First, Place::Middle, Place::Last, Place::LastUnended}) {
      SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(static_cast<int>(place)));
      Store s;
      const std::string big = long_line(c.size);
      const std::string older = make("раньше", std::nullopt, "000000000001").to_json_line();
      const std::string newer = make("позже", std::nullopt, "000000000002").to_json_line();
      std::vector<std::string> file_lines;
      switch (place) {
        case Place::First: file_lines = {big, older, newer}; break;
        case Place::Middle: file_lines = {older, big, newer}; break;
        case Place::Last:
        case Place::LastUnended: file_lines = {older, newer, big}; break;
      }
      std::string bytes;
      for (const auto& l : file_lines) bytes += l + "\n";
      if (place == Place::LastUnended) bytes.pop_back();
      core::write_file(s.file, bytes);

      std::vector<std::string> want;
      for (const auto& l : file_lines) {
        if (l == big && !c.read) continue;
        // The long text is built from its known length; the other two are parsed out of their
        // lines.
        want.push_back(l == big ? std::string(c.size - head.size() - tail.size(), 'x') : core::loads(l)["raw_text"].get<std::string>());
      }
      const std::string warning = "history: пропущено повреждённых строк в " + s.file.string() + ": 1";
      // A line that is read gives no warning; a skipped one gives exactly one, with the count 1.
      const auto warned_once = [&](const core::log::ScopedCapture& cap) {
        const auto w = cap->messages_at(core::log::WARNING);
        return c.read ? w.empty() : w == std::vector<std::string>{warning};
      };
      {
        core::log::ScopedCapture cap("orvel.history");
        EXPECT_EQ(brief(raws(s.history.all_entries())), brief(want));
        EXPECT_TRUE(warned_once(cap));
      }
      {
        core::log::ScopedCapture cap("orvel.history");
        EXPECT_EQ(brief(raws(s.history.tail(10))), brief(want));
        EXPECT_TRUE(warned_once(cap));
      }
      // If the skipped line is the last one, the newest entry is the one before it, so the reading
      // from the end has to step over it.
      EXPECT_EQ(brief(raws(s.history.tail(1))), brief({want.back()}));
      // Compared to a bool so that a failure does not print megabytes.
      EXPECT_EQ(s.history.last_raw().value_or("") == want.back(), true);
      EXPECT_EQ(raws(s.history.search("раньше")), std::vector<std::string>{"раньше"});
      // These letters occur in the long line alone, so a hit shows whether search read it.
      EXPECT_EQ(s.history.search("xxxx").size(), c.read ? 1u : 0u);
      EXPECT_EQ(s.history.get("0000000000ff").has_value(), c.read);
      EXPECT_EQ(s.history.get("000000000002").value_or(Json())["raw_text"], "позже");
      {
        core::log::ScopedCapture cap("orvel.history");
        EXPECT_EQ(core::count_entries(s.history), want.size());
        EXPECT_TRUE(warned_once(cap));
      }
      EXPECT_EQ(tally_figures(s.history), plain_figures(s.history));

      // An edit rewrites the other lines and keeps the long one where it was, byte for byte.
      ASSERT_TRUE(s.history.update("000000000002", Json{{"mode", "normal"}}));
      ASSERT_TRUE(s.history.delete_entry("000000000001"));
      HistoryEntry edited = make("позже", std::nullopt, "000000000002");
      edited.mode = core::EntryMode("normal");
      std::string after;
      // Builds the expected file: the deleted line is left out, the updated one is in its new form
      // and the long one is copied unchanged. Each gets a break, also a last line that had none
      // before the rewrite.
      for (const auto& l : file_lines) {
        if (l == older) continue;
        after += (l == newer ? edited.to_json_line() : l) + "\n";
      }
      EXPECT_EQ(s.bytes() == after, true);
      HistoryEntry e = make("ещё", std::nullopt, "000000000003");
      s.history.append(e);
      // The rewritten file ends in a line break, so the append adds its own line and nothing
      // before it.
      EXPECT_EQ(s.bytes() == after + e.to_json_line() + "\n", true);
    }
  }
}
