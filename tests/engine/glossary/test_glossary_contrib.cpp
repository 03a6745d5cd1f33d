// The glossary contribution against a loopback server that records each POST: the wire body,
// the journal file in its exact form, the gates (disabled, no URL, nothing new, throttle,
// network failure), the 500-pair cap and the journal's trim (a trimmed pair is never sent
// again), normalisation, odd journal files, and two flushes at once.
#include "core/glossary/glossary_contrib.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/glossary/detail/contrib_detail.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using core::ContribOptions;
using core::ContribPair;
using core::FlushResult;
using core::GlossaryContributor;
using core::Json;

/// A loopback endpoint answering `status` to every POST, and a contributor's options over a
/// journal in a temporary folder with a clock the test moves.
struct Peer {
  // The journal's folder is removed with this member. It is declared first, so it is destroyed
  // last, after the server and the atomics.
  core::TempDir dir;
  std::atomic<int> status{200};
  std::atomic<double> now{1000.0};
  // The handler captures this and reads status at each request, so a test changes the next reply
  // by plain assignment. The server stands after status so that it is destroyed before the atomic
  // its handler reads.
  testsupport::HttpServer server{[this](const testsupport::HttpRequest&) { return testsupport::RawReply::full(status, "{}"); }};

  // Peer does not create the data folder. The contributor makes it when it first saves, and a test
  // that plants a journal of its own has to create the folder first.
  fs::path journal() const { return dir / "data" / "glossary.contrib.sent.json"; }
  // A throttle of 0 lets flushes follow each other at one clock value. time_fn drives the throttle
  // and captures this, so the options must not outlive the Peer; now_fn gives a fixed text, which
  // lets the journal be compared byte for byte.
  ContribOptions options(bool enabled = true, double throttle_s = 0.0) {
    ContribOptions o;
    o.domain = "seo";
    o.version = "0.5.0";
    o.enabled = enabled;
    o.throttle_s = throttle_s;
    o.outbox_path = journal();
    o.time_fn = [this] { return now.load(); };
    o.now_fn = [] { return std::string("2026-12-26T10:00:00+00:00"); };
    return o;
  }
  // Each call builds a new contributor over the same journal path, so a second call plays a
  // restart of the program: what it knows can come from the file alone.
  std::unique_ptr<GlossaryContributor> make(bool enabled = true, double throttle_s = 0.0) {
    return std::make_unique<GlossaryContributor>(server.url("/glossary"), options(enabled, throttle_s));
  }
  // Counts the requests that reached the server, also those answered with an error status.
  std::size_t posts() const { return server.requests().size(); }
  std::string file() const { return core::try_read_file(journal()).value_or("(missing)"); }
};

// The pairs depend on their index alone, from `from` to from + n - 1, so calls over overlapping
// ranges repeat pairs: after preview_pairs(2), preview_pairs(3) holds one new pair, number 2.
Json preview_pairs(int n, int from = 0) {
  Json out = Json::array();
  for (int i = from; i < from + n; ++i)
    out.push_back(Json{{"variant", "вариант " + std::to_string(i)}, {"canonical", "Term" + std::to_string(i)}});
  return out;
}

// Failures are reported at the lines of this helper, so the expected reason is printed to tell the
// calls apart. A caller that leaves out `error` also checks that no error text was set.
void expect_result(const FlushResult& r, bool ok, long long sent, long long skipped, const std::string& reason,
                   const std::string& error = "") {
  EXPECT_EQ(r.ok, ok) << reason;
  EXPECT_EQ(r.sent, sent) << reason;
  EXPECT_EQ(r.skipped, skipped) << reason;
  EXPECT_EQ(r.reason, reason);
  EXPECT_EQ(r.error, error) << reason;
}

