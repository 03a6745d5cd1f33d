// media_decode.cpp: a plain WAV recording is read directly (detail/plain_wav.hpp); otherwise
// channels are mixed down and the rate converted by libswresample in one step, and the output
// buffer grows in large blocks, so an hour of audio costs few reallocations.
#include "core/audio/media_decode.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/u8path.hpp"
#include "core/audio/detail/plain_wav.hpp"
#include "core/audio/ffmpeg_api.hpp"

namespace core::media {

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg_api().av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg's closing functions take the address of a pointer and null it. In these deleters that is
// the local parameter, which is enough because unique_ptr has already let go of its own copy or is
// about to.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { ffmpeg_api().avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { ffmpeg_api().avcodec_free_context(&c); }
};
struct SwrFreer {
  void operator()(SwrContext* c) const { ffmpeg_api().swr_free(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { ffmpeg_api().av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { ffmpeg_api().av_frame_free(&f); }
};

// One object decodes one file: run() moves the samples out at the end, so a second run() on the
// same object is not supported.
class Decoder {
 public:
  Decoder(const std::string& path, int rate) : av_(ffmpeg_api()), path_(path), rate_(rate) {}

  std::vector<float> run() {
    open();
    std::unique_ptr<AVPacket, PacketFreer> pkt(av_.av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_.av_frame_alloc());
    if (!pkt || !frame) throw MediaDecodeError("декодирование: нет памяти");
    int err = 0;
    while ((err = av_.av_read_frame(fmt_.get(), pkt.get())) >= 0) {
      // The demuxer hands over packets of every stream, video included. The same packet object is
      // refilled each time, so it is unreferenced whether or not it was decoded.
      if (pkt->stream_index == stream_) send(pkt.get(), frame.get());
      av_.av_packet_unref(pkt.get());
    }
    // End of file is the one normal way out of the loop; a read error throws, and the samples
    // gathered so far are dropped.
    if (err != AVERROR_EOF) fail("не удалось прочитать медиафайл", err);
    // The order matters: draining the decoder can still yield frames, which pass through the
    // resampler before its own tail is flushed.
    send(nullptr, frame.get());  // drain the decoder
    convert(nullptr, 0);         // and the resampler
    // With 1,000,000 samples the limit is 125,000 spare slots: a capacity of 1,200,000 is shrunk,
    // one of 1,100,000 is kept.
    if (out_.capacity() - out_.size() > out_.size() / 8) out_.shrink_to_fit();  // a wrong duration guess
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& what, int err) {
    throw MediaDecodeError(what + ": " + path_ + " (" + av_text(err) + ")");
  }

  void open() {
    std::error_code ec;
    const std::filesystem::path p = path_from_utf8(path_);
    if (!std::filesystem::is_regular_file(p, ec)) throw MediaDecodeError("файл не найден: " + path_);
    AVDictionary* opts = nullptr;
    av_.av_dict_set(&opts, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    // The "file:" prefix keeps FFmpeg from reading a protocol out of the name itself.
    const int err = av_.avformat_open_input(&raw, ("file:" + path_).c_str(), nullptr, &opts);
    // Opening leaves the options it did not use in the dictionary, so it is freed before the error
    // check, on both paths.
    av_.av_dict_free(&opts);
    if (err < 0) fail("не удалось открыть медиафайл", err);
    fmt_.reset(raw);
    if (const int e = av_.avformat_find_stream_info(fmt_.get(), nullptr); e < 0) fail("не удалось разобрать медиафайл", e);
    const AVCodec* codec = nullptr;
    stream_ = av_.av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    // This code is negative too, so it has to be tested before the general check, which would
    // report a missing audio track instead.
    if (stream_ == AVERROR_DECODER_NOT_FOUND) throw MediaDecodeError(no_decoder());
    if (stream_ < 0 || !codec) throw MediaDecodeError("в файле нет звуковой дорожки: " + path_);
    codec_.reset(av_.avcodec_alloc_context3(codec));
    if (!codec_) throw MediaDecodeError("декодирование: нет памяти");
    if (const int e = av_.avcodec_parameters_to_context(codec_.get(), fmt_->streams[stream_]->codecpar); e < 0)
      fail("не удалось открыть звуковую дорожку", e);
    if (const int e = av_.avcodec_open2(codec_.get(), codec, nullptr); e < 0) fail("не удалось открыть звуковую дорожку", e);
    // The container's duration sizes the buffer once, so peak memory stays near the result.
    if (fmt_->duration > 0) {
      // The duration counts microseconds. A 60-second file at 16,000 Hz reserves about 969,600 +
      // 65,536 = 1,035,136 samples; a claimed length of 48 hours or more reserves nothing and
      // convert() grows the buffer as samples arrive.
      const double seconds = static_cast<double>(fmt_->duration) / AV_TIME_BASE;
      if (seconds < 48 * 3600.0) out_.reserve(static_cast<std::size_t>(seconds * rate_ * 1.01) + 65536);
    }
  }

  // An audio track is there, but this build cannot decode its codec.
  std::string no_decoder() const {
    // Names the first audio stream in the file; the question mark remains only if none is found.
    const char* name = "?";
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (const AVCodecParameters* par = fmt_->streams[i]->codecpar; par->codec_type == AVMEDIA_TYPE_AUDIO) {
        name = av_.avcodec_get_name(par->codec_id);
        break;
      }
    return "звук в формате " + std::string(name) + " не поддержан: " + path_;
  }

  // Built from the first decoded frame, since the sample format, rate and layout are taken from
  // the frame and not from the container. Later calls return at once and keep the same resampler
  // with its buffered samples.
  void ensure_resampler(const AVFrame* frame) {
    if (swr_) return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    AVChannelLayout in_layout;
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
      av_.av_channel_layout_copy(&in_layout, &frame->ch_layout);
    else
      av_.av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
    SwrContext* raw = nullptr;
    const int e = av_.swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, rate_, &in_layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // The resampler context holds its own copy of the layout, so this one is released before the
    // check that may throw.
    av_.av_channel_layout_uninit(&in_layout);
    if (e < 0 || !raw) fail("не удалось настроить пересэмплирование", e < 0 ? e : AVERROR(ENOMEM));
    swr_.reset(raw);
    if (const int ie = av_.swr_init(swr_.get()); ie < 0) fail("не удалось настроить пересэмплирование", ie);
  }

  // A null packet tells the decoder that no more input follows. Each call takes out all frames
  // that are ready, so the decoder has room for the next packet.
  void send(const AVPacket* pkt, AVFrame* frame) {
    int err = av_.avcodec_send_packet(codec_.get(), pkt);
    if (err < 0 && err != AVERROR_EOF) {
      if (pkt) return;  // a damaged packet is skipped, as players do
      fail("ошибка декодирования", err);
    }
    while ((err = av_.avcodec_receive_frame(codec_.get(), frame)) >= 0) {
      ensure_resampler(frame);
      // extended_data, unlike data, also reaches the planes of planar audio with more than eight
      // channels.
      convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_.av_frame_unref(frame);
    }
    // EAGAIN means the decoder wants another packet, end of file that it is fully drained; both
    // end the loop normally.
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) fail("ошибка декодирования", err);
  }

  void convert(const uint8_t** in, int in_samples) {
    // No resampler means no frame was decoded, so the final flush has nothing to do and the result
    // stays empty.
    if (!swr_) return;
    // An upper bound that counts samples still buffered inside the resampler. The buffer is
    // enlarged by this much, then cut back to the number really written.
    const int room = av_.swr_get_out_samples(swr_.get(), in_samples);
    if (room <= 0) return;
    const std::size_t at = out_.size();
    // With size and capacity at 1,000,000 and room for 1,000, the choice is between 1,500,000 and
    // 1,001,000 + 1,048,576 = 2,049,576; the larger wins, so small buffers grow by at least a
    // mebisample.
    if (out_.capacity() < at + static_cast<std::size_t>(room))
      out_.reserve(std::max(out_.capacity() + out_.capacity() / 2, at + static_cast<std::size_t>(room) + (1u << 20)));
    out_.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<uint8_t*>(out_.data() + at);
    const int got = av_.swr_convert(swr_.get(), &dst, room, in, in_samples);
    if (got < 0) fail("ошибка пересэмплирования", got);
    out_.resize(at + static_cast<std::size_t>(got));
  }

  const FfmpegApi& av_;
  std::string path_;
  int rate_;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  int stream_ = -1;
  std::vector<float> out_;
};

}  // namespace

const std::vector<std::string> kAudioExts = {".m4a", ".aac", ".wav", ".mp3", ".flac",
                                             ".opus", ".wma", ".ogg", ".oga", ".webm"};
const std::vector<std::string> kVideoExts = {".mp4", ".m4v", ".mov", ".avi", ".flv", ".wmv", ".mkv", ".ts"};

std::vector<float> detail::decode_with_ffmpeg(const std::string& path, int sample_rate) {
  return Decoder(path, sample_rate).run();
}

std::vector<float> decode_file(const std::string& path, int sample_rate) {
  if (sample_rate <= 0) throw MediaDecodeError("неверная частота дискретизации: " + std::to_string(sample_rate));
  std::error_code ec;
  // A missing file or one that is not plain falls through to the FFmpeg decoder, whose open()
  // reports a missing file. The error_code overload keeps the check itself from throwing a
  // filesystem error.
  if (const std::filesystem::path p = path_from_utf8(path); std::filesystem::is_regular_file(p, ec))
    if (auto samples = detail::read_plain_wav(p, sample_rate)) return std::move(*samples);
  return detail::decode_with_ffmpeg(path, sample_rate);
}

}  // namespace core::media
