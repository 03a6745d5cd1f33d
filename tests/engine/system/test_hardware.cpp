/*
 * Runs the hardware detection against a shell script that plays nvidia-smi and against fixed texts
 * for the system's own files. The output of the script passes through detect into a HardwareInfo,
 * from which the profile, the one-line summary and the advice are derived, so one table can check
 * the whole path. FakeTool owns the folder with the script and must outlive every use of the
 * probes it hands out. The script needs a POSIX shell.
 */
#include "core/system/hardware.hpp"
#include "core/system/detail/hardware_detail.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using core::HardwareInfo;
using core::HardwareProbes;

namespace {

// Probes with a fake `nvidia-smi` shell script in a folder of its own, and fixed OS facts.
class FakeTool {
 public:
  explicit FakeTool(const std::string& body) {
    // The process id separates test programs running at once, the counter the instances within one
    // of them.
    dir_ = fs::temp_directory_path() / ("quillory-hw-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    auto tool = dir_ / "nvidia-smi";
    // The temporary stream closes here, so the script is complete before it is made executable and
    // run.
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  ~FakeTool() { fs::remove_all(dir_); }

  HardwareProbes probes(const std::string& meminfo = "", const std::string& cpuinfo = "") const {
    // Starts from the real probes, so whatever is not replaced below keeps its usual behaviour.
    HardwareProbes p = HardwareProbes::system();
    p.tool_dirs = {dir_.string()};
    auto sys = HardwareProbes::system();
    // The lambda holds its own copy of the folders, as p is a local that is gone once this
    // returns.
    p.run = [dirs = p.tool_dirs](const std::vector<std::string>& argv) {
      // Looks in the fake folder only, so an nvidia-smi installed on the machine is not run by
      // mistake.
      auto tool = platform::find_in_dirs(argv.at(0), dirs);
      platform::ProcessResult r;
      if (!tool) {
        r.error = "[Errno 2] No such file or directory: 'nvidia-smi'";
        return r;
      }
      auto args = argv;
      args[0] = *tool;
      return platform::run_process(args);
    };
    // Any other path reads as empty text.
    p.read_text = [meminfo, cpuinfo](const std::string& path) {
      return path == "/proc/meminfo" ? meminfo : path == "/proc/cpuinfo" ? cpuinfo : std::string();
    };
    p.cpu_cores = 8;
    // No processor name, so with no usable cpuinfo the CPU model falls back to the machine name.
    p.processor = [] { return std::string(); };
    p.machine = [] { return std::string("x86_64"); };
    return p;
  }

 private:
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST(Hardware, GpuToolOutputsGiveProfilesAndSummaries) {
  // Memory is divided by 1024 and rounded to one decimal before the profile is chosen: 10189 gives
  // 9.95, shown as 10 and ranked ultra, while 10188 gives 9.949, shown as 9,9 and ranked standard.
  // Only the first card printed counts. An unreadable memory figure still leaves a GPU, but an
  // empty name means none.
  struct Case {
    std::string script;
    std::string profile;
    std::string gpu_text;
    std::optional<std::string> driver;
  } cases[] = {
      {"echo 'NVIDIA GeForce RTX 4090, 24564, 551.23'", "ultra", "GPU: NVIDIA GeForce RTX 4090 24ГБ", "551.23"},
      {"echo 'A, 10189, 1'", "ultra", "GPU: A 10ГБ", "1"},
      {"echo 'A, 10188, 1'", "standard", "GPU: A 9,9ГБ", "1"},
      {"echo 'RTX 3060 Laptop, 8192, 546.1'; echo 'Second, 49152, 546.1'", "standard", "GPU: RTX 3060 Laptop 8ГБ",
       "546.1"},
      {"echo 'Quadro, [N/A], [N/A]'", "standard", "GPU: Quadro", "[N/A]"},
      {"echo 'OnlyName'", "standard", "GPU: OnlyName", std::nullopt},
      {"echo 'A, 4096, '", "standard", "GPU: A 4ГБ", std::nullopt},
      {"true", "cpu-only", "GPU: NVIDIA не обнаружена", std::nullopt},
      {"echo ', 8192, 1'", "cpu-only", "GPU: NVIDIA не обнаружена", std::nullopt},
      {"echo 'NVIDIA-SMI has failed' >&2; exit 3", "cpu-only", "GPU: NVIDIA не обнаружена", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTool tool(c.script);
    HardwareInfo hw = core::detect(tool.probes());
    EXPECT_EQ(core::classify_profile(hw), c.profile) << c.script;
    auto s = core::summary(hw);
    // Cuts from the GPU part to the end, so this also checks that nothing follows it.
    EXPECT_EQ(s.substr(s.find("GPU: ")), c.gpu_text) << c.script;
    EXPECT_EQ(hw.nvidia_driver, c.driver) << c.script;
  }
}

TEST(Hardware, MissingToolMeansCpuOnly) {
  FakeTool tool("true");
  auto p = tool.probes();
  p.tool_dirs = {"/nonexistent-dir"};
  p.run = HardwareProbes::system().run;
  HardwareProbes none = p;
  // Reports that the program could not be started, which is a different failure from a tool that
  // runs and exits with an error.
  none.run = [](const std::vector<std::string>&) {
    platform::ProcessResult r;
    r.error = "[Errno 2] No such file or directory: 'nvidia-smi'";
    return r;
  };
  auto hw = core::detect(none);
  EXPECT_FALSE(hw.has_nvidia());
  EXPECT_EQ(core::advice(hw), core::advice(hw, "cpu-only"));
}

TEST(Hardware, HangingToolIsKilledAfterTheTimeOut) {
  FakeTool tool("sleep 30");
  auto p = tool.probes();
  int runs = 0, killed = 0;
  // The old p.run is copied into the lambda before the assignment; calling p.run from inside would
  // make it call itself.
  p.run = [run = p.run, &runs, &killed](const std::vector<std::string>& argv) {
    auto r = run(argv);
    ++runs;
    killed += r.timed_out ? 1 : 0;
    return r;
  };
  auto hw = core::detect(p);
  EXPECT_FALSE(hw.has_nvidia());
  // Every run of the tool ended by the time-out's kill, none by the tool's own end.
  EXPECT_GT(runs, 0);
  // Compared with runs and not with 1, so the test holds however often detect tries the tool.
  EXPECT_EQ(killed, runs);
}

TEST(Hardware, SummaryExamples) {
  HardwareInfo a;
  a.cpu_cores = 8;
  a.ram_total_gb = 15.9;
  EXPECT_EQ(core::summary(a), "CPU ? · 8 лог. ядер · 15,9ГБ ОЗУ · GPU: NVIDIA не обнаружена");
  // The core count's noun agrees with it.
  for (const auto& [cores, words] : std::vector<std::pair<int, std::string>>{
           {1, "1 лог. ядро"}, {2, "2 лог. ядра"}, {5, "5 лог. ядер"}, {11, "11 лог. ядер"}, {21, "21 лог. ядро"}}) {
    // The last digits decide: 21 takes the singular like 1, but 11 takes the same form as 5.
    a.cpu_cores = cores;
    EXPECT_EQ(core::summary(a), "CPU ? · " + words + " · 15,9ГБ ОЗУ · GPU: NVIDIA не обнаружена");
  }
  // Memory and core count are left unset, which gives "ОЗУ ?" but a plain 0 for the cores.
  HardwareInfo b;
  b.gpu_name = "A";
  b.gpu_vram_gb = 12.0;
  EXPECT_EQ(core::summary(b), "CPU ? · 0 лог. ядер · ОЗУ ? · GPU: A 12ГБ");
  b.gpu_vram_gb.reset();
  EXPECT_EQ(core::summary(b), "CPU ? · 0 лог. ядер · ОЗУ ? · GPU: A");
}

TEST(Hardware, AdviceUsesTheGivenProfile) {
  // No GPU is set, so any advice other than the cpu-only one must come from the profile argument.
  HardwareInfo none;
  EXPECT_EQ(core::advice(none, "standard").rfind("NVIDIA есть, но VRAM", 0), 0u);
  EXPECT_EQ(core::advice(none, ""), core::advice(none, "cpu-only"));
  EXPECT_EQ(core::advice(none, "whatever"), core::advice(none, "cpu-only"));
  EXPECT_NE(core::advice(none, "ultra").find("large-v3-turbo"), std::string::npos);
}

TEST(Hardware, MemoryAndCpuProbes) {
  FakeTool tool("true");
  // 16329188 kB divided by 1024 twice is 15.57, rounded to 15.6. A missing line or a value that is
  // no number gives no result instead of 0.
  struct Case {
    std::string meminfo;
    std::optional<double> ram;
  } mem[] = {
      {"MemTotal:       16329188 kB\nMemFree: 1 kB\n", 15.6},
      {"MemFree: 1 kB\n", std::nullopt},
      {"", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
  };
  for (const auto& c : mem) EXPECT_EQ(core::detail::_ram_total_gb(tool.probes(c.meminfo)), c.ram) << c.meminfo;

  // The key is matched without regard to case, and the blanks around the value are dropped.
  EXPECT_EQ(core::detail::_cpu_model(tool.probes("", "processor: 0\nModel Name\t: AMD Ryzen 7 \n")), "AMD Ryzen 7");
  EXPECT_EQ(core::detail::_cpu_model(tool.probes("", "model name without colon\n")), "x86_64");
  EXPECT_EQ(core::detail::_cpu_model(tool.probes("", "")), "x86_64");

  auto win = tool.probes();
  win.is_windows = true;
  // 17072766976 bytes divided by 1024 three times is 15.9002; the exact comparison below holds
  // only because the result is rounded to one decimal.
  win.total_phys_bytes = [] { return std::optional<unsigned long long>(17072766976ULL); };
  win.getenv = [](const std::string&) { return std::optional<std::string>("Intel64 Family 6"); };
  EXPECT_EQ(core::detail::_ram_total_gb(win), 15.9);
  EXPECT_EQ(core::detail::_cpu_model(win), "Intel64 Family 6");
}

}  // namespace
