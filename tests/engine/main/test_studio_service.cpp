// The studio as the application builds it: the fetchers and the headless --transcribe.
#include "main/studio_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "support/fake_studio.hpp"

namespace {

using testsupport::seg;

struct Headless {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  std::shared_ptr<testsupport::FileScript> script = std::make_shared<testsupport::FileScript>();
  orvel::TranscribeSeams seams;
  int loads = 0;
  std::shared_ptr<core::log::CaptureHandler> log = std::make_shared<core::log::CaptureHandler>();
  std::ostringstream out;

  Headless() {
    cfg.asr.model_mirror_url = "";
    cfg.studio.diar_mirror_url = "";
    cfg.studio.ytdlp_mirror_url = "";
    seams.data_dir = dir / "data";
    seams.load_asr = [this](const core::Config&) {
      ++loads;
      return testsupport::file_asr(script);
    };
    core::log::get("orvel").add_handler(log);
    core::log::get("orvel").set_level(core::log::INFO);
  }
  ~Headless() {
    core::log::get("orvel").remove_handler(log);
    core::log::get("orvel").set_level(core::log::NOTSET);
  }
  std::filesystem::path wav(const std::string& name, int seconds = 10) {
    const auto p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    const std::string cmd = "ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
                            " -ac 1 -ar 16000 '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }
  int run(const std::string& path, std::optional<std::string> fmt = std::nullopt,
          std::optional<std::string> out_path = std::nullopt) {
    return orvel::run_transcribe(out, cfg, path, fmt, out_path, seams);
  }
};

TEST(Transcribe, WritesBesideTheSourceWithProgress) {
  Headless h;
  h.script->segments = {seg(0, 0.0, "а"), seg(0, 0.04, "б"), seg(0, 0.1, "в"), seg(0.1, 0.1, "г")};
  const auto src = h.wav("talk.wav");
  ASSERT_EQ(h.run(src.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.dir / "talk.srt"));
  const std::string text = h.out.str();
  EXPECT_EQ(text.rfind("Загрузка модели large-v3-turbo…\n\rТранскрипция… 0%\rТранскрипция… 1%\rТранскрипция… 100%\n✅ 4 "
                       "сегментов · 0 c аудио · ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" c обработки → " + (h.dir / "talk.srt").string() + "\n"), std::string::npos);
}

TEST(Transcribe, FormatsAndOutPath) {
  Headless h;
  h.script->segments = {seg(0, 1, "раз")};
  const auto src = h.wav("a.wav", 2);
  h.cfg.studio.default_format = "VTT";
  ASSERT_EQ(h.run(src.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(h.dir / "a.vtt"));
  ASSERT_EQ(h.run(src.string(), "txt", (h.dir / "new" / "x.txt").string()), 0);
  EXPECT_EQ(core::read_file(h.dir / "new" / "x.txt"), "раз\n");
}

TEST(Transcribe, HandledFailures) {
  Headless h;
  const std::string missing = (h.dir / "none.wav").string();
  EXPECT_EQ(h.run(missing), 1);
  EXPECT_TRUE(h.log->contains("Студия: файл не найден: " + missing));
  h.dir.write("notes.txt", "x");
  EXPECT_EQ(h.run((h.dir / "notes.txt").string()), 1);
  EXPECT_TRUE(h.log->contains("Студия: формат .txt не поддержан"));
  EXPECT_EQ(h.loads, 0);
  EXPECT_EQ(h.run("https://example.com/v"), 1);
  EXPECT_TRUE(h.log->contains("Студия: yt-dlp.exe не догружен (манифест yt-dlp недоступен и бинаря нет)"));
  const auto src = h.wav("b.wav", 1);
  h.seams.load_asr = [](const core::Config&) -> std::shared_ptr<core::ASR> { throw core::ASRError("нет модели"); };
  EXPECT_EQ(h.run(src.string()), 1);
  EXPECT_TRUE(h.log->contains("Не удалось загрузить модель: нет модели"));
}

TEST(Transcribe, LinkThroughTheProvisionedDownloader) {
  Headless h;
  h.script->segments = {seg(0, 1, "раз")};
  const auto media = h.wav("src/m.wav", 2);
  h.cfg.studio.ytdlp_mirror_url = "https://mirror.test/ytdlp.json";
  const std::string exe = "EXE";
  h.seams.net.opener = [&](const std::string&, double) {
    return "{\"version\":\"1\",\"url\":\"https://mirror.test/yt-dlp.exe\",\"sha256\":\"" +
           core::runtime_fetch::sha256_of_bytes(exe) + "\"}";
  };
  h.seams.net.downloader = [&](const std::string&, double, const core::runtime_fetch::ProgressCb&) { return exe; };
  h.seams.net.runner = [&](const std::vector<std::string>& cmd, const core::media_fetch::LineCb&) {
    std::filesystem::copy_file(media, std::filesystem::path(cmd[4]).parent_path() / "Лекция.wav");
    return 0;
  };
  ASSERT_EQ(h.run("  https://example.com/lecture  "), 0) << h.out.str();
  EXPECT_EQ(h.out.str().rfind("Загрузка по ссылке…\n  скачано: Лекция\n", 0), 0u) << h.out.str();
  EXPECT_TRUE(std::filesystem::exists(h.dir / "data" / "bin" / "yt-dlp.exe"));
}

TEST(StudioFetchers, EmptyMirrorAndDiarizationChoice) {
  core::TempDir dir;
  core::Config cfg = core::Config::defaults();
  cfg.studio.ytdlp_mirror_url = "";
  cfg.studio.diar_mirror_url = "";
  auto live = std::make_shared<core::LiveConfig>(cfg);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "models" / "diar");
  core::write_file(dir / "bin" / "yt-dlp.exe", "present");
  orvel::StudioFetchers f(live, orvel::StudioFolders::under(dir.path()));
  const auto r = f._studio_url_fetcher("https://example.com/x", nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "импорт по ссылке недоступен (yt-dlp.exe не догружен с зеркала)");
  EXPECT_TRUE(f._studio_diar_fetcher(false, nullptr));
  EXPECT_TRUE(f._studio_diar_fetcher(std::nullopt, nullptr));  // [studio] diarize is off
  EXPECT_FALSE(f._studio_diar_fetcher(true, nullptr));         // wanted, missing, no mirror
  core::write_file(dir / "models" / "diar" / "segmentation.onnx", "s");
  core::write_file(dir / "models" / "diar" / "embedding.onnx", "e");
  EXPECT_TRUE(f._studio_diar_fetcher(true, nullptr));
  const auto d = orvel::_build_diarizer(core::StudioCfg{}, dir / "models" / "diar");
  EXPECT_EQ(d->cfg().segmentation_model, (dir / "models" / "diar" / "segmentation.onnx").string());
  EXPECT_EQ(d->cfg().cluster_threshold, 0.7);
  core::StudioCfg zero;
  zero.diar_cluster_threshold = 0;
  EXPECT_EQ(orvel::_build_diarizer(zero, dir.path())->cfg().cluster_threshold, 0.7);
}

}  // namespace