TEST(GlossaryContrib, SendsTheUserPairsOnceAndJournalsThem) {
  core::log::ScopedCapture cap("orvel.glossary_contrib", core::log::DEBUG);
  Peer p;
  auto c = p.make();
  // The input mixes the long and the short key names, and the second pair has blanks around its
  // variant. The body and the journal carry the short names and the trimmed text, in input order.
  const Json pairs = Json::array({Json{{"variant", "серп"}, {"canonical", "SERP"}},
                                  Json{{"v", " нав буст "}, {"c", "NavBoost"}},
                                  Json{{"variant", "кубер"}, {"canonical", "Kubernetes"}}});
  expect_result(c->flush(pairs), true, 3, 0, "sent");
  ASSERT_EQ(p.posts(), 1u);
  const testsupport::HttpRequest req = p.server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/glossary");
  EXPECT_EQ(req.header("user-agent"), "Quillory-feedback");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Comparing the raw text also fixes the member order, the blank after each comma and colon, and
  // that Cyrillic is sent unescaped.
  EXPECT_EQ(req.body,
            "{\"pairs\": [{\"v\": \"серп\", \"c\": \"SERP\"}, {\"v\": \"нав буст\", \"c\": \"NavBoost\"}, "
            "{\"v\": \"кубер\", \"c\": \"Kubernetes\"}], \"domain\": \"seo\", \"version\": \"0.5.0\"}");
  // The file is indented by two blanks, has no final line break, and has no "sent_earlier" member
  // as long as nothing was trimmed.
  EXPECT_EQ(p.file(),
            "{\n  \"version\": 1,\n  \"sent\": [\n    {\n      \"v\": \"серп\",\n      \"c\": \"SERP\",\n"
            "      \"at\": \"2026-12-26T10:00:00+00:00\"\n    },\n    {\n      \"v\": \"нав буст\",\n"
            "      \"c\": \"NavBoost\",\n      \"at\": \"2026-12-26T10:00:00+00:00\"\n    },\n    {\n"
            "      \"v\": \"кубер\",\n      \"c\": \"Kubernetes\",\n      \"at\": \"2026-12-26T10:00:00+00:00\"\n"
            "    }\n  ]\n}");
  EXPECT_TRUE(cap->contains("словарь-вклад: отправлено новых пар: 3 (домен 'seo')"));

  // Nothing new is a success: ok stays true, the three known pairs are counted as skipped and no
  // request is made.
  expect_result(c->flush(pairs), true, 0, 3, "nothing");
  EXPECT_EQ(p.posts(), 1u);
  // A new contributor reads what was sent from the journal.
  expect_result(p.make()->flush(pairs), true, 0, 3, "nothing");
  EXPECT_EQ(c->sent_count(), 3u);
}

TEST(GlossaryContrib, TheGatesInTheirOrder) {
  Peer p;
  expect_result(p.make(false)->flush(preview_pairs(2)), false, 0, 0, "disabled");
  // A missing address is given both as the reason and as the error text, while the disabled case
  // above leaves the error empty.
  expect_result(GlossaryContributor("", p.options()).flush(preview_pairs(2)), false, 0, 0, "no-url", "no-url");
  // Nothing valid: no POST, and the throttle clock does not move.
  auto c = p.make(true, 60.0);
  // Elements that are no usable pair are not counted as skipped: the number, the string and the
  // object with the empty variant still give 0.
  for (const Json& input : {Json(), Json::array(), Json::array({1, "x", Json{{"variant", ""}, {"canonical", "X"}}})})
    expect_result(c->flush(input), true, 0, 0, "nothing");
  EXPECT_TRUE(c->should_send());
  EXPECT_EQ(p.posts(), 0u);
  EXPECT_FALSE(std::filesystem::exists(p.journal()));
}

