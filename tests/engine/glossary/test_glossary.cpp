/*
 * Tests the glossary that replaces misheard phrases with their canonical terms, from matching up
 * to a page command that adds a term. Most tests change a glossary and then check two things: what
 * it answers in memory and what it wrote to its JSON files. Files supplies a temporary folder and
 * a hand-moved clock, and each glossary made from it loads those files again, which serves as a
 * restart. Destroying a glossary can write its hit counter, so the inner blocks matter. Without
 * paths a glossary works in memory only.
 */
#include "core/glossary/glossary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/fuzzy.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/glossary/detail/glossary_detail.hpp"
#include "support/bridge_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using core::Glossary;
using core::GlossaryOptions;
using core::GlossaryValueError;

// Returns the text of the refusal, or a marker if nothing was thrown. Other exception types pass
// through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const GlossaryValueError& e) {
    return e.what();
  }
  return "(no error)";
}

/// A glossary over files in a temporary data folder, with a clock the test moves.
struct Files {
  core::TempDir dir;
  std::atomic<double> now{100.0};
  fs::path user() const { return dir / "data" / "glossary.user.json"; }
  fs::path cands() const { return dir / "data" / "glossary.candidates.json"; }
  fs::path stats() const { return dir / "data" / "glossary.stats.json"; }
  GlossaryOptions options(int max_window = 3) {
    GlossaryOptions o;
    o.max_window = max_window;
    o.user_path = user();
    o.candidates_path = cands();
    o.stats_path = stats();
    // The lambda keeps a pointer to this object, so a glossary must be destroyed before its Files.
    // The time is atomic because reader threads call this while a test moves the clock.
    o.time_fn = [this] { return now.load(); };
    return o;
  }
  // Passing no mapping selects the built-in phrases, 17 in number, with the user layer from the
  // files on top.
  std::unique_ptr<Glossary> make(int max_window = 3) { return std::make_unique<Glossary>(std::nullopt, options(max_window)); }
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    core::write_file(p, bytes);
  }
  // A marker in place of an empty string tells an absent file from an empty one.
  std::string read(const fs::path& p) const { return core::try_read_file(p).value_or("(missing)"); }
};

TEST(GlossaryNorm, FoldsSpaceAndCaseOnly) {
  // Whitespace runs, including tabs and the no-break space, shrink to one space and the ends are
  // trimmed. The letter ё and punctuation stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  Нав\tБуст  ", "нав буст"},
      {"СЁРП", "сёрп"},
      {" \u00a0\n ", ""},
      {"A/B-Тест  2", "a/b-тест 2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Glossary::normalize_variant(in), want) << in;
}

TEST(GlossaryCorrect, BuiltInTerms) {
  Glossary g;
  // Punctuation around a match survives, but a comma inside a phrase breaks it while a newline
  // does not. Fuzzy matching forgives the one extra letter of "серпы" and not the three of
  // "серпами".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Проверь серп, пожалуйста!", "Проверь SERP, пожалуйста!"},
      {"нав бусть", "NavBoost"},
      {"serp", "SERP"},
      {"SERP", "SERP"},
      {"Бэклог готов", "Backlog готов"},
      {"Контент эффорт", "ContentEffort"},
      {"нав буст", "NavBoost"},
      {"нав, буст", "нав, буст"},
      {"нав\nбуст и сёрп", "NavBoost и SERP"},
      {"серпы", "SERP"},
      {"серпами", "серпами"},
      {"кью би эс ти", "кью би эс ти"},  // four words: beyond the window
      {"  ...  ", "  ...  "},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(g.correct(in), want) << in;
  const std::vector<std::string> terms = g.canonical_terms();
  // The 17 built-in phrases lead to 15 different terms, since some phrases share one; each term is
  // listed once.
  EXPECT_EQ(terms.size(), 15u);
  EXPECT_EQ(terms.front(), "SERP");
  EXPECT_EQ(std::count(terms.begin(), terms.end(), "QBST"), 1);
}

TEST(GlossaryCorrect, WindowAndHyphen) {
  Glossary g(core::GlossaryMapping{{"пул реквест", "pull request"}, {"пул", "pool"}});
  // The longer phrase is preferred: "пул реквест" is matched whole before "пул" alone can turn
  // into "pool".
  EXPECT_EQ(g.correct("пул реквест готов"), "pull request готов");
  // A hyphen ends a word but does not join two words into a phrase, so only the first part is
  // replaced.
  EXPECT_EQ(g.correct("пул-реквест"), "pool-реквест");
  GlossaryOptions one;
  // A window of zero is raised to one. The two-word phrase is still stored and counted, but a
  // one-word window cannot match it.
  one.max_window = 0;
  Glossary narrow(core::GlossaryMapping{{"нав буст", "NavBoost"}}, one);
  EXPECT_EQ(narrow.max_window, 1);
  EXPECT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow.correct("нав буст"), "нав буст");
}

