// The glossary requests, suggestions from an edit, and the contribution with and without a client.
#include <gtest/gtest.h>

#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"
#include "core/services/usage_report.hpp"
#include "support/http_server.hpp"
#include "support/bridge_fixture.hpp"
#include "support/ws_client.hpp"

using core::Json;
using testsupport::Bridge;
using testsupport::error_of;

namespace {

// A glossary with a fixed term list that records what the bridge asks of it.
struct FakeGlossary : core::Glossary {
  FakeGlossary() : core::Glossary(core::GlossaryMapping{}) {}  // what it does not override is empty
  // One term from each source, learned, user and builtin, so a filter by source has something to
  // keep and something to drop.
  std::vector<core::GlossaryEntry> terms = {
      {"нав буст", "NavBoost", "learned"}, {"серп", "SERP", "user"}, {"джира", "Jira", "builtin"}};
  std::vector<core::GlossaryEntry> entries() const override { return terms; }
  std::size_t size() const override { return terms.size(); }
  // Matches the list above, where "нав буст" and "серп" are the two that are not builtin. It is a
  // constant and does not follow add_term.
  std::size_t user_count() const override { return 2; }
  // Built from the current list on each call, so a term added later shows up as soon as the bridge
  // asks again.
  std::vector<std::string> canonical_terms() const override {
    std::vector<std::string> out;
    for (const auto& t : terms) out.push_back(t.canonical);
    return out;
  }
  // A fixed candidate for the view. The inherited approve and dismiss do not know about it, which
  // the tests below depend on.
  std::vector<core::GlossaryCandidate> candidates() const override { return {{"кубер", "Kubernetes", 3}}; }
  // Rejects a variant that is blank after normalisation, otherwise stores the normalised variant
  // with the canonical spelling untouched. "  Кубер  Нетес " is stored as "кубер нетес".
  core::GlossaryEntry add_term(std::string_view variant, std::string_view canonical) override {
    if (text_empty(variant)) throw core::GlossaryValueError("нужны и вариант, и каноничный термин");
    terms.push_back({normalize_variant(variant), std::string(canonical), "user"});
    return terms.back();
  }
  // Normalises first, so a variant made of spaces counts as empty too.
  static bool text_empty(std::string_view s) { return normalize_variant(s).empty(); }
};

// With no glossary the view still answers, with empty data, the configured settings and the
// ready-made sets, while requests that need the glossary's contents throw one common error.
TEST(AppBridgeGlossary, WithoutAGlossary) {
  Bridge b;
  b.cfg.glossary.smart_learning = true;
  b.cfg.glossary.fuzzy_threshold = 80;
  auto& bridge = b.build();
  Json v = bridge.glossary().glossary_view();
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["entries"], Json::array());
  EXPECT_EQ(v["size"], 0);
  EXPECT_EQ(v["smart_learning"], true);
  EXPECT_EQ(v["threshold"], 80);
  EXPECT_EQ(v["sets"][0], (Json{{"id", "seo"}, {"label", "SEO / GEO"}, {"count", 18}}));
  EXPECT_EQ(v["sets"].size(), 4u);
  const std::string no = "словарь недоступен (ядро без IPC-оверлея)";
  // Each request is wrapped in a closure so error_of can run it and return the text of what it
  // throws. A new request that needs the glossary belongs in this list.
  for (auto& fn : std::vector<std::function<void()>>{
           [&] { bridge.glossary().glossary_add("a", "b"); }, [&] { bridge.glossary().glossary_remove("a"); },
           [&] { bridge.glossary().glossary_update("a", "b", "c"); }, [&] { bridge.glossary().glossary_add_set("seo"); },
           [&] { bridge.glossary().glossary_import("a,b"); }, [&] { bridge.glossary().glossary_export(); },
           [&] { bridge.glossary().glossary_learn("a", "b"); }, [&] { bridge.glossary().glossary_approve("a"); },
           [&] { bridge.glossary().glossary_dismiss("a"); }, [&] { bridge.glossary().glossary_clear_user(); }})
    EXPECT_EQ(error_of(fn), no);
  // Suggestions need no glossary.
  EXPECT_EQ(bridge.glossary().glossary_suggest("открой серп", "открой SERP"),
            (Json{{"suggestions", Json::array({Json{{"variant", "серп"}, {"canonical", "SERP"}}})}}));
  // Contribution previews also work without a glossary: the reply has its usual shape with zero
  // counts and no pairs.
  EXPECT_EQ(bridge.glossary().contribution_preview(), (Json{{"enabled", false}, {"domain", ""}, {"count", 0},
                                                 {"pairs", Json::array()}, {"sent_count", 0}}));
}

