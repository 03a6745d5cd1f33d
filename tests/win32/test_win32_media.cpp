// Media decoding in the Windows build, on the FFmpeg libraries built for it: a WAV file under a
// Cyrillic folder (FFmpeg gets the path as UTF-8), the refusals, and, when the Wine check made
// them with the Linux ffmpeg program (QUILLORY_TEST_MEDIA, a Linux folder), a file of every
// container the studio accepts with the codecs it usually carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/u8path.hpp"
#include "core/audio/audio_store.hpp"
#include "core/audio/detail/plain_wav.hpp"
#include "core/audio/media_decode.hpp"
#include "support/tone_pitch.hpp"

namespace {

using core::media::decode_file;
using core::media::MediaDecodeError;

using testsupport::tone_pitch;

std::vector<float> tone(int rate, double seconds, double hz) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// A recording at the asked rate skips FFmpeg, through the wide name of a Cyrillic folder, and
// reads to FFmpeg's samples.
TEST(Win32Media, PlainWavUnderCyrillicFolderReadsAsFfmpegDoes) {
  core::TempDir dir("quillory-медиа-");
  const auto file = dir.write(core::path_from_utf8("Записи/речь.wav"), core::audio_store::encode_wav(tone(16000, 1.0, 440), 16000));
  const auto plain = core::media::detail::read_plain_wav(file, 16000);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 16000u);
  EXPECT_EQ(*plain, core::media::detail::decode_with_ffmpeg(core::path_utf8(file), 16000));
  EXPECT_EQ(decode_file(core::path_utf8(file), 16000), *plain);
}

TEST(Win32Media, WavUnderCyrillicFolderDecodesToTheAskedRate) {
  core::TempDir dir("quillory-медиа-");
  const auto file = dir.write(core::path_from_utf8("Записи/тон.wav"), core::audio_store::encode_wav(tone(44100, 1.5, 440), 44100));
  const std::string utf8 = core::path_utf8(file);
  const auto s = decode_file(utf8, 16000);
  EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 10.0);
  EXPECT_NEAR(tone_pitch(s, 16000), 440.0, 8.0);

  for (const std::string& bad : {core::path_utf8(dir / core::path_from_utf8("нет.wav")), core::path_utf8(dir.path())}) {
    try {
      decode_file(bad, 16000);
      ADD_FAILURE() << bad;
    } catch (const MediaDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "файл не найден: " + bad);
    }
  }
  const auto junk = dir.write(core::path_from_utf8("мусор.wav"), "not audio at all");
  try {
    decode_file(core::path_utf8(junk), 16000);
    ADD_FAILURE();
  } catch (const MediaDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("не удалось открыть медиафайл: ", 0), 0u) << e.what();
  }
}

// Every file in decodes/ holds the tone; together they cover every suffix the studio accepts.
TEST(Win32Media, EveryAcceptedContainerAndItsUsualCodecsDecode) {
  const char* folder = std::getenv("QUILLORY_TEST_MEDIA");
  if (!folder || !*folder) GTEST_SKIP() << "QUILLORY_TEST_MEDIA not set";
  std::vector<std::string> accepted = core::media::kAudioExts;
  accepted.insert(accepted.end(), core::media::kVideoExts.begin(), core::media::kVideoExts.end());
  std::set<std::string> covered;
  for (const auto& entry : std::filesystem::directory_iterator(core::path_from_utf8(std::string(folder) + "\\decodes"))) {
    const std::string name = core::path_utf8(entry.path().filename());
    const std::string ext = core::path_utf8(entry.path().extension());
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), ext), accepted.end()) << "not an accepted suffix";
    try {
      const auto s = decode_file(core::path_utf8(entry.path()), 16000);
      // 1.5 s; lossy codecs add a little padding at the ends.
      EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 1600.0);
      EXPECT_NEAR(tone_pitch(s, 16000), 440.0, 8.0);
      covered.insert(ext);
    } catch (const MediaDecodeError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  for (const std::string& ext : accepted) EXPECT_TRUE(covered.count(ext)) << ext << ": no file of it decoded";
}

TEST(Win32Media, NoSoundAndAnUnbuiltCodecAreNamed) {
  const char* folder = std::getenv("QUILLORY_TEST_MEDIA");
  if (!folder || !*folder) GTEST_SKIP() << "QUILLORY_TEST_MEDIA not set";
  const struct {
    const char* name;
    const char* message_start;
  } cases[] = {
      {"silent.mkv", "в файле нет звуковой дорожки: "},
      {"wavpack.mkv", "звук в формате wavpack не поддержан: "},
  };
  for (const auto& c : cases) {
    const std::string p = std::string(folder) + "\\" + c.name;
    try {
      decode_file(p, 16000);
      ADD_FAILURE() << c.name;
    } catch (const MediaDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message_start + p);
    }
  }
}

}  // namespace
