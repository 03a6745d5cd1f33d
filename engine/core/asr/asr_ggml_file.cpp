// asr_ggml_file.cpp: the walk follows whisper.cpp's own loader field by field, checking each
// size against what is left of the file before the library would trust it.
#include "core/asr/asr_ggml_file.hpp"

#include "base/pyfmt.hpp"

#include <limits>
#include <set>
#include <string>

namespace core {

namespace {

// Reads a GGML whisper model from front to back and throws GgmlFileError at the first value that
// does not fit. One Walker carries the stream, its total size and the position reached.
// check_ggml_whisper_file drives it through header, mel filters, vocabulary and tensor records in
// that order, since each region is found only by finishing the one before. The layer counts in the
// header then decide, through ggml_whisper_tensor_count, how many distinct tensors must follow.
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;  // "ggml" as a little-endian word
constexpr std::int32_t kMelBins = 201;            // n_fft 400 / 2 + 1: whisper.cpp's FFT size
constexpr int kMaxDims = 4;                       // the loader keeps dimensions in int32_t[4]
constexpr std::uint64_t kSeekFrom = 64 * 1024;    // smaller gaps are read through the buffer

// Keeps pos_ <= size_: a length is checked against left() before the stream moves, and pos_
// advances only once the move has succeeded. That is why left() cannot wrap around.
class Walker {
 public:
  explicit Walker(std::istream& in) : in_(in) {
    // The size comes from a seek to the end; the rewind means the walk starts at byte 0 wherever
    // the stream stood.
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    in_.seekg(0, std::ios::beg);
    if (!in_ || end < 0) throw GgmlFileError("GGML-файл не читается");
    size_ = static_cast<std::uint64_t>(end);
  }

  std::uint64_t left() const { return size_ - pos_; }
  std::uint64_t pos() const { return pos_; }

  std::int32_t i32(const char* region) {
    std::int32_t v = 0;
    take(&v, sizeof v, region);
    return v;
  }

  void skip(std::uint64_t n, const char* region) {
    // A file stream may accept a seek beyond its end, so this check, not the stream state, is what
    // catches truncated data.
    need(n, region);
    // A seek drops the stream's buffer: fine over tensor data, ruinous over 50,000 words.
    if (n < kSeekFrom) {
      in_.ignore(static_cast<std::streamsize>(n));
    } else {
      in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    }
    if (!in_) cut(region);
    pos_ += n;
  }

  std::string bytes(std::uint64_t n, const char* region) {
    // Checked before the string is allocated, so a false length cannot reserve memory for data the
    // file does not hold.
    need(n, region);
    std::string s(n, '\0');
    take(s.data(), n, region);
    return s;
  }

  // The offset reported is where the failed read began, because pos_ has not moved yet.
  [[noreturn]] void cut(const std::string& region) const {
    throw GgmlFileError(pyfmt("GGML-файл повреждён: обрезан %s (смещение %d из %d байт)", region,
                              static_cast<long long>(pos_), static_cast<long long>(size_)));
  }

 private:
  void need(std::uint64_t n, const char* region) const {
    // Comparing with left() avoids the sum pos_ + n, which could overflow for a huge n.
    if (n > left()) cut(region);
  }
  void take(void* out, std::uint64_t n, const char* region) {
    need(n, region);
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    if (!in_) cut(region);
    pos_ += n;
  }

