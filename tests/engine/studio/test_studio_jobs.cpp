// The studio's job queue, results, editor and protocol job, on the scripted recogniser.
#include "core/studio/studio_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "support/fake_llm_backend.hpp"
#include "support/fake_studio.hpp"

namespace {

using core::Json;
using core::studio::StudioJobs;
using testsupport::seg;

// Fixture around one queue. A test fills opt and script first, calls build(), then reads the
// pushes back through seen(). Members are destroyed in reverse order, so jobs, declared last, goes
// first, while the mutex and the list its broadcast callback writes to still exist; moving jobs up
// would break that.
struct Jobs {
  core::TempDir dir;
  std::shared_ptr<testsupport::FileScript> script = std::make_shared<testsupport::FileScript>();
  std::mutex mu;
  std::vector<Json> pushes;
  core::studio::StudioJobsOptions opt;
  std::unique_ptr<StudioJobs> jobs;

  Jobs() {
    script->segments = {seg(0, 1, "раз"), seg(1, 2, "два"), seg(2, 3, "три")};
    opt.broadcast = [this](const Json& m) {
      std::lock_guard l(mu);
      pushes.push_back(m);
    };
  }
  // Hands opt over as it stands now, so a test sets its fields before this call. The script is
  // shared by pointer instead, and a test may still change it later.
  StudioJobs& build() {
    core::studio::StudioEngine::Options o;
    o.decoder = testsupport::silent_decoder(3.0);
    auto engine = std::make_shared<core::studio::StudioEngine>(testsupport::file_asr(script), core::StudioCfg{}, o);
    jobs = std::make_unique<StudioJobs>(engine, opt);
    return *jobs;
  }
  std::string file(const std::string& name) { return dir.write(name, "x").string(); }
  // Returns a copy taken under the lock, so a caller can walk it while a job goes on pushing.
  // Later pushes are missing from an older copy.
  std::vector<Json> seen() {
    std::lock_guard l(mu);
    return pushes;
  }
  std::vector<std::string> states(const std::string& type = "studio") {
    std::vector<std::string> out;
    for (const Json& p : seen())
      if (p["type"] == type) out.push_back(p["state"].get<std::string>());
    return out;
  }
  /// Waits until a push satisfies `pred`.
  void wait_for(const std::function<bool(const Json&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      for (const Json& p : seen())
        if (pred(p)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no such push";
  }
};

// With run_async off the whole job runs inside start_batch, so no waiting is needed: the complete
// list of pushes is there when the reply comes back.
TEST(StudioJobs, BatchSkipsMissingFilesAndPushesEveryPhase) {
  Jobs j;
  j.opt.run_async = false;
  StudioJobs& q = j.build();
  const std::string ok = j.file("ok.wav");
  // One usable source is enough to start. The missing path is dropped before queueing, so queued
  // and the total in the pushes are 1, not 2.
  const Json reply = q.start_batch({ok, (j.dir / "missing.wav").string()});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"started", true}, {"queued", 1}}));
  std::vector<Json> p = j.seen();
  ASSERT_GE(p.size(), 3u);
  // index counts from 1 and names the item at work, while done counts the finished ones: 1 and 0
  // in the first push, 1 and 1 in the last.
  EXPECT_EQ(p.front(), (Json{{"type", "studio"}, {"state", "transcribing"}, {"pct", 0}, {"name", "ok.wav"},
                             {"fmt", "srt"}, {"queue", {{"total", 1}, {"index", 1}, {"done", 0}}}}));
  const Json& done = p.back();
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["queue"], (Json{{"total", 1}, {"index", 1}, {"done", 1}}));
  EXPECT_EQ(done["out"], (j.dir / "ok.srt").string());
  EXPECT_EQ(done["segments"], 3);
  EXPECT_EQ(done["preview"].size(), 3u);
  EXPECT_EQ(done["preview"][0], (Json{{"start", 0.0}, {"end", 1.0}, {"text", "раз"}}));
  EXPECT_EQ(p[p.size() - 2]["state"], "exporting");
  EXPECT_EQ(p[p.size() - 2]["pct"], 100);
  // Progress: whole numbers from the recogniser's fractions, then 100.
  EXPECT_EQ(p[1]["pct"], 33);
  EXPECT_TRUE(std::filesystem::exists(j.dir / "ok.srt"));
  Json status = q.status();
  EXPECT_EQ(status["state"], "done");
  // result_index is the zero-based number that select_result takes, unlike the index in a push,
  // which starts at 1.
  EXPECT_EQ(q.queue_status()["items"][0],
            (Json{{"name", "ok.wav"}, {"status", "done"}, {"is_url", false}, {"out", (j.dir / "ok.srt").string()},
                  {"segments", 3}, {"error", ""}, {"result_index", 0}}));
}

