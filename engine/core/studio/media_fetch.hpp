// media_fetch.hpp: links to media pages made into local audio files for the studio. Tells
// links from paths, refuses protected streaming services and links to this machine or the
// local network, and downloads the best audio track with the standalone yt-dlp executable
// into one folder per link under studio-downloads. The in-process library way has no C++
// library, so only its seam is here.
// Threading: no state, no lock; a download blocks its caller. Two downloads of one link must
// not run at once (they share its folder).
// Failures: every expected failure is a DownloadResult with ok false and a Russian `error`;
// a file-system failure while looking for the downloaded file is thrown. Logger "orvel.media".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core::media_fetch {

struct DownloadResult {
  bool ok = false;
  std::string path;
  std::string title;
  std::string error;
};

/// (received, total): whole percent and 100 from the executable, (1, 1) at the end.
using ProgressCb = std::function<void(std::int64_t received, std::int64_t total)>;
/// One line of the child's output, without its line end.
using LineCb = std::function<void(const std::string& line)>;
/// Runs the argument vector (program first) and gives its exit code; throws when the
/// program cannot be started.
using Runner = std::function<int(const std::vector<std::string>& cmd, const LineCb& on_line)>;

extern const std::vector<std::string> kUnsupportedHosts;
extern const char* const kSupportedHint;
extern const std::vector<std::string> kTempSuffixes;
/// The suffixes of the studio's own outputs, which a new download never deletes.
extern const std::vector<std::string> kOutputSuffixes;

/// Begins (after blanks, any letter case) with "http://" or "https://".
bool is_url(std::string_view s);
/// The refusal text for a protected streaming service, or empty.
std::string unsupported_reason(std::string_view url);
/// The addresses a host name resolves to, as numeric texts ("127.0.0.1", "::1"); empty when
/// the name does not resolve. Numeric spellings (127.1, 2130706433, 0x7f.0.0.1) resolve to
/// the address they stand for, as the downloader's own resolution reads them.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
/// The system's resolver (getaddrinfo); blocks for as long as the lookup takes.
std::vector<std::string> system_resolve(const std::string& host);

/// The refusal text for a link whose host is this machine, or resolves to any address that
/// is loopback, private, link-local, shared or unspecified, or does not resolve at all; empty
/// when the link may be downloaded. `resolve` null: the system's resolver.
std::string local_address_reason(std::string_view url, const Resolver& resolve = nullptr);
/// Splits a byte stream into lines as the runner does; feed() as bytes arrive, finish() at
/// the end. Undecodable bytes become U+FFFD.
class LineSplitter {
 public:
  explicit LineSplitter(LineCb on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  void emit();
  LineCb on_line_;
  std::string pending_;
  bool after_cr_ = false;
};

/// Checks the link (local_address_reason with `resolve`) before the executable runs, and
/// runs it through a LinkProxy (with `resolve` too), so every connection it makes, each
/// redirect included, goes only to an address judged at that moment.
DownloadResult download_audio_exe(const std::string& url, const std::filesystem::path& dest_dir,
                                  const std::filesystem::path& exe_path, const ProgressCb& on_progress = nullptr,
                                  const Runner& runner = nullptr, const Resolver& resolve = nullptr);

/// Whether this build carries the downloader's in-process library (it never does).
bool library_available();

}  // namespace core::media_fetch
