// pss.hpp: the proportional set size (PSS, /proc/<pid>/smaps_rollup) of this process and
// every process below it, for the memory benchmarks. PSS splits each shared page between the
// processes that map it, so a sum over processes counts every page once.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct Process {
  int pid = 0;
  std::string name;
  double pss_mib = 0;
};

inline std::string read_proc_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline double pss_mib(int pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string key; in >> key;) {
    if (key == "Pss:") {
      double kib = 0;
      in >> kib;
      return kib / 1024;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

/// This process (named `self_name`) and every process below it, by pid.
inline std::vector<Process> process_tree(const std::string& self_name) {
  namespace fs = std::filesystem;
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string base = entry.path().filename();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    const int pid = std::stoi(base);
    parent[pid] = ppid;
    std::string comm = read_proc_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    name[pid] = comm;
  }
  const int self = ::getpid();
  std::vector<Process> out;
  for (const auto& [pid, ppid] : parent) {
    int p = pid;
    while (p > 1 && p != self) p = parent.count(p) ? parent[p] : 0;
    if (p != self) continue;
    out.push_back(Process{pid, pid == self ? self_name : name[pid], pss_mib(pid)});
  }
  return out;
}

inline double total_mib(const std::vector<Process>& ps) {
  double sum = 0;
  for (const auto& p : ps) sum += p.pss_mib;
  return sum;
}

/// The drawing settings a process started with (its WEBKIT_ and GDK_ variables, sorted), so
/// two programs' web processes can be told to run alike.
inline std::string webkit_environment(int pid) {
  const std::string all = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (all.empty()) return "(unreadable)";
  std::vector<std::string> vars;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string var = all.substr(at, end - at);
    if (var.rfind("WEBKIT_", 0) == 0 || var.rfind("GDK_", 0) == 0) vars.push_back(std::move(var));
    at = end + 1;
  }
  std::sort(vars.begin(), vars.end());
  std::string out;
  for (const auto& v : vars) out += (out.empty() ? "" : " ") + v;
  return out.empty() ? "(none)" : out;
}

}  // namespace bench
