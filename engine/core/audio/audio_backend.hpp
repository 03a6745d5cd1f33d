// audio_backend.hpp: the thin seam between the recorder and the audio library.
// The real implementation is PortAudio (core/audio_portaudio); tests use a scripted
// backend that delivers blocks from a thread of its own. The interface says only what the
// recorder, the level monitor and the device list need: the device table, the host APIs,
// the defaults, and input-only callback streams of interleaved 32-bit floats.
// Thread-safety: a backend may be called from several threads at once; the block callback
// runs on the backend's own audio thread. Failures throw AudioError with the library's text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/foundation/audio_format.hpp"

namespace core {

/// The audio subsystem's error: a failure the audio library reports (its own error text), and
/// the base of the recorder's and the media decoder's errors.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Host-API families the recorder treats specially; `other` covers the rest.
enum class HostApiKind { other, mme, directsound, wasapi, wdmks, alsa };

struct HostApiInfo {
  std::string name;
  HostApiKind kind = HostApiKind::other;
};

struct DeviceInfo {
  std::string name;
  int host_api = -1;  // index into the host-API table; -1 when the library gives none
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_samplerate = 0.0;
  double default_high_input_latency_s = 0.0;
};

/// Status bits of one block, as PortAudio's callback flags.
enum StatusFlag : unsigned {
  kInputUnderflow = 0x1,
  kInputOverflow = 0x2,
  kOutputUnderflow = 0x4,
  kOutputOverflow = 0x8,
  kPrimingOutput = 0x10,
};
/// "input overflow, input underflow …": the names of the set bits, lowest bit first.
std::string status_flag_names(unsigned flags);

/// One input-only stream to open.
struct StreamRequest {
  int device = -1;  // a device index that exists
  int channels = 1;
  double samplerate = kSampleRate;
  double suggested_latency_s = 0.0;
  // Ask the host API to convert rate and format itself (WASAPI shared mode refuses a rate
  // other than the mixer's otherwise). Ignored where the library offers no such flag.
  bool auto_convert = false;
};

/// Called once per block on the audio thread: `frames` frames × `channels` interleaved
/// samples, valid only during the call. Must be quick and must not throw.
using BlockCallback = std::function<void(const float* samples, std::size_t frames, unsigned status)>;

/// An opened input stream. Stopping waits for a running callback to return.
class AudioStream {
 public:
  virtual ~AudioStream() = default;  // closes the stream if still open; never throws
  virtual void start() = 0;          // throws AudioError
  virtual void stop() = 0;           // throws AudioError
  virtual void close() = 0;          // throws AudioError; later calls do nothing
  /// False once a started stream has ended by itself (the device went away, a host error).
  virtual bool active() { return true; }
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual int device_count() = 0;                 // throws AudioError
  virtual DeviceInfo device_info(int index) = 0;  // throws AudioError for a bad index
  virtual HostApiInfo host_api_info(int index) = 0;  // throws AudioError for a bad index
  virtual int default_input_device() = 0;         // -1 when there is none
  virtual int default_output_device() = 0;        // -1 when there is none
  /// Opens (does not start) an input stream; throws AudioError when the device refuses.
  virtual std::unique_ptr<AudioStream> open_input(const StreamRequest& request, BlockCallback callback) = 0;
};

/// Gives the backend, loading the audio library on first use; throws RecorderError when the
/// library is missing (the caller retries at its next use).
using AudioBackendLoader = std::function<std::shared_ptr<AudioBackend>()>;

}  // namespace core
