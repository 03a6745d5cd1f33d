// scripted_audio.hpp: an audio backend for tests. The device table, host APIs, defaults and
// failures are set by the test; every stream opened is recorded and its record outlives it.
// A started stream runs a feeder thread of its own: deliver() hands a block to it and waits
// until the stream's callback has returned, as PortAudio's audio thread would call it; stop
// waits for the feeder, as PortAudio's stop waits for a running callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_backend.hpp"

namespace testsupport {

struct ScriptedDevice {
  core::DeviceInfo info;
  std::optional<std::string> open_error;   // open_input throws AudioError with this text
  std::optional<std::string> start_error;  // start() throws
  bool info_fails = false;                 // device_info throws
  bool own_rate_only = false;              // refuses any rate but its default, as a shared WASAPI mixer
};

class ScriptedStream;

/// What happened to one opened stream.
struct StreamRecord {
  core::StreamRequest request;
  int start_calls = 0;
  int stop_calls = 0;
  int close_calls = 0;        // successful or not
  int calls_after_close = 0;  // start/stop/close on a closed stream: a double close and the like
  bool destroyed = false;
  std::optional<std::string> stop_error;  // stop() throws this when set
  std::atomic<bool> ended{false};         // the stream ended by itself (a device unplugged)
  ScriptedStream* live = nullptr;         // null once destroyed
};

class ScriptedStream final : public core::AudioStream {
 public:
  ScriptedStream(std::shared_ptr<StreamRecord> record, std::mutex& backend_mu, core::BlockCallback callback,
                 std::optional<std::string> start_error);
  ~ScriptedStream() override;

  void start() override;
  void stop() override;
  void close() override;
  bool active() override { return !record_->ended.load(); }

  /// Hands one block (frames × channels samples) to the feeder thread and waits until the
  /// callback returned. False when the stream is not running.
  bool deliver(const std::vector<float>& samples, unsigned status);

 private:
  void feed_();
  void halt_();

  std::shared_ptr<StreamRecord> record_;
  std::mutex& backend_mu_;
  core::BlockCallback callback_;
  std::optional<std::string> start_error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::vector<float>, unsigned>> queue_;
  std::size_t done_ = 0, handed_ = 0;
  bool running_ = false, closed_ = false;
  std::thread feeder_;
};

class ScriptedBackend : public core::AudioBackend, public std::enable_shared_from_this<ScriptedBackend> {
 public:
  std::vector<ScriptedDevice> devices;
  std::vector<core::HostApiInfo> host_apis;
  std::vector<int> failing_host_apis;  // host_api_info throws for these
  int default_in = -1;
  int default_out = -1;
  bool default_in_fails = false;
  std::optional<std::string> table_error;  // device_count throws
  std::function<void(int device)> on_open;  // called at each open attempt, before it succeeds

  /// Adds a device; returns its index.
  int add(std::string name, int host_api, int inputs, int outputs = 0, double rate = 44100.0);
  /// Adds a host API; returns its index.
  int add_host(std::string name, core::HostApiKind kind = core::HostApiKind::other);

  int device_count() override;
  core::DeviceInfo device_info(int index) override;
  core::HostApiInfo host_api_info(int index) override;
  int default_input_device() override;
  int default_output_device() override;
  std::unique_ptr<core::AudioStream> open_input(const core::StreamRequest& request,
                                                core::BlockCallback callback) override;

  /// Device indices in the order open_input was asked for them (failed attempts included).
  std::vector<int> attempts() const;
  /// Every stream opened so far, in order.
  std::vector<std::shared_ptr<StreamRecord>> streams() const;
  /// Streams started and neither stopped nor closed yet.
  int running_streams() const;
  /// Delivers a block through the most recently opened live stream; false when none runs.
  bool deliver(const std::vector<float>& samples, unsigned status = 0);

  /// A loader handing out this backend (which must be owned by a shared_ptr).
  core::AudioBackendLoader loader();

 private:
  mutable std::mutex mu_;
  std::vector<int> attempts_;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
};

/// A loader that always fails as a missing audio library does.
core::AudioBackendLoader missing_library_loader();

}  // namespace testsupport
