// ffmpeg_api.hpp: the FFmpeg functions media decoding calls, reached through one table.
// Where FFmpeg is a set of shared libraries (Linux) the table is bound the first time a file
// is decoded: linked at start-up, libavformat and libavcodec alone load about a hundred
// codec, network and hardware libraries into every run. Where FFmpeg is linked statically
// (Windows) the table holds the linked functions. Thread-safe: bound once.
// Failure: ffmpeg_api() throws media::MediaDecodeError naming the library when it cannot be
// loaded (and tries again at the next call).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>
#include <vector>

namespace core::media {

// Every FFmpeg function the decoder uses.
#define QUILLORY_FFMPEG_FUNCTIONS(X)                                                              \
  X(av_channel_layout_copy) X(av_channel_layout_default) X(av_channel_layout_uninit)              \
  X(av_dict_free) X(av_dict_set) X(av_find_best_stream) X(av_frame_alloc) X(av_frame_free)        \
  X(av_frame_unref) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref) X(av_read_frame)      \
  X(av_strerror) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_get_name)            \
  X(avcodec_open2) X(avcodec_parameters_to_context) X(avcodec_receive_frame)                      \
  X(avcodec_send_packet) X(avformat_close_input) X(avformat_find_stream_info)                     \
  X(avformat_open_input) X(swr_alloc_set_opts2) X(swr_convert) X(swr_free) X(swr_get_out_samples) \
  X(swr_init)

struct FfmpegApi {
#define QUILLORY_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
  QUILLORY_FFMPEG_FUNCTIONS(QUILLORY_FFMPEG_MEMBER)
#undef QUILLORY_FFMPEG_MEMBER
};

/// The process-wide table, bound on first use.
const FfmpegApi& ffmpeg_api();

namespace detail {
/// The library files of the shared-library binding, of the major versions the installed
/// headers describe (libavcodec and libavutil come in as their dependencies).
std::vector<std::string> ffmpeg_libraries();
/// Binds a table from `files`, each function looked up in them in order (the shared-library
/// binding only; the static one ignores them). Throws MediaDecodeError with the reason.
FfmpegApi bind_ffmpeg(const std::vector<std::string>& files);
}  // namespace detail

}  // namespace core::media
