// audio_portaudio.cpp: PortAudio behind the audio-backend seam.
#include "core/audio/audio_portaudio.hpp"

#include "core/audio/portaudio_api.hpp"

#include <string>
#include <utility>

#if defined(_WIN32) && __has_include(<pa_win_wasapi.h>)
#include <pa_win_wasapi.h>
// Implements device queries and input streams on top of PortAudio's C API. The backend initialises
// the library, and its mutex guards the queries, open_input and the calls made by each
// PortAudioStream. A stream holds a shared reference to its backend, so the library is not
// terminated while a stream object exists. Audio travels from PortAudio's thread through
// _trampoline to the caller's callback without taking that mutex, and negative PortAudio codes
// become AudioError or a neutral result such as -1 or false.
#define QUILLORY_HAVE_WASAPI_INFO 1
#endif

namespace core {

namespace {

// sounddevice-style error text: what failed, PortAudio's text and code, and the host error.
std::string _pa_error_text(const char* what, PaError err) {
  std::string text = std::string(what) + ": " + portaudio_api().GetErrorText(err) + " [PaErrorCode " + std::to_string(err) + "]";
  // Only this code has a host error behind it. Apart from the constructor, callers build the text
  // while holding the library mutex, so another thread's failure cannot replace the host error
  // first.
  if (err == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = portaudio_api().GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
      text += ": '" + std::string(info->errorText) + "' [host error " + std::to_string(info->errorCode) + "]";
  }
  return text;
}

HostApiKind _kind_of(PaHostApiTypeId type) {
  switch (type) {
    case paMME: return HostApiKind::mme;
    case paDirectSound: return HostApiKind::directsound;
    case paWASAPI: return HostApiKind::wasapi;
    case paWDMKS: return HostApiKind::wdmks;
    case paALSA: return HostApiKind::alsa;
    default: return HostApiKind::other;
  }
}

// The callback's context lives in the stream object, which outlives the PortAudio stream.
struct CallbackContext {
  BlockCallback callback;
};

// Runs on the audio thread and must not take the library mutex: stop() holds it while PortAudio
// waits for a running callback, so locking here would deadlock. For the same reason the callback
// must not call into the backend or its stream.
int _trampoline(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags status, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  // A block without input is skipped along with its status bits. The plain cast works because
  // StatusFlag uses PortAudio's own bit values.
  if (input != nullptr) ctx->callback(static_cast<const float*>(input), frames, static_cast<unsigned>(status));
  return paContinue;
}

class PortAudioStream final : public AudioStream {
 public:
  PortAudioStream(std::shared_ptr<PortAudioBackend> owner, PaStream* stream, std::unique_ptr<CallbackContext> ctx)
      : owner_(std::move(owner)), stream_(stream), ctx_(std::move(ctx)) {}
  // Closing comes first, because the callback may still use ctx_ until CloseStream returns. The
  // lock is released at the end of the body, before owner_ goes, which matters when this is the
  // last reference and the mutex dies with the backend.
  ~PortAudioStream() override {
    if (stream_ == nullptr) return;
    std::lock_guard lock(owner_->library_mutex());
    portaudio_api().CloseStream(stream_);  // aborts a running stream first
  }

  void start() override { call_("Error starting stream", [this] { return portaudio_api().StartStream(stream_); }); }
  void stop() override { call_("Error stopping stream", [this] { return portaudio_api().StopStream(stream_); }); }
  bool active() override {
    if (stream_ == nullptr) return false;
    std::lock_guard lock(owner_->library_mutex());
    // Zero (not running) and negative error codes both count as inactive.
    return portaudio_api().IsStreamActive(stream_) == 1;
  }
  void close() override {
    if (stream_ == nullptr) return;
    std::lock_guard lock(owner_->library_mutex());
    PaError err = portaudio_api().CloseStream(stream_);
    // Cleared before the error check, so that after a failed close neither a second close() nor
    // the destructor passes the same handle to PortAudio again.
    stream_ = nullptr;
    if (err != paNoError) throw AudioError(_pa_error_text("Error closing stream", err));
  }

 private:
  template <typename F>
  void call_(const char* what, F f) {
    if (stream_ == nullptr) throw AudioError(std::string(what) + ": stream is closed");
    std::lock_guard lock(owner_->library_mutex());
    if (PaError err = f(); err != paNoError) throw AudioError(_pa_error_text(what, err));
  }