  std::istream& in_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

[[noreturn]] void bad(const std::string& what, long long value) {
  throw GgmlFileError(pyfmt("GGML-файл повреждён: недопустимое значение %s = %d", what, value));
}

// Both ends are allowed. Passing the same number twice demands that exact value, as for
// n_text_state, which must equal n_audio_state.
void in_range(const char* what, std::int32_t v, std::int32_t lo, std::int32_t hi) {
  if (v < lo || v > hi) bad(what, v);
}

}  // namespace

// For 4 audio and 4 text layers: 7 + 4 + 60 + 96 = 167 tensors.
std::int32_t ggml_whisper_tensor_count(std::int32_t n_audio_layer, std::int32_t n_text_layer) {
  // Encoder: positional embedding, two convolutions with biases, final norm (7); each block
  // 15. Decoder: positional and token embeddings, final norm (4); each block 15 + 9 cross.
  return 7 + 4 + 15 * n_audio_layer + 24 * n_text_layer;
}

GgmlWhisperLayout check_ggml_whisper_file(std::istream& in, const GgmlTypeSizes& type_sizes) {
  Walker w(in);
  GgmlWhisperLayout layout;

  const char* header = "заголовок";
  // Made unsigned before it is widened for the message, so a high top bit is not sign-extended
  // into extra hex digits.
  const auto magic = static_cast<std::uint32_t>(w.i32(header));
  if (magic != kGgmlMagic)
    throw GgmlFileError(pyfmt("не GGML-файл модели whisper (сигнатура 0x%08x)", static_cast<long long>(magic)));
  const std::int32_t n_vocab = w.i32(header);
  const std::int32_t n_audio_ctx = w.i32(header);
  const std::int32_t n_audio_state = w.i32(header);
  const std::int32_t n_audio_head = w.i32(header);
  const std::int32_t n_audio_layer = w.i32(header);
  const std::int32_t n_text_ctx = w.i32(header);
  const std::int32_t n_text_state = w.i32(header);
  const std::int32_t n_text_head = w.i32(header);
  const std::int32_t n_text_layer = w.i32(header);
  const std::int32_t n_mels = w.i32(header);
  const std::int32_t ftype = w.i32(header);
  in_range("n_vocab", n_vocab, 1, 1 << 20);
  in_range("n_audio_ctx", n_audio_ctx, 1, 1 << 16);
  in_range("n_audio_state", n_audio_state, 1, 1 << 16);
  in_range("n_audio_head", n_audio_head, 1, n_audio_state);
  in_range("n_audio_layer", n_audio_layer, 1, 1024);
  in_range("n_text_ctx", n_text_ctx, 1, 1 << 16);
  in_range("n_text_state", n_text_state, n_audio_state, n_audio_state);
  in_range("n_text_head", n_text_head, 1, n_text_state);
  in_range("n_text_layer", n_text_layer, 1, 1024);
  in_range("n_mels", n_mels, 1, 1024);
  in_range("ftype", ftype, 0, std::numeric_limits<std::int32_t>::max());
  // The range checks above have ruled out zero heads, so the remainder is defined. A state of 384
  // with 6 heads passes; with 7 it is refused.
  if (n_audio_state % n_audio_head != 0) bad("n_audio_head", n_audio_head);
  if (n_text_state % n_text_head != 0) bad("n_text_head", n_text_head);

  layout.filters_at = w.pos();
  const char* filters = "блок мел-фильтров";
  const std::int32_t filter_mels = w.i32(filters);
  const std::int32_t filter_bins = w.i32(filters);
  in_range("filters.n_mel", filter_mels, n_mels, n_mels);
  in_range("filters.n_fft", filter_bins, kMelBins, kMelBins);
  // Each factor is widened before multiplying. 80 mels give 80 * 201 * 4 = 64320 bytes, just under
  // kSeekFrom and so read through; 128 mels give 102912 and are seeked over.
  w.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(filter_bins) * sizeof(float), filters);

  layout.vocab_at = w.pos();
  const char* vocab = "словарь";
  const std::int32_t words = w.i32(vocab);
  // The file may list fewer words than n_vocab, even none, but not more.
  in_range("словарь", words, 0, n_vocab);
  for (std::int32_t i = 0; i < words; ++i) {
    // A negative length turns into a huge one (-1 becomes 4294967295), which skip then measures
    // against the rest of the file.
    const auto len = static_cast<std::uint32_t>(w.i32(vocab));
    w.skip(len, vocab);
  }

  layout.tensors_at = w.pos();
  const std::int32_t expected = ggml_whisper_tensor_count(n_audio_layer, n_text_layer);
  std::set<std::string> names;
  const char* table = "заголовок тензора";
  while (w.left() > 0) {
    const std::int32_t n_dims = w.i32(table);
    const std::int32_t name_len = w.i32(table);
    const std::int32_t type = w.i32(table);
    in_range("n_dims", n_dims, 1, kMaxDims);
    in_range("длина имени тензора", name_len, 1, 4096);
    std::int64_t elements = 1;
    for (int d = 0; d < n_dims; ++d) {
      const std::int32_t ne = w.i32(table);
      in_range("размер тензора", ne, 1, std::numeric_limits<std::int32_t>::max());
      // Cannot overflow 64 bits: both factors are below 2^31, since the product is checked again
      // after each dimension.
      elements *= ne;
      // The loader counts elements in an int32_t.
      if (elements > std::numeric_limits<std::int32_t>::max()) bad("число элементов тензора", elements);
    }
    const std::string name = w.bytes(static_cast<std::uint64_t>(name_len), table);
    const std::optional<GgmlTypeSize> size = type_sizes(type);
    // Zero block sizes are refused here because the next steps divide by block_elements.
    if (!size || size->block_bytes == 0 || size->block_elements <= 0) bad("тип тензора " + name, type);
    // Data is stored in whole blocks. With 32 elements in 18 bytes, 64 elements take 2 blocks, 36
    // bytes, while 65 are refused.
    if (elements % size->block_elements != 0) bad("число элементов тензора " + name, elements);
    if (!names.insert(name).second)
      throw GgmlFileError("GGML-файл повреждён: тензор «" + name + "» записан дважды");
    const std::string region = "тензор «" + name + "»";
    w.skip(static_cast<std::uint64_t>(elements / size->block_elements) * size->block_bytes, region.c_str());
    // One tensor too many already settles the count check below, so the rest of the file need not
    // be walked.
    if (static_cast<std::int32_t>(names.size()) > expected) break;
  }
  const auto found = static_cast<std::int32_t>(names.size());
  if (found != expected)
    throw GgmlFileError(pyfmt("GGML-файл повреждён: тензоров %d, а модели этого размера нужно %d", found, expected));

  layout.n_vocab = n_vocab;
  layout.n_audio_layer = n_audio_layer;
  layout.n_text_layer = n_text_layer;
  layout.n_tensors = found;
  // Equals the file size: with the expected count reached, the loop ends only when nothing is
  // left.
  layout.size_bytes = w.pos();
  return layout;
}

}  // namespace core
