// bench_config.cpp: time of reading the configuration at start-up, and of one settings save.
#include <benchmark/benchmark.h>

#include "core/foundation/config.hpp"
#include "core/foundation/config_writer.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

using Json = nlohmann::ordered_json;

// A file that sets every key of every section: the largest file the engine reads.
std::string full_file() {
  core::Config cfg = core::Config::defaults();
  Json all = Json::object();
  for (const auto& section : core::Config::section_names())
    for (const auto& key : *core::Config::field_names(section)) all[section][key] = *cfg.get_json(section, key);
  return core::toml_dumps(all);
}

void BM_LoadFullConfig(benchmark::State& state) {
  core::log::root().set_level(core::log::CRITICAL);  // keep info lines out of the timing
  core::TempDir dir;
  dir.write("config.local.toml", full_file());
  for (auto _ : state) {
    core::Config cfg = core::Config::load(std::nullopt, std::nullopt, dir.path());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadFullConfig);

void BM_LoadDefaultsNoFile(benchmark::State& state) {
  core::log::root().set_level(core::log::CRITICAL);
  core::TempDir dir;
  for (auto _ : state) {
    core::Config cfg = core::Config::load(std::nullopt, dir.path(), dir.path());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadDefaultsNoFile);

void BM_SaveOneKey(benchmark::State& state) {
  core::log::root().set_level(core::log::CRITICAL);
  core::TempDir dir;
  dir.write("config.local.toml", full_file());
  bool flag = false;
  for (auto _ : state) {
    flag = !flag;
    core::save_local(Json{{"hotkeys", {{"handsfree", flag}}}}, dir.path());
  }
}
BENCHMARK(BM_SaveOneKey);

}  // namespace

BENCHMARK_MAIN();
