// The studio's requests through a real WebSocket page: a batch of a file and a link (yt-dlp
// provisioned from a loopback mirror and run for real), editing, export and the protocol.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fsutil.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "core/studio/studio_jobs.hpp"
#include "main/studio_service.hpp"
#include "main/detail/studio_service_detail.hpp"
#include "support/bridge_fixture.hpp"
#include "support/fake_llm_backend.hpp"
#include "support/fake_studio.hpp"
#include "support/http_server.hpp"
#include "support/ws_page.hpp"

namespace {

using core::Json;
using testsupport::seg;


// True only when the command exits with 0. Callers put paths in single quotes, so a path
// containing a single quote would break the command.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Builds a shell script that plays the downloader. It records its arguments one per line, takes
// the value after -o as the output template and copies media into that folder. Progress comes with
// "\n", "\r" and "\r\n" endings and partly on stderr, so the reader must cope with all of these.
// The title contains ':' and '?', and a leftover .part file must not be taken for the result.
std::string fake_downloader(const std::filesystem::path& args_file, const std::filesystem::path& media) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n"
         "for a; do out=\"$a\"; [ \"$a\" = -o ] && take=1 && continue; [ -n \"$take\" ] && o=\"$a\" && take=; done\n"
         "dir=$(dirname \"$o\")\n"
         "printf '[download]   0.0%% of 1MiB\\n'\n"
         "printf '[download]   1.9%%\\r'\n"
         "printf '[download]  45.9%% at 2MiB/s\\r\\n'\n"
         "printf '[download] 100%% of 1MiB\\n' >&2\n"
         "cp '" + media.string() + "' \"$dir/Talk: one?.m4a\"\n"
         "printf x > \"$dir/a.part\"\n";
}

