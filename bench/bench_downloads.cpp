// bench_downloads.cpp: the download toolkit on loopback, beside the system's tools.
//   PackToDisk       a pack (1 GiB by default) streamed to disk, hashed and unpacked; peak
//                    memory of the process during it; counter x_tools = our time / the time of
//                    `curl -o` then `unzip` on the same pack (target within 1.5).
//   Sha256File       the file digest beside `sha256sum` (x_sha256sum, target within 1.2).
//   InMemoryGet      the in-memory GET of 256 MiB: peak memory beside the body's size.
//   HttpsRequests    100 HTTPS GETs trusting the shipped bundle (plus the server's test CA)
//                    against a bundle of the test CA alone (x_one_ca, near 1); best of three.
// QUILLORY_BENCH_PACK_MB sets the pack size. Temporary files go to $TMPDIR and are removed.
#include <benchmark/benchmark.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "core/net/http_client.hpp"
#include "core/net/netcerts.hpp"
#include "support/http_server.hpp"
#include "support/tls_peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace rf = core::runtime_fetch;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t pack_bytes() {
  const char* mb = std::getenv("QUILLORY_BENCH_PACK_MB");
  return (mb ? std::atoll(mb) : 1024) << 20;
}

/// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset via clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0.0;
}

double run_timed(const std::string& command) {
  const double t0 = now_s();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return now_s() - t0;
}

/// Serves the files of one folder over HTTP/1.1 on 127.0.0.1, one connection at a time,
/// straight from disk (sendfile), so the server adds nothing to the process's memory.
class FileServer {
 public:
  explicit FileServer(fs::path root) : root_(std::move(root)) {
    fd_ = testsupport::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  void serve() {
    testsupport::accept_loop(fd_, stop_, [this](int c) { answer(c); });
  }
  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t a = head.find(' ') + 2, b = head.find(' ', a);
    const fs::path file = root_ / head.substr(a, b - a);
    const int f = ::open(file.c_str(), O_RDONLY);
    if (f < 0) {
      const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      return;
    }
    struct stat st{};
    ::fstat(f, &st);
    const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) +
                          "\r\nConnection: close\r\n\r\n";
    ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
    off_t off = 0;
    while (off < st.st_size && !stop_)
      if (::sendfile(c, f, &off, static_cast<std::size_t>(st.st_size - off)) <= 0) break;
    ::close(f);
  }

  fs::path root_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// Fills `path` with `n` bytes that compress about 2:1 (random bytes of a 16-letter alphabet).
void write_member(const fs::path& path, std::int64_t n, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::int64_t left = n; left > 0; left -= static_cast<std::int64_t>(block.size())) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int k = 0; k < 8; ++k) block[i + k] = static_cast<char>('a' + ((x >> (k * 4)) & 15));
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size())));
  }
}