// Pruning candidates by length must give what extract-one over every key gives.
TEST(GlossaryCorrect, LengthAndCharacterBagPruningChangeNoMatch) {
  // A fixed seed gives the same words in each run, so a failure can be repeated. The high bits are
  // used because the low bits of this kind of generator repeat quickly.
  std::uint64_t x = 7;
  auto next = [&x](std::size_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((x >> 33) % n);
  };
  // Five letters and lengths of 3 to 12 produce many words close to each other, where a wrong
  // pruning bound would show.
  const std::vector<std::string> letters{"а", "б", "в", "г", "д"};
  auto word = [&] {
    std::string w;
    for (std::size_t n = 3 + next(10); n > 0; --n) w += letters[next(letters.size())];
    return w;
  };
  core::GlossaryMapping terms;
  std::vector<std::string> keys;
  while (keys.size() < 400) {
    const std::string w = word();
    // Duplicates are skipped so that an index in keys is also the index of its entry in terms.
    if (std::find(keys.begin(), keys.end(), w) != keys.end()) continue;
    keys.push_back(w);
    terms.emplace_back(w, "K" + std::to_string(keys.size()));
  }
  for (int threshold : {60, 75, 88}) {
    GlossaryOptions o;
    o.fuzzy_threshold = threshold;
    Glossary g(terms, o);
    int matched = 0;
    for (int q = 0; q < 300; ++q) {
      const std::string query = word();
      std::string want = query;
      // The expected answer is built in the glossary's order: an exact key first, then the best
      // fuzzy match at the threshold, otherwise the word unchanged.
      if (auto it = std::find(keys.begin(), keys.end(), query); it != keys.end()) {
        want = terms[static_cast<std::size_t>(it - keys.begin())].second;
      } else if (auto m = core::fuzzy::extract_one(query, keys, threshold)) {
        want = terms[m->index].second;
      }
      matched += want != query;
      EXPECT_EQ(g.correct(query), want) << query << " at " << threshold;
    }
    // Guards the comparison itself: if no query matched, the loop would pass without testing
    // anything.
    EXPECT_GT(matched, 0) << threshold;
  }
}

TEST(GlossaryCorrect, DisabledOrMatcherMissing) {
  core::log::ScopedCapture cap("orvel.glossary");
  GlossaryOptions off;
  off.enabled = false;
  // The enabled flag has to be looked at before the loader, so reaching this function is a
  // failure.
  off.load_fuzzy = [] {
    ADD_FAILURE() << "no load is tried when disabled";
    return true;
  };
  Glossary a(std::nullopt, off);
  GlossaryOptions missing;
  missing.load_fuzzy = [] { return false; };
  // Checked before the second glossary is built, because that one does log a warning.
  EXPECT_EQ(cap->messages().size(), 0u);
  Glossary b(std::nullopt, missing);
  EXPECT_TRUE(cap->contains("glossary: rapidfuzz не установлен — пост-коррекция отключена"));
  // Being switched off affects correction and the hint only. Terms can still be listed, added and
  // counted.
  for (Glossary* g : {&a, &b}) {
    EXPECT_FALSE(g->enabled);
    EXPECT_EQ(g->correct("серп"), "серп");
    EXPECT_EQ(g->asr_hint(), "");
    EXPECT_EQ(g->canonical_terms().size(), 15u);
    EXPECT_EQ(g->add_term("кубер", "Kubernetes").source, "user");
    EXPECT_EQ(g->user_count(), 1u);
  }
}

TEST(GlossaryHint, UserTermsFirstDistinctAndCapped) {
  Glossary g;
  // Comparing rfind at position 0 with 0 is a prefix test; what follows these terms is left open.
  EXPECT_EQ(g.asr_hint().rfind("SERP NavBoost contentEffort QBST entity anchor Claim+Source SEO backlog", 0), 0u);
  g.add_term("кубер", "Kubernetes");
  g.learn("серп", "SERP");  // an override keeps the built-in place but counts as the user's
  // The user's terms come first: SERP by its override, then Kubernetes. NavBoost fills the last of
  // the three places from the built-in terms.
  EXPECT_EQ(g.asr_hint(3), "SERP Kubernetes NavBoost");
  EXPECT_EQ(g.asr_hint(0), "");
}

TEST(GlossaryStats, FirstCountSavedThenPacedAndWipedWithTheUserLayer) {
  Files f;
  auto g = f.make();
  EXPECT_EQ(g->correct("серп"), "SERP");
  // The first hit is saved at once, with the clock at 100.
  EXPECT_EQ(f.read(f.stats()), R"({"hits": 1})");
  EXPECT_TRUE(core::fs_detail::temps_of(f.dir / "data" / "glossary.stats.json").empty());
  f.now += 1.0;
  EXPECT_EQ(g->correct("серп и нав буст и SERP"), "SERP и NavBoost и SERP");
  // Two hits are added, not three: a word that is already in its canonical form is not counted.
  EXPECT_EQ(g->hits_total(), 3);
  EXPECT_EQ(f.read(f.stats()), R"({"hits": 1})");
  f.now += 1.0;
  g->correct("сео");
  // Two seconds after the last save the counter is due again, and the write carries the whole
  // total, including the hits that had waited.
  EXPECT_EQ(f.read(f.stats()), R"({"hits": 4})");
  EXPECT_EQ(f.make()->hits_total(), 4);
  // No user terms exist, so zero is reported, yet the hit counter is still reset and its file
  // deleted.
  EXPECT_EQ(g->clear_user().terms, 0);
  EXPECT_EQ(g->hits_total(), 0);
  EXPECT_FALSE(fs::exists(f.stats()));
}

