// The Windows recorder (PortAudio on MME, through Wine's winepulse) on the virtual microphone
// of scripts/pulse-mic: the Linux dictation check (tests/engine/asr/test_pulse_mic_whisper_cpp.cpp)
// on the Windows build, the speech played by the program itself through the default output,
// which is the sink the microphone listens to. scripts/test.d/55-wine-engine.sh runs it with
// QUILLORY_PULSE_SPEECH set to the speech file's Windows path.
#include "base/fsutil.hpp"
#include "base/u8path.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/audio/audio_store.hpp"
#include "support/pulse_mic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>
#include <mmsystem.h>

namespace {

// A new playback stream is not heard whole at first: the monitor loses up to a second of its
// start and, in the second after, may get a few milliseconds of silence in it. The speech is
// played after this much silence, so the stream has settled before the first word.
constexpr double kLeadSilenceS = 2.0;

TEST(PulseMicWine, RecordedSpeechReachesWhisperFull) {
  const char* speech = std::getenv("QUILLORY_PULSE_SPEECH");
  ASSERT_NE(speech, nullptr) << "QUILLORY_PULSE_SPEECH is not set (scripts/test.d/55-wine-engine.sh sets it)";
  ASSERT_TRUE(core::whisper_cpp_in_build()) << "the Windows build has no whisper.cpp";
  auto [samples, rate] = core::audio_store::parse_wav(core::read_file(speech));
  samples.insert(samples.begin(), static_cast<std::size_t>(kLeadSilenceS * rate), 0.0f);
  // Beside the speech file: Wine's PlaySound opens files by their ANSI name, which a folder of
  // the Cyrillic profile (the temporary folder) does not have.
  const std::filesystem::path led = core::path_from_utf8(speech).parent_path() / "speech-after-silence.wav";
  core::write_file(led, core::audio_store::encode_wav(samples, rate));
  std::vector<float> played, handed;
  testsupport::dictate_speech(speech, [&] {
    ASSERT_TRUE(PlaySoundW(led.c_str(), nullptr, SND_FILENAME | SND_SYNC | SND_NODEFAULT)) << core::path_utf8(led);
  }, played, handed);
  std::filesystem::remove(led);
  // Every voiced quarter second, in order: no capture buffer was seen dropped under Wine, idle
  // or with every core of the run busy, so none may be missing.
  const std::vector<testsupport::SpeechWindow> windows = testsupport::speech_windows(played, handed, testsupport::kLagJitter);
  ASSERT_GE(windows.size(), 8u);
  for (const testsupport::SpeechWindow& w : windows)
    EXPECT_GT(w.correlation, testsupport::kSpeechFound)
        << "the speech at " << w.start / 16 << " ms is not in the recording after what came before it: "
        << testsupport::describe(windows);
}

}  // namespace