TEST(GlossaryContrib, AtMostFiveHundredPairsPerFlushAndATrimmedPairIsNeverSentAgain) {
  Peer p;
  auto c = p.make();
  // skipped covers the pairs held back by the cap as well as the known ones: here 700 - 500 = 200
  // that must wait, in the next flush the 500 already sent.
  expect_result(c->flush(preview_pairs(700)), true, 500, 200, "sent");
  expect_result(c->flush(preview_pairs(700)), true, 200, 500, "sent");
  EXPECT_EQ(c->sent_count(), 500u);  // the journal keeps the newest 500
  // The 200 oldest left the journal's listing, yet they count as sent (also after a restart).
  expect_result(c->flush(preview_pairs(700)), true, 0, 700, "nothing");
  expect_result(p.make()->flush(preview_pairs(700)), true, 0, 700, "nothing");
  EXPECT_EQ(p.posts(), 2u);
  const Json file = core::loads(p.file());
  EXPECT_EQ(file["sent"].size(), 500u);
  // Entries are stored oldest first. Of the 700 sent, numbers 0 to 199 were trimmed, so the
  // listing starts at 200.
  EXPECT_EQ(file["sent"][0]["v"], "вариант 200");
  EXPECT_EQ(file["sent_earlier"].size(), 200u);
  // A trimmed pair keeps its two texts but loses its time.
  EXPECT_EQ(file["sent_earlier"][0], (Json{{"v", "вариант 0"}, {"c", "Term0"}}));

  // The wipe forgets both.
  EXPECT_EQ(c->clear_outbox(), 500);
  // The wipe returned the 500 listed entries without the 200 trimmed ones. It rewrites the file as
  // an empty journal instead of removing it.
  EXPECT_EQ(p.file(), "{\n  \"version\": 1,\n  \"sent\": []\n}");
  EXPECT_EQ(c->sent_count(), 0u);
  // Pairs 0 to 2 were among the trimmed ones, so sending them again shows that the wipe dropped
  // those too.
  expect_result(c->flush(preview_pairs(3)), true, 3, 0, "sent");
}

TEST(GlossaryContrib, AFailedPostLeavesTheJournalAndStartsTheThrottle) {
  core::log::ScopedCapture cap("orvel.glossary_contrib", core::log::DEBUG);
  Peer p;
  auto c = p.make(true, 60.0);
  p.status = 500;
  // The two pairs do not count as skipped: they stay unsent and a later flush takes them again.
  expect_result(c->flush(preview_pairs(2)), false, 0, 0, "net", "HTTP Error 500");
  EXPECT_TRUE(cap->contains("словарь-вклад: отправка не удалась: HTTP Error 500"));
  EXPECT_FALSE(std::filesystem::exists(p.journal()));
  p.status = 200;
  p.now = 1010.0;
  expect_result(c->flush(preview_pairs(2)), false, 0, 0, "throttled");
  EXPECT_EQ(p.posts(), 1u);
  // The interval runs from the attempt at 1000, although it failed. 1010 is too early, while 1060
  // - 1000 = 60 is just enough, so the limit itself lets a flush through.
  p.now = 1060.0;
  expect_result(c->flush(preview_pairs(2)), true, 2, 0, "sent");
  p.now = 1070.0;
  // The last POST was at 1060, so 1070 is throttled. The two skipped are the pairs already sent;
  // the third is new and only waits.
  expect_result(c->flush(preview_pairs(3)), false, 0, 2, "throttled");
  // A negative interval is none.
  auto free = p.make(true, -5.0);
  // Both flushes happen at clock value 1070. Each brings an unsent pair, number 10 and then 11,
  // since a known one would end as "nothing" before showing anything about the throttle.
  expect_result(free->flush(preview_pairs(1, 10)), true, 1, 0, "sent");
  expect_result(free->flush(preview_pairs(1, 11)), true, 1, 0, "sent");
}

