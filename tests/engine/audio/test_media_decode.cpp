/*
 * Decodes real media files to mono float samples and checks their length, pitch and errors, using
 * files that the ffmpeg command line makes during the run. One part covers a table of containers
 * and codecs through decode_file, with the files made once and shared by its tests. Another binds
 * FFmpeg's libraries at run time, with good and unusable library lists. The last builds WAV files
 * byte by byte and decodes each twice, through decode_file and straight through FFmpeg, to show
 * that the direct WAV reader changes no sample and no error. The ffmpeg program must be installed
 * for the first and last parts.
 */
#include "core/audio/media_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/audio/detail/plain_wav.hpp"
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
  // The suffix matters: ffmpeg picks the container from it unless `args` names one with -f, and
  // the test compares it with the accepted lists.
  const char* name;
  const char* args;  // after the tone (and the picture, for the video files)
};
// Tied to kAudioExts in both directions: a suffix accepted there needs a row here, and a row here
// needs its suffix there. Empty args leave the codec to ffmpeg's default for the container.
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
// Tied to kVideoExts in the same way. A container may have several rows, as its audio codec can
// vary: the .ts rows cover mp2, aac, ac3 and eac3.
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

// Keeps the dot: "video-pcm.mov" gives ".mov". The name must have one, because substr() throws
// when rfind() finds nothing.
std::string suffix(const std::string& name) { return name.substr(name.rfind('.')); }