TEST(GlossaryStats, CountsAfterTheLastSaveReachTheFileAtTheEnd) {
  Files f;
  {
    auto g = f.make();
    g->correct("серп");
    f.now += 0.5;
    g->correct("серп и сео");  // within the pace: kept in memory
    EXPECT_EQ(f.read(f.stats()), R"({"hits": 1})");
  }
  // Leaving the block destroys the glossary, which writes the two hits that were still in memory:
  // 1 + 2 = 3.
  EXPECT_EQ(f.read(f.stats()), R"({"hits": 3})");
  EXPECT_TRUE(core::fs_detail::temps_of(f.dir / "data" / "glossary.stats.json").empty());
  // A glossary that counted nothing leaves the file alone, and a wipe is not undone at the end.
  f.put(f.stats(), R"({"hits": 3, "hand": 1})");
  // The glossary is built and destroyed in one statement. The extra "hand" key would vanish if the
  // file were written again.
  f.make().reset();
  EXPECT_EQ(f.read(f.stats()), R"({"hits": 3, "hand": 1})");
  {
    auto g = f.make();
    g->correct("серп");
    // The wipe also has to cancel the pending counter, or the end of the block would bring the
    // file back.
    g->clear_user();
  }
  EXPECT_FALSE(fs::exists(f.stats()));
}

TEST(GlossaryStats, StoredCounterReadings) {
  struct Case {
    std::string body;
    long long hits;
    bool warns;
  };
  // Numeric text is accepted, a fraction is cut off and a negative count becomes zero, all
  // silently. A missing key is also a quiet zero; a body that is no object, one with a byte order
  // mark and text that is no number give zero with a warning.
  const std::vector<Case> cases{{R"({"hits": 7, "x": 1})", 7, false}, {R"({"hits": -5})", 0, false},
                                {R"({"hits": "12"})", 12, false},     {R"({"hits": 2.9})", 2, false},
                                {"[1]", 0, true},                     {"\xEF\xBB\xBF{\"hits\": 3}", 0, true},
                                {R"({"hits": "x"})", 0, true},        {"{}", 0, false}};
  for (const Case& c : cases) {
    Files f;
    f.put(f.stats(), c.body);
    core::log::ScopedCapture cap("orvel.glossary");
    EXPECT_EQ(f.make()->hits_total(), c.hits) << c.body;
    EXPECT_EQ(cap->contains("glossary: не прочитал stats ("), c.warns) << c.body;
  }
}

TEST(GlossaryMapping, FilesAndFallbacks) {
  core::TempDir dir;
  core::write_file(dir / "empty.json", "{}");
  core::write_file(dir / "list.json", "[1]");
  core::write_file(dir / "mine.json", R"({"Серп": "A", "серп": "B", "кубер": "Kubernetes"})");
  struct Case {
    fs::path path;
    std::size_t size;
    std::string warning;
  };
  // An empty object falls back to the built-in phrases without a word, while an unreadable or
  // wrongly shaped file does so with a warning. In mine.json two keys differ only in case, so
  // three entries become two.
  const std::vector<Case> cases{
      {dir / "empty.json", 17, ""},
      {dir / "missing.json", 17, "glossary: не удалось прочитать " + (dir / "missing.json").string() + ": "},
      {dir / "list.json", 17, "glossary: " + (dir / "list.json").string() + " должен содержать объект {фраза: термин}"},
      {dir / "mine.json", 2, ""},
  };
  for (const Case& c : cases) {
    core::log::ScopedCapture cap("orvel.glossary");
    auto g = Glossary::from_config(c.path);
    EXPECT_EQ(g->size(), c.size) << c.path;
    if (c.warning.empty()) EXPECT_TRUE(cap->messages().empty()) << c.path;
    else EXPECT_TRUE(cap->contains(c.warning)) << c.path;
  }
  // Of the two keys that normalize to the same phrase, the later one wins.
  EXPECT_EQ(Glossary::from_config(dir / "mine.json")->correct("серп"), "B");
  // An empty mapping given directly is respected; only the file route turns empty into the
  // built-in phrases.
  EXPECT_EQ(Glossary(core::GlossaryMapping{}).size(), 0u);
}

TEST(GlossaryUserFile, WrittenFormAndLoadRules) {
  Files f;
  {
    auto g = f.make();
    g->add_term("  Пул   Реквест ", " pull request ");
    g->learn("кубер", "Kubernetes");
    g->remove_term("топвизор");
    g->remove_term("бэклок");
  }
  // Added terms keep the order in which they came, while removed ones are sorted: "бэклок" was
  // removed last but stands first.
  EXPECT_EQ(f.read(f.user()),
            "{\n  \"version\": 1,\n  \"added\": {\n    \"пул реквест\": \"pull request\",\n    \"кубер\": \"Kubernetes\"\n"
            "  },\n  \"removed\": [\n    \"бэклок\",\n    \"топвизор\"\n  ],\n  \"learned\": [\n    \"кубер\"\n  ]\n}");
  EXPECT_TRUE(core::fs_detail::temps_of(f.dir / "data" / "glossary.user.json").empty());

  // Keys are normalized on loading, and an entry with a blank term is dropped. Names under
  // "removed" or "learned" that match no phrase are dropped as well.
  f.put(f.user(), R"({"added": {"Серп": "Mine", "пусто": "  ", "раз два три четыре": "X"},
                     "removed": ["топвизор", "нет такого"], "learned": ["нет такого", "серп"]})");
  auto g = f.make();
  EXPECT_EQ(g->size(), 17u);  // override in place, one hidden, one beyond the window
  EXPECT_EQ(g->user_count(), 2u);
  EXPECT_EQ(core::detail::_source(*g, "серп"), "learned");
  // A phrase that exists nowhere is also reported as "builtin", so this answer does not prove that
  // the phrase exists.
  EXPECT_EQ(core::detail::_source(*g, "нет нигде"), "builtin");
  EXPECT_EQ(g->correct("серп топвизор раз два три четыре"), "Mine топвизор раз два три четыре");
  // Any successful add rewrites the file, which shows what loading really kept from the
  // hand-written lists.
  g->add_term("x", "y");
  const core::Json saved = core::loads(f.read(f.user()));
  EXPECT_EQ(saved["removed"], core::Json::array({"топвизор"}));
  EXPECT_EQ(saved["learned"], core::Json::array({"серп"}));
}

