// plain_wav.cpp: reading a speech recording without loading FFmpeg, whose libraries cost a
// plain WAV file more than its decoding (about 60 ms of loading in a one-shot run).
//
// The scale factors are those of FFmpeg's sample conversion (libswresample/audioconvert.c):
// with one channel at the asked rate FFmpeg does nothing else to the samples, and the tests
// compare both roads sample for sample. Where FFmpeg would look further (an odd chunk size,
// a length of 0 or "unknown", a data chunk cut short or ending in part of a sample, a 16-bit
// stream that may carry an S/PDIF burst) the file is handed back to it.
#include "core/audio/detail/plain_wav.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace core::media::detail {

namespace {

enum class Sample { U8, S16, S24, S32, F32, F64 };

struct Format {
  Sample sample;
  unsigned bytes;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE;
// The GUID tail shared by KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT (after the 16-bit tag).
constexpr std::array<unsigned char, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

/// The sample format of a "fmt " chunk, when it is one channel at `rate` in a plain layout.
std::optional<Format> plain_format(const unsigned char* f, std::uint32_t size, int rate) {
  if (size < 16) return std::nullopt;
  std::uint16_t tag = le16(f);
  const std::uint16_t channels = le16(f + 2), block_align = le16(f + 12), bits = le16(f + 14);
  if (channels != 1 || le32(f + 4) != static_cast<std::uint32_t>(rate)) return std::nullopt;
  if (tag == kTagExtensible) {
    // cbSize, valid bits, channel mask, then the sub-format GUID.
    if (size < 40 || le16(f + 16) < 22 || le16(f + 18) != bits) return std::nullopt;
    if (std::memcmp(f + 26, kGuidTail.data(), kGuidTail.size()) != 0) return std::nullopt;
    tag = le16(f + 24);
  }
  if (block_align != bits / 8 || bits % 8 != 0) return std::nullopt;
  if (tag == kTagPcm) {
    switch (bits) {
      case 8: return Format{Sample::U8, 1};
      case 16: return Format{Sample::S16, 2};
      case 24: return Format{Sample::S24, 3};
      case 32: return Format{Sample::S32, 4};
      default: return std::nullopt;
    }
  }
  if (tag == kTagFloat) {
    if (bits == 32) return Format{Sample::F32, 4};
    if (bits == 64) return Format{Sample::F64, 8};
  }
  return std::nullopt;
}

float sample_at(const unsigned char* p, Sample s) {
  switch (s) {
    case Sample::U8: return static_cast<float>(static_cast<int>(p[0]) - 0x80) * (1.0f / (1 << 7));
    case Sample::S16: return static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / (1 << 15));
    case Sample::S24: {
      // FFmpeg widens 24-bit PCM to the top of 32 bits before converting.
      const auto v = static_cast<std::int32_t>(le32(p - 1) & 0xFFFFFF00u);
      return static_cast<float>(v) * (1.0f / 2147483648.0f);
    }
    case Sample::S32: return static_cast<float>(static_cast<std::int32_t>(le32(p))) * (1.0f / 2147483648.0f);
    case Sample::F32: {
      float f;
      const std::uint32_t bits = le32(p);
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case Sample::F64: {
      double d;
      const std::uint64_t bits = static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
      std::memcpy(&d, &bits, sizeof d);
      return static_cast<float>(d);
    }
  }
  return 0.0f;
}

/// The IEC 61937 preamble (Pa, Pb as little-endian words) that makes FFmpeg read 16-bit PCM
/// as a compressed S/PDIF stream.
bool has_spdif_sync(const unsigned char* p, std::size_t n) {
  static constexpr unsigned char kSync[4] = {0x72, 0xF8, 0x1F, 0x4E};
  for (std::size_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(p + i, kSync, 4) == 0) return true;
  return false;
}

}  // namespace

std::optional<std::vector<float>> read_plain_wav(const std::filesystem::path& path, int sample_rate) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;

  std::optional<Format> format;
  std::uint64_t at = sizeof head;
  for (;;) {
    unsigned char chunk[8];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return std::nullopt;
    const std::uint32_t size = le32(chunk + 4);
    at += sizeof chunk;
    if (std::memcmp(chunk, "data", 4) == 0) {
      // A chunk cut short, or ending in part of a sample, is FFmpeg's: what it makes of the
      // last bytes depends on how its reads fall (it may fail the file).
      if (!format || size == 0 || size % format->bytes != 0 || at + size > file_size) return std::nullopt;
      const std::uint64_t count = size / format->bytes;
      std::vector<float> out;
      out.reserve(static_cast<std::size_t>(count));
      // Each block keeps three bytes in front: the end of the one before, so a preamble
      // across two blocks is seen, and the byte a 24-bit sample is read with (see sample_at).
      constexpr std::size_t kLead = 3;
      std::vector<unsigned char> block(kLead + (std::size_t{1} << 16));
      const std::size_t per_block = (block.size() - kLead) / format->bytes;
      for (std::uint64_t done = 0; done < count;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(per_block, count - done));
        const std::size_t len = n * format->bytes;
        if (!in.read(reinterpret_cast<char*>(block.data() + kLead), static_cast<std::streamsize>(len)))
          return std::nullopt;
        if (format->sample == Sample::S16 && has_spdif_sync(block.data(), kLead + len)) return std::nullopt;
        for (std::size_t i = 0; i < n; ++i) out.push_back(sample_at(block.data() + kLead + i * format->bytes, format->sample));
        std::memmove(block.data(), block.data() + len, kLead);
        done += n;
      }
      return out;
    }
    if (size % 2 != 0 || at + size > file_size) return std::nullopt;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (format || size > 4096) return std::nullopt;
      std::vector<unsigned char> f(size);
      if (!in.read(reinterpret_cast<char*>(f.data()), size)) return std::nullopt;
      format = plain_format(f.data(), size, sample_rate);
      if (!format) return std::nullopt;
    }
    at += size;
  }
}

}  // namespace core::media::detail