TEST(AppBridgeGlossary, ChangesRefreshTheTermsAndPush) {
  Bridge b;
  auto glossary = std::make_shared<FakeGlossary>();
  b.opt.shared.glossary = glossary;
  auto& bridge = b.build();
  ASSERT_TRUE(b.server.start());
  // Held by pointer so the page can be disconnected before the server stops at the end of the
  // test.
  auto page_ptr = std::make_unique<testsupport::WsClient>(b.server.bound_port(), "/settings?token=t");
  auto& page = *page_ptr;
  // The greeting has to be read first, since the later reads take messages strictly in order and
  // expect the glossary pushes.
  ASSERT_EQ(page.read(), R"({"type": "ready"})");
  EXPECT_EQ(*bridge.context().glossary_terms(), (std::vector<std::string>{"NavBoost", "SERP", "Jira"}));

  // The reply carries the entry as stored, not as typed, so the page can show the normalised
  // variant. The push that follows gives the new size, 3 + 1 = 4.
  Json added = bridge.glossary().glossary_add("  Кубер  Нетес ", "Kubernetes");
  EXPECT_EQ(added, (Json{{"ok", true}, {"entry", {{"variant", "кубер нетес"}, {"canonical", "Kubernetes"}, {"source", "user"}}}}));
  EXPECT_EQ(page.read(), R"({"type": "glossary", "size": 4})");
  // The bridge's shared term list must be refreshed by the change; otherwise its readers would go
  // on using the three old terms.
  EXPECT_EQ(bridge.context().glossary_terms()->back(), "Kubernetes");
  EXPECT_EQ(bridge.dashboard().overview()["glossary"]["more"], 1);

  // A refusal sends no push: the next push seen is the one after the removal.
  EXPECT_EQ(error_of([&] { bridge.glossary().glossary_add(" ", "x"); }), "нужны и вариант, и каноничный термин");
  // Removing an unknown variant is not an error. It replies "removed": false and still pushes,
  // with the size unchanged at 4.
  EXPECT_EQ(bridge.glossary().glossary_remove("нет такого"), (Json{{"ok", true}, {"removed", false}}));
  EXPECT_EQ(page.read(), R"({"type": "glossary", "size": 4})");
  // Dismissing takes the same path: the inherited method finds nothing to remove, yet the push is
  // sent.
  EXPECT_EQ(bridge.glossary().glossary_dismiss("кубер"), (Json{{"ok", true}, {"removed", false}}));
  EXPECT_EQ(page.read(), R"({"type": "glossary", "size": 4})");
  // The fake lists "кубер" as a candidate, but approving goes to the base class, whose own store
  // is empty, so the request fails.
  EXPECT_EQ(error_of([&] { bridge.glossary().glossary_approve("кубер"); }), "кандидат не найден");
  EXPECT_EQ(bridge.glossary().glossary_export(), (Json{{"text", ""}}));
  // Closes the page's connection while the server is still running, then stops the server.
  page_ptr.reset();
  b.server.stop();
}

TEST(AppBridgeGlossary, SnapshotAndContributionPairsFromTheGlossary) {
  Bridge b;
  b.cfg.contribute.enabled = true;
  b.cfg.contribute.domain = "seo";
  b.opt.shared.glossary = std::make_shared<FakeGlossary>();
  auto& bridge = b.build();
  Json v = bridge.glossary().glossary_view();
  // These figures come from the fake's overrides, which shows that the view asks the glossary and
  // does not count for itself.
  EXPECT_EQ(v["available"], true);
  EXPECT_EQ(v["size"], 3);
  EXPECT_EQ(v["user_count"], 2);
  EXPECT_EQ(v["candidates"], Json::array({Json{{"variant", "кубер"}, {"canonical", "Kubernetes"}, {"count", 3}}}));
  // Only the user's own and learned terms are ever contributed.
  const Json pairs = Json::array(
      {Json{{"variant", "нав буст"}, {"canonical", "NavBoost"}}, Json{{"variant", "серп"}, {"canonical", "SERP"}}});
  // "джира" is builtin and is left out, so three terms give a count of 2. The preview needs no
  // client; it only shows what would go out.
  EXPECT_EQ(bridge.glossary().contribution_preview(),
            (Json{{"enabled", true}, {"domain", "seo"}, {"count", 2}, {"pairs", pairs}, {"sent_count", 0}}));
  // Contribution is enabled in the settings but no client is installed, so flushing replies with
  // an error and does not throw.
  EXPECT_EQ(bridge.glossary().contribute_flush(), (Json{{"ok", false}, {"error", "вклад недоступен"}}));
  EXPECT_EQ(bridge.glossary().contribution_journal(), (Json{{"count", 0}, {"items", Json::array()}}));
  // Known variants are not proposed again.
  EXPECT_EQ(bridge.glossary().glossary_suggest("открой серп", "открой SERP"), (Json{{"suggestions", Json::array()}}));
}