TEST(GlossaryUserFile, ALargeLayerKeepsItsOrderThroughSavesAndLoads) {
  // Many terms: an import, a repeat that changes some in place, and one add after it.
  Files f;
  std::string lines, again;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 20000; ++i) {
    const std::string variant = "т" + std::to_string(i);
    lines += variant + ",T" + std::to_string(i) + "\n";
    want.emplace_back(variant, "T" + std::to_string(i));
    // Picks 7, 1007 and so on up to 19007, 20 variants. Their expected value is changed where it
    // stands, because an override must not move a term to the end.
    if (i % 1000 == 7) {
      again += variant + ",U" + std::to_string(i) + "\n";
      want.back().second = "U" + std::to_string(i);
    }
  }
  want.emplace_back("последний", "Last");
  {
    auto g = f.make();
    EXPECT_EQ(g->import_text(lines).added, 20000);
    EXPECT_EQ(g->import_text(again).added, 20);
    g->add_term("последний", "Last");
  }
  const core::Json added = core::loads(f.read(f.user()))["added"];
  std::vector<std::pair<std::string, std::string>> saved;
  // Walking the object in file order relies on core::Json keeping the order of its keys.
  for (auto it = added.begin(); it != added.end(); ++it) saved.emplace_back(it.key(), it.value().get<std::string>());
  EXPECT_EQ(saved, want);
  auto g = f.make();
  EXPECT_EQ(g->user_count(), want.size());
  // The query has many neighbours one digit away, so the exact key has to win over fuzzy
  // candidates.
  EXPECT_EQ(g->correct("т19007 и последний"), "U19007 и Last");
}

TEST(GlossaryUserFile, UnreadableFileIsSetAsideAtTheNextSave) {
  Files f;
  // The leading byte order mark makes the file unreadable to the parser, though the JSON after it
  // is well formed.
  f.put(f.user(), "\xEF\xBB\xBF{\"added\": {\"кубер\": \"Kubernetes\"}}");
  core::log::ScopedCapture cap("orvel.glossary");
  auto g = f.make();
  EXPECT_TRUE(cap->contains("glossary: не прочитать пользовательский словарь " + f.user().string() + ": "));
  EXPECT_EQ(g->size(), 17u);
  const fs::path bad = f.dir / "data" / "glossary.user.json.bad";
  // Loading alone does not move the file; it is set aside only when a save is about to replace it.
  EXPECT_FALSE(fs::exists(bad));
  g->add_term("пул", "pool");
  // Skips the three bytes of the mark. The user's old text survives in full next to the new file,
  // which holds only the new term.
  EXPECT_EQ(f.read(bad).substr(3), "{\"added\": {\"кубер\": \"Kubernetes\"}}");
  EXPECT_EQ(core::loads(f.read(f.user()))["added"], (core::Json{{"пул", "pool"}}));
}

TEST(GlossaryUserFile, FailedSaveKeepsTheChange) {
  Files f;
  auto g = f.make();
  core::log::ScopedCapture cap("orvel.glossary");
  {
    // The fault lasts for this block only. The save error is logged and not thrown, so the
    // caller's add still succeeds in memory.
    const core::fs_detail::ScopedCreateFault full(ENOSPC);  // no room for the temporary file
    g->add_term("кубер", "Kubernetes");
  }
  EXPECT_TRUE(cap->contains("glossary: не сохранить пользовательский словарь " + f.user().string() + ": "));
  EXPECT_EQ(g->correct("кубер"), "Kubernetes");
  Glossary memory_only;
  memory_only.add_term("кубер", "Kubernetes");
  EXPECT_EQ(memory_only.user_count(), 1u);
}

TEST(GlossaryCandidateFile, WrittenFormAndLoadRules) {
  Files f;
  // The two spellings of one variant merge and the later one wins, with 2.7 cut to 2. A missing
  // count reads as 1, and entries with a blank term or the wrong shape are skipped.
  f.put(f.cands(), R"({"candidates": {"Кубер": {"canonical": "K8s", "count": "4"}, "пусто": {"canonical": " "},
                       "кубер": {"canonical": "Kubernetes", "count": 2.7}, "джира": {"canonical": "Jira"},
                       "список": [1]}, "dismissed": ["Докер"]})");
  auto g = f.make();
  const auto c = g->candidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].to_json(), (core::Json{{"variant", "кубер"}, {"canonical", "Kubernetes"}, {"count", 2}}));
  EXPECT_EQ(c[1].count, 1);
  // Dismissing moves the variant from the candidates to the dismissed list, which is written
  // normalized and sorted.
  EXPECT_TRUE(g->dismiss_candidate("джира"));
  EXPECT_EQ(f.read(f.cands()),
            "{\n  \"version\": 1,\n  \"candidates\": {\n    \"кубер\": {\n      \"canonical\": \"Kubernetes\",\n"
            "      \"count\": 2\n    }\n  },\n  \"dismissed\": [\n    \"джира\",\n    \"докер\"\n  ]\n}");
  EXPECT_TRUE(core::fs_detail::temps_of(f.dir / "data" / "glossary.candidates.json").empty());

  Files bom;
  bom.put(bom.cands(), "\xEF\xBB\xBF{}");
  core::log::ScopedCapture cap("orvel.glossary");
  auto b = bom.make();
  EXPECT_TRUE(cap->contains("glossary: не прочитать кандидатов "));
  // The variant is not a candidate, but the call still saves, and that save sets the unreadable
  // file aside.
  b->dismiss_candidate("x");
  EXPECT_TRUE(fs::exists(bom.dir / "data" / "glossary.candidates.json.bad"));
}

