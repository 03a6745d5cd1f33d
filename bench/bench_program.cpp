// bench_program.cpp: the engine as a program, process start included.
//  - Start-up: from spawning the engine (IPC overlay, no recognition library, no models, no
//    nvidia-smi in the system folders) to its listening socket (counter listen_ms) and to
//    its ready line (ready_ms; the iteration time). Target: under 100 ms.
//  - Start-up with the three background services on (update check, glossary contribution,
//    usage ping) against an unreachable server, beside the same start with them off, in
//    turn: a closed port on 127.0.0.1 (refused) and a loopback server that accepts and never
//    answers (silent). Counters on_ms, off_ms and x_off = on / off (target near 1).
// No start asks the maker's server: the model mirror and the update manifest are off or on
// loopback.
//  - One-shot commands on a generated history of 100,000 entries: `--search` for a rare word
//    and `--stats`, each beside a plain tool over the same file (`grep -c`, `wc -l`); counters
//    ours_ms, tool_ms and x_tool = ours / tool. `--history 10` beside `tail -n 10` of that
//    file, paired as below; counter x_tail, target within 2.
//  - `--version` beside `tail -n 1` of a one-line file: the cost of a run before the engine
//    does anything; counter x_tail, target within 2.
// The engine is the one built beside this program (../sidecar/quillory) unless
// QUILLORY_ENGINE names another.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "offline_config.hpp"
#include "paired.hpp"
#include "base/json.hpp"
#include "core/history/history.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string engine_path() {
  if (const char* e = std::getenv("QUILLORY_ENGINE")) return e;
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "sidecar" / "quillory").string();
}

// The services' sections: all off (the offline configuration), or all on against `base` (a
// server address).
const bench::ConfigSections kServicesOff;
bench::ConfigSections services_on(const std::string& base) {
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  return {{"update", {{"manifest_url", quoted(base + "/version.json")}}},
          {"contribute", {{"enabled", "true"}, {"report_url", quoted(base + "/glossary")}}},
          {"analytics", {{"enabled", "true"}, {"report_url", quoted(base + "/usage")}}}};
}

