// yt-dlp.exe provisioning against a loopback mirror and with injected transports.
#include "core/downloads/ytdlp_fetch.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "support/http_server.hpp"

namespace {

namespace yt = core::ytdlp_fetch;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::RawReply;

// Nothing here runs these 22 bytes; the tests only compare them, their length and their digest.
const std::string kExe = "#!/bin/sh\necho yt-dlp\n";

// Each reply is built from the fields when its request arrives, so a test changes what the next
// ensure_ytdlp call sees by assigning `version` or `sha` between calls. The handler captures
// `this`, so a Mirror has to stay where it was built. `server` is declared last: the fields its
// handler touches exist before it starts and outlive it.
struct Mirror {
  std::string exe = kExe;
  std::string version = "2024.12.06";
  std::string sha;  // empty: the real digest
  int exe_fetches = 0;
  std::vector<std::string> agents;
  HttpServer server{[this](const HttpRequest& r) {
    agents.push_back(r.header("user-agent"));
    // The manifest opens with a UTF-8 byte order mark, so each install through the mirror also
    // needs a parser that accepts one.
    if (r.target == "/ytdlp.json")
      return RawReply::full(200, "\xEF\xBB\xBF{\"version\":\"" + version + "\",\"url\":\"" + server.url("/yt-dlp.exe") +
                                     "\",\"sha256\":\"" + (sha.empty() ? core::runtime_fetch::sha256_of_bytes(exe) : sha) +
                                     "\",\"size\":" + std::to_string(exe.size()) + "}");
    if (r.target == "/yt-dlp.exe") {
      // Manifest requests are not counted, so this number shows whether a call really downloaded
      // the executable.
      ++exe_fetches;
      return RawReply::full(200, exe);
    }
    return RawReply::full(404, "no");
  }};
  std::string manifest() { return server.url("/ytdlp.json"); }
};

TEST(YtdlpFetch, InstallsOnceThenIsUpToDate) {
  Mirror m;
  core::TempDir dir;
  const auto bin = dir / "bin";
  std::vector<std::int64_t> seen;
  const yt::YtdlpResult first =
      yt::ensure_ytdlp(m.manifest(), bin, [&](std::int64_t got, std::int64_t) { seen.push_back(got); });
  ASSERT_TRUE(first.ok) << first.error;
  // `installed` tells that a usable file was already present; a call that has just downloaded it
  // reports false with `ok` true.
  EXPECT_FALSE(first.installed);
  EXPECT_EQ(first.version, "2024.12.06");
  EXPECT_EQ(first.path, (bin / "yt-dlp.exe").string());
  EXPECT_EQ(core::read_file(bin / "yt-dlp.exe"), kExe);
  EXPECT_EQ(core::read_file(bin / "yt-dlp.exe.ver"), "2024.12.06");
  EXPECT_EQ(core::read_file(bin / "yt-dlp.exe.sha256"), core::runtime_fetch::sha256_of_bytes(kExe));
  EXPECT_FALSE(std::filesystem::exists(bin / "yt-dlp.exe.part"));
  // The whole body is reported in a single progress call, with 22 as the bytes received.
  EXPECT_EQ(seen, std::vector<std::int64_t>{static_cast<std::int64_t>(kExe.size())});
  // Entry 0 is the manifest request, the first one the server gets.
  EXPECT_EQ(m.agents.at(0), "Quillory-ytdlp");
  const yt::YtdlpResult second = yt::ensure_ytdlp(m.manifest(), bin);
  EXPECT_TRUE(second.ok && second.installed);
  EXPECT_EQ(second.version, "2024.12.06");
  // The second call read the manifest again, yet the count stays at 1 because version and digest
  // still match the files on disk.
  EXPECT_EQ(m.exe_fetches, 1);
  // A new version on the mirror is fetched again.
  m.version = "2025.01.01";
  EXPECT_FALSE(yt::ensure_ytdlp(m.manifest(), bin).installed);
  EXPECT_EQ(m.exe_fetches, 2);
}

TEST(YtdlpFetch, DigestMismatchWritesNothing) {
  Mirror m;
  // 64 characters is the length of a hex SHA-256 digest; the message below quotes the first 12 of
  // each digest.
  m.sha = std::string(64, 'a');
  core::TempDir dir;
  const yt::YtdlpResult r = yt::ensure_ytdlp(m.manifest(), dir / "bin");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "sha256 не совпал (ожидался aaaaaaaaaaaa…, получен " +
                         core::runtime_fetch::sha256_of_bytes(kExe).substr(0, 12) + "…)");
  EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "yt-dlp.exe"));
}