TEST(GlossaryManage, AddRefusalsAndSources) {
  Glossary g;
  const auto e = g.add_term("  Пул   Реквест ", " pull request ");
  EXPECT_EQ(e.to_json(), (core::Json{{"variant", "пул реквест"}, {"canonical", "pull request"}, {"source", "user"}}));
  struct Case {
    std::string variant, canonical, error;
  };
  // Blank input is refused after trimming, and a phrase longer than the window is refused because
  // it could not match.
  const std::vector<Case> cases{
      {"  ", "SERP", "нужны и вариант, и каноничный термин"},
      {"серп", " ", "нужны и вариант, и каноничный термин"},
      {"раз два три четыре", "X", "вариант длиннее 3 слов — не сматчится при распознавании"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { g.add_term(c.variant, c.canonical); }), c.error) << c.variant;
  // Three words is exactly the limit and is accepted.
  EXPECT_EQ(g.add_term("раз два три", "X").variant, "раз два три");
  EXPECT_EQ(g.learn("кубер", "Kubernetes").source, "learned");
  const auto list = g.entries();
  // User entries come before built-in ones and are sorted by variant: "кубер" was added last and
  // is listed first.
  EXPECT_EQ(list[0].variant, "кубер");
  EXPECT_EQ(list[1].variant, "пул реквест");
  EXPECT_EQ(list[3].source, "builtin");
  // Adding a learned phrase by hand turns it into an ordinary user term.
  EXPECT_EQ(g.add_term("кубер", "Kubernetes").source, "user");
  EXPECT_EQ(error_of([&] { g.add_starter_set("SEO"); }), "стартовый набор 'SEO' неизвестен");
  // The name is quoted with double quotes when it contains an apostrophe.
  EXPECT_EQ(error_of([&] { g.add_starter_set("it's"); }), "стартовый набор \"it's\" неизвестен");
}

TEST(GlossaryManage, OverrideRemoveHideAndUpdate) {
  Files f;
  auto g = f.make();
  g->add_term("серп", "Serp!");
  EXPECT_EQ(g->size(), 17u);
  EXPECT_EQ(g->correct("серп"), "Serp!");
  // Removal works in two steps. The first call drops the user's override and uncovers the built-in
  // phrase; the second hides the built-in one, and the size falls to 16.
  EXPECT_TRUE(g->remove_term("серп"));
  EXPECT_EQ(core::detail::_source(*g, "серп"), "builtin");
  EXPECT_EQ(g->correct("серп"), "SERP");
  EXPECT_TRUE(g->remove_term("Серп"));
  EXPECT_EQ(g->size(), 16u);
  EXPECT_EQ(g->correct("серп"), "серп");
  // Deleting the file first reveals whether the next call writes it.
  fs::remove(f.user());
  EXPECT_TRUE(g->remove_term("серп"));  // hidden again: still written
  EXPECT_TRUE(fs::exists(f.user()));
  fs::remove(f.user());
  // An unknown phrase changes nothing, so no file is written.
  EXPECT_FALSE(g->remove_term("нет такого"));
  EXPECT_FALSE(fs::exists(f.user()));

  g->add_term("кубер", "Kubernetes");
  // A refused edit must leave the old phrase working, both in memory and in the file.
  EXPECT_EQ(error_of([&] { g->update_term("кубер", "раз два три четыре", "X"); }),
            "вариант длиннее 3 слов — не сматчится при распознавании");
  EXPECT_EQ(g->correct("кубер"), "Kubernetes");
  EXPECT_EQ(core::loads(f.read(f.user()))["added"], (core::Json{{"кубер", "Kubernetes"}}));
  // Editing a built-in phrase under its own name makes it a user override. It is not added to the
  // removed list, which still holds only the earlier "серп".
  EXPECT_EQ(g->update_term("бэклог", "бэклог", "Backlog").source, "user");
  EXPECT_EQ(core::loads(f.read(f.user()))["removed"], core::Json::array({"серп"}));
}

