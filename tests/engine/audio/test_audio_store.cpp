// test_audio_store.cpp: WAV files of kept recordings: the bytes written, what reads back,
// malformed files, id checks and the atomic replace.
#include "core/audio/audio_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = core::audio_store;

// Twelve lower-case hex digits, a form the id check accepts. Saving under it gives the file
// 0123456789ab.wav, the name the warning texts below expect.
constexpr const char* kId = "0123456789ab";

// Low byte first, as WAV stores its numbers: 16000 is 0x3E80 and becomes the bytes 80 3E. The
// braces build the string from two characters, so a zero byte is kept and the length stays 2.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// Derives the byte rate and the frame size from the other arguments, so a case changes one
// property and the rest still agrees. Bits are rounded up to whole bytes: 16 gives 2, and a width
// of 0 gives 0. `extra` is counted in the chunk size, 16 bytes without it and 40 with the 24 bytes
// of the extensible form.
std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& extra = "") {
  std::string body = le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * ((bits + 7) / 8)) +
                     le16(static_cast<std::uint16_t>(channels * ((bits + 7) / 8))) + le16(bits) + extra;
  return "fmt " + le32(static_cast<std::uint32_t>(body.size())) + body;
}
// The size field leaves out the pad byte that keeps the next chunk at an even offset: "abc" is
// announced as 3 bytes but takes 12 in all, 8 of header, 3 of body and 1 of padding.
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2) c.push_back('\0');
  return c;
}
// The RIFF size counts what follows it, the 4 bytes of "WAVE" and the chunks, but not the 8 bytes
// before that.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }
// The cast to unsigned keeps the two's complement bits, so -2 is written as FE FF.
std::string pcm(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (auto v : values) out += le16(static_cast<std::uint16_t>(v));
  return out;
}

// Members are built in this order, and `dir` needs `tmp` to exist. The two folders below `tmp` are
// not created here: a test that needs them relies on save_wav or makes them itself.
struct AudioStoreFixture : testing::Test {
  core::TempDir tmp;
  fs::path dir = tmp.path() / "data" / "audio";
  core::log::ScopedCapture logs{"orvel.audio_store"};
};

// An id is twelve characters: lower-case hex digits, of which the first may be an "h" instead. The
// refused rows each break one part of that: upper case, a length of 11 or 13, a path, a second
// "h", a "g" or a space.
TEST(EntryIds, OnlyEngineIdsAreAccepted) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"0123456789ab", true}, {"h0123456789a", true},  {"ffffffffffff", true},  {"0123456789AB", false},
      {"0123456789a", false}, {"0123456789abc", false}, {"", false},           {"../../etc/pa", false},
      {"h0123456789", false}, {"hh0123456789", false},  {"g123456789ab", false}, {"01234567 9ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::is_valid_entry_id(c.id), c.ok) << c.id;
    // The path builder has to agree with the check on each row, so a refused id cannot become a
    // path.
    EXPECT_EQ(store::wav_path("/x", c.id).has_value(), c.ok) << c.id;
  }
  EXPECT_EQ(*store::wav_path("/x", "h0123456789a"), fs::path("/x/h0123456789a.wav"));
}

TEST_F(AudioStoreFixture, SavesThe52ByteFileOfFourSamples) {
  // Samples are clipped to [-1, 1], scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and is
  // stored as 16383, 1.5 is stored as 32767, and -1.0 as -32767, not -32768.
  auto name = store::save_wav(dir, kId, std::vector<float>{0.5f, -0.5f, 1.5f, -1.0f}, 16000);
  ASSERT_EQ(name, std::string(kId) + ".wav");
  const std::string bytes = core::read_file(dir / name.value());
  // Spelled out field by field instead of with fmt_chunk, so a mistake in that helper can't hide
  // one in the writer. 44 is the file size of 52 less the first 8 bytes, and 32000 is 16000 frames
  // of 2 bytes.
  const std::string want = "RIFF" + le32(44) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                           le32(32000) + le16(2) + le16(16) + "data" + le32(8) + pcm({16383, -16383, 32767, -32767});
  EXPECT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes, want);
  // After a good save the temporary file must have become the recording, with nothing left beside
  // it.
  EXPECT_TRUE(core::fs_detail::temps_of(dir / name.value()).empty());
}

// Writing scales by 32767 and reading divides by 32768, so full scale doesn't come back as 1.0.
// The 0.25 shows both steps: 8191.75 is cut to 8191, then divided.
TEST_F(AudioStoreFixture, ReadsBackDividedBy32768) {
  ASSERT_TRUE(store::save_wav(dir, kId, std::vector<float>{1.0f, -1.0f, 0.0f, 0.25f}, 48000));
  auto loaded = store::load_wav(dir, kId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->second, 48000);
  EXPECT_THAT(loaded->first, testing::ElementsAre(32767.0f / 32768.0f, -32767.0f / 32768.0f, 0.0f, 8191.0f / 32768.0f));
}