TEST(YtdlpFetch, PresentExecutableIsUsedOnlyWhileItMatchesItsRecord) {
  Mirror m;
  core::TempDir dir;
  const auto bin = dir / "bin";
  ASSERT_TRUE(yt::ensure_ytdlp(m.manifest(), bin).ok);
  // No manifest: the verified executable stands.
  const yt::YtdlpResult offline = yt::ensure_ytdlp("", bin);
  EXPECT_TRUE(offline.ok && offline.installed);
  // The version comes back empty although yt-dlp.exe.ver holds one: without a manifest only the
  // file itself is vouched for.
  EXPECT_EQ(offline.version, "");
  // Changed on disk: never answered, also without a manifest.
  core::write_file(bin / "yt-dlp.exe", "tampered");
  // The .sha256 record still describes the old bytes, so the altered file counts as absent and the
  // error is the one for having neither manifest nor executable.
  EXPECT_EQ(yt::ensure_ytdlp("", bin).error, "манифест yt-dlp недоступен и бинаря нет");
  // With the mirror it is fetched again.
  const yt::YtdlpResult again = yt::ensure_ytdlp(m.manifest(), bin);
  EXPECT_TRUE(again.ok);
  // The mirror's version has not changed, so it is the digest, not the version, that forces this
  // download.
  EXPECT_FALSE(again.installed);
  EXPECT_EQ(core::read_file(bin / "yt-dlp.exe"), kExe);
}

// The cases share one `bin` and depend on their order: the failures run first, while it is empty,
// then one install fills it, and the later cases rely on that file.
TEST(YtdlpFetch, InjectedTransports) {
  core::TempDir dir;
  const auto bin = dir / "bin";
  auto opener = [](std::string body) {
    return [body](const std::string&, double) { return body; };
  };
  const std::string digest = core::runtime_fetch::sha256_of_bytes("EXE");
  auto downloader = [](const std::string&, double, const core::runtime_fetch::ProgressCb&) -> std::string {
    return "EXE";
  };
  auto broken = [](const std::string&, double, const core::runtime_fetch::ProgressCb&) -> std::string {
    throw std::runtime_error("HTTP 500");
  };
  // Valid JSON that is not an object, and below it an object without `sha256`, end in the same
  // error as an unreachable manifest.
  EXPECT_EQ(yt::ensure_ytdlp("u", bin, nullptr, opener("[1, 2]")).error, "манифест yt-dlp недоступен и бинаря нет");
  EXPECT_EQ(yt::ensure_ytdlp("u", bin, nullptr, opener("{\"url\":\"x\"}")).error,
            "манифест yt-dlp недоступен и бинаря нет");
  // With no file to fall back on, the transport's exception text reaches the caller behind a
  // prefix.
  EXPECT_EQ(yt::ensure_ytdlp("u", bin, nullptr, opener("{\"url\":\"x\",\"sha256\":\"" + digest + "\"}"), broken).error,
            "загрузка не удалась: HTTP 500");
  // Upper-case digest, empty version: installed with an empty version file.
  const yt::YtdlpResult r = yt::ensure_ytdlp(
      "u", bin, nullptr, opener("{\"url\":\"x\",\"sha256\":\" " + core::text::upper(digest) + " \"}"), downloader);
  // The digest came in upper case with a space on each side, so success needs both evened out
  // before the comparison.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(core::read_file(bin / "yt-dlp.exe.ver"), "");
  // A version file with a line end still matches; a download failure keeps the present file.
  core::write_file(bin / "yt-dlp.exe.ver", "v1\n");
  const std::string v1 = "{\"version\":\"v1\",\"url\":\"x\",\"sha256\":\"" + digest + "\"}";
  EXPECT_TRUE(yt::ensure_ytdlp("u", bin, nullptr, opener(v1), broken).installed);
  const std::string v2 = "{\"version\":\"v2\",\"url\":\"x\",\"sha256\":\"" + digest + "\"}";
  const yt::YtdlpResult kept = yt::ensure_ytdlp("u", bin, nullptr, opener(v2), broken);
  EXPECT_TRUE(kept.ok && kept.installed);
  // v2 differs from the recorded v1, so a download is tried and throws; the verified old file is
  // returned, and its version is left empty rather than reported as v2.
  EXPECT_EQ(kept.version, "");
  // An unwritable folder: no fallback.
  core::TempDir ro;
  core::write_file(ro / "bin", "a file where the folder should be");
  // `rfind(prefix, 0)` yields 0 only if the text starts with the prefix; the rest of the message
  // is not pinned. The downloader works here, so the error comes from the write.
  EXPECT_EQ(yt::ensure_ytdlp("u", ro / "bin", nullptr, opener(v2), downloader).error.rfind("запись не удалась: ", 0),
            0u);
}

}  // namespace