TEST(GlossaryManage, StarterSetsImportExportAndWipe) {
  ASSERT_EQ(core::starter_sets().size(), 4u);
  const std::vector<std::pair<std::string, int>> counts{{"seo", 18}, {"dev", 18}, {"marketing", 12}, {"design", 10}};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(core::starter_sets()[i].id, counts[i].first);
    EXPECT_EQ(core::starter_sets()[i].count, counts[i].second);
  }
  Files f;
  auto g = f.make();
  g->remove_term("серп");
  const auto seo = g->add_starter_set("seo");
  EXPECT_EQ(seo.added, 18);
  EXPECT_EQ(seo.label, "SEO / GEO");
  // The set contains a phrase that was hidden before, and adding it brings the phrase back as the
  // user's own.
  EXPECT_EQ(core::detail::_source(*g, "серп"), "user");
  fs::remove(f.user());
  // The second time nothing is new, so zero is reported, but the file is written all the same.
  EXPECT_EQ(g->add_starter_set("seo").added, 0);
  EXPECT_TRUE(fs::exists(f.user()));

  Files h;
  auto i = h.make();
  // A comma takes precedence over a colon, so "a:b" is the variant. Comments and empty lines are
  // not counted at all, while a phrase past the window counts as skipped.
  const auto r = i->import_text("a:b,c\n# x\n\nфу=бар\nодин два три четыре,x\r\nбез разделителя\n =y");
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.skipped, 2);
  // The same text without its last two lines skips one entry, so those two lines together add one
  // to the count.
  const auto exact = h.make()->import_text("a:b,c\n# x\n\nфу=бар\nодин два три четыре,x");
  EXPECT_EQ(exact.added, 2);
  EXPECT_EQ(exact.skipped, 1);
  EXPECT_EQ(i->correct("фу"), "бар");
  EXPECT_EQ(core::detail::_source(*i, "a:b"), "user");
  const auto none = i->import_text("# only\n\n");
  EXPECT_EQ(none.added + none.skipped, 0);
  // Text that holds a JSON object is read as a mapping, even with spaces around it, and a number
  // is accepted as a term.
  EXPECT_EQ(i->import_text(R"(  {"Раз  Два": " One ", "три": 3} )").added, 2);
  EXPECT_EQ(i->correct("раз два"), "One");
  // Text that looks like JSON but does not parse is split as ordinary lines, here at the colon.
  EXPECT_EQ(core::detail::_parse_pairs("{bad: 1}"), (core::GlossaryMapping{{"{bad", "1}"}}));
  // A tab is stronger than an arrow, so the arrow stays inside the variant.
  EXPECT_EQ(core::detail::_parse_pairs("x → y\ty"), (core::GlossaryMapping{{"x → y", "y"}}));

  Glossary small(core::GlossaryMapping{{"b", "2"}, {"а", "1"}, {"a", "x,y"}});
  // Lines are sorted by variant with Latin letters before Cyrillic ones, and a comma inside a term
  // is written without quotes.
  EXPECT_EQ(small.export_text(), "a,x,y\nb,2\nа,1");
  EXPECT_EQ(Glossary(core::GlossaryMapping{}).export_text(), "");

  // The wipe: five terms (two learned), three candidates.
  Files w;
  auto k = w.make();
  for (const char* v : {"раз", "два", "три"}) k->add_term(v, "X");
  k->learn("четыре", "Y");
  k->learn("пять", "Z");
  k->remove_term("топвизор");
  // Each differing word between the two texts becomes one candidate, three in this call; the equal
  // words only align them.
  k->capture("a кубер b докер c джира", "a Kubernetes b Docker c Jira");
  k->correct("серп");
  ASSERT_TRUE(fs::exists(w.stats()));
  const auto cleared = k->clear_user();
  // Three added and two learned terms make five. The hidden phrase is restored too, but it is not
  // part of the count.
  EXPECT_EQ(cleared.terms, 5);
  EXPECT_EQ(cleared.candidates, 3);
  EXPECT_FALSE(fs::exists(w.stats()));
  EXPECT_EQ(k->size(), 17u);
  // The user and candidate files are rewritten as empty layers, unlike the counter file, which is
  // deleted.
  EXPECT_EQ(w.read(w.user()), "{\n  \"version\": 1,\n  \"added\": {},\n  \"removed\": [],\n  \"learned\": []\n}");
  EXPECT_EQ(w.read(w.cands()), "{\n  \"version\": 1,\n  \"candidates\": {},\n  \"dismissed\": []\n}");
}

TEST(GlossaryLearn, CaptureCountsApprovalAndDismissal) {
  Files f;
  auto g = f.make();
  // The same correction twice gives one candidate with a count of two, and the unchanged words
  // around it give none.
  for (int i = 0; i < 2; ++i) g->capture("запусти кубер деплой", "запусти Kubernetes деплой");
  auto c = g->candidates();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].to_json(), (core::Json{{"variant", "кубер"}, {"canonical", "Kubernetes"}, {"count", 2}}));
  // A new glossary over the same files sees the count, so each capture was saved.
  EXPECT_EQ(f.make()->candidates()[0].count, 2);
  // Candidates are keyed by variant: another term for the same variant raises the count to 3 and
  // replaces the term, as the approval below shows.
  const auto third = g->capture("кубер", "K8s");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].count, 3);
  EXPECT_TRUE(g->capture("серп готов", "SERPS готов").empty());  // already in the dictionary

  EXPECT_EQ(error_of([&] { g->approve_candidate("джира"); }), "кандидат не найден");
  EXPECT_EQ(g->approve_candidate(" Кубер ").source, "learned");
  EXPECT_EQ(g->correct("кубер"), "K8s");
  EXPECT_EQ(g->candidate_count(), 0u);

  g->capture("докер", "Docker");
  EXPECT_TRUE(g->dismiss_candidate("докер"));
  EXPECT_TRUE(g->capture("докер", "Docker").empty());
  // The dismissal is stored, so the variant stays refused after a reload.
  EXPECT_TRUE(f.make()->capture("докер", "Docker").empty());
}