TEST(StudioThroughAPage, BatchEditExportAndProtocol) {
  testsupport::Bridge f;
  f.make_data_folder();
  const auto media = f.dir / "media";
  std::filesystem::create_directories(media);
  const auto mp4 = media / "meeting.mp4";
  // A real file of three seconds with sound and picture, because decoding is not faked. This needs
  // ffmpeg on the path.
  ASSERT_TRUE(sh("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=3 -f lavfi -i color=size=64x64:d=3 "
                 "-shortest -ac 1 '" + mp4.string() + "'"));
  const auto m4a = f.dir / "source.m4a";
  ASSERT_TRUE(sh("ffmpeg -loglevel error -f lavfi -i sine=frequency=300:duration=2 -c:a aac '" + m4a.string() + "'"));

  // The mirror serves the downloader and its manifest.
  const std::string exe = fake_downloader(f.dir / "args.txt", m4a);
  // The manifest must contain the server's own address, which exists only after construction. The
  // handler therefore goes through this pointer, set below before the first request can arrive.
  testsupport::HttpServer* self = nullptr;
  testsupport::HttpServer mirror([&](const testsupport::HttpRequest& r) {
    // The manifest's hash is computed from the same bytes the other branch serves, so the two stay
    // in step when the script changes.
    if (r.target == "/ytdlp.json")
      return testsupport::RawReply::full(200, Json{{"version", "2024.12.06"},
                                               {"url", self->url("/yt-dlp.exe")},
                                               {"sha256", core::runtime_fetch::sha256_of_bytes(exe)}}
                                              .dump());
    return testsupport::RawReply::full(200, exe);
  });
  self = &mirror;
  // Set before the live configuration and the engine are created from f.cfg below.
  f.cfg.studio.ytdlp_mirror_url = mirror.url("/ytdlp.json");
  f.cfg.studio.diarize = false;

  auto script = std::make_shared<testsupport::FileScript>();
  // Three segments of one second each; the edits further down address them by index 0 to 2.
  script->segments = {seg(0, 1, "раз"), seg(1, 2, "два"), seg(2, 3, "три")};
  auto llm = std::make_shared<testsupport::GatedLlm>();
  auto live = std::make_shared<core::LiveConfig>(f.cfg);
  const auto folders = orvel::StudioFolders::under(f.data());
  orvel::StudioNet net;
  net.resolver = [](const std::string&) { return std::vector<std::string>{"203.0.113.7"}; };  // no outside lookup
  auto fetchers = std::make_shared<orvel::StudioFetchers>(live, folders, net);
  core::studio::StudioEngine::Options eo;  // the real FFmpeg decoder
  // Recognition is scripted while decoding is real, so the text is predictable but the audio path
  // is exercised.
  auto engine =
      std::make_shared<core::studio::StudioEngine>(testsupport::file_asr(script), f.cfg.studio, std::move(eo));
  core::studio::StudioJobsOptions jo;
  // Captures the fixture by reference, so the fixture has to outlive any job that may still push.
  jo.broadcast = [&f](const Json& m) { f.server.broadcast(m); };
  jo.summarizer = std::make_shared<core::summarize::Summarizer>(llm);
  jo.url_fetcher = [fetchers](const std::string& url, const core::studio::FetchProgressCb& cb) {
    return std::optional(fetchers->_studio_url_fetcher(url, cb));
  };
  jo.diar_fetcher = [fetchers](std::optional<bool> d, const core::studio::FetchProgressCb& cb) {
    return fetchers->_studio_diar_fetcher(d, cb);
  };
  // The test folder is passed as a root, so a target under it is accepted later, while one in /etc
  // is refused.
  jo.check_out = [&f](const std::string& out, const std::string& source) {
    return core::studio::check_out_path(out, source, f.dir.path(), {f.data()});
  };
  // The jobs object has to be in the options before build(), which creates the bridge from them.
  f.opt.studio.studio_jobs = std::make_shared<core::studio::StudioJobs>(engine, jo);
  f.build();
  ASSERT_TRUE(f.server.start());
  testsupport::WsPage page(f.server.bound_port(), "/studio?token=t");

  // Sends one request and unwraps the reply's "data", the part the expectations compare.
  auto call = [&page](Json r) { return page.call(std::move(r))["data"]; };
  // A path of spaces counts as missing. No job is started, as the idle status right after shows.
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_transcribe"}, {"path", "  "}}),
            (Json{{"ok", false}, {"error", "не указан путь к файлу"}}));
  EXPECT_EQ(call({{"type", "get"}, {"name", "studio_status"}}), (Json{{"available", true}, {"state", "idle"}, {"pct", 0}}));
  const std::string link = "https://example.com/watch?v=42";
  // The blank entry is dropped without failing the batch: three paths give a queue of 2.
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_transcribe_batch"}, {"paths", {mp4.string(), " ", link}}}),
            (Json{{"ok", true}, {"started", true}, {"queued", 2}}));

  // The pushes of both items, in order.
  std::vector<Json> pushes;
  // The limit and the null check end the loop if pushes stop coming, so a stuck job fails the test
  // instead of hanging it. Each item ends with its own "done"; the queue index counts from 1, so 2
  // marks the last.
  for (int i = 0; i < 60; ++i) {
    Json p = page.push("studio");
    if (p.is_null()) break;
    pushes.push_back(p);
    if (p["state"] == "done" && p["queue"]["index"] == 2) break;
  }
  // Runs of the same state are reduced to one, since the number of progress pushes may vary. Only
  // the link goes through "downloading".
  std::vector<std::string> phases;
  for (const Json& p : pushes)
    if (phases.empty() || phases.back() != p["state"].get<std::string>()) phases.push_back(p["state"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"transcribing", "exporting", "done", "downloading", "transcribing",
                                              "exporting", "done"}));
  const Json& first_done = pushes[std::find_if(pushes.begin(), pushes.end(), [](const Json& p) {
                                    return p["state"] == "done";
                                  }) - pushes.begin()];
  EXPECT_EQ(first_done["out"], (media / "meeting.srt").string());
  EXPECT_TRUE(std::filesystem::exists(media / "meeting.srt"));
  std::vector<Json> downloads;
  for (const Json& p : pushes)
    if (p["state"] == "downloading") downloads.push_back(p["pct"]);
  // The downloader's own install (bytes), then its percentages, then the end.
  EXPECT_EQ(downloads.front(), 0);
  EXPECT_EQ(downloads.back(), 100.0);
  // The script prints 45.9% and the page gets 45: fractions are cut off, not rounded up to 46.
  EXPECT_NE(std::find(downloads.begin(), downloads.end(), Json(45.0)), downloads.end());
  const Json& last = pushes.back();
  // The displayed name loses ':' and '?', while the file on disk keeps the title as the downloader
  // wrote it.
  EXPECT_EQ(last["name"], "Talk one");
  const std::filesystem::path link_srt = last["out"].get<std::string>();
  EXPECT_EQ(link_srt.filename(), "Talk: one?.srt");
  EXPECT_TRUE(std::filesystem::exists(link_srt));
  // The result lies one level below the downloads folder, in a subfolder of its own.
  EXPECT_EQ(link_srt.parent_path().parent_path(), folders.downloads);
  const std::string args = core::read_file(f.dir / "args.txt");
  // The downloader reaches the network only through the engine's proxy for that download.
  EXPECT_NE(args.find("--ignore-config\n--proxy\nhttp://127.0.0.1:"), std::string::npos) << args;
  // The "--" ends the options, so a link starting with a dash could not be read as one.
  EXPECT_NE(args.find("\n--\n" + link + "\n"), std::string::npos) << args;
  EXPECT_EQ(call({{"type", "get"}, {"name", "studio_status"}})["state"], "done");

  // The file's result, edited: speakers given, 2 merged into 0, 0 named.
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_select"}, {"index", 0}}),
            (Json{{"ok", true}, {"index", 0}, {"name", "meeting.mp4"}}));
  // The segments get speakers 0, 2 and 1. Merging 2 into 0 then gives 0, 0, 1.
  Json edits{{"segments", Json::array({Json{{"i", 0}, {"speaker", 0}}, Json{{"i", 1}, {"speaker", 2}},
                                       Json{{"i", 2}, {"speaker", 1}}})}};
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_edit"}, {"edits", edits}}), (Json{{"ok", true}, {"segments", 3}}));
  edits = Json{{"merge", Json::array({Json{{"from", 2}, {"into", 0}}})}, {"speaker_names", {{"0", "Анна"}}}};
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_edit"}, {"edits", edits}})["ok"], true);
  // Edits must be an object; an array gets an error reply, not a dropped connection.
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_edit"}, {"edits", Json::array({1})}})["error"],
            "неверный формат правок");
  // The format is accepted in any case and reported in lower case. Without "out" the file is
  // placed beside the source.
  Json reply = call({{"type", "cmd"}, {"name", "studio_export"}, {"format", "TXT"}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"out", (media / "meeting.txt").string()}, {"fmt", "txt"}}));
  // Neighbouring segments of one speaker share a heading, so "раз" and "два" both stand under
  // Анна. The unnamed speaker 1 is shown as number 2, because labels count from 1.
  EXPECT_EQ(core::read_file(media / "meeting.txt"), "Анна:\nраз\nдва\n\nСпикер 2:\nтри\n");
  reply = call({{"type", "cmd"}, {"name", "studio_export"}, {"format", "srt"}, {"out", "/etc/passwd.srt"}});
  EXPECT_EQ(reply, (Json{{"ok", false}, {"error", core::studio::kOutPathRefused}}));
  const auto chosen = f.dir / "Documents" / "out.vtt";
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_export"}, {"format", "vtt"}, {"out", chosen.string()}})["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(chosen));

  // The protocol: a second start while it is built is refused.
  llm->gate->close();
  llm->answer("## Кратко\nВстреча о плане.\n## Тезисы\n- план\n## Задачи\n- Анна: отчёт");
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_summarize"}}), (Json{{"ok", true}, {"started", true}}));
  // Waits until the job has really reached the model; only then is the refusal below certain to
  // meet a running job.
  llm->gate->wait_for_waiter();
  EXPECT_EQ(call({{"type", "cmd"}, {"name", "studio_summarize"}}),
            (Json{{"ok", false}, {"error", "протокол уже готовится"}}));
  llm->gate->release();
  Json s;
  // Skips progress pushes until a final state; a null also ends the loop, so a missing push cannot
  // hang it.
  do s = page.push("studio_summary");
  while (!s.is_null() && s["state"] == "summarizing");
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["action_items"], Json::array({"Анна: отчёт"}));
  // An unsupported format falls back to Markdown, and the reply's "fmt" says what was really
  // written.
  reply = call({{"type", "cmd"}, {"name", "studio_export_summary"}, {"format", "pdf"}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"out", (media / "meeting.protocol.md").string()}, {"fmt", "md"}}));
  EXPECT_EQ(core::read_file(media / "meeting.protocol.md").rfind("# Протокол — meeting\n\n## Кратко\n", 0), 0u);
  EXPECT_EQ(call({{"type", "get"}, {"name", "studio_summary"}})["available"], true);
  std::thread stopper([&] { f.server.stop(); });
  // The server has fully stopped before the page and the fixture go out of scope.
  stopper.join();
}

}  // namespace