class MediaDecode : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since starting ffmpeg for each file is slow. The
  // tests only read the shared files, so their order doesn't matter.
  static void SetUpTestSuite() {
    dir_ = new core::TempDir("media-");
    // The inputs have to stand before the codec options of a row, as ffmpeg applies options to the
    // file named after them. The trailing space separates the two.
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 ";
    const std::string picture = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 ";
    for (const Fixture& f : kAudioFixtures) make(tone + f.args, f.name);
    for (const Fixture& f : kVideoFixtures) make(picture + tone + f.args, f.name);
    make(picture + "-f lavfi -i sine=frequency=440:duration=1.5 -shortest", "mono-shortest.mp4");
    // With -an the file has a picture and no audio stream, which the refusal test needs.
    make("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -an", "silent.mkv");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A failed ASSERT leaves this function but not SetUpTestSuite, so the remaining files are still
  // made. Standard error is joined to the output, which puts ffmpeg's own message in the failure
  // text.
  static void make(const std::string& args, const std::string& name) {
    const auto r = run_command("ffmpeg -hide_banner -loglevel error -y " + args + " " + sh_quote((*dir_ / name).string()) +
                               " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  // Static because the suite's setup runs without a test object, and a pointer so that the folder
  // is removed at teardown and not at program exit.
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
    // Caught inside the loop, so one codec that fails to decode is reported by name and the others
    // are still tried.
    try {
      const auto s = decode_file(path(name), 16000);
      // 1.5 s; lossy codecs add a little padding at the ends.
      EXPECT_NEAR(static_cast<double>(s.size()), 24000.0, 1600.0);
      // Pitch catches what length alone may not: interleaved stereo taken for mono at the same
      // rate would sound at 220 Hz.
      EXPECT_NEAR(tone_pitch(s, 16000), 440.0, 8.0);
    } catch (const MediaDecodeError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Each suffix the studio accepts has a file above, and each file's suffix is accepted.
  const auto covered = [](const auto& fixtures, const std::string& ext) {
    return std::any_of(std::begin(fixtures), std::end(fixtures), [&](const Fixture& f) { return suffix(f.name) == ext; });
  };
  // Checks both directions, so a suffix added to the accepted lists without a sample file fails
  // here, and so does a sample file whose suffix was dropped from them.
  for (const std::string& ext : core::media::kAudioExts) EXPECT_TRUE(covered(kAudioFixtures, ext)) << ext;
  for (const std::string& ext : core::media::kVideoExts) EXPECT_TRUE(covered(kVideoFixtures, ext)) << ext;
  const auto listed = [](const std::vector<std::string>& exts, const Fixture& f) {
    return std::find(exts.begin(), exts.end(), suffix(f.name)) != exts.end();
  };
  for (const Fixture& f : kAudioFixtures) EXPECT_TRUE(listed(core::media::kAudioExts, f)) << f.name;
  for (const Fixture& f : kVideoFixtures) EXPECT_TRUE(listed(core::media::kVideoExts, f)) << f.name;

  // A second rate shows that the argument is obeyed: 1.5 s at 8000 is 12000 samples. The bound is
  // much tighter than above because WAV has no codec padding.
  const auto at8k = decode_file(path("tone.wav"), 8000);
  EXPECT_NEAR(static_cast<double>(at8k.size()), 12000.0, 10.0);
  EXPECT_NEAR(tone_pitch(at8k, 8000), 440.0, 8.0);
}

TEST_F(MediaDecode, RefusesWhatIsNoDecodableAudioFile) {
  // The concat row is a form FFmpeg itself would open as two joined files; here it must count as
  // the name of a file that doesn't exist. A folder gets the same answer, while a file with junk
  // in it reaches the opening step and fails there.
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
      // rfind() with position 0 can match only at the start, so this compares the beginning of the
      // message and leaves the rest, such as the path, open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

// FFmpeg's libraries bound at run time: every function found in the installed ones, and a
// missing or foreign library refused with a message that names it.
TEST(MediaDecodeBinding, TheInstalledLibrariesProvideEveryFunction) {
  namespace m = core::media;
  // Binds the same library list as the program and expects no exception. The check after the macro
  // compares addresses, so ffmpeg_api() has to return one shared table and not a new one for each
  // call.
  const m::FfmpegApi api = m::detail::bind_ffmpeg(m::detail::ffmpeg_libraries());
// Handed to the function list, which expands it once for each name. A function added to that list
// is therefore checked here without a change to this test.
#define QUILLORY_FFMPEG_CHECK(name) EXPECT_NE(api.name, nullptr) << #name;
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_CHECK)
#undef QUILLORY_FFMPEG_CHECK
  EXPECT_EQ(&m::ffmpeg_api(), &m::ffmpeg_api());
}

TEST(MediaDecodeBinding, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    // The first row can't be loaded at all. The second is a real library that loads but lacks the
    // functions, so the failure comes from the lookup and names them.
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

namespace {

// Takes the width as an argument and cuts off higher bytes: le(16000, 4) gives 80 3E 00 00.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// `size` replaces the true length in the header, which lets a case announce more, less or nothing.
// No pad byte is added for an odd body; a case that wants one appends it itself.
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = std::nullopt) {
  return id + le(size.value_or(static_cast<std::uint32_t>(body.size())), 4) + body;
}

/// "fmt " of one channel at 16 kHz: tag, bits; the extensible form carries the tag in its GUID.
std::string fmt_chunk(std::uint16_t tag, std::uint16_t bits, bool extensible = false, std::uint16_t channels = 1) {
  // Bytes of one frame: 16 bits give 2 for mono and 4 for stereo, and 24 bits give 3. The byte
  // rate below is this times 16000.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string f = le(extensible ? 0xFFFE : tag, 2) + le(channels, 2) + le(16000, 4) + le(16000u * align, 4) + le(align, 2) + le(bits, 2);
  // 22 bytes follow the first field: 2 of valid bits, 4 of channel mask and a GUID of 16, which is
  // the 2-byte tag and the fixed 14 bytes. The length is given because those start with zeros.
  if (extensible)
    f += le(22, 2) + le(bits, 2) + le(4, 4) + le(tag, 2) +
         std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return chunk("fmt ", f);
}

// The size covers "WAVE" and the chunks as they really are, even when a chunk header inside gives
// a false length.
std::string riff(const std::string& chunks) { return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

/// Random bytes: every bit pattern of the samples, rounding of 32-bit integers included. Float
/// data are random numbers in [-1, 1] (random bits would be NaNs and infinities).
std::string noise_bytes(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on each run, so a mismatch can be repeated. Each case has
  // its own seed.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}
template <class T>
std::string float_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> d(-1, 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const T v = d(gen);
    // Copies the value as it lies in memory, which is the byte order WAV needs on a little-endian
    // machine.
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return out;
}

}  // namespace

// A plain WAV file skips FFmpeg, and must come out exactly as FFmpeg would have decoded it;
// what is not plain goes to FFmpeg as before.
TEST(PlainWav, ReadsToFfmpegsSamplesWithoutIt) {
  core::TempDir dir("plain-wav-");
  const auto path = [&](const std::string& name) { return (dir / name).string(); };
  const auto make = [&](const std::string& args, const std::string& name) {
    const auto r = run_command("ffmpeg -hide_banner -loglevel error -y " + args + " " + sh_quote(path(name)) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out;
  };
  // 80000 bytes, or 40000 samples of 16 bits, shared by several cases that differ in their headers
  // or in how much of it they keep.
  const std::string s16 = noise_bytes(2 * 40000, 1);
  // The four marker bytes start at byte 18000, on a sample boundary well inside the data, so a
  // reader that looks only at the beginning would miss them and call the file plain.
  const std::string spdif = noise_bytes(2 * 9000, 2) + std::string("\x72\xF8\x1F\x4E", 4) + noise_bytes(2 * 9000, 3);
  struct Case {
    const char* name;
    std::string bytes;  // empty: made by the ffmpeg command line from `ffmpeg_args`
    const char* ffmpeg_args;
    // Whether read_plain_wav must take the file at 16000 Hz. With false, decode_file has to give
    // FFmpeg's result instead.
    bool plain;
  };
  // 1.3 s at 16000 Hz is 20800 samples. Noise varies from sample to sample, so a shifted or badly
  // rounded one is likely to show.
  const std::string noise = "-f lavfi -i anoisesrc=d=1.3:r=16000:a=0.9 -ac 1 ";
  // An odd size isn't refused as such: u8-raw has 70001 bytes and s24-raw 90003, both whole
  // samples. odd-tail has 20001 bytes of 16-bit data and leaves half a sample. The cut-short rows
  // announce 80000 bytes and hold about 30000. The two files with a length of zero or 0xFFFFFFFF
  // hold ordinary samples, but their header can't tell how many.
  const Case cases[] = {
      {"u8.wav", "", "-c:a pcm_u8", true},
      {"s16.wav", "", "-c:a pcm_s16le", true},
      {"s24.wav", "", "-c:a pcm_s24le", true},
      {"s32.wav", "", "-c:a pcm_s32le", true},
      {"f32.wav", "", "-c:a pcm_f32le", true},
      {"f64.wav", "", "-c:a pcm_f64le", true},
      {"s16-raw.wav", riff(fmt_chunk(1, 16) + chunk("data", s16)), "", true},
      {"s24-raw.wav", riff(fmt_chunk(1, 24) + chunk("data", noise_bytes(3 * 30001, 4))), "", true},
      {"s32-raw.wav", riff(fmt_chunk(1, 32) + chunk("data", noise_bytes(4 * 30000, 5))), "", true},
      {"s32-ext.wav", riff(fmt_chunk(1, 32, true) + chunk("data", noise_bytes(4 * 20000, 6))), "", true},
      {"f32-tag3.wav", riff(fmt_chunk(3, 32) + chunk("data", float_bytes<float>(20000, 7))), "", true},
      {"f64-ext.wav", riff(fmt_chunk(3, 64, true) + chunk("data", float_bytes<double>(20000, 8))), "", true},
      {"u8-raw.wav", riff(fmt_chunk(1, 8) + chunk("data", noise_bytes(70001, 9))), "", true},
      {"chunks-around.wav",
       riff(chunk("LIST", "INFOISFT" + le(4, 4) + "test") + fmt_chunk(1, 16) + chunk("fact", le(40000, 4)) +
            chunk("data", s16) + chunk("LIST", "INFOICMT" + le(2, 4) + "ok")),
       "", true},
      {"cut-short.wav", riff(fmt_chunk(1, 16) + chunk("data", s16.substr(0, 30000), 80000)), "", false},
      {"cut-short-odd.wav", riff(fmt_chunk(1, 16) + chunk("data", s16.substr(0, 30001), 80000)), "", false},
      {"odd-tail.wav", riff(fmt_chunk(1, 16) + chunk("data", s16.substr(0, 20001)) + std::string(1, '\0')), "", false},
      {"spdif-preamble.wav", riff(fmt_chunk(1, 16) + chunk("data", spdif)), "", false},
      {"zero-length.wav", riff(fmt_chunk(1, 16) + chunk("data", s16, 0)), "", false},
      {"unknown-length.wav", riff(fmt_chunk(1, 16) + chunk("data", s16, 0xFFFFFFFFu)), "", false},
      {"odd-chunk-first.wav", riff(chunk("junk", "abc") + std::string(1, '\0') + fmt_chunk(1, 16) + chunk("data", s16)), "", false},
      {"stereo.wav", riff(fmt_chunk(1, 16, false, 2) + chunk("data", s16)), "", false},
      {"s16-44k.wav", "", "-ar 44100 -c:a pcm_s16le", false},
      {"alaw.wav", "", "-c:a pcm_alaw", false},
      {"s16-rf64.wav", "", "-c:a pcm_s16le -rf64 always", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty())
      make(noise + c.ffmpeg_args, c.name);
    else
      dir.write(c.name, c.bytes);
    // Asked directly, because decode_file falls back to FFmpeg and the equal samples below
    // wouldn't reveal that the short way was not taken.
    const auto plain = core::media::detail::read_plain_wav(path(c.name), 16000);
    EXPECT_EQ(plain.has_value(), c.plain);
    // Samples, or the error: FFmpeg fails some damaged files, and so must decode_file.
    const auto decode = [&](auto&& fn) -> std::pair<std::vector<float>, std::string> {
      try {
        return {fn(path(c.name), 16000), ""};
      } catch (const MediaDecodeError& e) {
        return {{}, e.what()};
      }
    };
    // FFmpeg's own result is the reference for the plain files as well as the others. Both calls
    // go through the same wrapper, so an error becomes a text that can be compared.
    const auto [ffmpeg, ffmpeg_error] = decode(core::media::detail::decode_with_ffmpeg);
    const auto [got, error] = decode(decode_file);
    EXPECT_EQ(error, ffmpeg_error);
    // Stops the test on a difference in length, since the loop below indexes both vectors by the
    // size of one.
    ASSERT_EQ(got.size(), ffmpeg.size());
    // Two empty results would agree too. The shortest plain file here has 20000 samples, so this
    // bound shows that real audio was compared.
    if (c.plain) {
      EXPECT_GT(got.size(), 10000u);
    }
    // Compares bits, not values: 0.0 and -0.0 count as different, which == would let pass.
    // Differences are counted so that a bad case gives one failure and not thousands.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::memcmp(&got[i], &ffmpeg[i], sizeof(float)) != 0) ++differ;
    EXPECT_EQ(differ, 0u);
  }
  // The same file at another rate is not plain for that rate.
  EXPECT_FALSE(core::media::detail::read_plain_wav(path("s16.wav"), 8000).has_value());
}
