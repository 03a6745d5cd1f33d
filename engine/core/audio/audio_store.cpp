// audio_store.cpp: WAV files of kept recordings.
// The reader follows the RIFF rules of Python's wave module (chunks walked in order, odd
// sizes padded, "fmt " before "data", PCM or extensible-PCM only), then reads the data bytes
// as 16-bit mono whatever the header says: recordings are always written that way.
#include "core/audio/audio_store.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/u8path.hpp"

namespace core::audio_store {

namespace {

// Stores recordings as 16-bit mono WAV files named after their entry id, and reads them back as
// floats. Paths come from wav_path, which refuses malformed ids before the disk is touched.
// save_wav checks its input, then writes the bytes that encode_wav builds; load_wav passes the
// file's bytes to parse_wav, which throws on a bad structure. save_wav and load_wav turn
// exceptions into a logged warning and an empty result, so callers test the return value instead
// of catching.
log::Logger& _log() { return log::get("orvel.audio_store"); }

// 12 bytes of RIFF and WAVE ids with the size, 8 + 16 for the fmt chunk, and 8 for the data
// chunk's head.
constexpr std::size_t kHeaderBytes = 44;
// Rates a microphone delivers; a header outside them is no recording of ours, and converting
// it to the recogniser's rate would multiply its length (a "1 Hz" file by 16 000).
constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;
// The longest recording save_wav can write: its sizes are 32-bit (36 + 2 x samples).
constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - (kHeaderBytes - 8)) / 2;
constexpr std::uint16_t kFormatPcm = 1;
// With this tag the real format is a 16-byte id at offset 24 of the fmt body, which parse_wav
// compares with the PCM one below.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as stored in a file.
constexpr unsigned char kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// WAV numbers are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is written as 34 12.
void _put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void _put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint16_t _get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t _get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// NaN is tested first because it would pass both range checks, and converting it to an integer is
// undefined. 0.5 becomes 16383, since 16383.5 is truncated.
std::int16_t _to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<std::int16_t>(x * 32767.0f);  // truncation toward zero: ±1 → ±32767
}

}  // namespace

