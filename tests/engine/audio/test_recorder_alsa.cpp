// test_recorder_alsa.cpp: the recorder on real PortAudio. ALSA's own plugins stand in for a
// microphone: a configuration written here makes a raw file of known samples the default
// capture device. Its slave is the null PCM, which has no clock: PortAudio reads it as fast
// as it can, so only the first ring buffer of a stream is guaranteed to hold the file's
// samples in order, and that is what these tests compare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/audio/audio_portaudio.hpp"
#include "base/fsutil.hpp"
#include "core/audio/recorder.hpp"
#include "base/text.hpp"
#include "support/alsa_file_mic.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSamples = 48000;
// The file PCM plays the first ring buffer of the stream faithfully: at the device's default
// high latency (~0.096 s) that is about 2300 frames at 16 kHz; compare inside it.
constexpr std::size_t kFaithfulSamples = 2000;

// Counts the frames the audio thread delivered, so a test can hold "the key" until enough
// audio came in without sleeping.
class CountingBackend : public core::AudioBackend {
 public:
  explicit CountingBackend(std::shared_ptr<core::AudioBackend> inner) : inner_(std::move(inner)) {}
  int device_count() override { return inner_->device_count(); }
  core::DeviceInfo device_info(int i) override { return inner_->device_info(i); }
  core::HostApiInfo host_api_info(int i) override { return inner_->host_api_info(i); }
  int default_input_device() override { return inner_->default_input_device(); }
  int default_output_device() override { return inner_->default_output_device(); }
  std::unique_ptr<core::AudioStream> open_input(const core::StreamRequest& r, core::BlockCallback cb) override {
    return inner_->open_input(r, [this, cb = std::move(cb)](const float* s, std::size_t n, unsigned st) {
      cb(s, n, st);
      std::lock_guard lock(mu_);
      frames_ += n;
      cv_.notify_all();
    });
  }
  bool wait_frames(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_ >= n; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    frames_ = 0;
  }

 private:
  std::shared_ptr<core::AudioBackend> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t frames_ = 0;
};

// One line of the device table: mark, blank, right-aligned index, blank, "name, ALSA (N in,
// M out)". Returns the width of the index column, or 0 when the line does not fit.
std::size_t table_line_width(const std::string& l) {
  if (l.size() < 4 || std::string_view(" ><*").find(l[0]) == std::string_view::npos || l[1] != ' ') return 0;
  const std::size_t digits = l.find_first_not_of(' ', 2);
  const std::size_t end = l.find(' ', digits);
  if (digits == std::string::npos || end == std::string::npos || end == digits) return 0;
  for (std::size_t i = digits; i < end; ++i)
    if (l[i] < '0' || l[i] > '9') return 0;
  const std::size_t host = l.rfind(", ALSA (");
  if (host == std::string::npos || host <= end + 1 || l.find(" in, ", host) == std::string::npos ||
      !l.ends_with(" out)"))
    return 0;
  return end - 2;
}

std::vector<std::int16_t> known_samples() {
  // A pseudo-random sequence: every stretch of it is unique, so a shifted or repeated read
  // cannot pass for the file.
  std::vector<std::int16_t> out(kFileSamples);
  std::uint32_t x = 12345;
  for (auto& v : out) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::int16_t>(static_cast<int>((x >> 16) & 0x7FFF) - 16384);
  }
  return out;
}

struct AlsaFileMic : testing::Test {
  core::TempDir tmp;
  std::vector<std::int16_t> samples = known_samples();
  std::string config_path;

  void SetUp() override {
    config_path = testsupport::use_alsa_file_mic(tmp, samples);
    ASSERT_FALSE(config_path.empty()) << "ALSA's configuration is not installed";
  }

  std::shared_ptr<CountingBackend> backend() {
    return std::make_shared<CountingBackend>(std::make_shared<core::PortAudioBackend>());
  }
  float expected(std::size_t i) const { return static_cast<float>(samples[i]) / 32768.0f; }
};

