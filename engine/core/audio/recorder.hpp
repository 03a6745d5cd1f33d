// recorder.hpp: the microphone recorder, the input device list and the level monitor.
// Recorder captures one dictation at a time from an input stream of 32-bit floats and hands
// back 16 kHz mono audio; when the chosen microphone does not open it falls back to the other
// listed inputs. MicMonitor meters a microphone for the device-choice pages. The device list
// merges the per-host-API twins of one microphone. A shared WASAPI stream is opened at its
// mixer's rate (the library cannot convert it) and resampled at the stop. Everything reaches the audio library
// through AudioBackend (core/audio_backend.hpp), loaded on first use, never at construction.
// Threads: start/stop/cancel come from the hook and worker threads one after another; the
// block callbacks run on the audio thread and only copy (and mix) under a short lock. Streams are
// always stopped and closed outside the locks (stopping waits for a running callback).
// Logger "orvel.recorder".
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio/audio_backend.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/pyfmt.hpp"

namespace core {

/// Missing audio library, or no microphone that opens.
class RecorderError : public AudioError {
 public:
  using AudioError::AudioError;
};

/// A microphone choice: the system default (monostate), a device index, or a device name.
using DeviceValue = std::variant<std::monostate, int, std::string>;

/// Empty or blank text → default; optional minus and decimal digits → that index; any other
/// text → the trimmed name. An index or the default pass unchanged.
DeviceValue coerce_device(const DeviceValue& value);
DeviceValue coerce_device(std::string_view text);
/// The value as a log argument: None, the digits of an index, or the name (quoted by %r).
PyArg device_arg(const DeviceValue& value);
/// The value as configuration text: "", the index's digits, or the name.
std::string device_text(const DeviceValue& value);

/// The device index a value opens; throws AudioError naming why none fits (no default
/// input, an index out of range or without inputs, a name with no or several matches).
int resolve_device(AudioBackend& backend, const DeviceValue& value);

/// Host-API preference of the device list: 0 WASAPI, 1 MME, 2 DirectSound, 3 other.
int host_api_rank(std::string_view host_api_name);

/// One microphone of the merged list.
struct InputDevice {
  int index = -1;
  std::string name;
  bool is_default = false;  // "default" in the pages' records
  bool operator==(const InputDevice&) const = default;
};
Json to_json(const InputDevice& device);  // {"index", "name", "default"}

/// Loads the process-wide PortAudio backend on first call (kept afterwards); throws
/// RecorderError naming the missing library when PortAudio cannot be initialised.
std::shared_ptr<AudioBackend> load_portaudio_backend();

/// The microphones the user can choose from, each name once with the index of its
/// preferred host API, the default one first. Never throws: an empty list when the library
/// is missing (silently) or the table cannot be read (with a warning).
std::vector<InputDevice> list_input_devices(const AudioBackendLoader& loader);
/// PortAudio's whole device table, one line per device ("> 3 name, host (2 in, 0 out)"),
/// joined by "\n" without a final one. Throws RecorderError when the library is missing.
std::string list_devices(const AudioBackendLoader& loader);

/// Tries `requested`, then each candidate not tried yet, and returns the first stream that
/// opens with the value that opened it; throws the last failure when none does.
template <typename Stream, typename MakeStream>
std::pair<Stream, DeviceValue> open_with_fallback(MakeStream&& make_stream, const DeviceValue& requested,
                                                  const std::vector<DeviceValue>& candidates) {
  std::vector<DeviceValue> order;
  order.reserve(candidates.size() + 1);
  order.push_back(requested);
  order.insert(order.end(), candidates.begin(), candidates.end());
  std::vector<DeviceValue> tried;
  std::exception_ptr last_err;
  for (const DeviceValue& value : order) {
    bool seen = false;
    for (const DeviceValue& t : tried) seen = seen || t == value;
    if (seen) continue;
    tried.push_back(value);
    try {
      return {make_stream(value), value};
    } catch (...) {
      last_err = std::current_exception();
    }
  }
  std::rethrow_exception(last_err);
}

/// The stream a device index is opened with; may throw AudioError (that device then fails).
using StreamRequestFor = std::function<StreamRequest(AudioBackend& backend, int device)>;

/// A started input stream and the device value that opened it.
struct OpenedInput {
  std::unique_ptr<AudioStream> stream;
  DeviceValue device;
  double samplerate = kSampleRate;  // the rate the stream was opened at
};

/// The one stream-opening path of the recorder and the level monitor: resolves `requested`,
/// opens and starts its stream, and on failure tries each listed input (list_input_devices
/// order) not tried yet; a stream whose start fails is closed before the next try. Every
/// stream gets its own copy of `on_block`. Throws the last device's failure when none opens.
OpenedInput open_input_with_fallback(const std::shared_ptr<AudioBackend>& backend, const DeviceValue& requested,
                                     const StreamRequestFor& request_for, const BlockCallback& on_block);

namespace detail {
/// Interleaved samples appended block by block into fixed chunks, so the audio callback
/// copies without moving what it stored before and rarely allocates.
class SampleChunks {
 public:
  static constexpr std::size_t kChunkSamples = 16384;  // 64 KiB: below malloc's mmap threshold
  void append(const float* samples, std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  /// Makes room for the next samples without allocating in the callback.
  void reserve_one();
  /// Calls f(pointer, count) over the stored samples in order.
  template <typename F>
  void for_each_run(F&& f) const {
    std::size_t left = size_;
    for (const auto& chunk : chunks_) {
      if (left == 0) break;
      const std::size_t n = left < kChunkSamples ? left : kChunkSamples;
      f(chunk.get(), n);
      left -= n;
    }
  }

 private:
  std::vector<std::unique_ptr<float[]>> chunks_;
  std::size_t size_ = 0;
};
/// N frames × C interleaved channels → N mono samples (mean of each frame).
std::vector<float> mix_to_mono(const SampleChunks& samples, int channels);
}  // namespace detail

class Recorder {
 public:
  /// An idle recorder; touches no audio library. An empty loader means PortAudio; no clock
  /// means the system's.
  explicit Recorder(int samplerate = kSampleRate, int channels = 1, DeviceValue device = {},
                    AudioBackendLoader loader = {}, const Clock* clock = nullptr);
  virtual ~Recorder();  // cancels a running recording
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Loads the audio library ahead of the first start (its initialisation reads every host
  /// API's device table, which under a slow host takes long enough to lose the start of the
  /// first dictation when it happens at the first key press). Never throws: without the
  /// library the first start reports it.
  virtual void warm() noexcept;
  /// Opens the microphone and begins collecting blocks; returns once the stream runs.
  /// Throws RecorderError ("Не удалось открыть микрофон: …" or the loader's text). During a
  /// recording it only logs a warning.
  virtual void start();
  /// Ends the recording: 16 kHz mono audio, or none when nothing was recording or no block
  /// arrived. Close failures are logged, not thrown.
  virtual std::optional<std::vector<float>> stop();
  /// Why the last recording that stop() ended was cut short by the microphone (its stream
  /// ended by itself, or stopped delivering: nothing came for longer than its blocks take,
  /// and nothing came in kCatchUpWait_s after the stop either), or none when it ran to the
  /// stop. The audio stop() returned is what came before.
  virtual std::optional<std::string> lost_microphone() const;
  /// Ends any recording and drops its audio; never throws.
  virtual void cancel();
  virtual bool is_recording() const { return recording_.load(); }

  /// The device tried first at the next start (the last fallback's index after a switch).
  virtual DeviceValue device() const;
  virtual void set_device(DeviceValue device);
  /// Configuration text ("" is the default device) or an index.
  void set_device(std::string_view text) { set_device(DeviceValue(std::string(text))); }
  void set_device(const std::string& text) { set_device(DeviceValue(text)); }
  void set_device(const char* text) { set_device(DeviceValue(std::string(text ? text : ""))); }
  void set_device(int index) { set_device(DeviceValue(index)); }

  /// The rate a stream is asked for (the configured audio.samplerate); a shared WASAPI
  /// stream runs at its mixer's rate instead.
  int samplerate() const { return samplerate_; }
  /// The rate of the audio stop() returns, whatever rate the stream runs at: kSampleRate.
  static constexpr int audio_samplerate() { return kSampleRate; }
  int channels() const { return channels_; }

  static std::vector<InputDevice> list_input_devices();  // over PortAudio
  static std::string list_devices();                     // over PortAudio; throws RecorderError

  /// A 16 kHz stream needs no resampling: the callback mixes each block to mono straight into
  /// the vector stop() hands over, reserved for this many samples at start (address space:
  /// pages are touched only as audio arrives, the untouched rest of the capacity never), so
  /// a stop costs the same at any length. Audio beyond it, and streams at other rates, are
  /// kept in chunks and mixed (and resampled) by stop().
  static constexpr std::size_t kDirectSamples = 15 * 60 * kSampleRate;  // 15 minutes, 55 MiB
  /// Blocks come every few tens of milliseconds; this long without one, the device is gone.
  static constexpr double kStallSeconds = 2.0;
  /// A stop finding no block for longer than two blocks' time and this slack waits up to
  /// kCatchUpWait_s for the late ones: a stream that is merely late delivers them (a busy
  /// host), one that stopped delivering does not.
  static constexpr double kLateBlockSlack_s = 0.15;
  static constexpr double kCatchUpWait_s = 0.5;

 private:
  void on_block_(const float* samples, std::size_t frames, unsigned status);
  StreamRequest stream_request_(AudioBackend& backend, int device) const;
  static void close_stream_(std::unique_ptr<AudioStream> stream);
  std::shared_ptr<AudioBackend> loaded_backend_();

  bool direct() const { return samplerate_ == kSampleRate; }

  const int samplerate_;
  const int channels_;
  AudioBackendLoader loader_;
  const Clock& clock_;
  std::mutex load_mu_;  // guards backend_ (the warm-up and the first start may meet)
  std::shared_ptr<AudioBackend> backend_;
  std::atomic<double> last_block_s_{0.0};  // monotonic time of the latest block (or the start)
  std::atomic<double> block_s_{0.0};       // the duration of the latest block

  mutable std::mutex mu_;  // guards recording_ changes, direct_, frames_, stream_, device_, lost_
  std::atomic<bool> recording_{false};
  std::vector<float> direct_;    // the first kDirectSamples of a direct() recording
  detail::SampleChunks frames_;  // the rest of it, or a whole recording of another format
  std::unique_ptr<AudioStream> stream_;
  std::atomic<int> stream_rate_{kSampleRate};  // the rate of stream_'s blocks
  DeviceValue device_;
  std::optional<std::string> lost_;
};

/// Meters one microphone: for every block, on the audio thread, on_level gets
/// min(1, 8 × rms). Opens its own stream, independent of the recorder's; never raises for
/// audio failures (a warning and false instead).
class MicMonitor {
 public:
  using LevelCallback = std::function<void(double)>;

