// Transcript work of a 3-hour meeting: 5,000 segments of 12 words (60,000 words) rendered to
// SRT, WebVTT and text, laid onto 2,000 speaker turns, written as DOCX and PDF.
// Subtitle exports are also measured for what they cost beside their output: the heap they
// hold beyond the segments while a 10,000-segment transcript is rendered or written (goal: at
// most twice the output's size), and the first render of 5,000 segments in a fresh process
// (goal: 20 ms; the process is this program started again with --first-render FMT).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "core/studio/studio.hpp"

#include "core/export/docx_export.hpp"
#include "core/export/pdf_export.hpp"
#include "core/transcript/diarize.hpp"
#include "core/transcript/transcript.hpp"

namespace tr = core::transcript;
namespace dz = core::diarize;

// Every heap allocation counted, so a render's peak beyond what was live before it shows.
namespace heap {
std::atomic<long long> live{0};
std::atomic<long long> peak{0};
inline void add(void* p) {
  const long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
inline void sub(void* p) { live.fetch_sub(static_cast<long long>(malloc_usable_size(p))); }
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap::add(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::sub(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const char* const kWords[] = {"мы", "обсудили", "план", "продаж", "на", "квартал", "и", "решили", "начать", "с",
                              "отчёта", "команды"};

std::vector<tr::Segment> meeting(std::size_t segments, bool with_speakers) {
  std::vector<tr::Segment> out;
  const double seg_len = 10800.0 / static_cast<double>(segments);
  for (std::size_t i = 0; i < segments; ++i) {
    const double start = static_cast<double>(i) * seg_len;
    std::string text;
    std::vector<tr::Word> words;
    for (int w = 0; w < 12; ++w) {
      text += (w ? " " : "") + std::string(kWords[w]);
      words.push_back({start + w * seg_len / 12, start + (w + 1) * seg_len / 12, kWords[w]});
    }
    out.push_back(tr::Segment::make(start, start + seg_len, text,
                                    with_speakers ? std::optional<int>(static_cast<int>(i / 7 % 3)) : std::nullopt, words));
  }
  return out;
}

std::vector<dz::Turn> turns(std::size_t n) {
  std::vector<dz::Turn> out;
  const double len = 10800.0 / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({static_cast<double>(i) * len, static_cast<double>(i + 1) * len, static_cast<int>(i % 4)});
  return out;
}

void Render(benchmark::State& state, const char* fmt) {
  const auto segs = meeting(5000, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tr::render(segs, fmt);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(Render, srt, "srt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, vtt, "vtt")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Render, txt, "txt")->Unit(benchmark::kMillisecond);

void SpeakersOntoSegments(benchmark::State& state) {
  const auto segs = meeting(5000, false);
  const auto t = turns(2000);
  for (auto _ : state) {
    auto pieces = dz::split_segments_by_speaker(segs, t);
    dz::assign_speakers(pieces, t);
    benchmark::DoNotOptimize(dz::consolidate_speakers(pieces, 3, 0.02));
  }
}
BENCHMARK(SpeakersOntoSegments)->Unit(benchmark::kMillisecond);

void Docx(benchmark::State& state) {
  const auto segs = meeting(5000, true);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = core::docx_export::to_docx(segs, "meeting", "5000 сегментов").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Docx)->Unit(benchmark::kMillisecond);

void Pdf(benchmark::State& state) {
  // About 60 segments fill a page.
  const auto segs = meeting(static_cast<std::size_t>(state.range(0)) * 30, true);
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = core::pdf_export::to_pdf(segs, "meeting", "", true, nullptr, "/usr/share/fonts/truetype/dejavu").size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(Pdf)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

constexpr double kMiB = 1024.0 * 1024.0;

/// Heap held beyond what was live when `fn` started, at its peak.
template <class Fn>
long long peak_beyond(Fn&& fn) {
  const long long before = heap::live.load();
  heap::peak.store(before);
  fn();
  return heap::peak.load() - before;
}

/// A studio with one 10,000-segment transcript to export, in a folder of its own.
struct StudioExport {
  core::TempDir dir{"quillory-bench-"};
  core::studio::StudioTranscript t;
  core::studio::StudioEngine engine{nullptr, core::StudioCfg{}, {}};
  StudioExport() {
    t.path = (dir / "meeting.wav").string();
    t.segments = meeting(10000, true);
  }
};

void ExportMemory(benchmark::State& state, const char* fmt, bool to_file) {
  StudioExport s;
  const auto& segs = s.t.segments;
  const auto out = s.dir / (std::string("meeting.") + fmt);
  long long beyond = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (to_file) {
      beyond = peak_beyond([&] { s.engine.write(s.t, fmt, out); });
      bytes = std::filesystem::file_size(out);
    } else {
      beyond = peak_beyond([&] { bytes = tr::render(segs, fmt).size(); });
    }
  }
  state.counters["output_MiB"] = static_cast<double>(bytes) / kMiB;
  state.counters["beyond_segments_MiB"] = static_cast<double>(beyond) / kMiB;
  state.counters["ratio_to_output"] = static_cast<double>(beyond) / static_cast<double>(bytes);
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK_CAPTURE(ExportMemory, srt_render, "srt", false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ExportMemory, vtt_render, "vtt", false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ExportMemory, srt_write, "srt", true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ExportMemory, vtt_write, "vtt", true)->Unit(benchmark::kMillisecond)->Iterations(3);

/// A figure of this process's status file ("VmRSS", "VmHWM"), in bytes; -1 when unreadable.
long long status_bytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kib = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') kib = std::atoll(line + n + 1);
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

/// Resident memory held beyond what was resident when `fn` started, at its peak: the heap of
/// every library (libzip's buffers, zlib's state) as well as ours. -1 where the peak cannot be
/// reset.
template <class Fn>
long long peak_rss_beyond(Fn&& fn) {
  malloc_trim(0);  // freed pages go back first, so a reuse of them counts as the export's
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return -1;
  const bool reset = std::fputs("5", f) >= 0;
  if (std::fclose(f) != 0 || !reset) return -1;
  const long long before = status_bytes("VmRSS");
  fn();
  return status_bytes("VmHWM") - before;
}

// A DOCX export through the studio, against the size of the document's XML (goal: at most
// twice it beyond the segments), counted two ways: our heap, and the process's resident peak.
void DocxExportMemory(benchmark::State& state) {
  StudioExport s;
  const auto out = s.dir / "meeting.docx";
  s.engine.write(s.t, "docx", out);
  // The XML of the export's own document part, unpacked from the first export's file.
  std::size_t xml = 0;
  if (FILE* p = popen(("unzip -p '" + out.string() + "' word/document.xml").c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) xml += n;
    pclose(p);
  }
  if (xml == 0) {
    state.SkipWithError("unzip could not read the export");
    return;
  }
  long long heap_beyond = 0, rss_beyond = 0;
  for (auto _ : state) {
    heap_beyond = peak_beyond([&] { rss_beyond = peak_rss_beyond([&] { s.engine.write(s.t, "docx", out); }); });
  }
  state.counters["xml_MiB"] = static_cast<double>(xml) / kMiB;
  state.counters["docx_MiB"] = static_cast<double>(std::filesystem::file_size(out)) / kMiB;
  state.counters["heap_beyond_MiB"] = static_cast<double>(heap_beyond) / kMiB;
  state.counters["rss_beyond_MiB"] = static_cast<double>(rss_beyond) / kMiB;
  state.counters["ratio_to_xml"] = static_cast<double>(std::max(heap_beyond, rss_beyond)) / static_cast<double>(xml);
  state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(DocxExportMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The first render of this process, in milliseconds, after the segments are built.
double first_render_ms(const char* fmt) {
  const auto segs = meeting(5000, true);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = tr::render(segs, fmt);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(text.data());
  return ms;
}

/// This program started again to render once; its figure, or a negative number.
double fresh_process_ms(const char* fmt) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char self[] = "/proc/self/exe";
  char flag[] = "--first-render";
  std::string f = fmt;
  char* argv[] = {self, flag, f.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text.c_str());
}

void FirstRenderFreshProcess(benchmark::State& state, const char* fmt) {
  std::vector<double> ms;
  for (auto _ : state) {
    const double v = fresh_process_ms(fmt);
    if (v < 0) {
      state.SkipWithError("the fresh process failed");
      return;
    }
    ms.push_back(v);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["first_render_ms"] = ms[ms.size() / 2];
  state.counters["goal_ms"] = 20.0;
}
BENCHMARK_CAPTURE(FirstRenderFreshProcess, srt, "srt")->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(FirstRenderFreshProcess, vtt, "vtt")->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--first-render") == 0) {
    std::printf("%.3f\n", first_render_ms(argv[2]));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