TEST(StudioJobs, TheAutomaticOutputKeepsTheUsersFileAndReportsTheNameItTook) {
  Jobs j;
  j.opt.run_async = false;
  StudioJobs& q = j.build();
  const std::string lecture = j.file("lecture.wav");
  // This has to be on disk before start, because the job picks its output name while it runs.
  // Finding the plain name taken by a foreign file, it moves on to (2).
  core::atomic_write(j.dir / "lecture.srt", "1\n00:00:00,000 --> 00:00:09,000\nмои субтитры\n");
  q.start(lecture);
  const Json done = j.seen().back();
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["out"], (j.dir / "lecture (2).srt").string());
  EXPECT_EQ(core::read_file(j.dir / "lecture.srt"), "1\n00:00:00,000 --> 00:00:09,000\nмои субтитры\n");
  EXPECT_NE(core::read_file(j.dir / "lecture (2).srt").find("раз"), std::string::npos);
  // The re-export beside the source goes to the studio's own file again.
  EXPECT_EQ(q.export_result("srt")["out"], (j.dir / "lecture (2).srt").string());
  // A source with no audio at all ends as an error, and nothing is written for it.
  const std::string silent = j.file("silent.wav");
  j.script->duration_s = 0;
  core::studio::StudioEngine::Options no_audio;
  no_audio.decoder = [](const std::string&, int) { return std::vector<float>{}; };
  auto engine = std::make_shared<core::studio::StudioEngine>(testsupport::file_asr(j.script), core::StudioCfg{}, no_audio);
  StudioJobs empty(engine, j.opt);
  empty.start(silent);
  const Json failed = j.seen().back();
  EXPECT_EQ(failed["state"], "error");
  EXPECT_EQ(failed["error"], core::studio::kNoAudioText);
  EXPECT_FALSE(std::filesystem::exists(j.dir / "silent.srt"));
}

// Refusals are answered and pushed within the call itself, so this test needs no wait although it
// leaves run_async at its default.
TEST(StudioJobs, RefusedStarts) {
  Jobs j;
  StudioJobs& q = j.build();
  EXPECT_EQ(q.start_batch({"  ", ""}), (Json{{"ok", false}, {"error", "не указан файл или ссылка"}}));
  EXPECT_EQ(j.seen().back(), (Json{{"type", "studio"}, {"state", "error"}, {"pct", 0}, {"name", ""},
                                   {"error", "не указан файл или ссылка"}}));
  const std::string missing = (j.dir / "gone.mp3").string();
  EXPECT_EQ(q.start(missing)["error"], "файл не найден: " + missing);
  EXPECT_EQ(j.seen().back()["name"], "gone.mp3");
  EXPECT_EQ(q.cancel(), (Json{{"ok", true}, {"cancelled", false}}));
  // Two refused starts gave one push each; the cancel with nothing to stop gave none.
  EXPECT_EQ(j.seen().size(), 2u);
}

