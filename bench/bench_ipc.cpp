// bench_ipc.cpp: the engine's WebSocket server.
// - BM_BroadcastCall: what one push costs the thread that sends it (goal: a few µs), with no
//   page and with five pages reading.
// - BM_LevelFanOut: five pages, 100 `level` pushes a second plus a `state` push every tenth
//   tick, for --fanout_seconds (default 5; 60 for the full run). Counters: pushes lost per
//   kind (must be 0 for `state`) and the 99th percentile delivery time of `state`.
// - BM_RoundTrip: a trivial `get` (get:theme on the window bridge) over loopback, beside a
//   bare Beast echo server in the same run; p50/p99 of each and their ratios. A third peer, the
//   same echo on a one-thread event loop (`loop_echo_*`), splits the difference: the loop's own
//   cost against the blocking echo, and what the engine adds on top of the loop. The `*_us`
//   figures are over all rounds; the `x_*` ratios are medians of per-block ratios (15 blocks,
//   fresh servers each on a CPU of their own and the pages on another, the three peers measured
//   in each round in rotating order).
//
// Run: build/bench/bench_ipc [--fanout_seconds=60] [benchmark flags]
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/detail/beast.hpp"
// The echo peer is a coroutine.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/fsutil.hpp"
#include "core/history/history.hpp"
#include "core/bridge/bridge_options.hpp"
#include "core/bridge/ipc.hpp"
#include "core/bridge/ipc_app.hpp"
#include "base/json.hpp"
#include "loopback_page.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
int g_fanout_seconds = 5;

/// A page with the benchmarks' token.
class Page : public bench::Page {
 public:
  explicit Page(int port, const std::string& path = "/main") : bench::Page(port, kToken, path) {}
};

/// The engine's server with the window bridge registered on it, listening on a free port.
struct Engine {
  core::TempDir dir{"quillory-bench-ipc-"};
  core::Config cfg = core::Config::defaults();
  core::IpcServer server{"127.0.0.1", 0, std::string(kToken)};
  std::unique_ptr<core::AppBridge> bridge;
  Engine() {
    core::AppBridgeOptions opt;
    opt.shared.config_dir = dir.path();
    opt.shared.data_dir = [this] { return dir.path(); };
    bridge = std::make_unique<core::AppBridge>(server, std::make_shared<core::History>(dir / "history.jsonl"),
                                               std::make_shared<core::LiveConfig>(cfg), std::move(opt));
    // The protocol suite's echo: a reply as large as its request, for the few-kilobyte replies
    // that leave compressed in several writes (where Nagle's algorithm would hold the second).
    server.register_handler("get:bench_echo", [](const core::Json& req) -> std::optional<core::Json> { return req; });
    if (!server.start()) std::abort();
  }
  int port() const { return server.bound_port(); }
};

