// bench_services.cpp: the network services' clients on loopback, and the version compare.
//   SubmitStall      `submit` against a server on 127.0.0.1 that accepts the POST and then
//                    stays silent, trickles its status line, or trickles its body one byte
//                    every 0.2 s (each wait short, the whole endless). The iteration time is
//                    how long `submit` took to give up; counters timeout_s and over_ms (the
//                    worst iteration past the time-out). Target: over_ms at most 100.
//   ParseVersion     `parse_version` of a version of N digits, as one run or as N one-digit
//                    components, beside one plain pass over the same text (x_scan).
//   IsNewer          `is_newer` of two N-digit versions that differ in their last digit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "core/services/feedback_report.hpp"
#include "core/services/updates.hpp"
#include "support/http_server.hpp"

namespace {

namespace fr = core::feedback_report;
namespace up = core::updates;
using testsupport::RawReply;
using Clock = std::chrono::steady_clock;

constexpr double kStep = 0.2;  // seconds between two trickled bytes, or two silent checks

// The server's side of each exchange, for `for_s` seconds. Silence is a run of empty sends,
// so the server can stop within one step when the benchmark ends.
enum class Peer { silent, trickled_head, trickled_body };

RawReply reply(Peer peer, double for_s) {
  RawReply r;
  const int steps = static_cast<int>(std::ceil(for_s / kStep));
  switch (peer) {
    case Peer::silent:
      for (int i = 0; i < steps; ++i) r.chunks.emplace_back("", kStep);
      break;
    case Peer::trickled_head: {
      const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(static_cast<std::size_t>(steps), 'x');
      for (char c : head) r.chunks.emplace_back(std::string(1, c), kStep);
      break;
    }
    case Peer::trickled_body:
      r.chunks.emplace_back("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n", 0.0);
      for (int i = 0; i < steps; ++i) r.chunks.emplace_back("x", kStep);
      break;
  }
  return r;
}

void BM_SubmitStall(benchmark::State& state, Peer peer) {
  const double timeout_s = static_cast<double>(state.range(0));
  testsupport::HttpServer server([&](const testsupport::HttpRequest&) { return reply(peer, timeout_s + 2.0); });
  const core::Json payload = {{"kind", "bench"}, {"text", "проверка"}};
  double worst_over = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const fr::SubmitResult r = fr::submit(server.url("/feedback"), payload, timeout_s);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.ok) {
      state.SkipWithError("the stalled server was taken for a delivery");
      return;
    }
    worst_over = std::max(worst_over, took - timeout_s);
    state.SetIterationTime(took);
  }
  state.counters["timeout_s"] = timeout_s;
  state.counters["over_ms"] = worst_over * 1000.0;
}
BENCHMARK_CAPTURE(BM_SubmitStall, silent, Peer::silent)
    ->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SubmitStall, trickled_head, Peer::trickled_head)
    ->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_SubmitStall, trickled_body, Peer::trickled_body)
    ->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

/// N random digits, the first not zero; `dotted` puts a point between every two.
std::string version_of(std::size_t digits, bool dotted, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string v;
  for (std::size_t i = 0; i < digits; ++i) {
    if (dotted && i) v += '.';
    v += static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10));
  }
  return v;
}

/// The least any parse does: one pass that counts the digits.
double scan_ns(const std::string& v) {
  constexpr int kRounds = 200;
  std::size_t sink = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(v.data());
    sink += static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

void BM_ParseVersion(benchmark::State& state, bool dotted) {
  const auto digits = static_cast<std::size_t>(state.range(0));
  const std::string v = version_of(digits, dotted);
  std::size_t parts = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto p = up::parse_version(v);
    parts = p.size();
    benchmark::DoNotOptimize(p);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  if (parts != (dotted ? digits : 1)) state.SkipWithError("wrong number of components");
  state.counters["components"] = static_cast<double>(parts);
  state.counters["ns_per_digit"] = ns / static_cast<double>(digits);
  state.counters["x_scan"] = ns / scan_ns(v);
}
BENCHMARK_CAPTURE(BM_ParseVersion, one_run, false)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseVersion, dotted, true)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_IsNewer(benchmark::State& state, bool dotted) {
  const auto digits = static_cast<std::size_t>(state.range(0));
  const std::string local = version_of(digits, dotted);
  std::string remote = local;
  remote.back() = remote.back() == '9' ? '0' : static_cast<char>(remote.back() + 1);
  const bool expected = remote.back() != '0';
  for (auto _ : state) {
    const bool newer = up::is_newer(remote, local);
    if (newer != expected) {
      state.SkipWithError("wrong answer");
      return;
    }
    benchmark::DoNotOptimize(newer);
  }
}
BENCHMARK_CAPTURE(BM_IsNewer, one_run, false)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IsNewer, dotted, true)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