TEST_F(AlsaFileMic, RecordsTheFileWhileTheKeyIsHeld) {
  auto b = backend();
  core::Recorder rec(16000, 1, {}, [b] { return b; });
  rec.start();  // key down
  ASSERT_TRUE(b->wait_frames(kFaithfulSamples));
  auto audio = rec.stop();  // key up
  ASSERT_TRUE(audio);
  ASSERT_GE(audio->size(), kFaithfulSamples);
  for (std::size_t i = 0; i < kFaithfulSamples; ++i) ASSERT_EQ((*audio)[i], expected(i)) << "sample " << i;
  EXPECT_FALSE(rec.is_recording());
}

TEST_F(AlsaFileMic, TwoChannelsComeBackAsTheMono) {
  // plug copies the mono file into both channels; their mean is the file again.
  auto b = backend();
  core::Recorder rec(16000, 2, std::string("default"), [b] { return b; });
  rec.start();
  ASSERT_TRUE(b->wait_frames(kFaithfulSamples));
  auto audio = rec.stop();
  ASSERT_TRUE(audio);
  ASSERT_GE(audio->size(), kFaithfulSamples);
  for (std::size_t i = 0; i < kFaithfulSamples; ++i) ASSERT_EQ((*audio)[i], expected(i)) << "sample " << i;
}

TEST_F(AlsaFileMic, ABadDeviceFallsBackToTheFileMic) {
  auto b = backend();
  core::Recorder rec(16000, 1, 999, [b] { return b; });
  rec.start();
  ASSERT_TRUE(b->wait_frames(kFaithfulSamples));
  auto audio = rec.stop();
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)[0], expected(0));
  EXPECT_NE(rec.device(), core::DeviceValue(999));
}

TEST_F(AlsaFileMic, CancelThenRecordAgain) {
  auto b = backend();
  core::Recorder rec(16000, 1, {}, [b] { return b; });
  rec.start();
  ASSERT_TRUE(b->wait_frames(1));
  rec.cancel();
  EXPECT_EQ(rec.stop(), std::nullopt);
  b->reset();
  rec.start();
  ASSERT_TRUE(b->wait_frames(kFaithfulSamples));
  auto audio = rec.stop();
  ASSERT_TRUE(audio);
  ASSERT_GE(audio->size(), kFaithfulSamples);
}

TEST_F(AlsaFileMic, ListsTheAlsaDevices) {
  auto b = backend();
  auto inputs = core::list_input_devices([b] { return b; });
  std::vector<std::string> names;
  for (const auto& d : inputs) names.push_back(d.name);
  EXPECT_THAT(names, testing::IsSupersetOf({"default", "mic"}));
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ(inputs.front().name, "default");
  EXPECT_TRUE(inputs.front().is_default);

  const std::string table = core::list_devices([b] { return b; });
  bool default_marked = false;
  for (const std::string& l : core::text::split(table, "\n")) {
    EXPECT_NE(table_line_width(l), 0u) << l;
    default_marked = default_marked || (l.starts_with("* ") && l.find(" default, ALSA (") != std::string::npos);
  }
  EXPECT_TRUE(default_marked) << table;
}

TEST_F(AlsaFileMic, MonitorMetersTheFile) {
  auto b = backend();
  std::mutex mu;
  std::vector<double> levels;
  core::MicMonitor mon(
      [&](double level) {
        std::lock_guard lock(mu);
        levels.push_back(level);
      },
      16000, {}, [b] { return b; });
  ASSERT_TRUE(mon.start());
  ASSERT_TRUE(b->wait_frames(kFaithfulSamples));
  mon.stop();
  std::lock_guard lock(mu);
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), 1.0);  // the file's rms is far above 0.125
}

TEST_F(AlsaFileMic, EngineListsDevices) {
  const std::string cmd = std::string("ALSA_CONFIG_PATH='") + config_path + "' JACK_NO_START_SERVER=1 '" +
                          QUILLORY_ENGINE_BINARY + "' --list-devices 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  out.pop_back();
  const std::vector<std::string> lines = core::text::split(out, "\n");
  ASSERT_FALSE(lines.empty());
  const std::size_t width = std::to_string(lines.size() - 1).size();
  bool default_marked = false;
  for (const std::string& l : lines) {
    EXPECT_EQ(table_line_width(l), width) << l;
    default_marked = default_marked || (l.starts_with("* ") && l.find(" default, ALSA (") != std::string::npos);
  }
  EXPECT_TRUE(default_marked) << out;
}

}  // namespace