  std::shared_ptr<PortAudioBackend> owner_;
  PaStream* stream_;
  std::unique_ptr<CallbackContext> ctx_;
};

}  // namespace

PortAudioBackend::PortAudioBackend() {
  if (PaError err = portaudio_api().Initialize(); err != paNoError) {
    portaudio_api().Terminate();  // Pa_Initialize may leave its reference count raised after a failure
    throw AudioError(_pa_error_text("Error initializing PortAudio", err));
  }
}

PortAudioBackend::~PortAudioBackend() { portaudio_api().Terminate(); }

int PortAudioBackend::device_count() {
  std::lock_guard lock(mu_);
  PaDeviceIndex n = portaudio_api().GetDeviceCount();
  // A negative count is a PortAudio error code, so it goes straight into the error text.
  if (n < 0) throw AudioError(_pa_error_text("Error querying devices", n));
  return n;
}

DeviceInfo PortAudioBackend::device_info(int index) {
  std::lock_guard lock(mu_);
  // The range test also rejects each index when the count itself is a negative error code. The
  // record belongs to PortAudio, so its fields are copied out under the lock.
  const PaDeviceInfo* info = (index >= 0 && index < portaudio_api().GetDeviceCount()) ? portaudio_api().GetDeviceInfo(index) : nullptr;
  if (info == nullptr) throw AudioError("Error querying device " + std::to_string(index));
  DeviceInfo d;
  d.name = info->name ? info->name : "";
  d.host_api = info->hostApi;
  d.max_input_channels = info->maxInputChannels;
  d.max_output_channels = info->maxOutputChannels;
  d.default_samplerate = info->defaultSampleRate;
  d.default_high_input_latency_s = info->defaultHighInputLatency;
  return d;
}

HostApiInfo PortAudioBackend::host_api_info(int index) {
  std::lock_guard lock(mu_);
  const PaHostApiInfo* info = (index >= 0 && index < portaudio_api().GetHostApiCount()) ? portaudio_api().GetHostApiInfo(index) : nullptr;
  if (info == nullptr) throw AudioError("Error querying host API " + std::to_string(index));
  return HostApiInfo{info->name ? info->name : "", _kind_of(info->type)};
}

int PortAudioBackend::default_input_device() {
  std::lock_guard lock(mu_);
  PaDeviceIndex i = portaudio_api().GetDefaultInputDevice();
  // Any negative value, whether "no device" or an error code, is reported as -1.
  return i < 0 ? -1 : i;
}

int PortAudioBackend::default_output_device() {
  std::lock_guard lock(mu_);
  PaDeviceIndex i = portaudio_api().GetDefaultOutputDevice();
  return i < 0 ? -1 : i;
}

std::unique_ptr<AudioStream> PortAudioBackend::open_input(const StreamRequest& request, BlockCallback callback) {
  // Allocated on the heap because PortAudio keeps the raw pointer: the address stays the same when
  // ownership moves into the stream object.
  auto ctx = std::make_unique<CallbackContext>();
  ctx->callback = std::move(callback);

  PaStreamParameters params{};
  params.device = request.device;
  params.channelCount = request.channels;
  params.sampleFormat = paFloat32;
  params.suggestedLatency = request.suggested_latency_s;
  params.hostApiSpecificStreamInfo = nullptr;
#if defined(QUILLORY_HAVE_WASAPI_INFO) && defined(QUILLORY_HAVE_WASAPI_AUTOCONVERT)
  // Declared outside the if so that it is still alive when OpenStream reads it through params.
  PaWasapiStreamInfo wasapi{};
  // The device's host API is not checked here; set auto_convert only for a WASAPI device, since
  // PortAudio refuses stream info tagged for another host API.
  if (request.auto_convert) {
    wasapi.size = sizeof(PaWasapiStreamInfo);
    wasapi.hostApiType = paWASAPI;
    wasapi.version = 1;
    wasapi.flags = paWinWasapiAutoConvert;
    params.hostApiSpecificStreamInfo = &wasapi;
  }
#endif

  std::lock_guard lock(mu_);
  PaStream* stream = nullptr;
  // The null output parameters make the stream input-only. The block size is left to PortAudio, so
  // the callback must accept any frame count.
  PaError err = portaudio_api().OpenStream(&stream, &params, nullptr, request.samplerate, paFramesPerBufferUnspecified, paNoFlag,
                              &_trampoline, ctx.get());
  if (err != paNoError) throw AudioError(_pa_error_text("Error opening InputStream", err));
  // shared_from_this needs the backend to be owned by a shared_ptr already.
  return std::make_unique<PortAudioStream>(shared_from_this(), stream, std::move(ctx));
}

}  // namespace core