TEST(GlossaryLearn, TrimKeepsWhatTheCaptureReported) {
  Files f;
  core::Json items = core::Json::object();
  // Fills the list with 200 entries of equal weight except number 7, whose count of 5 must protect
  // it and put it first.
  for (int i = 0; i < 200; ++i) items["слово" + std::to_string(i)] = core::Json{{"canonical", "W"}, {"count", i == 7 ? 5 : 1}};
  f.put(f.cands(), core::dumps(core::Json{{"candidates", items}}));
  auto g = f.make();
  // This makes 201 candidates, and one has to go. The new one has just been reported to the caller
  // and must remain available for approval, so the last stored one, "слово199", is dropped.
  const auto got = g->capture("кубер", "Kubernetes");
  ASSERT_EQ(got.size(), 1u);
  const auto c = g->candidates();
  ASSERT_EQ(c.size(), 200u);
  EXPECT_EQ(c[0].variant, "слово7");
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const auto& x) { return x.variant == "кубер"; }), 1);
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const auto& x) { return x.variant == "слово199"; }), 0);
}

TEST(GlossaryLearn, RefusedApprovalPutsTheCandidateBack) {
  Files f;
  f.put(f.cands(), R"({"candidates": {"а": {"canonical": "A"}, "эй би си": {"canonical": "ABC"}, "б": {"canonical": "B"}}})");
  auto g = f.make(2);
  // The candidate has three words and the window here is two, so adding the term is refused
  // halfway through the approval.
  EXPECT_EQ(error_of([&] { g->approve_candidate("эй би си"); }), "вариант длиннее 2 слов — не сматчится при распознавании");
  EXPECT_EQ(g->candidate_count(), 3u);
  EXPECT_EQ(core::loads(f.read(f.cands()))["candidates"].begin().key(), "а");
  // The candidate returns to its old second place in the file and not to the end.
  EXPECT_EQ(std::next(core::loads(f.read(f.cands()))["candidates"].begin()).key(), "эй би си");
}

/// Everything a reader can ask of a glossary, over a fixed set of texts.
struct Answers {
  std::vector<std::string> entries, corrected, canonical;
  std::string exported, hint;
  std::size_t size = 0, user = 0;
  // The defaulted comparison covers each field, so a field added later is compared as well.
  bool operator==(const Answers&) const = default;
};

Answers answers_of(Glossary& g, const std::vector<std::string>& texts) {
  Answers a;
  for (const auto& e : g.entries()) a.entries.push_back(e.variant + "|" + e.canonical + "|" + e.source);
  for (const auto& t : texts) a.corrected.push_back(g.correct(t));
  a.canonical = g.canonical_terms();
  a.exported = g.export_text();
  // The limit is far above the number of terms, so the whole order of the hint is compared.
  a.hint = g.asr_hint(1000);
  a.size = g.size();
  a.user = g.user_count();
  return a;
}

// Gives GoogleTest a readable dump when two answers differ.
std::ostream& operator<<(std::ostream& os, const Answers& a) {
  os << "size " << a.size << ", user " << a.user << "\nentries:";
  for (const auto& e : a.entries) os << " " << e;
  os << "\ncorrected:";
  for (const auto& c : a.corrected) os << "\n  " << c;
  return os << "\nhint: " << a.hint;
}

