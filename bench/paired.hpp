// Two measurements taken in turn in each iteration, so a drift of the machine's speed hits
// both alike. The counters are the medians of each, and the ratio the median of the pairs'
// ratios; the iteration's time is the first measurement's.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `ours` and `peer` return milliseconds, or a negative number when the run failed.
template <class Ours, class Peer>
void run_paired(benchmark::State& state, Ours ours, Peer peer, const std::string& ours_name,
                const std::string& peer_name, const std::string& ratio_name) {
  std::vector<double> ours_ms, peer_ms, ratio;
  for (auto _ : state) {
    const double a = ours();
    const double b = peer();
    if (a < 0 || b < 0) {
      state.SkipWithError("a command failed");
      return;
    }
    ours_ms.push_back(a);
    peer_ms.push_back(b);
    ratio.push_back(a / b);
    state.SetIterationTime(a / 1000.0);
  }
  state.counters[ours_name] = median(ours_ms);
  state.counters[peer_name] = median(peer_ms);
  state.counters[ratio_name] = median(ratio);
}

}  // namespace bench