/// A home folder with the offline configuration that also keeps the log off the disk and
/// the sounds off, and the services' sections given.
struct Home {
  core::TempDir dir{"quillory-bench-program-"};
  fs::path config = dir / "config.toml";
  explicit Home(const std::string& history = "", const bench::ConfigSections& services = kServicesOff) {
    bench::ConfigSections mine = services;
    mine["logging"]["to_file"] = "false";
    mine["feedback"]["sounds"] = "false";
    if (!history.empty()) mine["storage"]["history_path"] = "\"" + history + "\"";
    std::ofstream(config) << bench::offline_config(mine);
  }
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("QUILLORY_IPC_", 0) == 0) continue;
      out.push_back(kv);
    }
    out.push_back("HOME=" + dir.path().string());
    out.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    return out;
  }
};

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool listens(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

struct Start {
  double listen_ms = -1, ready_ms = -1;  // -1: not seen
  std::string error;                      // empty when the engine came up
};

/// One start of the engine with the IPC overlay in `home`, stopped once it printed its ready line.
Start start_engine(const Home& home) {
  const std::string engine = engine_path();
  const int port = free_port();
  std::vector<std::string> env = home.env();
  env.push_back("QUILLORY_IPC_PORT=" + std::to_string(port));
  env.push_back("QUILLORY_IPC_TOKEN=bench");
  std::vector<std::string> args = {engine, "--config", home.config.string(), "--overlay-backend", "ipc"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return {.error = "pipe"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, engine.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(err_pipe[1]);
  if (rc != 0) {
    close(err_pipe[0]);
    return {.error = "cannot start " + engine};
  }
  Start s;
  std::string err;
  char buf[4096];
  while (s.ready_ms < 0 && ms_since(t0) < 10000) {
    if (s.listen_ms < 0 && listens(port)) s.listen_ms = ms_since(t0);
    pollfd p{err_pipe[0], POLLIN, 0};
    if (poll(&p, 1, s.listen_ms < 0 ? 0 : 50) > 0) {
      const ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<std::size_t>(n));
      if (err.find("Готово.") != std::string::npos) s.ready_ms = ms_since(t0);
    }
  }
  if (s.listen_ms < 0 && s.ready_ms >= 0 && listens(port)) s.listen_ms = ms_since(t0);
  kill(pid, SIGTERM);
  while (read(err_pipe[0], buf, sizeof buf) > 0) {
  }
  close(err_pipe[0]);
  waitpid(pid, nullptr, 0);
  if (s.ready_ms < 0 || s.listen_ms < 0) s.error = "the engine did not come up";
  return s;
}

void BM_StartToListeningAndReady(benchmark::State& state) {
  double listen_total = 0;
  for (auto _ : state) {
    const Home home;
    const Start s = start_engine(home);
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    listen_total += s.listen_ms;
    state.SetIterationTime(s.ready_ms / 1000.0);
  }
  state.counters["listen_ms"] = benchmark::Counter(listen_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToListeningAndReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

/// Starts with the services on against `base` and off, in turn; the iteration time is the
/// start with them on.
void services_on_vs_off(benchmark::State& state, const std::string& base) {
  double on_total = 0, off_total = 0;
  for (auto _ : state) {
    const Home on_home("", services_on(base)), off_home;
    const Start on = start_engine(on_home);
    const Start off = start_engine(off_home);
    if (!on.error.empty() || !off.error.empty()) {
      state.SkipWithError((on.error.empty() ? off.error : on.error).c_str());
      return;
    }
    on_total += on.ready_ms;
    off_total += off.ready_ms;
    state.SetIterationTime(on.ready_ms / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["on_ms"] = on_total / n;
  state.counters["off_ms"] = off_total / n;
  state.counters["x_off"] = on_total / off_total;
}

void BM_StartServicesOnVsOff_Refused(benchmark::State& state) {
  services_on_vs_off(state, "http://127.0.0.1:" + std::to_string(free_port()));
}
BENCHMARK(BM_StartServicesOnVsOff_Refused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

/// Accepts every connection and never answers: each is held open, unread, until the end.
struct SilentServer {
  int port = 0;
  int fd = testsupport::listen_loopback(port);
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread thread{[this] { testsupport::accept_loop(fd, stop, [this](int c) { held.push_back(::dup(c)); }); }};
  ~SilentServer() {
    stop = true;
    thread.join();
    for (int c : held) close(c);
    close(fd);
  }
};

void BM_StartServicesOnVsOff_Silent(benchmark::State& state) {
  SilentServer silent;
  services_on_vs_off(state, "http://127.0.0.1:" + std::to_string(silent.port));
}
BENCHMARK(BM_StartServicesOnVsOff_Silent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- one-shot commands over a large history -------------------------------------------------

const char* const kWords[] = {"сегодня", "встреча", "проект", "отчёт", "завтра", "письмо", "команде", "макет",
                              "ошибка", "релиз",   "клиент",  "договор", "созвон", "в",      "на",      "и",
                              "что",     "это",    "deploy",  "review",  "API",    "задача", "срок",    "слайд"};
constexpr const char* kRare = "Квазар";  // about one entry in a thousand

struct BigHistory {
  core::TempDir dir{"quillory-bench-history-"};
  fs::path file = dir / "history.jsonl";
  BigHistory() {
    std::mt19937 rng(4242);
    auto pick = [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); };
    const char* modes[] = {"baseline", "normal", "minimal", "raw"};
    const char* statuses[] = {"inserted", "inserted", "inserted", "failed", "cancelled"};
    std::string data;
    for (int i = 0; i < 100000; ++i) {
      core::HistoryEntry e;
      for (std::size_t w = 0, n = 5 + pick(30); w < n; ++w) {
        if (w) e.raw_text += ' ';
        e.raw_text += kWords[pick(std::size(kWords))];
      }
      if (pick(1000) == 0) e.raw_text += std::string(" ") + kRare;
      e.mode = core::EntryMode(modes[pick(4)]);
      if (e.mode.text() != "raw") e.cleaned_text = "Итог: " + e.raw_text + ".";
      e.status = core::status_of(statuses[pick(5)]);
      e.target_window_title = pick(2) ? "Блокнот" : "Telegram";
      e.latency_ms = {200.0 + pick(800), pick(300) * 1.0, 20.0 + pick(80), 500.0 + pick(2000)};
      e.speech_ms = 1000.0 + pick(20000);
      char ts[48];
      std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02zu:%02zu:00+03:00", 1 + i * 12 / 100000, 1 + i % 28,
                    8 + pick(12), pick(60));
      e.ts = ts;
      char id[16];
      std::snprintf(id, sizeof id, "%012x", 0x10000000 + i);
      e.id = id;
      data += core::dumps(e.to_json());
      data += '\n';
    }
    core::write_file(file, data);
  }
};

BigHistory& big_history() {
  static BigHistory h;
  return h;
}

double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  platform::ProcessOptions opt;
  opt.timeout = std::chrono::seconds(60);
  opt.env = env;
  const auto t0 = Clock::now();
  const platform::ProcessResult r = platform::run_process(argv, opt);
  const double ms = ms_since(t0);
  return r.started && !r.timed_out && r.exit_code >= 0 ? ms : -1;
}

/// One run of `argv` to its end, in milliseconds (-1 when it could not start, was killed, or
/// outlasted a minute), standard output and error drained through one pipe. Unlike
/// run_process, which looks for the child's end every millisecond once the output is closed,
/// this waits for the end itself: a program that closes its output before it exits (tail,
/// like every coreutils tool) would otherwise be charged a millisecond it did not use.
/// `env` entries replace the inherited ones of their names.
double spawn_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) { return name_of(x) == name_of(*e); });
    if (!replaced) env_store.emplace_back(*e);
  }
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenvp;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_store) cenvp.push_back(e.data());
  cenvp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  char buf[4096];
  bool late = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int left_ms = 60000 - static_cast<int>(ms_since(t0));
    if (left_ms <= 0 || poll(&p, 1, left_ms) == 0) {
      late = true;
      kill(pid, SIGKILL);
      break;
    }
    if (read(out[0], buf, sizeof buf) <= 0) break;
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  return !late && WIFEXITED(status) ? ms : -1;
}