// Cancel works in two steps. Waiting items are dropped at once and reported in one push with their
// count; the running item ends later and sends its own push. The gate holds the first file inside
// the recogniser so that the steps can be seen apart.
TEST(StudioJobs, CancelFlushesWaitingItemsThenTheRunningOne) {
  Jobs j;
  j.script->gate = std::make_shared<testsupport::SegmentGate>();
  j.script->gate->close();
  StudioJobs& q = j.build();
  std::vector<std::string> files;
  for (const char* n : {"a.wav", "b.wav", "c.wav", "d.wav"}) files.push_back(j.file(n));
  ASSERT_EQ(q.start_batch(files)["queued"], 4);
  // Waits until a.wav is really held at the gate. Without this the cancel could find it still
  // queued, and the count of flushed items would be 4 instead of 3.
  j.script->gate->wait_for_waiter();
  EXPECT_TRUE(q.busy());
  EXPECT_EQ(q.cancel(), (Json{{"ok", true}, {"cancelled", true}}));
  EXPECT_EQ(j.seen().back(),
            (Json{{"type", "studio"}, {"state", "cancelled"}, {"pct", 0}, {"name", ""}, {"queue_flushed", 3}}));
  // A source accepted after the cancel is not part of it.
  const std::string later = j.file("later.wav");
  EXPECT_EQ(q.start(later)["queued"], 1);
  j.script->gate->release();
  q.wait_idle();
  // The flush push has no queue field, while the push of a single cancelled item does, so a.wav is
  // the one name left here.
  std::vector<std::string> names;
  for (const Json& p : j.seen())
    if (p["state"] == "cancelled" && p.contains("queue")) names.push_back(p["name"]);
  EXPECT_EQ(names, std::vector<std::string>{"a.wav"});
  const Json items = q.queue_status()["items"];
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i]["status"], "cancelled") << i;
  EXPECT_EQ(items[4]["status"], "done");
  // Cancelled items count as done as well: 4 of them and later.wav make 5 of 5.
  EXPECT_EQ(j.seen().back()["queue"], (Json{{"total", 5}, {"index", 5}, {"done", 5}}));
}

TEST(StudioJobs, LinksThroughTheFetcher) {
  Jobs j;
  j.opt.run_async = false;
  const std::string media = j.file("dl/Song.m4a");
  j.opt.url_fetcher = [&](const std::string& url, const core::studio::FetchProgressCb& cb)
      -> std::optional<core::media_fetch::DownloadResult> {
    if (url.find("nothing") != std::string::npos) return std::nullopt;
    // A total of 0 has to give pct 0 and not a division by zero.
    cb(0, 0);
    // 459 of 1000 becomes 45.9: a download keeps one decimal, where recognition progress is in
    // whole numbers.
    cb(459, 1000);
    return core::media_fetch::DownloadResult{true, media, "Song Title", ""};
  };
  // Reports 1 of 4, shown as 25.0, then throws. The job must still end as done, so a failed fetch
  // of the speaker models does not cost the transcript.
  j.opt.diar_fetcher = [](std::optional<bool>, const core::studio::FetchProgressCb& cb) -> bool {
    cb(1, 4);
    throw std::runtime_error("зеркало молчит");
  };
  StudioJobs& q = j.build();
  ASSERT_EQ(q.start("https://example.com/watch?v=1")["ok"], true);
  std::vector<Json> p = j.seen();
  // Until the fetcher returns, the link itself serves as the name; from the next phase on the
  // title it returned takes over, in the pushes and in the queue list.
  EXPECT_EQ(p[0], (Json{{"type", "studio"}, {"state", "downloading"}, {"pct", 0}, {"name", "https://example.com/watch?v=1"},
                        {"label", "загрузка по ссылке"}, {"queue", {{"total", 1}, {"index", 1}, {"done", 0}}}}));
  EXPECT_EQ(p[1]["pct"], 0);
  EXPECT_EQ(p[2]["pct"], 45.9);
  EXPECT_EQ(p[3]["label"], "модели распознавания спикеров");
  EXPECT_EQ(p[3]["pct"], 25.0);
  EXPECT_EQ(p[3]["name"], "Song Title");
  EXPECT_EQ(p.back()["state"], "done");
  // The output is named after the downloaded file, Song.m4a, not after the title, and lands beside
  // it.
  EXPECT_EQ(p.back()["out"], (j.dir / "dl" / "Song.srt").string());
  EXPECT_EQ(q.queue_status()["items"][0]["name"], "Song Title");
  q.start("https://example.com/nothing");
  EXPECT_EQ(j.seen().back()["error"], "не удалось скачать по ссылке");

  Jobs bare;
  bare.opt.run_async = false;
  // The upper-case scheme is still taken for a link. Treated as a path, it would end in the
  // file-not-found error instead.
  bare.build().start("HTTPS://example.com/a");
  EXPECT_EQ(bare.seen().back()["error"], "импорт по ссылке недоступен в этой сборке");
}

