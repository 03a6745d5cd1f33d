// Feedback reports, the complaint about one dictation and the erasure of personal data.
#include <gtest/gtest.h>

#include "core/bridge/detail/feedback.hpp"
#include "core/glossary/glossary.hpp"
#include "core/foundation/paths.hpp"
#include "support/bridge_fixture.hpp"

using core::Json;
using testsupport::Bridge;

namespace {

// Collects the top-level names in dir that start with "feedback-", whatever their extension;
// subfolders are not entered. The sort matters because directory iteration has no defined order
// and callers compare the result with an exact list. The folder must exist, since the iterator
// throws otherwise.
std::vector<std::string> feedback_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("feedback-", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AppBridgeFeedback, SentReportsCarryTheTrimmedTextAndKind) {
  struct Case {
    // The kind is matched exactly: "idea" and "issue" pass through, while an unknown "bug" or a
    // capitalised "Issue" is sent as "idea" instead of being refused.
    std::string kind, sent_kind;
  } cases[] = {{"idea", "idea"}, {"issue", "issue"}, {"bug", "idea"}, {"", "idea"}, {"Issue", "idea"}};
  for (const auto& c : cases) {
    Bridge b;
    b.cfg.feedback.report_url = "https://maker/feedback";
    EXPECT_EQ(b.build().feedback().send_feedback(c.kind, "  мысль \n", false), (Json{{"ok", true}, {"sent", true}}));
    ASSERT_EQ(b.posted.size(), 1u);
    EXPECT_EQ(b.posted[0].first, "https://maker/feedback");
    // The body is compared as text, not as parsed JSON, so key order, the space after each colon
    // and comma, and unescaped Cyrillic are all fixed here. The literal time holds only while the
    // bridge runs on a fixed clock.
    EXPECT_EQ(b.posted[0].second, R"({"kind": ")" + c.sent_kind +
                                      R"(", "text": "мысль", "version": "0.5.0", "ts": "2025-12-17T22:33:20+03:00"})");
    // A delivered report leaves no local copy; even the data folder is not created.
    EXPECT_FALSE(std::filesystem::exists(b.data()));
  }
}

TEST(AppBridgeFeedback, BlankTextIsRefused) {
  Bridge b;
  b.cfg.feedback.report_url = "";
  // The inner catch checks the message and then rethrows. Without the rethrow EXPECT_THROW would
  // see no exception and fail.
  EXPECT_THROW(
      {
        try {
          b.build().feedback().send_feedback("idea", " \t ", true);
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "отзыв пустой");
          throw;
        }
      },
      std::exception);
  // The refusal comes before every side effect: nothing is posted, copied to the clipboard or
  // written to disk.
  EXPECT_TRUE(b.posted.empty());
  EXPECT_TRUE(b.clipboard.empty());
  EXPECT_FALSE(std::filesystem::exists(b.data()));
}

