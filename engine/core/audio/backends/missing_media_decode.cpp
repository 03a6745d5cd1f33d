// missing_media_decode.cpp: media decoding in a build without FFmpeg (the Windows build, until
// FFmpeg joins its libraries): every call reports the missing library.
#include "core/audio/media_decode.hpp"

namespace core::media {

std::vector<float> decode_file(const std::string&, int) {
  throw MediaDecodeError("декодирование медиафайлов недоступно: библиотека FFmpeg не входит в эту сборку движка");
}

}  // namespace core::media
