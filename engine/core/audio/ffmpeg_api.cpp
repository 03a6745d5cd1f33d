// ffmpeg_api.cpp: the table is bound once (binding/, chosen by the build).
#include "core/audio/ffmpeg_api.hpp"

namespace core::media {

std::vector<std::string> detail::ffmpeg_libraries() {
  return {"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
          "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR)};
}

const FfmpegApi& ffmpeg_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const FfmpegApi api = detail::bind_ffmpeg(detail::ffmpeg_libraries());
  return api;
}

}  // namespace core::media