/// Pages that read everything the server pushes, each on its own thread.
class Readers {
 public:
  Readers(int port, int n) {
    for (int i = 0; i < n; ++i) pages_.push_back(std::make_unique<Page>(port));
    for (auto& p : pages_) p->read_until([](const std::string& m) { return m.find("\"ready\"") != std::string::npos; });
    for (auto& p : pages_)
      threads_.emplace_back([page = p.get(), this] {
        while (!page->read().empty()) received_.fetch_add(1, std::memory_order_relaxed);
      });
  }
  /// Waits until `total` frames arrived across all pages.
  void drain(long long total) const {
    while (received_.load() < total) std::this_thread::yield();
  }
  ~Readers() {
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::thread> threads_;
  std::atomic<long long> received_{0};
};

void BM_BroadcastCall(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  long long sent = 0;
  {
    Engine engine;
    auto readers = std::make_unique<Readers>(engine.port(), pages);
    const Json push = {{"type", "state"}, {"state", "listen"}, {"variant", "A"}, {"privacy", "local"}, {"label", nullptr}};
    for (auto _ : state) {
      engine.server.broadcast(push);
      ++sent;
    }
    // After the timed loop: nothing may be left in flight when the server stops.
    readers->drain(sent * pages);
    engine.server.stop();  // ends the readers' connections
    readers.reset();
  }
  state.SetItemsProcessed(sent);
}
// A fixed count keeps the frames in flight (and the reading after the timed loop) bounded.
BENCHMARK(BM_BroadcastCall)->Arg(0)->Arg(5)->Iterations(50000)->Unit(benchmark::kMicrosecond)->UseRealTime();

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  auto k = static_cast<std::size_t>(q / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

void BM_LevelFanOut(benchmark::State& state) {
  constexpr int kPages = 5;
  constexpr int kLevelsPerSecond = 100;
  constexpr int kStateEvery = 10;  // one state push every tenth tick
  const int ticks = g_fanout_seconds * kLevelsPerSecond;
  const int states = ticks / kStateEvery;
  long long lost_levels = 0, lost_states = 0, out_of_order = 0;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    Engine engine;
    std::vector<Clock::time_point> sent_at(static_cast<std::size_t>(states));
    std::mutex mu;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<Page>(engine.port()));
    for (auto& p : pages) p->read_until([](const std::string& m) { return m.find("\"ready\"") != std::string::npos; });
    std::atomic<int> published{0};  // state pushes whose send time is recorded
    for (auto& p : pages)
      threads.emplace_back([&, page = p.get()] {
        long long levels = 0;
        int next_state = 0;
        std::vector<double> mine;
        long long disorder = 0;
        for (std::string m = page->read(); !m.empty(); m = page->read()) {
          const auto now = Clock::now();
          const Json j = Json::parse(m);
          if (j["type"] == "level") {
            ++levels;
            continue;
          }
          if (j["type"] != "state" || !j["label"].is_string()) continue;
          const int seq = std::stoi(j["label"].get<std::string>());
          if (seq != next_state) ++disorder;
          next_state = seq + 1;
          while (published.load() <= seq) std::this_thread::yield();
          mine.push_back(std::chrono::duration<double, std::milli>(now - sent_at[static_cast<std::size_t>(seq)]).count());
          if (seq == states - 1) break;
        }
        std::lock_guard g(mu);
        lost_levels += ticks - levels;
        lost_states += states - static_cast<long long>(mine.size());
        out_of_order += disorder;
        latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      });
    const auto start = Clock::now();
    for (int tick = 0; tick < ticks; ++tick) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(tick * 1000000LL / kLevelsPerSecond));
      engine.server.send_level(0.25 + 0.5 * ((tick % 7) / 7.0));
      if (tick % kStateEvery == kStateEvery - 1) {
        const int seq = tick / kStateEvery;
        sent_at[static_cast<std::size_t>(seq)] = Clock::now();
        published.store(seq + 1);
        engine.server.send_state("recognize", "A", "local", std::to_string(seq));
      }
    }
    for (auto& t : threads) t.join();
    for (auto& p : pages) p->close();
    engine.server.stop();
  }
  state.counters["seconds"] = g_fanout_seconds;
  state.counters["lost_levels"] = static_cast<double>(lost_levels);
  state.counters["lost_states"] = static_cast<double>(lost_states);
  state.counters["states_out_of_order"] = static_cast<double>(out_of_order);
  state.counters["state_p50_ms"] = percentile(latencies_ms, 50);
  state.counters["state_p99_ms"] = percentile(latencies_ms, 99);
}
BENCHMARK(BM_LevelFanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A bare Beast echo server for one page: the floor of a loopback WebSocket round trip.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      socket.set_option(tcp::no_delay(true));  // as the engine's own server
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      ws.text(true);
      beast::flat_buffer buf;
      for (;;) {
        beast::error_code ec;
        ws.read(buf, ec);
        if (ec) return;
        ws.write(buf.data(), ec);
        if (ec) return;
        buf.consume(buf.size());
      }
    });
  }
  ~EchoServer() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

/// The same echo on an event loop of one thread, as the engine's server runs: what the loop and
/// Beast's asynchronous operations cost a round trip without any request handling.
class LoopEchoServer {
 public:
  LoopEchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopEchoServer() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    try {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      co_await ws.async_accept(asio::use_awaitable);
      ws.text(true);
      beast::flat_buffer buf;
      for (;;) {
        co_await ws.async_read(buf, asio::use_awaitable);
        co_await ws.async_write(buf.data(), asio::use_awaitable);
        buf.consume(buf.size());
      }
    } catch (const std::exception&) {
      // The page closed.
    }
  }

  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Keeps the calling thread, and the threads it starts from now on, on `cpus`.
void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Percentile `q` of each block of `block` consecutive samples.
std::vector<double> block_percentiles(const std::vector<double>& v, std::size_t block, double q) {
  std::vector<double> out;
  for (std::size_t at = 0; at + block <= v.size(); at += block)
    out.push_back(percentile(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                                 v.begin() + static_cast<std::ptrdiff_t>(at + block)),
                             q));
  return out;
}

// The median over blocks of one peer's percentile divided by another's in the same block.
double median_block_ratio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
    if (theirs[i] > 0) ratios.push_back(ours[i] / theirs[i]);
  return percentile(ratios, 50);
}