TEST(StudioJobs, SelectionEditsAndExport) {
  Jobs j;
  j.opt.run_async = false;
  j.script->segments = {seg(0, 1, "раз"), seg(1, 2, "два"), seg(2, 3, "три")};
  StudioJobs& q = j.build();
  EXPECT_EQ(q.queue_status(), (Json{{"items", Json::array()}, {"active", -1}}));
  EXPECT_EQ(q.result_full(), (Json{{"available", false}}));
  EXPECT_EQ(q.apply_edits(Json::object())["error"], "нет результата для правки");
  EXPECT_EQ(q.export_result("txt")["error"], "нет результата — сначала транскрибируйте файл");
  q.start_batch({j.file("one.wav"), j.file("two.wav")});
  // A value that reads as a number is cut to an integer, so "1" gives 1 and 0.9 gives 0. One that
  // does not is a wrong index, and a number outside the list is a missing result.
  struct Sel {
    Json index;
    Json reply;
  } sels[] = {{"1", {{"ok", true}, {"index", 1}, {"name", "two.wav"}}},
              {"x", {{"ok", false}, {"error", "неверный индекс"}}},
              {nullptr, {{"ok", false}, {"error", "неверный индекс"}}},
              {-1, {{"ok", false}, {"error", "нет такого результата"}}},
              {2, {{"ok", false}, {"error", "нет такого результата"}}},
              {0.9, {{"ok", true}, {"index", 0}, {"name", "one.wav"}}}};
  // The order of rows matters: the last one leaves one.wav selected, and the edits and exports
  // below work on it.
  for (const Sel& s : sels) EXPECT_EQ(q.select_result(s.index), s.reply) << s.index;

  // Entry 3 points past the three segments and is ignored. A speaker may be a number or digits in
  // a string, and text is trimmed, here to "два!". The blank name for speaker 1 is not kept.
  Json r = q.apply_edits(Json{{"segments", Json::array({Json{{"i", 0}, {"speaker", 2}},
                                                        Json{{"i", 1}, {"speaker", "0"}, {"text", "  два!  "}},
                                                        Json{{"i", 2}, {"speaker", 1}}, Json{{"i", 3}, {"text", "x"}}})},
                               {"speaker_names", {{"0", "Анна"}, {"2", "Борис"}, {"1", "  "}}}});
  EXPECT_EQ(r, (Json{{"ok", true}, {"segments", 3}}));
  // Speaker 2 becomes 0, so segments 0 and 1 now share speaker 0 and segment 2 keeps 1. The entry
  // with "a" is skipped, and merging 1 into itself changes nothing.
  r = q.apply_edits(Json{{"merge", Json::array({Json{{"from", 2}, {"into", 0}}, Json{{"from", "a"}, {"into", 1}},
                                                Json{{"from", 1}, {"into", 1}}})},
                         {"speaker_names", {{"0", "Анна"}}}});
  Json full = q.result_full();
  EXPECT_EQ(full["speakers"], Json::array({0, 1}));
  EXPECT_EQ(full["diarized"], true);
  EXPECT_EQ(full["speaker_names"], (Json{{"0", "Анна"}}));
  EXPECT_EQ(full["segments"][1], (Json{{"i", 1}, {"start", 1.0}, {"end", 2.0}, {"text", "два!"}, {"speaker", 0}}));
  EXPECT_EQ(full["segments"][0]["speaker"], 0);
  // Malformed edits throw, unlike an unknown segment number or a merge entry with an unreadable
  // speaker, which are skipped.
  EXPECT_THROW(q.apply_edits(Json{{"segments", Json::array({Json{{"i", 0}, {"speaker", "кто"}}})}}),
               std::invalid_argument);
  EXPECT_THROW(q.apply_edits(Json{{"merge", Json::array({1})}}), std::invalid_argument);
  EXPECT_THROW(q.apply_edits(Json{{"speaker_names", {{"x", "Имя"}}}}), std::invalid_argument);
  q.apply_edits(Json{{"segments", Json::array({Json{{"i", 2}, {"speaker", ""}, {"text", nullptr}}})}});
  EXPECT_EQ(q.result_full()["segments"][2]["speaker"], nullptr);
  EXPECT_EQ(q.result_full()["segments"][2]["text"], "");

  const Json e = q.export_result("TXT");
  EXPECT_EQ(e, (Json{{"ok", true}, {"out", (j.dir / "one.txt").string()}, {"fmt", "txt"}}));
  // The speaker heading is printed once for the two segments in a row that share it. The cleared
  // third segment leaves no line.
  EXPECT_EQ(core::read_file(j.dir / "one.txt"), "Анна:\nраз\nдва!\n");
  EXPECT_EQ(q.export_result("mp3")["error"], "неизвестный формат 'mp3'; ожидается один из ('srt', 'vtt', 'txt')");
  EXPECT_EQ(q.export_result("")["out"], (j.dir / "one.srt").string());
}

