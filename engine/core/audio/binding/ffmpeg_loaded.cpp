// ffmpeg_loaded.cpp: FFmpeg's shared libraries opened on first use.
#include "base/dynlib.hpp"
#include "core/audio/ffmpeg_api.hpp"
#include "core/audio/media_decode.hpp"

namespace core::media::detail {

FfmpegApi bind_ffmpeg(const std::vector<std::string>& files) {
  std::vector<void*> libs;
  for (const std::string& file : files) {
    try {
      libs.push_back(open_dynlib(file));
    } catch (const std::runtime_error& e) {
      throw MediaDecodeError("не удалось загрузить библиотеку FFmpeg " + file + " (нужны пакеты libavformat и libswresample): " +
                             e.what());
    }
  }
  const auto find = [&](const char* name) -> void* {
    for (void* lib : libs)
      if (void* f = dynlib_symbol(lib, name)) return f;
    return nullptr;
  };
  FfmpegApi api;
  std::string missing;
#define QUILLORY_FFMPEG_BIND(name)                                       \
  api.name = reinterpret_cast<decltype(api.name)>(find(#name));       \
  if (!api.name) missing += (missing.empty() ? "" : ", ") + std::string(#name);
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_BIND)
#undef QUILLORY_FFMPEG_BIND
  if (!missing.empty()) throw MediaDecodeError("в библиотеках FFmpeg нет функций: " + missing);
  return api;
}

}  // namespace core::media::detail
