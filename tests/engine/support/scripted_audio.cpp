// scripted_audio.cpp: the scripted audio backend.
#include "support/scripted_audio.hpp"

#include <algorithm>

#include "core/audio/recorder.hpp"

namespace testsupport {

// Plays an audio library from a script: the backend answers device queries from tables and opens
// streams whose blocks come from the caller rather than a microphone. A block given to the backend
// goes to the newest live stream, is queued there, and reaches the recording callback on that
// stream's own feeder thread while the caller waits. Calls are tallied in a record the backend
// keeps after the stream is gone. The backend's mutex guards these records and is held by
// reference, so the backend must outlive its streams; each stream's own mutex guards its queue and
// running flag.
ScriptedStream::ScriptedStream(std::shared_ptr<StreamRecord> record, std::mutex& backend_mu,
                               core::BlockCallback callback, std::optional<std::string> start_error)
    : record_(std::move(record)), backend_mu_(backend_mu), callback_(std::move(callback)),
      start_error_(std::move(start_error)) {}

ScriptedStream::~ScriptedStream() {
  halt_();
  std::lock_guard lock(backend_mu_);
  record_->destroyed = true;
  record_->live = nullptr;
}

// The call is counted before a scripted error is thrown, so failed starts show in the record too.
// Starting a closed stream only adds to the tally, and starting a running one adds no second
// feeder.
void ScriptedStream::start() {
  bool closed = false;
  {
    std::lock_guard lock(backend_mu_);
    ++record_->start_calls;
    closed = closed_;
    if (closed) ++record_->calls_after_close;
  }
  if (start_error_) throw core::AudioError(*start_error_);
  std::lock_guard lock(mu_);
  if (running_ || closed) return;
  running_ = true;
  feeder_ = std::thread([this] { feed_(); });
}

void ScriptedStream::halt_() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  // Joined with no lock held, since the feeder needs the stream's mutex to finish its block and
  // leave. Must not be reached from the callback, which would be joining its own thread.
  if (feeder_.joinable()) feeder_.join();
}

void ScriptedStream::stop() {
  std::optional<std::string> err;
  {
    std::lock_guard lock(backend_mu_);
    ++record_->stop_calls;
    if (closed_) ++record_->calls_after_close;
    err = record_->stop_error;
  }
  // The feeder is ended before the scripted error goes out, so a stop that throws still leaves no
  // thread delivering blocks.
  halt_();
  if (err) throw core::AudioError(*err);
}

void ScriptedStream::close() {
  {
    std::lock_guard lock(backend_mu_);
    ++record_->close_calls;
    if (closed_) ++record_->calls_after_close;
    closed_ = true;
  }
  halt_();
}

bool ScriptedStream::deliver(const std::vector<float>& samples, unsigned status) {
  std::unique_lock lock(mu_);
  if (!running_) return false;
  queue_.emplace_back(samples, status);
  // Blocks are played in queue order, so a running count is enough to know one's own is done: with
  // two handed over before, this one gets ticket 3 and waits for done_ to reach 3. A halt also
  // ends the wait.
  const std::size_t ticket = ++handed_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_ >= ticket || !running_; });
  return done_ >= ticket;
}

void ScriptedStream::feed_() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !queue_.empty() || !running_; });
    if (!running_) return;
    auto [samples, status] = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the callback so that a slow one doesn't keep others from queueing blocks or
    // clearing the running flag.
    lock.unlock();
    const std::size_t channels = static_cast<std::size_t>(std::max(1, record_->request.channels));
    // The callback takes frames, not samples: 320 samples in 2 channels are 160 frames.
    callback_(samples.data(), samples.size() / channels, status);
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

int ScriptedBackend::add(std::string name, int host_api, int inputs, int outputs, double rate) {
  ScriptedDevice d;
  d.info.name = std::move(name);
  d.info.host_api = host_api;
  d.info.max_input_channels = inputs;
  d.info.max_output_channels = outputs;
  d.info.default_samplerate = rate;
  d.info.default_high_input_latency_s = 0.1;
  devices.push_back(std::move(d));
  return static_cast<int>(devices.size()) - 1;
}

int ScriptedBackend::add_host(std::string name, core::HostApiKind kind) {
  host_apis.push_back({std::move(name), kind});
  return static_cast<int>(host_apis.size()) - 1;
}

int ScriptedBackend::device_count() {
  if (table_error) throw core::AudioError(*table_error);
  return static_cast<int>(devices.size());
}

core::DeviceInfo ScriptedBackend::device_info(int index) {
  if (index < 0 || index >= static_cast<int>(devices.size()) || devices[index].info_fails)
    throw core::AudioError("Error querying device " + std::to_string(index));
  return devices[index].info;
}

core::HostApiInfo ScriptedBackend::host_api_info(int index) {
  if (index < 0 || index >= static_cast<int>(host_apis.size()) ||
      std::find(failing_host_apis.begin(), failing_host_apis.end(), index) != failing_host_apis.end())
    throw core::AudioError("Error querying host API " + std::to_string(index));
  return host_apis[index];
}

int ScriptedBackend::default_input_device() {
  if (default_in_fails) throw core::AudioError("no default input");
  return default_in;
}

int ScriptedBackend::default_output_device() { return default_out; }

std::unique_ptr<core::AudioStream> ScriptedBackend::open_input(const core::StreamRequest& request,
                                                               core::BlockCallback callback) {
  // Runs before the lock is taken, so the hook may itself call the backend's locking methods.
  if (on_open) on_open(request.device);
  std::lock_guard lock(mu_);
  // Noted before the checks below, so refused opens are listed as well.
  attempts_.push_back(request.device);
  const ScriptedDevice& d = devices.at(request.device);
  if (d.open_error) throw core::AudioError(*d.open_error);
  if (d.own_rate_only && request.samplerate != d.info.default_samplerate)
    throw core::AudioError("Error opening InputStream: Invalid sample rate [PaErrorCode -9997]");
  auto record = std::make_shared<StreamRecord>();
  record->request = request;
  auto stream = std::make_unique<ScriptedStream>(record, mu_, std::move(callback), d.start_error);
  record->live = stream.get();
  streams_.push_back(record);
  return stream;
}

std::vector<int> ScriptedBackend::attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

std::vector<std::shared_ptr<StreamRecord>> ScriptedBackend::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

// Judged by the recorded calls alone: a single stop or close takes a stream out of the count.
int ScriptedBackend::running_streams() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : streams_)
    if (!s->destroyed && s->start_calls > 0 && s->stop_calls == 0 && s->close_calls == 0) ++n;
  return n;
}

bool ScriptedBackend::deliver(const std::vector<float>& samples, unsigned status) {
  ScriptedStream* live = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.rbegin(); it != streams_.rend() && live == nullptr; ++it) live = (*it)->live;
  }
  // Called after the lock is released, because it blocks until the callback returns, and a stop or
  // close meanwhile needs that same mutex.
  return live != nullptr && live->deliver(samples, status);
}

// The backend must already be owned by a shared_ptr. The loader shares that ownership and gives
// the same backend on each call.
core::AudioBackendLoader ScriptedBackend::loader() {
  std::shared_ptr<ScriptedBackend> self = shared_from_this();
  return [self] { return std::static_pointer_cast<core::AudioBackend>(self); };
}

core::AudioBackendLoader missing_library_loader() {
  return []() -> std::shared_ptr<core::AudioBackend> {
    throw core::RecorderError("Аудио-библиотеки не установлены: PortAudio не найден");
  };
}

}  // namespace testsupport
