// hardware.hpp: what the machine offers for local dictation (OS, CPU, memory, the first
// NVIDIA GPU), the hardware profile derived from it and its Russian summary and advice.
// Stateless; any thread may call it. `detect` never fails: a probe that goes wrong leaves its
// fields empty. It blocks while `nvidia-smi` runs (at most about 5 s).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace core {

inline constexpr double ULTRA_VRAM_GB = 10.0;

struct HardwareInfo {
  std::string os_name;
  std::string os_version;
  std::string runtime_version;
  std::string cpu_model;
  int cpu_cores = 0;
  std::optional<double> ram_total_gb;
  std::optional<std::string> gpu_name;
  std::optional<double> gpu_vram_gb;
  std::optional<std::string> nvidia_driver;

  bool has_nvidia() const { return gpu_name && !gpu_name->empty(); }
};

/// The system facilities detection reads; tests replace them.
struct HardwareProbes {
  bool is_windows = false;
  std::function<std::string(const std::string& path)> read_text;  // "" when unreadable
  std::function<platform::ProcessResult(const std::vector<std::string>& argv)> run;
  std::function<std::optional<unsigned long long>()> total_phys_bytes;  // GlobalMemoryStatusEx
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<std::string()> processor;  // the OS's processor description
  std::function<std::string()> machine;    // the machine type name
  std::string os_name, os_version, runtime_version;
  int cpu_cores = 0;
  /// Folders `nvidia-smi` is taken from: the system's own, never the current one.
  std::vector<std::string> tool_dirs;

  static HardwareProbes system();
};

struct GpuProbe {
  std::string name;
  std::optional<double> vram_gb;
  std::optional<std::string> driver;
};

HardwareInfo detect();
HardwareInfo detect(const HardwareProbes& probes);
std::string classify_profile(const HardwareInfo& hw);
std::string summary(const HardwareInfo& hw);
std::string advice(const HardwareInfo& hw, const std::optional<std::string>& profile = std::nullopt);

}  // namespace core