// The second recording is shorter on purpose. Its file must be 46 bytes, 44 of header and one
// sample; writing over the first one in place could leave its 50 bytes.
TEST_F(AudioStoreFixture, SavingAgainReplacesTheRecording) {
  ASSERT_TRUE(store::save_wav(dir, kId, std::vector<float>{0.5f, 0.5f, 0.5f}, 16000));
  ASSERT_TRUE(store::save_wav(dir, kId, std::vector<float>{-0.5f}, 8000));
  auto loaded = store::load_wav(dir, kId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->second, 8000);
  EXPECT_THAT(loaded->first, testing::ElementsAre(-16383.0f / 32768.0f));
  EXPECT_EQ(fs::file_size(dir / (std::string(kId) + ".wav")), 46u);
}

TEST_F(AudioStoreFixture, AFailedSaveLeavesTheOldFileWhole) {
  ASSERT_TRUE(store::save_wav(dir, kId, std::vector<float>{0.5f}, 16000));
  const std::string before = core::read_file(dir / (std::string(kId) + ".wav"));
  // A folder without room for the temporary file makes the write fail before any rename.
  const core::fs_detail::ScopedCreateFault full(ENOSPC);
  EXPECT_EQ(store::save_wav(dir, kId, std::vector<float>{-0.5f, 0.1f}, 16000), std::nullopt);
  EXPECT_EQ(core::read_file(dir / (std::string(kId) + ".wav")), before);
  // One failed save gives exactly one warning, which names the file; the cause after the colon is
  // left open.
  EXPECT_THAT(logs->messages_at(core::log::WARNING),
              testing::ElementsAre(testing::StartsWith("audio_store: не удалось сохранить 0123456789ab.wav: ")));
}

TEST_F(AudioStoreFixture, BadIdsBuildNoPath) {
  EXPECT_EQ(store::save_wav(dir, "../escape", std::vector<float>{0.5f}, 16000), std::nullopt);
  // The id is refused before the folder is created, so a bad id leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.wav"));
  EXPECT_EQ(store::load_wav(dir, "../escape"), std::nullopt);
  EXPECT_FALSE(store::exists(dir, "../escape"));
  store::delete_wav(dir, "../escape");
  // Two warnings for four calls: save and load report a bad id, while exists and delete stay
  // silent about it.
  EXPECT_THAT(logs->messages_at(core::log::WARNING),
              testing::ElementsAre(testing::StartsWith("audio_store: не удалось сохранить ../escape.wav: "),
                                   testing::StartsWith("audio_store: не удалось прочитать ../escape.wav: ")));
}