// check_out_path gives something that tests true when it refuses a path, so the test negates it
// before comparing with ok.
TEST(StudioJobs, PageChosenPathsFollowTheRule) {
  const std::filesystem::path home = "/home/u";
  const std::vector<std::filesystem::path> app = {"/home/u/AppData", "/home/u/.config"};
  // "/home/user2" begins with the same letters as "/home/u" but is another folder, so the
  // comparison has to go by whole path parts. Docs/../../etc leads to /home/etc, outside home. The
  // .MD row shows that letter case in the extension does not matter.
  struct Case {
    std::string out;
    bool ok;
  } cases[] = {{"/home/u/Docs/t.srt", true},        {"/home/u/t.MD", true},
               {"Docs/t.srt", false},               {"/tmp/t.srt", false},
               {"/home/u/AppData/Roaming/t.srt", false}, {"/home/u/.config/t.txt", false},
               {"/home/u/Docs/t.exe", false},       {"/home/u/Docs/../../etc/t.srt", false},
               {"/home/u/rec/talk.mp3", false},     {"/home/u/rec/talk.srt", true},
               {"/home/user2/t.srt", false}};
  for (const Case& c : cases)
    EXPECT_EQ(!core::studio::check_out_path(c.out, "/home/u/rec/talk.mp3", home, app), c.ok) << c.out;
}

