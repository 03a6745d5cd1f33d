// alsa_file_mic.hpp: ALSA's own plugins standing in for a microphone. The configuration
// written here makes a raw file of 16-bit samples the default capture device; its slave is
// the null PCM, which has no clock, so PortAudio reads the file as fast as it can.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fsutil.hpp"

namespace testsupport {

/// Writes `samples` and the ALSA configuration into `dir` and points ALSA_CONFIG_PATH at it
/// (call before PortAudio starts: ALSA reads its configuration then; no JACK server is
/// wanted). Returns the ALSA_CONFIG_PATH value, empty when ALSA's own configuration is not
/// installed.
inline std::string use_alsa_file_mic(const core::TempDir& dir, const std::vector<std::int16_t>& samples) {
  if (!std::filesystem::exists("/usr/share/alsa/alsa.conf")) return {};
  std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  const std::filesystem::path infile = dir.write("speech.raw", raw);
  const std::string conf = "pcm.!default { type asym capture.pcm \"mic\" playback.pcm \"nullout\" }\n"
                           "pcm.mic { type plug slave { pcm \"filein\" format S16_LE rate 16000 channels 1 } }\n"
                           "pcm.filein { type file slave.pcm \"nullout\" file \"/dev/null\" infile \"" +
                           infile.string() + "\" format \"raw\" }\n"
                           "pcm.nullout { type null }\n";
  const std::string config_path = "/usr/share/alsa/alsa.conf:" + dir.write("asoundrc", conf).string();
  setenv("ALSA_CONFIG_PATH", config_path.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  return config_path;
}

}  // namespace testsupport
