// ffmpeg_loaded.cpp: FFmpeg's shared libraries opened on first use.
#include "base/dynlib.hpp"
#include "core/audio/ffmpeg_api.hpp"
#include "core/audio/media_decode.hpp"

namespace core::media::detail {

FfmpegApi bind_ffmpeg(const std::vector<std::string>& files) {
  return bind_table<MediaDecodeError, FfmpegApi>(
      files, "не удалось загрузить библиотеку FFmpeg (нужны пакеты libavformat и libswresample): ",
      "в библиотеках FFmpeg нет функций: ", [](Dynlib& lib, FfmpegApi& api) {
// The macro uses each function's name twice, as the table member to fill and, turned into a
// string, as the symbol to look up, so the two cannot drift apart.
#define QUILLORY_FFMPEG_BIND(name) lib.bind(api.name, #name);
        QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_BIND)
#undef QUILLORY_FFMPEG_BIND
      });
}

}  // namespace core::media::detail
