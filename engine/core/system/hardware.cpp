/*
 * Reads the machine through a set of replaceable probes and turns the answers into a hardware
 * record, a profile name and Russian text. HardwareProbes::system() fills the set with real calls,
 * detect() runs them one after another, and the functions in detail turn each raw answer into a
 * value, a fallback or none. Classification, summary and advice work on the finished record alone,
 * so they can run later without touching the system. No result is kept between calls: each
 * detect() reads the machine afresh.
 */
#include "core/system/hardware.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/system/detail/hardware_detail.hpp"
#include "platform/environment.hpp"
#include "platform/system_info.hpp"

namespace core {

namespace {

log::Logger& logger() { return log::get("orvel.hardware"); }

// Binary units: 16 GB is 17179869184 bytes, or 16777216 of the kilobytes that /proc/meminfo counts
// in.
constexpr double kBytesPerGb = 1073741824.0;
constexpr double kKbPerGb = 1048576.0;
// Limits the wait for the driver's tool; without it a hung tool would hold detect() for as long as
// it hangs.
constexpr auto kToolTimeout = std::chrono::seconds(5);

// %g drops trailing zeros and keeps up to six significant digits: 16.0 becomes "16" and 15.9 stays
// "15.9".
std::string general_format(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

double round1(double v) { return round_half_even(v, 1); }

// A decimal number as the reference's float() reads it; nullopt when it is none.
std::optional<double> parse_float(const std::string& s) {
  std::string t = text::strip(s);
  // Without this check an empty string would pass the test on end below and read as 0.
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed:
  // "24564" passes and "24564 MiB" gives none.
  if (end != t.c_str() + t.size()) return std::nullopt;
  // strtod also takes hexadecimal floats, which the reference refuses.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  return v;
}

// Empty fields are kept so that the positions hold: "A, ,5" gives "A", "" and "5". A line without
// a comma gives one part, so the result is never empty.
std::vector<std::string> split_commas(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    parts.push_back(text::strip(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// An unreadable file and an empty one both give "", which callers take as no data. The text is
// streamed to its end because files under /proc report a size of zero.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path_from_utf8(path), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return text::to_valid_utf8(ss.str());
}

}  // namespace

HardwareProbes HardwareProbes::system() {
  HardwareProbes p;
  p.is_windows = core::is_windows();
  p.read_text = read_text_file;
  // The driver's own folders only: a folder on the search path may be anyone's to write.
  p.tool_dirs = p.is_windows ? ::platform::driver_tool_dirs()
                             : std::vector<std::string>{"/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin", "/sbin",
                                                        "/usr/lib/wsl/lib"};
  // The lambda holds its own copy of the folder list, so changing tool_dirs afterwards does not
  // change where this probe looks.
  p.run = [dirs = p.tool_dirs](const std::vector<std::string>& argv) {
    auto tool = ::platform::find_in_dirs(argv.at(0), dirs);
    if (!tool) {
      ::platform::ProcessResult r;
      // A tool that is not found comes back as a result carrying an error text, not as an
      // exception, so the caller handles it like any other failed start.
      r.error = "[Errno 2] No such file or directory: '" + argv.at(0) + "'";
      return r;
    }
    std::vector<std::string> args = argv;
    // The full path replaces the bare name, so the program started is the one found in these
    // folders and not a namesake on the search path.
    args[0] = *tool;
    ::platform::ProcessOptions opts;
    opts.timeout = kToolTimeout;
    return ::platform::run_process(args, opts);
  };
  p.total_phys_bytes = [] { return ::platform::total_physical_memory(); };
  p.getenv = [](const std::string& name) { return ::platform::env_value(name); };
  const ::platform::OsInfo os = ::platform::os_info();
  p.os_name = os.name;
  p.os_version = os.release;
  const std::string machine = os.machine;
  // The empty text makes _cpu_model() go on to the machine name off Windows; on Windows it is the
  // answer when PROCESSOR_IDENTIFIER is missing.
  p.processor = [] { return std::string(); };
  p.machine = [machine] { return machine; };
  p.runtime_version = std::string("GCC ") + __VERSION__;
  // The standard library gives 0 when the count is unknown, and 0 is then what the record holds.
  p.cpu_cores = static_cast<int>(std::thread::hardware_concurrency());
  return p;
}

namespace detail {

// The order of the queried fields fixes the indexes below: name, memory, driver. Without "nounits"
// the memory would carry a unit and parse_float() would refuse it.
std::optional<GpuProbe> _nvidia_smi(const HardwareProbes& probes) {
  auto r = probes.run({"nvidia-smi", "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"});
  if (!r.started || r.timed_out) {
    logger().debug("hardware: nvidia-smi недоступен: %s", r.error);
    return std::nullopt;
  }
  if (r.exit_code != 0) {
    logger().debug("hardware: nvidia-smi rc=%s: %s", static_cast<long long>(r.exit_code), text::strip(r.err));
    return std::nullopt;
  }
  std::string out = text::strip(text::to_valid_utf8(r.out));
  auto lines = text::splitlines(out);
  if (lines.empty()) return std::nullopt;
  auto parts = split_commas(lines.front());
  if (parts.empty() || parts[0].empty()) return std::nullopt;
  GpuProbe gpu;
  gpu.name = parts[0];
  // The tool counts in MiB: 24564 / 1024 is 23.99, stored as 24.0. A memory field that is not a
  // number leaves vram_gb empty but keeps the GPU.
  if (parts.size() >= 2)
    if (auto mib = parse_float(parts[1])) gpu.vram_gb = round1(*mib / 1024.0);
  if (parts.size() >= 3 && !parts[2].empty()) gpu.driver = parts[2];
  return gpu;
}

std::optional<double> _ram_total_gb(const HardwareProbes& probes) {
  if (probes.is_windows) {
    auto bytes = probes.total_phys_bytes ? probes.total_phys_bytes() : std::nullopt;
    if (!bytes) return std::nullopt;
    return round1(static_cast<double>(*bytes) / kBytesPerGb);
  }
  std::string txt = probes.read_text("/proc/meminfo");
  if (txt.empty()) return std::nullopt;
  for (const auto& line : text::splitlines(txt)) {
    // rfind with position 0 is a starts-with test; it does not search the rest of the line.
    if (line.rfind("MemTotal:", 0) != 0) continue;
    auto tokens = text::split(line);
    if (tokens.size() < 2) {
      logger().debug("hardware: ОЗУ не определено: %s", std::string("list index out of range"));
      return std::nullopt;
    }
    // "MemTotal: 16318480 kB" splits into label, number and unit. The number divided by kKbPerGb
    // is 15.56, returned as 15.6.
    const std::string& tok = tokens[1];
    char* end = nullptr;
    long long kb = std::strtoll(tok.c_str(), &end, 10);
    if (tok.empty() || end != tok.c_str() + tok.size()) {
      logger().debug("hardware: ОЗУ не определено: %s",
                     "invalid literal for int() with base 10: " + text::repr(tok));
      return std::nullopt;
    }
    return round1(static_cast<double>(kb) / kKbPerGb);
  }
  return std::nullopt;
}

std::string _cpu_model(const HardwareProbes& probes) {
  if (probes.is_windows) {
    if (auto id = probes.getenv("PROCESSOR_IDENTIFIER"); id && !id->empty()) return *id;
    return probes.processor();
  }
  std::string txt = probes.read_text("/proc/cpuinfo");
  if (!txt.empty()) {
    for (const auto& line : text::splitlines(txt)) {
      // The first match is enough, since the file repeats the entry for each logical processor.
      if (text::lower(line).rfind("model name", 0) != 0) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        logger().debug("hardware: модель CPU не определена: %s", std::string("list index out of range"));
        // Leaves the loop rather than the function, so the fallbacks below still supply a name.
        break;
      }
      return text::strip(line.substr(colon + 1));
    }
  }
  std::string proc = probes.processor();
  if (!proc.empty()) return proc;
  return probes.machine();
}

}  // namespace detail

HardwareInfo detect(const HardwareProbes& probes) {
  HardwareInfo hw;
  hw.os_name = probes.os_name;
  hw.os_version = probes.os_version;
  hw.runtime_version = probes.runtime_version;
  hw.cpu_model = detail::_cpu_model(probes);
  hw.cpu_cores = probes.cpu_cores;
  hw.ram_total_gb = detail::_ram_total_gb(probes);
  // Without a GPU all three fields stay empty; with one, the memory or the driver may still be
  // missing.
  if (auto gpu = detail::_nvidia_smi(probes)) {
    hw.gpu_name = gpu->name;
    hw.gpu_vram_gb = gpu->vram_gb;
    hw.nvidia_driver = gpu->driver;
  }
  return hw;
}

HardwareInfo detect() { return detect(HardwareProbes::system()); }

std::string classify_profile(const HardwareInfo& hw) {
  if (!hw.has_nvidia()) return "cpu-only";
  // An NVIDIA GPU of unknown memory is placed in the lower GPU profile, not in "cpu-only".
  if (!hw.gpu_vram_gb) return "standard";
  // The limit is inclusive and meets a value detection has already rounded: 10200 MiB is 9.96,
  // stored as 10.0, and gives "ultra", while 10188 MiB is stored as 9.9 and gives "standard".
  return *hw.gpu_vram_gb >= ULTRA_VRAM_GB ? "ultra" : "standard";
}

std::string summary(const HardwareInfo& hw) {
  // The summary is read by people in Russian: a decimal comma, and the core count's noun agreeing.
  const auto gb = [](double v) {
    std::string t = general_format(v);
    std::replace(t.begin(), t.end(), '.', ',');
    return t;
  };
  std::string s = hw.cpu_model.empty() ? "CPU ?" : hw.cpu_model;
  s += " · " + std::to_string(hw.cpu_cores) + " лог. " + std::string(plural_ru(hw.cpu_cores, "ядро", "ядра", "ядер")) +
       " · ";
  // Unknown memory is shown with a question mark instead of a zero that could be taken for a
  // measurement.
  s += hw.ram_total_gb ? gb(*hw.ram_total_gb) + "ГБ ОЗУ" : "ОЗУ ?";
  s += " · GPU: ";
  std::string name = hw.gpu_name.value_or("");
  if (!name.empty() && hw.gpu_vram_gb)
    s += name + " " + gb(*hw.gpu_vram_gb) + "ГБ";
  else if (!name.empty())
    s += name;
  else
    s += "NVIDIA не обнаружена";
  return s;
}

std::string advice(const HardwareInfo& hw, const std::optional<std::string>& profile) {
  // An empty profile counts as none given. A name that is neither "ultra" nor "standard" falls
  // through to the CPU advice.
  std::string p = profile && !profile->empty() ? *profile : classify_profile(hw);
  if (p == "ultra") return "Дефолтный локальный профиль (large-v3-turbo + Qwen7B) пойдёт на GPU.";
  if (p == "standard")
    return "NVIDIA есть, но VRAM меньше рекомендованных 10–12 ГБ. Если не влезает — снизьте модель (medium/small) "
           "или отключите LLM-чистку в настройках.";
  return "NVIDIA-GPU не обнаружена. P0a рассчитан на NVIDIA: на CPU локальная диктовка будет заметно медленнее "
         "(см. tools/cpu-bench). Облачный режим для слабых ПК — позже.";
}

}  // namespace core
