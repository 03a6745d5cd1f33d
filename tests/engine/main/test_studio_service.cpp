// The studio as the application builds it: the fetchers and the headless --transcribe.
#include "main/studio_service.hpp"
#include "main/detail/studio_service_detail.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "downloads/zip_maker.hpp"
#include "support/fake_studio.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using core::Json;
using testsupport::seg;

// One headless run over fakes, kept in a temporary folder. The model factory captures this, so the
// struct must stay where it was built. The script is shared with the backend the factory returns,
// so a test can fill in the segments after construction.
struct Headless {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  std::shared_ptr<testsupport::FileScript> script = std::make_shared<testsupport::FileScript>();
  orvel::TranscribeSeams seams;
  int loads = 0;
  // "-" means that no model was asked for, which keeps it apart from the empty path the factory
  // gets when the model is to be loaded by name.
  std::string model_path_at_load = "-";
  std::shared_ptr<core::log::CaptureHandler> log = std::make_shared<core::log::CaptureHandler>();
  std::ostringstream out;

  Headless() {
    // With these three emptied a run asks no mirror; a test sets back the one it is about.
    cfg.asr.model_mirror_url = "";
    cfg.studio.diar_mirror_url = "";
    cfg.studio.ytdlp_mirror_url = "";
    seams.data_dir = dir / "data";
    seams.asr_backends = [this](const std::string&, const core::AsrBackendContext& ctx) {
      ++loads;
      model_path_at_load = ctx.model_path;
      return std::make_shared<testsupport::FakeFileBackend>(script);
    };
    // The logger is shared by the whole process, so the destructor takes the handler off and
    // resets the level, or both would carry over into later tests. INFO is needed for the line
    // about missing diarization models.
    core::log::get("orvel").add_handler(log);
    core::log::get("orvel").set_level(core::log::INFO);
  }
  ~Headless() {
    core::log::get("orvel").remove_handler(log);
    core::log::get("orvel").set_level(core::log::NOTSET);
  }
  // Makes a mono 16 kHz tone with ffmpeg, which must be on the search path. The name may hold a
  // folder, as "src/m.wav" does, so the parent is created first. The quotes keep a blank in the
  // path from splitting the argument.
  std::filesystem::path wav(const std::string& name, int seconds = 10) {
    const auto p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    const std::string cmd = "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                            " -ac 1 -ar 16000 '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }
  // The config and seams are passed as they stand at each call, so a test can change them between
  // runs. The output is not cleared: text of an earlier run stays in front.
  int run(const std::string& path, std::optional<std::string> fmt = std::nullopt,
          std::optional<std::string> out_path = std::nullopt) {
    return orvel::run_transcribe(out, cfg, path, fmt, out_path, seams);
  }
};

TEST(Transcribe, WritesBesideTheSourceWithProgress) {
  Headless h;
  // The file lasts 10 s, so segments ending at 0, 0.04, 0.1 and 0.1 s stand for 0, 0.4, 1 and 1
  // percent. A step is printed only when the whole percent changes, which gives 0, 1 and the
  // closing 100.
  h.script->segments = {seg(0, 0.0, "а"), seg(0, 0.04, "б"), seg(0, 0.1, "в"), seg(0.1, 0.1, "г")};
  const auto src = h.wav("talk.wav");
  ASSERT_EQ(h.run(src.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.dir / "talk.srt"));
  const std::string text = h.out.str();
  // Searching backwards from position 0 compares just the beginning. The processing time that
  // follows differs from run to run, so the line is checked in two pieces around it.
  EXPECT_EQ(text.rfind("Загрузка модели large-v3-turbo…\n\rТранскрипция… 0%\rТранскрипция… 1%\rТранскрипция… 100%\n✅ 4 "
                       "сегмента · 10 с аудио · ",  // the file's length, not the last segment's end
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" с обработки → " + (h.dir / "talk.srt").string() + "\n"), std::string::npos);
}

TEST(Transcribe, FormatsAndOutPath) {
  Headless h;
  h.script->segments = {seg(0, 1, "раз")};
  const auto src = h.wav("a.wav", 2);
  // Upper case is accepted, and the file still gets the extension in lower case.
  h.cfg.studio.default_format = "VTT";
  ASSERT_EQ(h.run(src.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.dir / "a.vtt"));
  // A format given in the call goes before the configured one, and the missing folder "new" is
  // created on the way.
  ASSERT_EQ(h.run(src.string(), "txt", (h.dir / "new" / "x.txt").string()), 0);
  EXPECT_EQ(core::read_file(h.dir / "new" / "x.txt"), "раз\n");
}

// Each of these failures ends in exit code 1 and a log line; no exception reaches the caller.
TEST(Transcribe, HandledFailures) {
  Headless h;
  const std::string missing = (h.dir / "none.wav").string();
  EXPECT_EQ(h.run(missing), 1);
  EXPECT_TRUE(h.log->contains("Студия: файл не найден: " + missing));
  h.dir.write("notes.txt", "x");
  EXPECT_EQ(h.run((h.dir / "notes.txt").string()), 1);
  EXPECT_TRUE(h.log->contains("Студия: формат .txt не поддержан"));
  // Both bad paths are turned down before the model is loaded.
  EXPECT_EQ(h.loads, 0);
  // The link fails at the downloader, as the mirror address is empty and the data folder holds no
  // yt-dlp.exe.
  EXPECT_EQ(h.run("https://example.com/v"), 1);
  EXPECT_TRUE(h.log->contains("Студия: yt-dlp.exe не догружен (манифест yt-dlp недоступен и бинаря нет)"));
  const auto src = h.wav("b.wav", 1);
  // The sound file is good here, so the run gets as far as loading, and the error thrown there is
  // turned into exit code 1.
  h.seams.asr_backends = [](const std::string&, const core::AsrBackendContext&) -> std::shared_ptr<core::AsrBackend> {
    throw core::ASRError("нет модели");
  };
  EXPECT_EQ(h.run(src.string()), 1);
  EXPECT_TRUE(h.log->contains("Не удалось загрузить модель: нет модели"));
}

TEST(Transcribe, LinkThroughTheProvisionedDownloader) {
  Headless h;
  h.script->segments = {seg(0, 1, "раз")};
  const auto media = h.wav("src/m.wav", 2);
  h.cfg.studio.ytdlp_mirror_url = "https://mirror.test/ytdlp.json";
  const std::string exe = "EXE";
  // The manifest's digest is computed from the same bytes that the downloader below hands out, as
  // the two have to match.
  h.seams.net.opener = [&](const std::string&, double) {
    return "{\"version\":\"1\",\"url\":\"https://mirror.test/yt-dlp.exe\",\"sha256\":\"" +
           core::runtime_fetch::sha256_of_bytes(exe) + "\"}";
  };
  h.seams.net.downloader = [&](const std::string&, double, const core::runtime_fetch::ProgressCb&) { return exe; };
  // Plays yt-dlp: it puts a finished file into the folder of the fifth argument and returns 0 for
  // success. The file's stem, "Лекция", is what the run prints as downloaded. The fake depends on
  // the order of the command's arguments.
  h.seams.net.runner = [&](const std::vector<std::string>& cmd, const core::media_fetch::LineCb&) {
    std::filesystem::copy_file(media, std::filesystem::path(cmd[4]).parent_path() / "Лекция.wav");
    return 0;
  };
  h.seams.net.resolver = [](const std::string&) { return std::vector<std::string>{"203.0.113.7"}; };
  ASSERT_EQ(h.run("  https://example.com/lecture  "), 0) << h.out.str();
  EXPECT_EQ(h.out.str().rfind("Загрузка по ссылке…\n  скачано: Лекция\n", 0), 0u) << h.out.str();
  EXPECT_TRUE(std::filesystem::exists(h.dir / "data" / "bin" / "yt-dlp.exe"));
}

/// The model hub's cache of this machine stays out of the run.
struct HubCacheAside {
  core::TempDir hub;
  std::optional<std::string> saved;
  // A model in this machine's own Hugging Face cache could change what is requested or loaded, so
  // HF_HOME points at an empty folder. The variable belongs to the whole process and is put back
  // at the end; one that was not set is unset again, not left empty.
  HubCacheAside() {
    if (const char* old = std::getenv("HF_HOME")) saved = old;
    setenv("HF_HOME", hub.path().c_str(), 1);
  }
  ~HubCacheAside() {
    if (saved) setenv("HF_HOME", saved->c_str(), 1);
    else unsetenv("HF_HOME");
  }
};

/// Serves `zip` at /pack.zip, listed in `manifest` (under `entry` when given) with its digest
/// (or `sha256` when given) and any extra fields.
void serve_pack(testsupport::FileMirror& m, const std::string& manifest, const std::string& zip, const std::string& entry,
                const std::string& sha256, Json extra = Json::object()) {
  m.files["/pack.zip"] = zip;
  extra["version"] = "3";
  extra["url"] = m.url("/pack.zip");
  extra["sha256"] = sha256.empty() ? core::runtime_fetch::sha256_of_bytes(zip) : sha256;
  // Without an entry the fields themselves are the manifest, as for diarization. With
  // "large-v3-turbo" they are nested under that key, next to which other models could be listed.
  m.files[manifest] = (entry.empty() ? extra : Json{{entry, extra}}).dump();
}

// A mirror that fails does not fail the run: the recogniser gets an empty path, loads the model by
// name, and the exit code is still 0.
TEST(Transcribe, SpeechModelFromTheMirror) {
  struct Case {
    const char* name;
    std::string backend;
    bool mirror = true;
    std::string placed = {};       // a file already under models/
    std::string served_name = {};  // the manifest's entry ("": the manifest answers 404)
    std::string marker = "model.bin";
    std::string bad_sha = {};      // served in place of the pack's digest
    std::string model_path = {};   // under models/ as the recogniser loads it; "": by name
    std::vector<std::string> requests = {};
    bool recorded = false;         // the placed model carries its install's completion record
  };
  const std::vector<Case> cases = {
      {.name = "mirror switched off", .backend = "faster_whisper", .mirror = false},
      {.name = "fresh download",
       .backend = "faster_whisper",
       .served_name = "large-v3-turbo",
       .model_path = "large-v3-turbo",
       .requests = {"/models.json", "/pack.zip"}},
      {.name = "whisper.cpp: its own name and marker",
       .backend = "whisper_cpp",
       .served_name = "large-v3-turbo.ggml",
       .marker = "ggml-large-v3-turbo.bin",
       .model_path = "large-v3-turbo.ggml",
       .requests = {"/models.json", "/pack.zip"}},
      {.name = "transducer: its own name and marker",
       .backend = "sherpa",
       .served_name = "parakeet-tdt-0.6b-v3.sherpa",
       .marker = "tokens.txt",
       .model_path = "parakeet-tdt-0.6b-v3.sherpa",
       .requests = {"/models.json", "/pack.zip"}},
      {.name = "already installed: no request",
       .backend = "faster_whisper",
       .placed = "large-v3-turbo/model.bin",
       .model_path = "large-v3-turbo",
       .recorded = true},
      {.name = "installed by an earlier build: checked against the manifest once",
       .backend = "faster_whisper",
       .placed = "large-v3-turbo/model.bin",
       .model_path = "large-v3-turbo",
       .requests = {"/models.json"}},
      {.name = "manifest missing: silent, by name", .backend = "faster_whisper", .requests = {"/models.json"}},
      {.name = "wrong digest: silent, by name",
       .backend = "faster_whisper",
       .served_name = "large-v3-turbo",
       .bad_sha = std::string(64, '0'),
       .requests = {"/models.json", "/pack.zip"}},
  };
  HubCacheAside hub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headless h;
    h.script->segments = {seg(0, 1, "раз")};
    const auto src = h.wav("m.wav", 1);
    testsupport::FileMirror mirror;
    // Output as it stood when the first request arrived: "-" if there was none, empty if nothing
    // had been printed by then. Later requests do not overwrite it.
    std::string printed_at_request = "-";
    mirror.on_request = [&](const testsupport::HttpRequest&) {
      if (printed_at_request == "-") printed_at_request = h.out.str();
    };
    // The marker's name goes into both the pack and the manifest entry. With nothing served, the
    // mirror has no manifest to give and answers 404.
    if (!c.served_name.empty())
      serve_pack(mirror, "/models.json", testsupport::make_zip({{c.marker, "weights"}, {"config.json", "{}"}}),
                 c.served_name, c.bad_sha, {{"marker", c.marker}});
    h.cfg.asr.backend = c.backend;
    h.cfg.asr.model_mirror_url = c.mirror ? mirror.url("/models.json") : "";
    if (!c.placed.empty()) h.dir.write(fs::path("data") / "models" / c.placed, "weights");
    // The record lies in the model's own folder, beside the marker. With it the run makes no
    // request. Without it the manifest is asked once, and even a 404 leaves the placed model in
    // use.
    if (c.recorded)
      h.dir.write(fs::path("data") / "models" / fs::path(c.placed).parent_path() / core::runtime_fetch::kCompletionRecord, "{}");

    ASSERT_EQ(h.run(src.string()), 0) << h.out.str();

    EXPECT_EQ(h.model_path_at_load, c.model_path.empty() ? "" : (h.dir / "data" / "models" / c.model_path).string());
    // The full list in order: the manifest, then the pack, with no second try after a 404 or a
    // wrong digest.
    EXPECT_EQ(mirror.targets(), c.requests);
    if (!c.model_path.empty()) {
      EXPECT_TRUE(fs::is_regular_file(h.dir / "data" / "models" / c.model_path / c.marker));
    }
    // Downloads run silently, before the loading line.
    EXPECT_EQ(printed_at_request, c.requests.empty() ? "-" : "");
    EXPECT_EQ(h.out.str().rfind("Загрузка модели large-v3-turbo…\n\rТранскрипция… ", 0), 0u) << h.out.str();
    EXPECT_FALSE(h.log->contains("transcribe: зеркало модели недоступно"));
  }
}