TEST(AppBridgeGlossary, ContributionThroughTheClient) {
  // The handler captures this by reference, so one server can fail first and accept later without
  // being rebuilt.
  int status = 200;
  testsupport::HttpServer server([&](const testsupport::HttpRequest&) { return testsupport::RawReply::full(status, "{}"); });
  Bridge b;
  b.cfg.contribute.enabled = true;
  b.opt.shared.glossary = std::make_shared<FakeGlossary>();
  core::ContribOptions o;
  o.enabled = true;
  o.version = "0.5.0";
  o.outbox_path = b.data() / "glossary.contrib.sent.json";
  // A constant time lets the journal entries be compared exactly.
  o.now_fn = [] { return std::string("2026-12-26T10:00:00+00:00"); };
  b.opt.shared.contributor = std::make_shared<core::GlossaryContributor>(server.url("/glossary"), o);
  core::usage_report::UsageReporter::Options u;
  u.state_path = b.data() / "analytics.json";
  b.opt.feedback.usage_reporter = std::make_shared<core::usage_report::UsageReporter>("", u);
  // Read before the wipe so the identity can be compared with the one that follows it.
  const std::string id_before = b.opt.feedback.usage_reporter->install_id();
  auto& bridge = b.build();

  status = 500;
  // A failed post must not mark the pairs as sent. That is why the next flush still finds both of
  // them to send.
  EXPECT_EQ(bridge.glossary().contribute_flush(),
            (Json{{"ok", false}, {"sent", 0}, {"skipped", 0}, {"reason", "net"}, {"error", "HTTP Error 500"}}));
  status = 200;
  EXPECT_EQ(bridge.glossary().contribute_flush(), (Json{{"ok", true}, {"sent", 2}, {"skipped", 0}, {"reason", "sent"}}));
  // Both pairs are now in the journal, so they are skipped and no request is made: three flushes,
  // two requests on the server.
  EXPECT_EQ(bridge.glossary().contribute_flush(),
            (Json{{"ok", true}, {"sent", 0}, {"skipped", 2}, {"reason", "nothing"}}));
  ASSERT_EQ(server.requests().size(), 2u);
  // The wire format uses the short keys "v" and "c", and the whole body is compared as text, so
  // key order and spacing are part of the check.
  EXPECT_EQ(server.requests()[1].body,
            "{\"pairs\": [{\"v\": \"нав буст\", \"c\": \"NavBoost\"}, {\"v\": \"серп\", \"c\": \"SERP\"}], "
            "\"domain\": \"\", \"version\": \"0.5.0\"}");
  EXPECT_EQ(bridge.glossary().contribution_preview()["sent_count"], 2);
  // The journal lists the newest first: "нав буст" was sent before "серп", and here they come back
  // reversed.
  EXPECT_EQ(bridge.glossary().contribution_journal(),
            (Json{{"count", 2},
                  {"items", Json::array({Json{{"variant", "серп"}, {"canonical", "SERP"}, {"at", "2026-12-26T10:00:00+00:00"}},
                                         Json{{"variant", "нав буст"}, {"canonical", "NavBoost"},
                                              {"at", "2026-12-26T10:00:00+00:00"}}})}}));
  // The wipe empties the journal and gives the installation a new usage identity.
  const Json wiped = bridge.feedback().wipe_data();
  // The count equals the two journal entries that were erased.
  EXPECT_EQ(wiped["contrib_cleared"], 2);
  EXPECT_EQ(bridge.glossary().contribution_journal(), (Json{{"count", 0}, {"items", Json::array()}}));
  EXPECT_NE(b.opt.feedback.usage_reporter->install_id(), id_before);
  // The new identity must also be in the state file; one held only in memory would be lost on
  // restart.
  EXPECT_NE(core::read_file(b.data() / "analytics.json").find(b.opt.feedback.usage_reporter->install_id()),
            std::string::npos);
}

// A suggestion pairs the replaced words, in lower case with single spaces, with their replacement
// exactly as typed: "Нав  Буст" changed to "NavBoost" gives "нав буст" and "NavBoost". The
// replacement needs a Latin letter and must differ by more than case.
TEST(GlossarySuggestions, FromTheReplacedSpansOfAnEdit) {
  using S = core::Suggestion;
  struct Case {
    const char* name;
    std::string before, after;
    // Variants the glossary already has. They are compared after normalisation, so " Нав\tБуст "
    // still suppresses "нав буст".
    std::vector<std::string> known;
    // The longest span that may become a term. With 3, the five words replaced by "R" yield
    // nothing.
    int max_words;
    std::vector<S> out;
  } cases[] = {
      {"identical", "серп анализ", "серп анализ", {}, 3, {}},
      {"one span", "сделай серп анализ", "сделай SERP анализ", {}, 3, {{"серп", "SERP"}}},
      {"case kept in the term", "Нав  Буст растёт", "NavBoost растёт", {}, 3, {{"нав буст", "NavBoost"}}},
      {"no Latin letter", "серп анализ", "серб анализ", {}, 3, {}},
      {"same word in another case", "открой serp", "открой SERP", {}, 3, {}},
      {"known in any spacing", "нав буст тут", "NavBoost тут", {" Нав\tБуст "}, 3, {}},
      {"too many words", "раз два три четыре пять", "R", {}, 3, {}},
      {"first span wins", "серп и серп", "SERP и Serp", {}, 3, {{"серп", "SERP"}}},
      {"deletions and insertions give nothing", "ну серп", "серп SERP", {}, 3, {}},
      {"empty side", "", "SERP", {}, 3, {}},
  };
  // The row's name is printed with a failure, since the loop reports the same source line for all
  // rows.
  for (const auto& c : cases)
    EXPECT_EQ(core::suggest_corrections(c.before, c.after, c.known, c.max_words), c.out) << c.name;
}

}  // namespace
