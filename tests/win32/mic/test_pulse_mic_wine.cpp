// The Windows recorder (PortAudio on MME, through Wine's winepulse) on the virtual microphone
// of scripts/pulse-mic: the Linux dictation check (tests/engine/asr/test_pulse_mic_whisper_cpp.cpp)
// on the Windows build, the speech played by the program itself through the default output,
// which is the sink the microphone listens to. scripts/test.d/55-wine-engine.sh runs it with
// QUILLORY_PULSE_SPEECH set to the speech file's Windows path.
#include "base/u8path.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "support/pulse_mic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include <windows.h>
#include <mmsystem.h>

namespace {

TEST(PulseMicWine, RecordedSpeechReachesWhisperFull) {
  const char* speech = std::getenv("QUILLORY_PULSE_SPEECH");
  ASSERT_NE(speech, nullptr) << "QUILLORY_PULSE_SPEECH is not set (scripts/test.d/55-wine-engine.sh sets it)";
  ASSERT_TRUE(core::whisper_cpp_in_build()) << "the Windows build has no whisper.cpp";
  const std::wstring file = core::path_from_utf8(speech).wstring();
  std::vector<float> played, handed;
  testsupport::dictate_speech(speech, [&] {
    ASSERT_TRUE(PlaySoundW(file.c_str(), nullptr, SND_FILENAME | SND_SYNC | SND_NODEFAULT)) << speech;
  }, played, handed);
  // Wine may drop a capture buffer on a loaded machine: matched a quarter second at a time.
  const std::vector<double> windows = testsupport::window_correlations(played, handed);
  const auto matched = std::count_if(windows.begin(), windows.end(), [](double c) { return c > 0.9; });
  std::string all;
  for (double c : windows) all += std::to_string(c).substr(0, 4) + " ";
  EXPECT_GE(windows.size(), 8u);
  EXPECT_GE(static_cast<double>(matched), 0.8 * static_cast<double>(windows.size())) << "windows: " << all;
}

}  // namespace
