// bench_whisper_full_once.cpp: whisper_full called once on a WAV file, nothing of the engine
// linked: the library's own answer for the same model over the same samples.
// - The peer of `quillory --transcribe FILE.wav` on the whisper.cpp backend, for a
//   whole-process comparison (bench/transcribe_vs_whisper.sh): the parameters of the engine's
//   file transcription (beam search of 5, temperature 0 without fallback, word times, no
//   previous text), the segment texts printed one a line. Files up to 30 s: the engine's window.
// - With --dictation, the text a dictation must insert when cleaning is off, for the
//   end-to-end dictation under Wine (tests/win32): the dictation's parameters (greedy,
//   temperature 0 without fallback, no prompt), each segment's bytes printed in hex, one a
//   line, since a segment may hold a line break or half of a UTF-8 sequence.
// Usage: bench_whisper_full_once [--dictation] MODEL.bin FILE.wav [LANGUAGE, default ru]
// Paths are read in the system's narrow encoding: keep them ASCII on Windows.
#if __has_include(<whisper.h>)
#include <whisper.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

/// The samples of a canonical 44-byte-header WAV file (what the benchmark generates and the
/// engine keeps).
std::vector<float> read_wav(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(36, 4, "data") != 0) return {};
  std::vector<float> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool dictation = argc > 1 && std::strcmp(argv[1], "--dictation") == 0;
  if (dictation) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_whisper_full_once [--dictation] MODEL.bin FILE.wav [LANGUAGE]\n");
    return 2;
  }
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cp);
  if (!ctx) return 1;
  const std::vector<float> audio = read_wav(argv[2]);
  if (audio.empty()) return 1;
  whisper_full_params p = whisper_full_default_params(dictation ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
  if (!dictation) {
    p.beam_search.beam_size = 5;
    p.no_context = true;
    p.token_timestamps = true;
  }
  p.print_realtime = p.print_progress = p.print_timestamps = p.print_special = false;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.language = argc > 3 ? argv[3] : "ru";
  p.detect_language = false;
  if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) return 1;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    const char* text = whisper_full_get_segment_text(ctx, i);
    if (!dictation) {
      std::printf("%s\n", text);
      continue;
    }
    for (const char* c = text; *c != '\0'; ++c) std::printf("%02x", static_cast<unsigned char>(*c));
    std::printf("\n");
  }
  whisper_free(ctx);
  return 0;
}

#else
#include <cstdio>
int main() {
  std::puts("whisper.cpp is not in this build");
  return 0;
}
#endif