// Each change edits the published index in place of a rebuild; after every one of a random
// run of changes, the glossary answers as one built afresh from the same layers.
TEST(GlossaryManage, EveryChangeAnswersAsAFreshBuild) {
  const std::vector<std::string> syllables{"ка", "ро", "ми", "ту", "на", "ле"};
  // Matches the syllables above by index, so each pool word also has a Latin spelling for the
  // queries.
  const std::vector<std::string> latin{"ka", "ro", "mi", "tu", "na", "le"};
  std::uint64_t x = 12345;
  const auto next = [&](std::size_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((x >> 33) % n);
  };
  // A small pool of words, so that changes keep hitting the same keys and the fuzzy
  // look-ups meet many equal scores.
  std::vector<std::string> pool, pool_latin;
  for (int i = 0; i < 14; ++i) {
    std::string w, l;
    for (std::size_t k = 2 + next(2); k > 0; --k) {
      const std::size_t s = next(syllables.size());
      w += syllables[s];
      l += latin[s];
    }
    pool.push_back(w);
    pool_latin.push_back(l);
  }
  const auto phrase = [&](std::size_t words) {
    std::string p;
    for (std::size_t k = 0; k < words; ++k) p += (k ? " " : "") + pool[next(pool.size())];
    return p;
  };
  core::GlossaryMapping builtin;
  for (int i = 0; i < 12; ++i) builtin.emplace_back(phrase(1 + next(3)), "B" + std::to_string(i));
  builtin.emplace_back(pool[0] + " " + pool[1] + " " + pool[2] + " " + pool[3], "Long");  // past the window
  std::vector<std::string> texts;
  for (int i = 0; i < 24; ++i) {
    std::string t;
    for (int k = 0; k < 8; ++k) {
      // Each query mixes exact words, Latin spellings, near misses and changed case, with some
      // commas that break phrases.
      const std::size_t w = next(pool.size());
      std::string word = next(4) == 0 ? pool_latin[w] : pool[w];
      // Two bytes are one Cyrillic letter, so "ками" becomes "камо". In a Latin word the same cut
      // removes two letters.
      if (next(3) == 0) word = word.substr(0, word.size() - 2) + "о";  // a near miss
      if (next(5) == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      t += (k ? (next(6) ? " " : ", ") : "") + word;
    }
    texts.push_back(t);
  }

  Files f;
  GlossaryOptions o;
  o.fuzzy_threshold = 70;
  o.user_path = f.user();
  Glossary g(builtin, o);
  std::vector<std::string> used;
  for (int step = 0; step < 300; ++step) {
    const std::size_t op = next(10);
    std::string what;
    // Until something has been added there is nothing to pick from, so the first step is forced to
    // be an add.
    if (op < 4 || used.empty()) {
      const std::string v = phrase(1 + next(3)), c = "T" + std::to_string(next(40));
      if (op == 1) g.learn(v, c);
      else g.add_term(v, c);
      used.push_back(v);
      what = "add " + v;
    } else if (op < 6) {
      // Takes the phrase from earlier changes or from the built-in list, so both dropping an
      // override and hiding a built-in phrase occur.
      const std::string v = next(2) ? used[next(used.size())] : builtin[next(builtin.size())].first;
      g.remove_term(v);
      what = "remove " + v;
    } else if (op < 8) {
      const std::string old = next(3) ? used[next(used.size())] : builtin[next(builtin.size())].first;
      // About a quarter of the edits keep the variant and change only the term, which takes a
      // different path from moving an entry.
      const std::string v = next(4) == 0 ? old : phrase(1 + next(3));
      g.update_term(old, v, "E" + std::to_string(step));
      used.push_back(v);
      what = "edit " + old + " -> " + v;
    } else if (op == 8) {
      g.import_text(phrase(1) + ",I" + std::to_string(step) + "\n" + phrase(2) + ",J");
      what = "import";
    } else {
      g.add_starter_set("seo");
      what = "starter set";
    }
    // Happens at steps 96, 193 and 290, so later changes also run on a layer that has been
    // emptied.
    if (step % 97 == 96) {
      g.clear_user();
      what += ", clear";
    }
    GlossaryOptions fresh_o;
    fresh_o.fuzzy_threshold = 70;
    // The second glossary reads what the first one saved, so each step checks the saved file as
    // well as the edited index. The threshold must be the same in both.
    fresh_o.user_path = f.user();
    Glossary fresh(builtin, fresh_o);
    const Answers have = answers_of(g, texts), want = answers_of(fresh, texts);
    ASSERT_EQ(have, want) << "step " << step << ": " << what;
  }
}

TEST(GlossaryThreads, ReadersNeverSeeAHalfChangeAndNoCountIsLost) {
  Files f;
  auto g = f.make();
  std::atomic<bool> stop{false};
  std::atomic<long long> counted{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string out = g->correct("серп и нав буст");
        // Works out from the text how many hits this call should have counted, one for each term
        // found. The text comes from a single call, so the sum holds whichever state the reader
        // met.
        counted += (out.rfind("SERP", 0) == 0) + (out.find("NavBoost") != std::string::npos);
        g->asr_hint();
        g->entries();
      }
    });
  }
  for (int i = 0; i < 1000; ++i) {
    // An add overrides the built-in phrase and the next remove drops that override, so the index
    // keeps changing under the readers.
    if (i % 2) g->remove_term("нав буст");
    else g->add_term("нав буст", "NavBoost");
    // Moving the clock now and then lets counter saves happen while the other threads are running.
    if (i % 100 == 0) f.now += 3.0;
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Compared only after the join, when no reader can still be between its correction and its own
  // count.
  EXPECT_EQ(g->hits_total(), counted.load());
}

TEST(GlossaryBridge, AddThroughARealPage) {
  testsupport::Bridge b;
  GlossaryOptions o;
  o.user_path = b.data() / "glossary.user.json";
  auto glossary = std::make_shared<Glossary>(std::nullopt, o);
  // The bridge and this test share one glossary object, so a term added by the page can be checked
  // here directly.
  b.opt.shared.glossary = glossary;
  b.build();
  ASSERT_TRUE(b.server.start());
  testsupport::WsClient page(b.server.bound_port(), "/settings?token=t");
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  page.send_text(R"({"type":"cmd","name":"glossary_add","id":1,"variant":"  Пул   Реквест ","canonical":" pull request "})");
  // The reply and the broadcast may arrive in either order. Sorting puts "glossary" before
  // "result", which makes the checks independent of it.
  std::vector<std::string> got{page.read().value_or(""), page.read().value_or("")};
  std::sort(got.begin(), got.end());
  // The 17 built-in phrases and the new one make 18.
  EXPECT_EQ(got[0], R"({"type": "glossary", "size": 18})");
  EXPECT_EQ(got[1], R"({"type": "result", "id": 1, "ok": true, "data": {"ok": true, "entry": {"variant": "пул реквест", )"
                    R"("canonical": "pull request", "source": "user"}}})");
  EXPECT_EQ(core::try_read_file(b.data() / "glossary.user.json").value_or(""),
            "{\n  \"version\": 1,\n  \"added\": {\n    \"пул реквест\": \"pull request\"\n  },\n  \"removed\": [],\n"
            "  \"learned\": []\n}");
  EXPECT_EQ(glossary->correct("пул реквест готов"), "pull request готов");
  // The stop runs on its own thread so that the page can go on reading while the server closes the
  // connection.
  std::thread stopper([&] { b.server.stop(); });
  page.read();
  stopper.join();
}

}  // namespace