std::string tool(const std::string& name) {
  return platform::find_in_dirs(name, {"/usr/bin", "/bin"}).value_or(name);
}

/// Runs the engine's one-shot command and the plain tool in turn each iteration.
void one_shot_vs_tool(benchmark::State& state, const std::vector<std::string>& ours_args,
                      const std::vector<std::string>& tool_argv) {
  BigHistory& h = big_history();
  Home home(h.file.string());
  std::vector<std::string> argv = {engine_path(), "--config", home.config.string()};
  argv.insert(argv.end(), ours_args.begin(), ours_args.end());
  const std::vector<std::string> env = {"HOME=" + home.dir.path().string(),
                                        "XDG_DATA_HOME=" + (home.dir / "data").string()};
  double ours_total = 0, tool_total = 0;
  for (auto _ : state) {
    const double ours = run_ms(argv, env);
    const double base = run_ms(tool_argv);
    if (ours < 0 || base < 0) {
      state.SkipWithError("a command failed");
      return;
    }
    ours_total += ours;
    tool_total += base;
    state.SetIterationTime(ours / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_total / n;
  state.counters["tool_ms"] = tool_total / n;
  state.counters["x_tool"] = ours_total / tool_total;
}

// `--history 10` beside `tail -n 10` of the same file, run in turn (see BM_Version_vs_tail):
// both read only the file's end. Counters are medians; x_tail is the median of the pairs'
// ratios. Target: x_tail within 2.
void BM_HistoryLast10_vs_tail(benchmark::State& state) {
  BigHistory& h = big_history();
  const Home home(h.file.string());
  const std::vector<std::string> ours = {engine_path(), "--config", home.config.string(), "--history", "10"};
  const std::vector<std::string> env = {"HOME=" + home.dir.path().string(),
                                        "XDG_DATA_HOME=" + (home.dir / "data").string()};
  const std::vector<std::string> peer = {tool("tail"), "-n", "10", h.file.string()};
  bench::run_paired(state, [&] { return spawn_ms(ours, env); }, [&] { return spawn_ms(peer); }, "ours_ms", "tail_ms",
                    "x_tail");
}
BENCHMARK(BM_HistoryLast10_vs_tail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Search_vs_grep(benchmark::State& state) {
  one_shot_vs_tool(state, {"--search", kRare}, {tool("grep"), "-c", kRare, big_history().file.string()});
}
BENCHMARK(BM_Search_vs_grep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Stats_vs_wc(benchmark::State& state) {
  one_shot_vs_tool(state, {"--stats"}, {tool("wc"), "-l", big_history().file.string()});
}
BENCHMARK(BM_Stats_vs_wc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- the process itself ----------------------------------------------------------------------

// `--version` beside `tail -n 1` of a one-line file, run in turn so a drift of the machine's
// speed hits both: what a run costs before the engine does anything (the dynamic loader, the
// static initialisers). Counters are medians; x_tail is the median of the pairs' ratios.
// Target: x_tail within 2.
void BM_Version_vs_tail(benchmark::State& state) {
  core::TempDir dir("quillory-bench-version-");
  const fs::path one = dir / "one.jsonl";
  core::write_file(one, "{\"id\": \"1\"}\n");
  const std::vector<std::string> ours = {engine_path(), "--version"};
  const std::vector<std::string> peer = {tool("tail"), "-n", "1", one.string()};
  bench::run_paired(state, [&] { return spawn_ms(ours); }, [&] { return spawn_ms(peer); }, "ours_ms", "tail_ms", "x_tail");
}
BENCHMARK(BM_Version_vs_tail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