// Here even the folder is absent. A missing recording is an ordinary answer for load, unlike a bad
// id, and the empty id is silent too for exists and delete.
TEST_F(AudioStoreFixture, MissingFilesAreSilent) {
  EXPECT_EQ(store::load_wav(dir, kId), std::nullopt);
  store::delete_wav(dir, kId);
  EXPECT_FALSE(store::exists(dir, kId));
  EXPECT_FALSE(store::exists(dir, ""));
  store::delete_wav(dir, "");
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(AudioStoreFixture, ExistsAndDelete) {
  ASSERT_TRUE(store::save_wav(dir, kId, std::vector<float>{0.5f}, 16000));
  EXPECT_TRUE(store::exists(dir, kId));
  store::delete_wav(dir, kId);
  EXPECT_FALSE(store::exists(dir, kId));
}

TEST_F(AudioStoreFixture, ReadsFilesOfOtherMakers) {
  // The length of 16 is given because the literal holds zero bytes, at which a plain C string
  // would end. The first two bytes carry the format tag, 1 here and 3 in the next one.
  const std::string ext_pcm_guid = std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  const std::string ext_float_guid = std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  // The 22 counts the extension bytes after it: 2 of valid bits, 4 of channel mask and the 16 of
  // the GUID that each case appends.
  const std::string ext = le16(22) + le16(16) + le32(3);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<float>> samples;  // none: fails with the warning
    // Compared only when `samples` is set, so the failing rows leave it at 0.
    int rate = 0;
  };
  // Some rows turn on their numbers. The partial frame has 6 bytes in frames of 4, so one frame of
  // two samples stays. The truncated chunk announces 100 bytes and holds 4. In 0x80003E80 the low
  // half is 16000, which a reader narrowing the rate to 16 bits would accept.
  const std::vector<Case> cases = {
      {"stereo reads as its interleaved samples", riff(fmt_chunk(1, 2, 22050, 16) + chunk("data", pcm({1, -2, 3, -4}))),
       std::vector<float>{1 / 32768.0f, -2 / 32768.0f, 3 / 32768.0f, -4 / 32768.0f}, 22050},
      {"other chunks are skipped, odd sizes padded",
       riff(chunk("LIST", "abc") + fmt_chunk(1, 1, 16000, 16) + chunk("junk", "") + chunk("data", pcm({7}))),
       std::vector<float>{7 / 32768.0f}, 16000},
      {"extensible PCM", riff(fmt_chunk(0xFFFE, 1, 16000, 16, ext + ext_pcm_guid) + chunk("data", pcm({5}))),
       std::vector<float>{5 / 32768.0f}, 16000},
      {"a partial frame at the end is dropped", riff(fmt_chunk(1, 2, 16000, 16) + chunk("data", pcm({1, 2, 3}))),
       std::vector<float>{1 / 32768.0f, 2 / 32768.0f}, 16000},
      {"a truncated data chunk gives what is there",
       "RIFF" + le32(200) + "WAVE" + fmt_chunk(1, 1, 16000, 16) + "data" + le32(100) + pcm({9, 8}),
       std::vector<float>{9 / 32768.0f, 8 / 32768.0f}, 16000},
      {"the lowest rate", riff(fmt_chunk(1, 1, 8000, 16) + chunk("data", pcm({3}))), std::vector<float>{3 / 32768.0f},
       8000},
      {"the highest rate", riff(fmt_chunk(1, 1, 192000, 16) + chunk("data", pcm({3}))),
       std::vector<float>{3 / 32768.0f}, 192000},
      {"a rate of 1 Hz", riff(fmt_chunk(1, 1, 1, 16) + chunk("data", pcm({1, 2, 3}))), std::nullopt},
      {"a rate of 0 Hz", riff(fmt_chunk(1, 1, 0, 16) + chunk("data", pcm({1}))), std::nullopt},
      {"just below the lowest rate", riff(fmt_chunk(1, 1, 7999, 16) + chunk("data", pcm({1}))), std::nullopt},
      {"just above the highest rate", riff(fmt_chunk(1, 1, 192001, 16) + chunk("data", pcm({1}))), std::nullopt},
      {"a rate beyond 31 bits", riff(fmt_chunk(1, 1, 0x80003E80u, 16) + chunk("data", pcm({1}))), std::nullopt},
      {"format tag 3 (float)", riff(fmt_chunk(3, 1, 16000, 32) + chunk("data", std::string(8, '\0'))), std::nullopt},
      {"extensible float", riff(fmt_chunk(0xFFFE, 1, 16000, 32, ext + ext_float_guid) + chunk("data", pcm({5, 5}))),
       std::nullopt},
      {"data before fmt", riff(chunk("data", pcm({1})) + fmt_chunk(1, 1, 16000, 16)), std::nullopt},
      {"no data", riff(fmt_chunk(1, 1, 16000, 16)), std::nullopt},
      {"no RIFF", "RIFX" + riff("").substr(4), std::nullopt},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", std::nullopt},
      {"zero channels", riff(fmt_chunk(1, 0, 16000, 16) + chunk("data", pcm({1}))), std::nullopt},
      {"zero sample width", riff(fmt_chunk(1, 1, 16000, 0) + chunk("data", pcm({1}))), std::nullopt},
      {"odd byte count of 8-bit data", riff(fmt_chunk(1, 1, 8000, 8) + chunk("data", "abc")), std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lives for the whole test, so without this a warning from an earlier row would
    // count against the next.
    logs->clear();
    fs::create_directories(dir);
    core::write_file(dir / (std::string(kId) + ".wav"), c.bytes);
    auto loaded = store::load_wav(dir, kId);
    if (c.samples) {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->first, *c.samples);
      EXPECT_EQ(loaded->second, c.rate);
      EXPECT_TRUE(logs->records().empty());
    } else {
      EXPECT_EQ(loaded, std::nullopt);
      EXPECT_THAT(logs->messages_at(core::log::WARNING),
                  testing::ElementsAre(testing::StartsWith("audio_store: не удалось прочитать 0123456789ab.wav: ")));
    }
  }
}

// Steps of 7 from -32767 land exactly on 32767 after 9362 steps, so both ends are covered.
TEST_F(AudioStoreFixture, EveryStoredValueSurvivesARoundTrip) {
  std::vector<float> audio;
  for (int v = -32767; v <= 32767; v += 7) audio.push_back(static_cast<float>(v) / 32767.0f);
  ASSERT_TRUE(store::save_wav(dir, kId, audio, 16000));
  auto loaded = store::load_wav(dir, kId);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->first.size(), audio.size());
  // The expected value repeats the writer's float arithmetic instead of using v itself: v / 32767
  // times 32767 may fall just below v, and the cut toward zero then stores a neighbour.
  for (std::size_t i = 0; i < audio.size(); ++i)
    ASSERT_EQ(loaded->first[i], static_cast<float>(static_cast<std::int16_t>(audio[i] * 32767.0f)) / 32768.0f) << i;
}

}  // namespace
