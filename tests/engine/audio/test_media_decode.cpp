#include "core/audio/media_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/audio/ffmpeg_api.hpp"
#include "support/shell.hpp"

using core::media::decode_file;
using core::media::MediaDecodeError;
using testsupport::run_command;
using testsupport::sh_quote;

namespace {

/// Media made once per suite with the ffmpeg command line: a 440 Hz stereo tone of 1.5 s.
class MediaDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new core::TempDir("media-");
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2";
    const std::pair<const char*, const char*> made[] = {
        {"tone.wav", ""},
        {"tone.mp3", ""},
        {"tone.opus", "-c:a libopus"},
        {"tone.m4a", "-c:a aac"},
        {"tone.webm", "-c:a libopus"},
    };
    for (const auto& [name, codec] : made)
      make(std::string(tone) + " " + codec, name);
    make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 " + tone, "video.mkv");
    make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 -f lavfi -i sine=frequency=440:duration=1.5 -shortest",
         "video.mp4");
    make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -an", "silent.mkv");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static void make(const std::string& args, const std::string& name) {
    const auto r = run_command("ffmpeg -hide_banner -loglevel error -y " + args + " " + sh_quote((*dir_ / name).string()) +
                               " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static core::TempDir* dir_;
};
core::TempDir* MediaDecode::dir_ = nullptr;

/// Upward zero crossings per second: a pure tone's frequency.
double pitch(const std::vector<float>& s, int rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings * static_cast<double>(rate) / static_cast<double>(s.size());
}

}  // namespace

TEST_F(MediaDecode, AudioAndVideoDecodeToMonoAtTheAskedRate) {
  for (const char* name : {"tone.wav", "tone.mp3", "tone.opus", "tone.m4a", "tone.webm", "video.mkv", "video.mp4"}) {
    const auto s = decode_file(path(name), 16000);
    // 1.5 s; lossy codecs add a little padding at the ends.
    EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 1600.0) << name;
    EXPECT_NEAR(pitch(s, 16000), 440.0, 8.0) << name;
  }
  const auto at8k = decode_file(path("tone.wav"), 8000);
  EXPECT_NEAR(static_cast<double>(at8k.size()), 12000.0, 10.0);
  EXPECT_NEAR(pitch(at8k, 8000), 440.0, 8.0);
}

TEST_F(MediaDecode, RefusesWhatIsNoDecodableAudioFile) {
  struct Case {
    std::string path;
    std::string message_start;
  } cases[] = {
      {path("silent.mkv"), "в файле нет звуковой дорожки: "},
      {path("missing.wav"), "файл не найден: "},
      {dir_->path().string(), "файл не найден: "},
      {"concat:" + path("tone.wav") + "|" + path("tone.wav"), "файл не найден: "},
      {dir_->write("junk.wav", "not audio at all").string(), "не удалось открыть медиафайл: "},
  };
  for (const auto& c : cases) {
    try {
      decode_file(c.path, 16000);
      ADD_FAILURE() << c.path;
    } catch (const MediaDecodeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

// FFmpeg's libraries bound at run time: every function found in the installed ones, and a
// missing or foreign library refused with a message that names it.
TEST(MediaDecodeBinding, TheInstalledLibrariesProvideEveryFunction) {
  namespace m = core::media;
  const m::FfmpegApi api = m::detail::bind_ffmpeg(m::detail::ffmpeg_libraries());
#define QUILLORY_FFMPEG_CHECK(name) EXPECT_NE(api.name, nullptr) << #name;
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_CHECK)
#undef QUILLORY_FFMPEG_CHECK
  EXPECT_EQ(&m::ffmpeg_api(), &m::ffmpeg_api());
}

TEST(MediaDecodeBinding, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    std::vector<std::string> files;
    const char* says;
  };
  const Case cases[] = {
      {{"libavformat-not-installed.so.59"},
       "не удалось загрузить библиотеку FFmpeg (нужны пакеты libavformat и libswresample): libavformat-not-installed.so.59"},
      {{"libz.so.1"}, "в библиотеках FFmpeg нет функций: av_channel_layout_copy, av_channel_layout_default"},
  };
  for (const Case& c : cases) {
    try {
      core::media::detail::bind_ffmpeg(c.files);
      ADD_FAILURE() << c.files.front() << " was accepted";
    } catch (const core::media::MediaDecodeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