TEST(AppBridgeFeedback, UnsentReportsAreKeptAndCopied) {
  Bridge b;
  b.cfg.feedback.report_url = "";
  // The last argument of send_feedback asks for this text, which ends up under "diagnostics" in
  // the saved file.
  b.opt.shared.diagnostics_report = [] { return std::string("ОТЧЁТ"); };
  core::log::ScopedCapture cap("orvel.ipc_app");
  Json r = b.build().feedback().send_feedback("issue", "плохо", true);
  // The name is built from the report's own timestamp with colons turned into hyphens,
  // 22:33:20+03:00 becoming 22-33-20+03-00, because Windows does not allow colons in file names.
  const auto file = b.data() / "feedback-2025-12-17T22-33-20+03-00.json";
  // "ok" means the report was not lost, which is separate from "sent": a saved copy is enough to
  // make it true.
  EXPECT_EQ(r, (Json{{"ok", true}, {"sent", false}, {"saved", file.string()}, {"copied", true}, {"error", "no-url"}}));
  // The saved file is indented by two spaces, uses the platform's line ending and has no newline
  // after the closing brace.
  const std::string nl = core::is_windows() ? "\r\n" : "\n";
  EXPECT_EQ(core::read_file(file), "{" + nl + R"(  "kind": "issue",)" + nl + R"(  "text": "плохо",)" + nl +
                                       R"(  "version": "0.5.0",)" + nl + R"(  "ts": "2025-12-17T22:33:20+03:00",)" +
                                       nl + R"(  "diagnostics": "ОТЧЁТ")" + nl + "}");
  EXPECT_EQ(b.clipboard, (std::vector<std::string>{"плохо"}));
  EXPECT_TRUE(cap->contains("feedback: отзыв (issue) не отправлен (no-url) — локально: " + file.string()));
  // The log names the kind, the reason and the path, but the user's own words must stay out of it.
  EXPECT_FALSE(cap->contains("плохо"));

  // A second report within the same second keeps the first one.
  b.bridge->feedback().send_feedback("idea", "ещё", false);
  // The clock has not moved, so the second report gets the suffix "-2". It sorts first because '-'
  // precedes '.' in ASCII.
  EXPECT_EQ(feedback_files(b.data()), (std::vector<std::string>{"feedback-2025-12-17T22-33-20+03-00-2.json",
                                                                "feedback-2025-12-17T22-33-20+03-00.json"}));
  EXPECT_NE(core::read_file(file).find("плохо"), std::string::npos);
  // The diagnostics callback is still installed, but this report was sent with the flag off, so
  // the key is left out altogether.
  EXPECT_EQ(core::read_file(b.data() / "feedback-2025-12-17T22-33-20+03-00-2.json").find("diagnostics"),
            std::string::npos);
}

TEST(AppBridgeFeedback, FailedPostsAndFailedFallbacks) {
  Bridge net;
  // The exception's text becomes the reply's "error". With the clipboard failing too, the saved
  // file alone keeps "ok" true.
  net.post_fails = [] { throw std::runtime_error("timed out"); };
  net.clipboard_works = false;
  Json r = net.build().feedback().send_feedback("idea", "текст", false);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["error"], "timed out");
  EXPECT_EQ(r["copied"], false);
  EXPECT_EQ(feedback_files(net.data()).size(), 1u);

  Bridge nowhere;
  nowhere.cfg.feedback.report_url = "";
  nowhere.clipboard_works = false;
  // A regular file under the folder's name makes saving impossible. Together with the dead
  // clipboard this leaves the report nowhere, the one combination here that turns "ok" false.
  nowhere.dir.write("data", "a file where the folder should be");
  core::log::ScopedCapture cap("orvel.ipc_app");
  EXPECT_EQ(nowhere.build().feedback().send_feedback("idea", "текст", false),
            (Json{{"ok", false}, {"sent", false}, {"saved", ""}, {"copied", false}, {"error", "no-url"}}));
  EXPECT_TRUE(cap->contains("ipc_app: отзыв не сохранён файлом"));

  Bridge nodiag;
  // Diagnostics are optional extra data: when collecting them throws, the report still goes out,
  // just without that key.
  nodiag.opt.shared.diagnostics_report = []() -> std::string { throw std::runtime_error("сломано"); };
  Json sent = nodiag.build().feedback().send_feedback("idea", "текст", true);
  EXPECT_EQ(sent, (Json{{"ok", true}, {"sent", true}}));
  EXPECT_EQ(nodiag.posted[0].second.find("diagnostics"), std::string::npos);
}

