// A dictation with the real recorder on a real (virtual) microphone: scripts/test.d starts a
// private PulseAudio server whose default source is the monitor of a 16 kHz null sink, makes
// Russian speech with espeak-ng and sets QUILLORY_PULSE_SPEECH to its WAV file. While the key
// is held the test plays the file into the sink; the audio whisper.cpp is handed must be the
// played speech, found by cross-correlation. Skipped when the variable is not set.
#include "core/asr/asr_whisper_cpp.hpp"
#include "support/pulse_mic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(PulseMic, RecordedSpeechReachesWhisperFull) {
  const char* speech = std::getenv("QUILLORY_PULSE_SPEECH");
  if (speech == nullptr) GTEST_SKIP() << "no virtual microphone (scripts/test.d/30-pulse-mic.sh sets one up)";
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  std::vector<float> played, handed;
  testsupport::dictate_speech(speech, [&] {
    ASSERT_EQ(std::system(("paplay --device=speaker '" + std::string(speech) + "'").c_str()), 0);
  }, played, handed);
  EXPECT_GT(testsupport::best_correlation(played, handed), 0.95) << "handed " << handed.size() << " samples";
}

}  // namespace