void BM_RoundTrip(benchmark::State& state) {
  // Rounds come in blocks; each block gives every peer's p50 and p99 and their ratios, and the
  // ratios printed are the medians over the blocks: a burst of load on the shared machine moves
  // one block, not the figure. On this virtual machine a round trip costs 0.9-1.45x as much
  // on one pair of CPUs as on another, and a server thread tends to stay where it landed: left
  // to the scheduler, a block measured where each peer's thread happened to land. So each block
  // starts the three servers afresh on one CPU of its own and runs the page side on another,
  // the same two for the three peers, and moves on to another pair for the next block. The
  // few-kilobyte replies cost more to build and compress: fewer rounds per block.
  constexpr int kBlocks = 15;
  const int per_block = state.range(0) == 0 ? 1000 : 200;
  constexpr int kWarmUp = 100;  // per block, not recorded: first allocations, cold caches
  // Arg 0: the theme, a reply of a few bytes; otherwise an echo of that many characters.
  const auto pad_chars = static_cast<std::size_t>(state.range(0));
  std::string pad;
  for (std::size_t k = 0; pad.size() < pad_chars; ++k) pad += std::to_string((k * 7919) % 9973);
  pad.resize(pad_chars);
  auto timed = [](Page& page, const std::string& request) {
    const auto t0 = Clock::now();
    page.write(request);
    const std::string reply = page.read();
    benchmark::DoNotOptimize(reply.data());
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  std::vector<double> engine_us, echo_us, loop_echo_us;
  const std::vector<int> cpus = allowed_cpus();
  for (auto _ : state) {
    for (int b = 0; b < kBlocks; ++b) {
      const auto cpu = [&](int k) { return cpus[static_cast<std::size_t>(k) % cpus.size()]; };
      pin_this_thread({cpu(2 * b)});  // the servers' threads start with this thread's CPUs
      Engine engine;
      EchoServer echo;
      LoopEchoServer loop_echo;
      pin_this_thread({cpu(2 * b + 1)});
      Page to_engine(engine.port());
      to_engine.read_until([](const std::string& m) { return m.find("\"ready\"") != std::string::npos; });
      Page to_echo(echo.port());
      Page to_loop_echo(loop_echo.port());
      struct Peer {
        Page* page;
        std::vector<double>* samples;
      };
      const std::array<Peer, 3> peers = {Peer{&to_engine, &engine_us}, Peer{&to_echo, &echo_us},
                                         Peer{&to_loop_echo, &loop_echo_us}};
      // Each round measures the three in one of their six orders, in turn, so that neither the
      // drift of the machine nor the place in the round weighs on one peer more than another.
      std::array<int, 3> order = {0, 1, 2};
      for (int i = -kWarmUp; i < per_block; ++i) {
        const std::string request =
            pad_chars == 0 ? R"({"type": "get", "name": "theme", "id": )" + std::to_string(i) + "}"
                           : R"({"type": "get", "name": "bench_echo", "id": )" + std::to_string(i) + R"(, "pad": ")" + pad + "\"}";
        std::next_permutation(order.begin(), order.end());
        for (int k : order) {
          const double us = timed(*peers[static_cast<std::size_t>(k)].page, request);
          if (i >= 0) peers[static_cast<std::size_t>(k)].samples->push_back(us);
        }
      }
      to_engine.close();
      to_echo.close();
      to_loop_echo.close();
      engine.server.stop();
    }
    pin_this_thread(cpus);
  }
  const auto block = static_cast<std::size_t>(per_block);
  const auto e50 = block_percentiles(engine_us, block, 50), e99 = block_percentiles(engine_us, block, 99);
  const auto b50 = block_percentiles(echo_us, block, 50), b99 = block_percentiles(echo_us, block, 99);
  const auto l50 = block_percentiles(loop_echo_us, block, 50), l99 = block_percentiles(loop_echo_us, block, 99);
  state.counters["blocks"] = static_cast<double>(e50.size());
  state.counters["rounds_per_block"] = per_block;
  // Over all rounds.
  state.counters["engine_p50_us"] = percentile(engine_us, 50);
  state.counters["engine_p99_us"] = percentile(engine_us, 99);
  state.counters["echo_p50_us"] = percentile(echo_us, 50);
  state.counters["echo_p99_us"] = percentile(echo_us, 99);
  state.counters["loop_echo_p50_us"] = percentile(loop_echo_us, 50);
  state.counters["loop_echo_p99_us"] = percentile(loop_echo_us, 99);
  // Medians of the blocks' ratios.
  state.counters["x_echo_p50"] = median_block_ratio(e50, b50);
  state.counters["x_echo_p99"] = median_block_ratio(e99, b99);
  state.counters["loop_echo_x_echo_p50"] = median_block_ratio(l50, b50);
  state.counters["loop_echo_x_echo_p99"] = median_block_ratio(l99, b99);
  // The engine beside the loop's echo: what parsing, routing and the reply add.
  state.counters["x_loop_echo_p50"] = median_block_ratio(e50, l50);
  state.counters["x_loop_echo_p99"] = median_block_ratio(e99, l99);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(6000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flag first; the rest goes to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--fanout_seconds=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      g_fanout_seconds = std::max(1, std::atoi(argv[i] + std::strlen(kFlag)));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