// A complaint is built from the history entry with the given id and posted as an "issue" with
// diagnostics attached. An id that is not found gives an error reply, not an exception.
TEST(AppBridgeFeedback, ComplaintAboutOneDictation) {
  Bridge b;
  b.add_line(Json{{"raw_text", "серп"}, {"cleaned_text", "SERP"}, {"id", "aaaaaaaaaaaa"}});
  b.add_line(Json{{"raw_text", "так же"}, {"cleaned_text", "так же"}, {"id", "bbbbbbbbbbbb"}});
  b.opt.shared.diagnostics_report = [] { return std::string("D"); };
  auto& bridge = b.build();
  EXPECT_EQ(bridge.feedback().report_history_entry("cccccccccccc"), (Json{{"ok", false}, {"error", "запись не найдена"}}));
  EXPECT_EQ(bridge.feedback().report_history_entry(""), (Json{{"ok", false}, {"error", "запись не найдена"}}));
  EXPECT_EQ(bridge.feedback().report_history_entry("aaaaaaaaaaaa"), (Json{{"ok", true}, {"sent", true}}));
  EXPECT_EQ(bridge.feedback().report_history_entry("bbbbbbbbbbbb"), (Json{{"ok", true}, {"sent", true}}));
  // Four requests lead to two posts, so the two that found no entry sent nothing.
  ASSERT_EQ(b.posted.size(), 2u);
  Json first = core::loads(b.posted[0].second), second = core::loads(b.posted[1].second);
  EXPECT_EQ(first["kind"], "issue");
  EXPECT_EQ(first["text"], "Жалоба на распознавание.\n\nРаспознано (raw):\nсерп\n\nПосле чистки:\nSERP");
  EXPECT_EQ(first["diagnostics"], "D");
  // The cleaned text equals the raw text in this entry, so the second section is dropped instead
  // of repeating the same words.
  EXPECT_EQ(second["text"], "Жалоба на распознавание.\n\nРаспознано (raw):\nтак же");
}

TEST(AppBridgeFeedback, WipeOfFeedbackFilesLeavesOtherFiles) {
  Bridge b;
  for (const char* name : {"feedback-1.json", "feedback-2026-01-01T00-00-00+03-00-2.json", "feedback.json",
                           "my-feedback-1.json", "feedback-1.txt", "sub/feedback-3.json"})
    b.dir.write(std::filesystem::path("data") / name, "{}");
  // The config folder is the data folder itself: cleaned once, each file counted once.
  EXPECT_EQ(core::ipc_app_detail::wipe_feedback_files(b.build().context()), 2);
  // A file goes when it lies directly in the folder, starts with "feedback-" and ends in ".json".
  // Of the six written, two qualify; the others miss the hyphen, the prefix, the extension or the
  // top level.
  EXPECT_EQ(feedback_files(b.data()), (std::vector<std::string>{"feedback-1.txt"}));
  EXPECT_TRUE(std::filesystem::exists(b.data() / "feedback.json"));
  EXPECT_TRUE(std::filesystem::exists(b.data() / "sub/feedback-3.json"));
  EXPECT_TRUE(std::filesystem::exists(b.data() / "my-feedback-1.json"));

  Bridge two;
  two.opt.shared.config_dir = two.dir / "cfg";
  two.dir.write("cfg/feedback-a.json", "{}");
  two.dir.write("data/feedback-b.json", "{}");
  // With separate config and data folders both are searched, and the count is their sum: 1 + 1.
  EXPECT_EQ(core::ipc_app_detail::wipe_feedback_files(two.build().context()), 2);
}

TEST(AppBridgeWipe, ErasesHistoryRecordingsAndReports) {
  Bridge b;
  b.add_line(Json{{"raw_text", "раз"}});
  b.add_line(Json{{"raw_text", "два"}});
  b.dir.write("data/audio/aaaaaaaaaaaa.wav", "RIFF");
  b.dir.write("data/feedback-x.json", "{}");
  auto& bridge = b.build();
  // The reply lists a count for each kind of data, and a kind with nothing to erase is reported as
  // 0 instead of being omitted.
  const Json done = {{"ok", true},           {"history_removed", 2}, {"glossary_terms", 0},
                     {"glossary_candidates", 0}, {"contrib_cleared", 0}, {"feedback_removed", 1}};
  EXPECT_EQ(bridge.feedback().wipe_data(), done);
  // The recordings folder itself is removed, not just the files in it.
  EXPECT_FALSE(std::filesystem::exists(b.data() / "audio"));
  EXPECT_TRUE(b.history->all_entries().empty());
  // Wiping twice is harmless: the second request succeeds and reports 0 where there is nothing
  // left.
  Json again = done;
  again["history_removed"] = 0;
  again["feedback_removed"] = 0;
  EXPECT_EQ(bridge.feedback().wipe_data(), again);
}