// Accepts 12 characters, all lowercase hex digits except that the first may also be 'h', as in
// "h0123456789a". Dots and path separators are refused, so an id cannot point outside the audio
// folder.
bool is_valid_entry_id(std::string_view id) {
  if (id.size() != 12) return false;
  std::size_t start = id.front() == 'h' ? 1 : 0;
  for (std::size_t i = start; i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::filesystem::path> wav_path(const std::filesystem::path& audio_dir, std::string_view entry_id) {
  if (!is_valid_entry_id(entry_id)) return std::nullopt;
  return audio_dir / path_from_utf8(std::string(entry_id) + ".wav");
}

// The sizes are narrowed to 32 bits without a check, so the caller must limit the length first, as
// save_wav does. 16000 samples give 32000 data bytes, a RIFF size of 32036 and a file of 32044
// bytes.
std::string encode_wav(std::span<const float> audio, int samplerate) {
  const auto data_bytes = static_cast<std::uint32_t>(audio.size() * 2);
  const auto rate = static_cast<std::uint32_t>(samplerate);
  std::string out;
  out.reserve(kHeaderBytes + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte head, hence 36 and not 44.
  _put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  _put32(out, 16);
  _put16(out, kFormatPcm);
  _put16(out, 1);
  _put32(out, rate);
  // Bytes per second: one channel of two bytes per sample.
  _put32(out, rate * 2);
  _put16(out, 2);
  _put16(out, 16);
  out += "data";
  _put32(out, data_bytes);
  for (float x : audio) _put16(out, static_cast<std::uint16_t>(_to_pcm16(x)));
  return out;
}

std::optional<std::string> save_wav(const std::filesystem::path& audio_dir, std::string_view entry_id,
                                    std::span<const float> audio, int samplerate) {
  try {
    const auto path = wav_path(audio_dir, entry_id);
    if (!path) throw std::runtime_error("некорректный id записи");
    if (samplerate <= 0) throw std::runtime_error("некорректная частота " + std::to_string(samplerate));
    // Keeps 36 + 2 x samples within 32 bits, which allows at most 2147483629 samples. The checks
    // run before the folder is created, so refused input leaves nothing on disk.
    if (audio.size() > (0xFFFFFFFFu - 36) / 2) throw std::runtime_error("запись слишком длинна для WAV");
    std::filesystem::create_directories(audio_dir);
    atomic_write(*path, encode_wav(audio, samplerate));
    return std::string(entry_id) + ".wav";
  } catch (const std::exception& e) {
    _log().warning("audio_store: не удалось сохранить %s.wav: %s", std::string(entry_id), e.what());
    return std::nullopt;
  }
}

std::pair<std::vector<float>, int> parse_wav(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 8) throw std::runtime_error("файл короче заголовка RIFF");
  if (std::memcmp(b, "RIFF", 4) != 0) throw std::runtime_error("file does not start with RIFF id");
  // Inner chunks live inside the RIFF chunk as it declares itself (and the file as it is).
  const std::uint64_t riff_end = 8 + static_cast<std::uint64_t>(_get32(b + 4));
  // The smaller of the declared and the real size bounds each read; the sum above is 64-bit, so a
  // declared size near 4 GiB cannot wrap.
  const std::uint64_t end = std::min<std::uint64_t>(riff_end, size);
  if (end < 12 || std::memcmp(b + 8, "WAVE", 4) != 0) throw std::runtime_error("not a WAVE file");

  bool have_fmt = false;
  int rate = 0;
  std::size_t frame_bytes = 0;
  std::uint64_t pos = 12;
  std::string_view data;
  // A separate flag, because a data chunk of zero bytes is valid and yields an empty recording.
  bool have_data = false;
  while (pos + 8 <= end) {
    const unsigned char* head = b + pos;
    const std::uint64_t chunk_size = _get32(head + 4);
    const std::uint64_t body = pos + 8;
    // Clipped to the bytes present, so the fmt checks below measure what can really be read.
    const std::uint64_t body_end = std::min(body + chunk_size, end);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      const std::uint64_t avail = body_end - body;
      if (avail < 16) throw std::runtime_error("fmt chunk too short");
      const unsigned char* f = b + body;
      const std::uint16_t tag = _get16(f);
      const std::uint16_t channels = _get16(f + 2);
      const std::uint32_t stored_rate = _get32(f + 4);
      if (stored_rate < kMinSampleRate || stored_rate > kMaxSampleRate)
        throw std::runtime_error("частота " + std::to_string(stored_rate) + " Гц вне 8000–192000 Гц");
      rate = static_cast<int>(stored_rate);
      std::uint16_t bits = _get16(f + 14);
      if (tag == kFormatExtensible) {
        if (avail < 40) throw std::runtime_error("extensible fmt chunk too short");
        if (std::memcmp(f + 24, kPcmSubformat, sizeof kPcmSubformat) != 0) throw std::runtime_error("unknown format");
      } else if (tag != kFormatPcm) {
        throw std::runtime_error("unknown format: " + std::to_string(tag));
      }
      // Rounds bits up to whole bytes: 12 bits take 2. Refusing a zero width or channel count
      // keeps frame_bytes above zero for the division in the data branch.
      const std::size_t width = (static_cast<std::size_t>(bits) + 7) / 8;
      if (width == 0) throw std::runtime_error("bad sample width");
      if (channels == 0) throw std::runtime_error("bad # of channels");
      frame_bytes = width * channels;
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) throw std::runtime_error("data chunk before fmt chunk");
      // Drops a trailing partial frame: 5 bytes with 2-byte frames leave 4. If the file ends
      // early, the samples that are there are kept.
      const std::uint64_t frames = chunk_size / frame_bytes;
      const std::uint64_t want = frames * frame_bytes;
      data = bytes.substr(body, std::min(want, body_end - body));
      have_data = true;
      break;
    }
    // An odd-sized chunk is followed by a padding byte, so a 5-byte body advances by 6. Forgetting
    // it would misread each later chunk head.
    const std::uint64_t next = body + chunk_size + (chunk_size & 1);
    if (next > riff_end) throw std::runtime_error("chunk runs past the RIFF chunk");
    pos = next;
  }
  if (!have_fmt || !have_data) throw std::runtime_error("fmt chunk and/or data chunk missing");
  if (data.size() % 2 != 0) throw std::runtime_error("buffer size must be a multiple of element size");
  if (data.size() / 2 > kMaxSamples) throw std::runtime_error("запись длиннее, чем бывает у записанных");
  std::vector<float> samples(data.size() / 2);
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // Divides by 32768 so that -32768 maps to exactly -1.0; a saved 1.0 was stored as 32767 and
  // returns as about 0.99997.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(static_cast<std::int16_t>(_get16(d + 2 * i))) / 32768.0f;
  return {std::move(samples), rate};
}

std::optional<std::pair<std::vector<float>, int>> load_wav(const std::filesystem::path& audio_dir,
                                                           std::string_view entry_id) {
  try {
    const auto path = wav_path(audio_dir, entry_id);
    if (!path) throw std::runtime_error("некорректный id записи");
    std::error_code ec;
    // A missing file is an ordinary outcome and is not logged, unlike a bad id or a damaged file.
    if (!std::filesystem::exists(*path, ec)) return std::nullopt;
    return parse_wav(read_file(*path));
  } catch (const std::exception& e) {
    _log().warning("audio_store: не удалось прочитать %s.wav: %s", std::string(entry_id), e.what());
    return std::nullopt;
  }
}

bool exists(const std::filesystem::path& audio_dir, std::string_view entry_id) {
  if (entry_id.empty()) return false;
  const auto path = wav_path(audio_dir, entry_id);
  if (!path) return false;
  std::error_code ec;
  // A file system error counts as "not there" instead of throwing.
  return std::filesystem::exists(*path, ec);
}

void delete_wav(const std::filesystem::path& audio_dir, std::string_view entry_id) {
  if (entry_id.empty()) return;
  const auto path = wav_path(audio_dir, entry_id);
  if (!path) {
    _log().debug("audio_store: не удалось удалить %s.wav: %s", std::string(entry_id), "некорректный id записи");
    return;
  }
  std::error_code ec;
  // Removing a file that is already gone sets no error, so repeated deletes stay silent.
  std::filesystem::remove(*path, ec);
  if (ec) _log().debug("audio_store: не удалось удалить %s.wav: %s", std::string(entry_id), ec.message());
}

}  // namespace core::audio_store
