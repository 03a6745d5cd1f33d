// Media decoding in the Windows build, on the FFmpeg libraries built for it: a WAV file under a
// Cyrillic folder (FFmpeg gets the path as UTF-8), the refusals, and, when the Wine check made
// them with the Linux ffmpeg program (QUILLORY_TEST_MEDIA, a Linux folder), the compressed
// formats people record and download.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/u8path.hpp"
#include "core/audio/audio_store.hpp"
#include "core/audio/media_decode.hpp"

namespace {

using core::media::decode_file;
using core::media::MediaDecodeError;

/// Upward zero crossings per second: a pure tone's frequency.
double pitch(const std::vector<float>& s, int rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings * static_cast<double>(rate) / static_cast<double>(s.size());
}

std::vector<float> tone(int rate, double seconds, double hz) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

TEST(Win32Media, WavUnderCyrillicFolderDecodesToTheAskedRate) {
  core::TempDir dir("quillory-медиа-");
  const auto file = dir.write(core::path_from_utf8("Записи/тон.wav"), core::audio_store::encode_wav(tone(44100, 1.5, 440), 44100));
  const std::string utf8 = core::path_utf8(file);
  const auto s = decode_file(utf8, 16000);
  EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 10.0);
  EXPECT_NEAR(pitch(s, 16000), 440.0, 8.0);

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

TEST(Win32Media, CompressedFormatsAndVideoTracks) {
  const char* folder = std::getenv("QUILLORY_TEST_MEDIA");
  if (!folder || !*folder) GTEST_SKIP() << "QUILLORY_TEST_MEDIA not set";
  for (const char* name : {"tone.mp3", "tone.opus", "tone.m4a", "tone.webm", "tone.flac", "video.mkv", "video.mp4"}) {
    const auto s = decode_file(std::string(folder) + "\\" + name, 16000);
    // 1.5 s; lossy codecs add a little padding at the ends.
    EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 1600.0) << name;
    EXPECT_NEAR(pitch(s, 16000), 440.0, 8.0) << name;
  }
  try {
    decode_file(std::string(folder) + "\\silent.mkv", 16000);
    ADD_FAILURE();
  } catch (const MediaDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("в файле нет звуковой дорожки: ", 0), 0u) << e.what();
  }
}

}  // namespace