TEST(StudioJobs, PageChosenPathsAreCheckedWhereTheyLand) {
  // A real home with links in it: the check follows them as the file system will.
  core::TempDir root;
  namespace fs = std::filesystem;
  const fs::path home = root / "home";
  const fs::path data = home / ".local" / "share" / "Orvel";
  const fs::path outside = root / "outside";
  for (const fs::path& d : {home / "Docs", data, outside}) fs::create_directories(d);
  root.write("outside/victim.srt", "чужой\n");
  fs::create_directory_symlink(outside, home / "out");          // a folder link out of home
  fs::create_directory_symlink(data, home / "data");            // a folder link into the data folder
  fs::create_directory_symlink(root / "nowhere", home / "gone");  // a dangling folder link
  fs::create_symlink(outside / "victim.srt", home / "Docs" / "link.srt");  // the target itself a link
  fs::create_symlink(root / "nowhere.srt", home / "Docs" / "dangling.srt");
  fs::create_directory_symlink(home, root / "home-link");        // home reached through a link
  // home/.config is never created, yet a path into it must be refused, so a protected folder is
  // recognised without being on disk.
  const std::vector<fs::path> app = {data, home / ".config"};
  const std::string h = home.string();
  struct Case {
    std::string out;
    bool ok;
    // Stands for a file system where letter case does not count. The same path /.CONFIG/t.txt is
    // accepted without it and refused with it.
    bool ignore_case = false;
  } cases[] = {
      {h + "/Docs/t.srt", true},
      {h + "/Docs/new/deeper/t.srt", true},           // folders still to be made
      {h + "/Docs/./t.srt", true},
      {h + "/new/../Docs/t.srt", true},               // ".." after a folder still to be made
      {h + "/out/t.srt", false},                      // lands in outside/
      {h + "/out/victim.srt", false},
      {h + "/out/new/t.srt", false},
      {h + "/data/t.srt", false},                     // lands in the data folder
      {h + "/Docs/link.srt", false},                  // would write through to outside/victim.srt
      {h + "/Docs/dangling.srt", false},
      {h + "/gone/t.srt", false},
      {h + "/out/../Docs/t.srt", false},              // ".." of the link is outside/.., not home
      {h + "/out/../home/Docs/t.srt", true},          // which holds home itself
      {h + "/out/../outside/t.srt", false},
      {h + "/new/../out/t.srt", false},               // the collapsed ".." still lands on the link
      {h + "/Docs/../../outside/t.srt", false},
      {(root / "home-link" / "Docs" / "t.srt").string(), true},
      {h + "/.CONFIG/t.txt", true},                   // another folder where letter case counts
      {h + "/.CONFIG/t.txt", false, true},            // the data folder where it does not
      {h + "/.Local/Share/ORVEL/t.srt", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!core::studio::check_out_path(c.out, "", home, app, c.ignore_case), c.ok) << c.out;
  // Home given through a link: paths through its real name are inside it.
  EXPECT_FALSE(core::studio::check_out_path(h + "/Docs/t.srt", "", root / "home-link", app));
  EXPECT_TRUE(core::studio::check_out_path((root / "home-link" / "out" / "t.srt").string(), "", root / "home-link", app));
  // The source reached through a link is still the source.
  root.write("home/Docs/talk.srt", "x");
  // The extension is allowed and the folder is inside home, so being the source is the one reason
  // left to refuse it.
  EXPECT_TRUE(core::studio::check_out_path((root / "home-link" / "Docs" / "talk.srt").string(),
                                           (home / "Docs" / "talk.srt").string(), home, app));
}

TEST(StudioJobs, ProtocolJob) {
  Jobs j;
  j.opt.run_async = false;
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  j.opt.summarizer = std::make_shared<core::summarize::Summarizer>(llm);
  StudioJobs& q = j.build();
  EXPECT_EQ(q.summarize()["error"], "нет транскрипта — сначала транскрибируйте файл");
  q.start(j.file("meeting.mp4"));
  llm->answer("## Кратко\nВстреча.\n\n## Тезисы\n- план\n\n## Задачи\n—");
  EXPECT_EQ(q.summarize(), (Json{{"ok", true}, {"started", true}}));
  std::vector<Json> s;
  for (const Json& p : j.seen())
    if (p["type"] == "studio_summary") s.push_back(p);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], (Json{{"type", "studio_summary"}, {"state", "summarizing"}, {"pct", 0}, {"name", "meeting.mp4"}}));
  // One chunk gives the summarizer's fractions 0.2 and 1.0, passed on as 20 and 100.
  EXPECT_EQ(s[1]["pct"], 20);
  EXPECT_EQ(s[2]["pct"], 100);
  EXPECT_EQ(s[3], (Json{{"type", "studio_summary"}, {"state", "done"}, {"pct", 100}, {"name", "meeting.mp4"},
                        {"summary", "Встреча."}, {"key_points", {"план"}}, {"action_items", Json::array()},
                        {"ok", true}, {"error", ""}, {"chunks", 1}}));
  EXPECT_EQ(q.summary_result()["available"], true);
  // An unknown format falls back to md here and the reply says so, whereas export_result refuses
  // one.
  const Json e = q.export_summary("pdf");
  EXPECT_EQ(e, (Json{{"ok", true}, {"out", (j.dir / "meeting.protocol.md").string()}, {"fmt", "md"}}));
  EXPECT_EQ(core::read_file(j.dir / "meeting.protocol.md"),
            "# Протокол — meeting\n\n## Кратко\nВстреча.\n\n## Тезисы\n- план\n\n## Задачи\n—\n");
  // Again: its own file is replaced; a file the user made under that name is kept.
  EXPECT_EQ(q.export_summary("md")["out"], (j.dir / "meeting.protocol.md").string());
  core::atomic_write(j.dir / "meeting.protocol.txt", "мои заметки\n");
  EXPECT_EQ(q.export_summary("txt")["out"], (j.dir / "meeting.protocol (2).txt").string());
  EXPECT_EQ(core::read_file(j.dir / "meeting.protocol.txt"), "мои заметки\n");
  // A failed protocol replaces the good one; the export is then refused.
  llm->answer("");
  q.summarize();
  EXPECT_EQ(j.seen().back(), (Json{{"type", "studio_summary"}, {"state", "error"}, {"pct", 0},
                                   {"name", "meeting.mp4"}, {"error", "пустой ответ модели"}}));
  EXPECT_EQ(q.summary_result()["ok"], false);
  EXPECT_EQ(q.export_summary()["error"], "протокол ещё не готов — сначала постройте его");
  // Selecting resets the protocol without a push.
  const std::size_t before = j.seen().size();
  // Result 0 is the one already active, and selecting it again still clears the protocol.
  q.select_result(0);
  EXPECT_EQ(q.summary_result(), (Json{{"available", false}}));
  EXPECT_EQ(q.summary_status(), (Json{{"state", "idle"}, {"pct", 0}}));
  EXPECT_EQ(j.seen().size(), before);

  Jobs none;
  // This fixture has neither a summarizer nor a transcript. The reply names the model, so that
  // check comes first.
  EXPECT_EQ(none.build().summarize()["error"], "AI-протокол недоступен (LLM не настроен)");
}