  explicit MicMonitor(LevelCallback on_level, int samplerate = kSampleRate, DeviceValue device = {},
                      AudioBackendLoader loader = {});
  virtual ~MicMonitor();  // stops
  MicMonitor(const MicMonitor&) = delete;
  MicMonitor& operator=(const MicMonitor&) = delete;

  /// (Re)starts metering; true when a stream runs afterwards. nullopt keeps the current
  /// device, empty text selects the default device, anything else becomes the device.
  virtual bool start(std::optional<DeviceValue> device = std::nullopt);
  /// Ends metering; harmless when idle.
  virtual void stop();
  virtual bool is_active() const;

  virtual DeviceValue device() const;
  virtual void set_device(DeviceValue device);
  void set_device(std::string_view text) { set_device(DeviceValue(std::string(text))); }
  void set_device(const std::string& text) { set_device(DeviceValue(text)); }
  void set_device(const char* text) { set_device(DeviceValue(std::string(text ? text : ""))); }
  void set_device(int index) { set_device(DeviceValue(index)); }

  /// The level of one block of samples: min(1, 8 × rms); nullopt when it cannot be computed.
  static std::optional<double> level_of(const float* samples, std::size_t n);

 private:
  void on_block_(const float* samples, std::size_t frames, unsigned status);
  StreamRequest stream_request_(AudioBackend& backend, int device) const;

  const LevelCallback on_level_;
  const int samplerate_;
  AudioBackendLoader loader_;

  mutable std::mutex mu_;  // guards stream_ (held through a whole start) and device_
  std::unique_ptr<AudioStream> stream_;
  DeviceValue device_;
};

}  // namespace core