TEST(GlossaryContrib, NormalisationOfBothShapes) {
  struct Case {
    Json element;
    std::vector<ContribPair> pairs;
  };
  // Null, false, 0 and an empty text drop the element, but another number becomes its text, so 7
  // gives "7". The short key is read only where the long one is absent. A missing side, an array
  // or a plain string gives no pair.
  const std::vector<Case> cases = {
      {Json{{"variant", "x"}, {"v", "y"}, {"canonical", "z"}}, {{"x", "z"}}},
      {Json{{"variant", ""}, {"v", "y"}, {"canonical", "z"}}, {}},  // a present variant wins, even empty
      {Json{{"v", "  a "}, {"c", " b  "}}, {{"a", "b"}}},
      {Json{{"variant", "a"}, {"canonical", "b"}}, {{"a", "b"}}},
      {Json{{"variant", nullptr}, {"canonical", "b"}}, {}},
      {Json{{"variant", false}, {"canonical", "b"}}, {}},
      {Json{{"variant", 0}, {"canonical", "b"}}, {}},
      {Json{{"variant", 7}, {"canonical", "b"}}, {{"7", "b"}}},
      {Json{{"variant", "a"}}, {}},
      {Json::array({"a", "b"}), {}},
      {Json("a:b"), {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(core::detail::_norm_pairs(Json::array({c.element})), c.pairs) << c.element.dump();

  Peer p;
  auto c = p.make();
  // The two elements differ in key names and blanks but are one pair once normalised, so pending
  // lists it once and the flush counts 1 sent and 1 skipped.
  const Json twice = Json::array({Json{{"variant", "a"}, {"canonical", "b"}}, Json{{"v", " a"}, {"c", "b "}}});
  EXPECT_EQ(c->pending(twice), (std::vector<ContribPair>{{"a", "b"}}));
  expect_result(c->flush(twice), true, 1, 1, "sent");
}

TEST(GlossaryContrib, JournalListingNewestFirst) {
  Peer p;
  auto c = p.make();
  c->flush(preview_pairs(2));
  c->flush(preview_pairs(1, 5));
  const Json items = c->journal();
  // Both flushes stamped the same time, so the order of the listing comes from the place in the
  // journal, not from "at".
  ASSERT_EQ(items.size(), 3u);
  // The listing uses the long key names, while the file stores the short ones.
  EXPECT_EQ(items[0], (Json{{"variant", "вариант 5"}, {"canonical", "Term5"}, {"at", "2026-12-26T10:00:00+00:00"}}));
  EXPECT_EQ(items[2]["variant"], "вариант 0");
  EXPECT_EQ(c->journal(2).size(), 2u);
  EXPECT_TRUE(c->journal(0).empty());
  EXPECT_TRUE(c->journal(-5).empty());
  c->flush(preview_pairs(300, 100));
  // Without an argument the listing stops at 200 entries, though 2 + 1 + 300 = 303 are stored.
  EXPECT_EQ(c->journal().size(), 200u);
  EXPECT_EQ(c->sent_count(), 303u);
}

TEST(GlossaryContrib, OddJournalFiles) {
  struct Case {
    std::string bytes;
    std::size_t loaded;
    bool warns;
  };
  // A file of the wrong shape loads as empty without a word; text that does not parse or is not
  // valid UTF-8 is warned about. In the third file only the entry " a " survives: the others have
  // an empty variant, are no object or lack "v".
  const std::vector<Case> cases = {
      {"[]", 0, false},
      {"{\"version\": 1, \"sent\": {}}", 0, false},
      {"{\"sent\": [{\"v\": \"\", \"c\": \"X\"}, {\"v\": \" a \", \"c\": \"b\"}, 5, {\"c\": \"y\"}]}", 1, false},
      {"{\"sent\": [", 0, true},
      {"{\"sent\": [{\"v\": \"\xff\", \"c\": \"b\"}]}", 0, true},
  };
  for (const Case& k : cases) {
    // A capture for each case, so that one file's warning cannot pass for the next one's.
    core::log::ScopedCapture cap("orvel.glossary_contrib", core::log::DEBUG);
    Peer p;
    std::filesystem::create_directories(p.journal().parent_path());
    core::write_file(p.journal(), k.bytes);
    auto c = p.make();
    EXPECT_EQ(c->sent_count(), k.loaded) << k.bytes;
    EXPECT_EQ(cap->contains("словарь-вклад: не прочитать outbox"), k.warns) << k.bytes;
  }
  // A loaded entry is known: its pair is not sent again.
  Peer p;
  std::filesystem::create_directories(p.journal().parent_path());
  // The stored variant has blanks around it and the flushed one has none: entries are trimmed when
  // loaded, otherwise the pair would go out twice.
  core::write_file(p.journal(), "{\"sent\": [{\"v\": \" a \", \"c\": \"b\"}]}");
  expect_result(p.make()->flush(Json::array({Json{{"v", "a"}, {"c", "b"}}})), true, 0, 1, "nothing");
}

// Runs `body` on a thread of its own that lacks the capabilities letting root read and write
// past the file modes. Capabilities belong to a thread, so the rest of the test keeps them; a
// user other than root has none to drop.
void without_file_override(const std::function<void()>& body) {
  // A failed ASSERT leaves just this lambda, so the body does not run but the test is still marked
  // as failed.
  std::thread worker([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two 32-bit words, hence two
    // elements. The 0 in the header names the calling thread.
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0) << std::strerror(errno);
    // cap / 32 picks the word and cap % 32 the bit in it. Clearing the effective set is enough, as
    // the kernel checks that one.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0) << std::strerror(errno);
    body();
  });
  // The body holds references into the caller's frame, so the thread must end before this returns.
  worker.join();
}

TEST(GlossaryContrib, WithoutAJournalFileOrWhenItCannotBeWritten) {
  Peer p;
  ContribOptions o = p.options();
  // Without a path the contributor remembers sent pairs in memory alone: the second flush still
  // finds them known, and no data folder appears.
  o.outbox_path.reset();
  GlossaryContributor memory(p.server.url("/glossary"), o);
  expect_result(memory.flush(preview_pairs(2)), true, 2, 0, "sent");
  expect_result(memory.flush(preview_pairs(2)), true, 0, 2, "nothing");
  EXPECT_FALSE(std::filesystem::exists(p.dir / "data"));

  // A folder the journal cannot be written into, also when the tests run as root.
  core::log::ScopedCapture cap("orvel.glossary_contrib", core::log::DEBUG);
  std::filesystem::create_directories(p.journal().parent_path());
  ::chmod(p.journal().parent_path().c_str(), 0500);
  without_file_override([&] {
    auto c = p.make();
    // A journal that cannot be saved does not turn a delivered POST into a failure; the flush only
    // logs it.
    expect_result(c->flush(preview_pairs(2)), true, 2, 0, "sent");
    EXPECT_TRUE(cap->contains("словарь-вклад: не сохранить outbox"));
    EXPECT_FALSE(std::filesystem::exists(p.journal()));
    expect_result(c->flush(preview_pairs(2)), true, 0, 2, "nothing");  // sent for the rest of the process
  });
  ::chmod(p.journal().parent_path().c_str(), 0700);
}

TEST(GlossaryContrib, TwoFlushesAtOnceSendEachPairOnce) {
  Peer p;
  auto c = p.make();
  // Sized before the threads start: each writes its own element, and the vector must not move them
  // meanwhile.
  std::vector<FlushResult> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = c->flush(preview_pairs(50)); });
  for (auto& t : threads) t.join();
  long long sent = 0;
  for (const FlushResult& r : results) sent += r.sent;
  // Whichever flush comes first sends all 50. The other three must wait for it and then find the
  // pairs known, or the sum and the number of requests would grow.
  EXPECT_EQ(sent, 50);
  EXPECT_EQ(p.posts(), 1u);
  EXPECT_EQ(c->sent_count(), 50u);
}

}  // namespace
