// The shell's reads of the engine's logs: read_tail of a 100 MB sidecar.log (it seeks, so
// the size must not matter), and core_status while the engine floods its log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/sidecar.hpp"
#include "scratch_os.hpp"

namespace {

namespace fs = std::filesystem;

// Times two log reads by one pattern: each benchmark builds its input in a scratch folder named
// after the process id, times only the shell call inside the state loop, then reports the log's
// size as a counter and deletes the folder. Both use the same path, so the removal at the end of
// one run gives the next an empty start.
fs::path scratch() {
  const fs::path p = fs::temp_directory_path() / ("quillory-bench-shell-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

void BM_ReadTail100MB(benchmark::State& state) {
  const fs::path dir = scratch();
  const fs::path log = dir / "sidecar.log";
  {
    // The inner scope closes the stream, so the whole file is written out before the first read.
    std::ofstream out(log, std::ios::binary);
    const std::string line = "14:45:56 INFO    orvel: движок: строка журнала, которую никто не ротировал\n";
    // Counts bytes, so the two-byte Cyrillic letters count double; the file ends less than one
    // line above 104857600 bytes.
    for (std::size_t written = 0; written < 100u << 20; written += line.size()) out << line;
  }
  for (auto _ : state) benchmark::DoNotOptimize(shell::read_tail(log));
  state.counters["file_MB"] = static_cast<double>(fs::file_size(log)) / (1 << 20);
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadTail100MB)->Unit(benchmark::kMicrosecond);

void BM_CoreStatusWhileTheEngineWrites(benchmark::State& state) {
  const fs::path dir = scratch();
  fs::create_directories(dir / "app" / "sidecar");
  // The stand-in engine: a shell loop that writes log lines as fast as it can.
  {
    // Closed by the scope before the spawn: Linux refuses to execute a file still open for
    // writing.
    std::ofstream script(dir / "app" / "sidecar" / "quillory");
    script << "#!/bin/sh\nwhile :; do echo '14:45:56 DEBUG   orvel.ipc: ipc: клиент подключён (1 всего)'; done\n";
  }
  // A file made by ofstream has no execute bit, and the spawn needs one.
  fs::permissions(dir / "app" / "sidecar" / "quillory", fs::perms::owner_all);
  bench::ScratchOS os(dir);
  shell::Sidecar sidecar;
  shell::SpawnState spawn;
  std::ostringstream out, err;
  shell::spawn_sidecar(os, shell::IpcEndpoint{1, std::string(64, 'a')}, sidecar, spawn, shell::Diagnostics{out, err});
  // Waits for 1 MiB of log, so the first timed call already meets a busy file. The exists test
  // comes first because file_size throws on a missing file.
  while (!fs::exists(dir / "data" / "sidecar.log") || fs::file_size(dir / "data" / "sidecar.log") < (1u << 20))
    ::usleep(1000);
  for (auto _ : state) {
    shell::Json s = shell::core_status(os, sidecar, spawn);
    if (s["alive"] != true) state.SkipWithError("the engine ended");
    benchmark::DoNotOptimize(s);
  }
  state.counters["log_MB_at_end"] = static_cast<double>(fs::file_size(dir / "data" / "sidecar.log")) / (1 << 20);
  // Stopped before the folder goes, since the engine's log lies in it.
  shell::stop_sidecar(sidecar);
  fs::remove_all(dir);
}
BENCHMARK(BM_CoreStatusWhileTheEngineWrites)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
