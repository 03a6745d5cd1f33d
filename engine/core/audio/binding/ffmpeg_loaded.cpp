// ffmpeg_loaded.cpp: FFmpeg's shared libraries opened on first use.
#include <optional>

#include "base/dynlib.hpp"
#include "core/audio/ffmpeg_api.hpp"
#include "core/audio/media_decode.hpp"

namespace core::media::detail {

FfmpegApi bind_ffmpeg(const std::vector<std::string>& files) {
  std::optional<Dynlib> lib;
  try {
    lib.emplace(files);
  } catch (const std::runtime_error& e) {
    throw MediaDecodeError(std::string("не удалось загрузить библиотеку FFmpeg (нужны пакеты libavformat и libswresample): ") +
                           e.what());
  }
  FfmpegApi api;
#define QUILLORY_FFMPEG_BIND(name) lib->bind(api.name, #name);
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_BIND)
#undef QUILLORY_FFMPEG_BIND
  if (!lib->missing().empty()) throw MediaDecodeError("в библиотеках FFmpeg нет функций: " + lib->missing());
  return api;
}

}  // namespace core::media::detail
