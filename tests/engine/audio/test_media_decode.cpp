#include "core/audio/media_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/audio/ffmpeg_api.hpp"
#include "support/shell.hpp"
#include "support/tone_pitch.hpp"

using core::media::decode_file;
using core::media::MediaDecodeError;
using testsupport::run_command;
using testsupport::sh_quote;

namespace {

/// One file per container and the audio codec it usually carries, made by the ffmpeg command
/// line: a 440 Hz stereo tone of 1.5 s, alone or beside a small test picture.
struct Fixture {
  const char* name;
  const char* args;  // after the tone (and the picture, for the video files)
};
const Fixture kAudioFixtures[] = {
    {"tone.wav", ""},
    {"tone.mp3", ""},
    {"tone.m4a", "-c:a aac"},
    {"tone.aac", "-c:a aac"},
    {"tone.flac", ""},
    {"tone.opus", "-c:a libopus"},
    {"tone.ogg", "-c:a libvorbis"},
    {"tone.oga", "-c:a flac"},
    {"tone.webm", "-c:a libopus"},
    {"tone.wma", "-c:a wmav2"},
};
const Fixture kVideoFixtures[] = {
    {"video.mp4", "-c:v libx264 -c:a aac"},
    {"video.m4v", "-f mp4 -c:v mpeg4 -c:a aac"},
    {"video.mov", "-c:v libx264 -c:a aac"},
    {"video-pcm.mov", "-c:v libx264 -c:a pcm_s16be"},
    {"video.avi", "-c:v mpeg4 -c:a libmp3lame"},
    {"video-ac3.avi", "-c:v mpeg4 -c:a ac3"},
    {"video.flv", "-c:v flv -c:a libmp3lame"},
    {"video-h264.flv", "-c:v libx264 -c:a aac"},
    {"video.wmv", "-c:v wmv2 -c:a wmav2"},
    {"video.mkv", "-c:v libx264 -c:a libvorbis"},
    {"video-ac3.mkv", "-c:v libx264 -c:a ac3"},
    {"video-dts.mkv", "-c:v libx264 -c:a dca -strict -2"},
    {"video.ts", "-c:v mpeg2video -c:a mp2"},
    {"video-aac.ts", "-c:v libx264 -c:a aac"},
    {"video-ac3.ts", "-c:v mpeg2video -c:a ac3"},
    {"video-eac3.ts", "-c:v mpeg2video -c:a eac3"},
};

std::string suffix(const std::string& name) { return name.substr(name.rfind('.')); }

class MediaDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new core::TempDir("media-");
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 ";
    const std::string picture = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 ";
    for (const Fixture& f : kAudioFixtures) make(tone + f.args, f.name);
    for (const Fixture& f : kVideoFixtures) make(picture + tone + f.args, f.name);
    make(picture + "-f lavfi -i sine=frequency=440:duration=1.5 -shortest", "mono-shortest.mp4");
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

using testsupport::tone_pitch;

}  // namespace

TEST_F(MediaDecode, EveryAcceptedSuffixDecodesToMonoAtTheAskedRate) {
  std::vector<std::string> names = {"mono-shortest.mp4"};
  for (const Fixture& f : kAudioFixtures) names.push_back(f.name);
  for (const Fixture& f : kVideoFixtures) names.push_back(f.name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      const auto s = decode_file(path(name), 16000);
      // 1.5 s; lossy codecs add a little padding at the ends.
      EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 1600.0);
      EXPECT_NEAR(tone_pitch(s, 16000), 440.0, 8.0);
    } catch (const MediaDecodeError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Each suffix the studio accepts has a file above, and each file's suffix is accepted.
  const auto covered = [](const auto& fixtures, const std::string& ext) {
    return std::any_of(std::begin(fixtures), std::end(fixtures), [&](const Fixture& f) { return suffix(f.name) == ext; });
  };
  for (const std::string& ext : core::media::kAudioExts) EXPECT_TRUE(covered(kAudioFixtures, ext)) << ext;
  for (const std::string& ext : core::media::kVideoExts) EXPECT_TRUE(covered(kVideoFixtures, ext)) << ext;
  const auto listed = [](const std::vector<std::string>& exts, const Fixture& f) {
    return std::find(exts.begin(), exts.end(), suffix(f.name)) != exts.end();
  };
  for (const Fixture& f : kAudioFixtures) EXPECT_TRUE(listed(core::media::kAudioExts, f)) << f.name;
  for (const Fixture& f : kVideoFixtures) EXPECT_TRUE(listed(core::media::kVideoExts, f)) << f.name;

  const auto at8k = decode_file(path("tone.wav"), 8000);
  EXPECT_NEAR(static_cast<double>(at8k.size()), 12000.0, 10.0);
  EXPECT_NEAR(tone_pitch(at8k, 8000), 440.0, 8.0);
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