// The job works on its own copy of the transcript, and its result is dropped if another transcript
// has become active by the end. The gate stops the model in mid-call so that the edit and the
// selection fall inside the job.
TEST(StudioJobs, ProtocolStaysWithItsTranscript) {
  Jobs j;
  auto llm = std::make_shared<testsupport::GatedLlm>();
  j.opt.summarizer = std::make_shared<core::summarize::Summarizer>(llm);
  StudioJobs& q = j.build();
  q.start_batch({j.file("one.wav"), j.file("two.wav")});
  q.wait_idle();
  llm->gate->close();
  llm->answer("## Кратко\nпро два");
  ASSERT_EQ(q.summarize()["ok"], true);
  // Once the model call is waiting, the prompt has been built. An edit made before that could get
  // into it and fail the last check.
  llm->gate->wait_for_waiter();
  EXPECT_EQ(q.summarize()["error"], "протокол уже готовится");
  // The editor changes the transcript while the job works on its copy; then another result
  // becomes active: the late protocol is neither kept nor shown.
  q.apply_edits(Json{{"segments", Json::array({Json{{"i", 0}, {"text", "правка"}}})}});
  q.select_result(0);
  llm->gate->release();
  q.wait_idle();
  EXPECT_EQ(q.summary_result(), (Json{{"available", false}}));
  EXPECT_EQ(q.summary_status()["state"], "idle");
  for (const Json& p : j.seen())
    if (p["type"] == "studio_summary") {
      EXPECT_NE(p["state"], "done") << p;
    }
  EXPECT_EQ(llm->calls.at(0).user.find("правка"), std::string::npos);
}

}  // namespace