/// The pack: eight members of a total of `bytes` uncompressed, deflated at level 1.
struct Pack {
  core::TempDir dir{"bench-dl-"};
  fs::path zip;
  std::int64_t size = 0;
  explicit Pack(std::int64_t bytes) {
    zip = dir / "srv" / "pack.zip";
    fs::create_directories(zip.parent_path());
    fs::create_directories(dir / "src");
    int err = 0;
    zip_t* z = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (int i = 0; i < 8; ++i) {
      const fs::path m = dir / "src" / ("lib" + std::to_string(i) + ".dll");
      write_member(m, bytes / 8, static_cast<std::uint64_t>(i));
      zip_source_t* src = zip_source_file(z, m.c_str(), 0, -1);
      const std::string name = "cublas/bin/lib" + std::to_string(i) + ".dll";
      const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    fs::remove_all(dir / "src");
    size = static_cast<std::int64_t>(fs::file_size(zip));
  }
};

Pack& pack() {
  static Pack p(pack_bytes());
  return p;
}

void BM_PackToDisk(benchmark::State& state) {
  Pack& p = pack();
  FileServer server(p.zip.parent_path());
  const fs::path dest = p.dir / "ours";
  double ours = 0, tools = 0, peak = 0, start = 0;
  for (auto _ : state) {
    fs::remove_all(dest);
    fs::remove_all(p.dir / "tools");
    reset_peak();
    start = peak_mib();
    const double t0 = now_s();
    const fs::path file = rf::download_to_file(server.url("pack.zip"), p.dir / "dl" / "pack.zip");
    benchmark::DoNotOptimize(rf::sha256_of_file(file));
    fs::create_directories(dest);
    const int n = rf::extract_zip_file(file, dest);
    ours = now_s() - t0;
    peak = peak_mib();
    if (n != 8) state.SkipWithError("unpacked member count");
    fs::remove(file);
    fs::remove_all(dest);
    tools = run_timed("curl -s -o '" + (p.dir / "tools.zip").string() + "' " + server.url("pack.zip") +
                      " && unzip -q -o '" + (p.dir / "tools.zip").string() + "' -d '" + (p.dir / "tools").string() + "'");
    fs::remove(p.dir / "tools.zip");
    fs::remove_all(p.dir / "tools");
  }
  state.counters["pack_mib"] = static_cast<double>(p.size) / (1 << 20);
  state.counters["ours_s"] = ours;
  state.counters["tools_s"] = tools;
  state.counters["x_tools"] = ours / tools;
  state.counters["peak_mib"] = peak;
  state.counters["peak_over_start_mib"] = peak - start;
}
BENCHMARK(BM_PackToDisk)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Sha256File(benchmark::State& state) {
  const fs::path file = pack().zip;
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    benchmark::DoNotOptimize(rf::sha256_of_file(file));
    ours = now_s() - t0;
    tool = run_timed("sha256sum '" + file.string() + "' >/dev/null");
  }
  state.counters["ours_s"] = ours;
  state.counters["sha256sum_s"] = tool;
  state.counters["x_sha256sum"] = ours / tool;
}
BENCHMARK(BM_Sha256File)->Iterations(1)->Unit(benchmark::kSecond);

void BM_InMemoryGet(benchmark::State& state) {
  core::TempDir dir{"bench-mem-"};
  const std::int64_t bytes = 256 << 20;
  write_member(dir / "body.bin", bytes, 9);
  FileServer server(dir.path());
  double peak = 0, before = 0;
  for (auto _ : state) {
    reset_peak();
    before = peak_mib();
    const std::string body = rf::http_get_bytes(server.url("body.bin"), 30.0);
    benchmark::DoNotOptimize(body.data());
    peak = peak_mib();
  }
  state.counters["body_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_over_start_mib"] = peak - before;
}
BENCHMARK(BM_InMemoryGet)->Iterations(1)->Unit(benchmark::kMillisecond);

double hundred_requests(const testsupport::TlsServer& peer, const fs::path& bundle) {
  core::netcerts::reset_for_tests();
  core::netcerts::set_bundle_path(bundle);
  if (!core::netcerts::install_default()) throw std::runtime_error("bundle not installed: " + bundle.string());
  const double t0 = now_s();
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(core::http::get(peer.url(), 10.0, "Quillory-bench"));
  return now_s() - t0;
}

void BM_HttpsRequests(benchmark::State& state) {
  const testsupport::Pki pki;
  const testsupport::TlsServer peer(pki, "good");
  const fs::path shipped = "/etc/ssl/certs/ca-certificates.crt";  // the Mozilla set the build ships
  const fs::path full = pki.dir / "full.pem";
  {
    std::ifstream in(shipped, std::ios::binary);
    std::ofstream out(full, std::ios::binary);
    out << in.rdbuf();
    std::ifstream ca(pki.dir / "ca.pem", std::ios::binary);
    out << "\n" << ca.rdbuf();
  }
  double with = 1e9, alone = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {  // alternating, the best of three each
      alone = std::min(alone, hundred_requests(peer, pki.dir / "ca.pem"));
      with = std::min(with, hundred_requests(peer, full));
    }
  }
  core::netcerts::reset_for_tests();
  state.counters["bundle_ms_per_req"] = with * 10.0;
  state.counters["one_ca_ms_per_req"] = alone * 10.0;
  state.counters["x_one_ca"] = with / alone;
}
BENCHMARK(BM_HttpsRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
