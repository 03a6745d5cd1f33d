// Decodes a media file to 16 kHz mono 32-bit floats on standard output, for a side-by-side
// timing with `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`.
#include <cstdio>

#include "core/audio/media_decode.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_decode_cli FILE\n");
    return 2;
  }
  try {
    const auto samples = core::media::decode_file(argv[1], 16000);
    std::fwrite(samples.data(), sizeof(float), samples.size(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