// Speakers are optional: when the models cannot be had, the run logs the reason, still writes the
// transcript and returns 0.
TEST(Transcribe, DiarizationModelsFromTheMirror) {
  const std::string both = testsupport::make_zip({{"segmentation.onnx", "seg"}, {"embedding.onnx", "emb"}});
  struct Case {
    const char* name;
    bool diarize = true;
    bool mirror = true;
    bool serve = true;
    bool placed = false;     // both models already in models/diar
    bool recorded = false;   // with their install's completion record
    bool user_files = false; // [studio] names two existing model files elsewhere
    std::string zip = {};    // "": both models
    std::vector<std::string> requests = {};
    std::string failure = {};  // the info line's reason; "": none
  };
  const std::vector<Case> cases = {
      {.name = "missing models downloaded", .requests = {"/diar_models.json", "/pack.zip"}},
      {.name = "already present: no request", .placed = true, .recorded = true},
      {.name = "present from an earlier build: checked against the manifest once",
       .serve = false,
       .placed = true,
       .requests = {"/diar_models.json"}},
      {.name = "the user's own files: no request", .user_files = true},
      {.name = "diarization off", .diarize = false},
      {.name = "no mirror: no request", .mirror = false},
      {.name = "manifest missing",
       .serve = false,
       .requests = {"/diar_models.json"},
       .failure = "манифест моделей диаризации недоступен или пуст"},
      {.name = "pack without the embedding model",
       .zip = testsupport::make_zip({{"segmentation.onnx", "seg"}}),
       .requests = {"/diar_models.json", "/pack.zip"},
       .failure = "после распаковки нет обоих файлов моделей диаризации"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headless h;
    h.script->segments = {seg(0, 1, "раз")};
    const auto src = h.wav("d.wav", 1);
    testsupport::FileMirror mirror;
    if (c.serve) serve_pack(mirror, "/diar_models.json", c.zip.empty() ? both : c.zip, "", "");
    const fs::path diar = h.dir / "data" / "models" / "diar";
    if (c.placed) {
      h.dir.write(fs::path("data") / "models" / "diar" / "segmentation.onnx", "s");
      h.dir.write(fs::path("data") / "models" / "diar" / "embedding.onnx", "e");
      if (c.recorded) h.dir.write(fs::path("data") / "models" / "diar" / core::runtime_fetch::kCompletionRecord, "{}");
    }
    if (c.user_files) {
      h.dir.write("own/seg.onnx", "s");
      h.dir.write("own/emb.onnx", "e");
      h.cfg.studio.diar_segmentation_model = (h.dir / "own" / "seg.onnx").string();
      h.cfg.studio.diar_embedding_model = (h.dir / "own" / "emb.onnx").string();
    }
    h.cfg.studio.diarize = c.diarize;
    h.cfg.studio.diar_mirror_url = c.mirror ? mirror.url("/diar_models.json") : "";

    ASSERT_EQ(h.run(src.string()), 0) << h.out.str();

    EXPECT_EQ(mirror.targets(), c.requests);
    // The diarization line appears just where a request is expected and, unlike the speech model's
    // download, comes after the loading line.
    const std::string line = "Загрузка модели large-v3-turbo…\n" +
                             std::string(c.requests.empty() ? "" : "Загрузка моделей диаризации…\n") +
                             "\rТранскрипция… ";
    EXPECT_EQ(h.out.str().rfind(line, 0), 0u) << h.out.str();
    // Models placed without a record cause a request too, but the manifest is missing there and no
    // pack arrives, so the pack's contents are not expected in that case.
    const bool fetched = !c.requests.empty() && c.failure.empty() && !c.placed;
    if (fetched) {
      EXPECT_EQ(core::read_file(diar / "segmentation.onnx"), "seg");
      EXPECT_EQ(core::read_file(diar / "embedding.onnx"), "emb");
    }
    EXPECT_EQ(h.log->contains("transcribe: модели диаризации не догружены (" + c.failure + ") — без спикеров"),
              !c.failure.empty());
    EXPECT_TRUE(fs::exists(h.dir / "d.srt"));
  }
}

TEST(StudioFetchers, EmptyMirrorAndDiarizationChoice) {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  cfg.studio.ytdlp_mirror_url = "";
  cfg.studio.diar_mirror_url = "";
  auto live = std::make_shared<core::LiveConfig>(cfg);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "models" / "diar");
  // The program is in place, yet the empty mirror address is enough to make import by link
  // unavailable.
  core::write_file(dir / "bin" / "yt-dlp.exe", "present");
  orvel::StudioFetchers f(live, orvel::StudioFolders::under(dir.path()));
  const auto r = f._studio_url_fetcher("https://example.com/x", nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "импорт по ссылке недоступен (yt-dlp.exe не догружен с зеркала)");
  // True means that the run can go on: speakers are not wanted, or both models are there. An
  // explicit choice goes before the config, and nullopt leaves it to the config.
  EXPECT_TRUE(f._studio_diar_fetcher(false, nullptr));
  EXPECT_TRUE(f._studio_diar_fetcher(std::nullopt, nullptr));  // [studio] diarize is off
  EXPECT_FALSE(f._studio_diar_fetcher(true, nullptr));         // wanted, missing, no mirror
  core::write_file(dir / "models" / "diar" / "segmentation.onnx", "s");
  core::write_file(dir / "models" / "diar" / "embedding.onnx", "e");
  EXPECT_TRUE(f._studio_diar_fetcher(true, nullptr));
  // A default StudioCfg names no model files of its own, so the path comes from the folder passed
  // in.
  const auto d = orvel::_build_diarizer(core::StudioCfg{}, dir / "models" / "diar");
  EXPECT_EQ(d->cfg().segmentation_model, (dir / "models" / "diar" / "segmentation.onnx").string());
  EXPECT_EQ(d->cfg().cluster_threshold, 0.7);
  core::StudioCfg zero;
  // Zero counts as not set and gives the same 0.7 as the default.
  zero.diar_cluster_threshold = 0;
  EXPECT_EQ(orvel::_build_diarizer(zero, dir.path())->cfg().cluster_threshold, 0.7);
}

}  // namespace