TEST(AppBridgeWipe, AFailedHistoryClearIsAnErrorAndKeepsTheRecordings) {
  struct Stuck : core::History {
    using core::History::History;
    // Replaces the real clearing with a failure, so the test sees what the wipe does when its
    // first step throws.
    int clear() override { throw core::HistoryError("нет доступа к history.jsonl"); }
  };
  Bridge b;
  b.history = std::make_shared<Stuck>(b.dir / "history.jsonl");
  b.dir.write("data/audio/aaaaaaaaaaaa.wav", "RIFF");
  b.dir.write("data/feedback-x.json", "{}");
  auto& bridge = b.build();
  try {
    bridge.feedback().wipe_data();
    // Reached only if nothing was thrown; without it a wipe that swallowed the failure would pass.
    ADD_FAILURE() << "the wipe reported success";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "не удалось очистить историю: нет доступа к history.jsonl");
  }
  EXPECT_TRUE(std::filesystem::exists(b.data() / "audio/aaaaaaaaaaaa.wav"));
  // The failure stops the whole request, so the later removal of reports has not run either.
  EXPECT_TRUE(std::filesystem::exists(b.data() / "feedback-x.json"));
}

// Clearing the history and erasing all data share their first two steps: the history is
// emptied first and the recordings go only after that; a failure of either step is the
// request's error (with the failure's text), never a success.
TEST(AppBridgeWipe, FailedStepsOfBothClearsAreErrors) {
  struct Stuck : core::History {
    using core::History::History;
    int clear() override { throw core::HistoryError("нет доступа"); }
  };
  enum class Fails { History, Recordings };
  struct Case {
    const char* request;
    Fails fails;
    std::string error_prefix;
    // One entry is added per case. It survives when clearing the history fails (1) and is already
    // gone when only the recordings fail (0), which proves the order of the steps.
    std::size_t entries_left;
  } cases[] = {
      {"clear_history", Fails::History, "не удалось очистить историю: нет доступа", 1},
      {"wipe_data", Fails::History, "не удалось очистить историю: нет доступа", 1},
      {"clear_history", Fails::Recordings, "не удалось удалить записи: ", 0},
      {"wipe_data", Fails::Recordings, "не удалось удалить записи: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + (c.fails == Fails::History ? " / history" : " / recordings"));
    Bridge b;
    if (c.fails == Fails::History) b.history = std::make_shared<Stuck>(b.dir / "history.jsonl");
    // A folder name no file system takes stands for a recordings folder that cannot be removed.
    if (c.fails == Fails::Recordings) {
      // 300 characters exceed the usual limit of 255 for one path component, so the removal ends
      // in an error and not in a plain "does not exist".
      const auto audio = b.dir / std::string(300, 'a') / "audio";
      b.opt.shared.audio_dir = [audio] { return std::optional(audio); };
    }
    b.add_line(Json{{"raw_text", "раз"}});
    b.dir.write("data/audio/aaaaaaaaaaaa.wav", "RIFF");
    auto& bridge = b.build();
    std::string error;
    try {
      // If neither call throws, error stays empty and the prefix check below fails, so a false
      // success is caught.
      c.request == std::string("clear_history") ? bridge.history().clear_history() : bridge.feedback().wipe_data();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_EQ(b.history->all_entries().size(), c.entries_left);
    if (c.fails == Fails::History) {
      EXPECT_TRUE(std::filesystem::exists(b.data() / "audio/aaaaaaaaaaaa.wav"));
    } else {
      // The system's wording differs between platforms, so the test asks only that some reason
      // follows the prefix.
      EXPECT_GT(error.size(), c.error_prefix.size()) << "no reason given";
    }
  }
}

TEST(AppBridgeWipe, ClearsTheGlossaryUserLayer) {
  // Counts the calls and returns distinct numbers, 5 and 2, so that swapped fields in the reply
  // would show.
  struct Learned : core::Glossary {
    int cleared = 0;
    core::ClearedUser clear_user() override {
      ++cleared;
      return {5, 2};
    }
  };
  Bridge b;
  auto glossary = std::make_shared<Learned>();
  b.opt.shared.glossary = glossary;
  Json r = b.build().feedback().wipe_data();
  EXPECT_EQ(r["glossary_terms"], 5);
  EXPECT_EQ(r["glossary_candidates"], 2);
  EXPECT_EQ(glossary->cleared, 1);
}

}  // namespace
