// ffmpeg_linked.cpp: the table over statically linked FFmpeg libraries (the Windows build).
#include "core/audio/ffmpeg_api.hpp"

namespace core::media::detail {

FfmpegApi bind_ffmpeg(const std::vector<std::string>&) {
  FfmpegApi api;
#define QUILLORY_FFMPEG_BIND(name) api.name = &::name;
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_BIND)
#undef QUILLORY_FFMPEG_BIND
  return api;
}

}  // namespace core::media::detail
