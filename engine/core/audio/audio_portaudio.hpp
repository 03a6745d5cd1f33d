// audio_portaudio.hpp: the PortAudio implementation of the audio-backend seam.
// One object holds one PortAudio initialisation (Pa_Initialize in the constructor,
// Pa_Terminate in the destructor); every library call except the block callback is
// serialised by the object's mutex, because PortAudio's host APIs are not safe to enter
// from two threads at once. Failures throw AudioError with PortAudio's own error text.
#pragma once

#include <memory>
#include <mutex>

#include "core/audio/audio_backend.hpp"

namespace core {

class PortAudioBackend : public AudioBackend, public std::enable_shared_from_this<PortAudioBackend> {
 public:
  PortAudioBackend();  // throws AudioError when PortAudio cannot be initialised
  ~PortAudioBackend() override;
  PortAudioBackend(const PortAudioBackend&) = delete;
  PortAudioBackend& operator=(const PortAudioBackend&) = delete;

  int device_count() override;
  DeviceInfo device_info(int index) override;
  HostApiInfo host_api_info(int index) override;
  int default_input_device() override;
  int default_output_device() override;
  std::unique_ptr<AudioStream> open_input(const StreamRequest& request, BlockCallback callback) override;

  std::mutex& library_mutex() { return mu_; }

 private:
  std::mutex mu_;
};

}  // namespace core
