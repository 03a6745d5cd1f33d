/*
 * Covers fetching a file over HTTP, unpacking zips and installing the runtime pack from a mirror.
 * Transfers run against a local server whose handler cuts the body, ignores ranges or sends
 * slowly, or against an injected fetch callback; pauses between attempts go to a callback that
 * records or drops them, so no test waits. An unfinished transfer stays in a ".part" file next to
 * the target, and a later attempt resumes from it or starts over. The install tests put these
 * steps together: manifest, download, digest, unpacking, then a check of the listed files.
 */
#include "core/downloads/runtime_fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "downloads/zip_maker.hpp"
#include "support/http_server.hpp"

namespace rf = core::runtime_fetch;
namespace fs = std::filesystem;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::RawReply;

namespace {

// Each byte depends on its position, and the i / 7 term stretches the repeat to 1792 bytes. A body
// joined 1 or 2 MiB off therefore differs from the original, which a 256-byte cycle would hide.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string, so
// a missing file shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Serves `body` with ranges; the first `cut_first` requests send only `cut_at` bytes.
RawReply ranged(const HttpRequest& req, const std::string& body, bool honour_range = true) {
  const std::string range = req.header("range");
  if (honour_range && range.rfind("bytes=", 0) == 0) {
    // stoul stops at the dash, so "bytes=2097152-" gives 2097152.
    const std::size_t from = std::stoul(range.substr(6));
    // A start equal to the body size is already out of range: the file is complete and there is no
    // byte left to send.
    if (from >= body.size()) return RawReply::full(416, "", {}, "Range Not Satisfiable");
    // The last position in Content-Range is inclusive: 5 MiB resumed at 2 MiB reads "bytes
    // 2097152-5242879/5242880".
    return RawReply::full(206, body.substr(from),
                          {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                           std::to_string(body.size())},
                          "Partial Content");
  }
  return RawReply::full(200, body);
}

}  // namespace

TEST(DownloadToFile, ResumesACutBodyWithARangeRequest) {
  const std::string body = pattern(5 << 20);
  int calls = 0;
  HttpServer server([&](const HttpRequest& req) {
    if (calls++ == 0) {  // Content-Length promises 5 MiB; only 2 MiB come, then the connection ends
      auto r = RawReply::full(200, body);
      // The first chunk holds the reply head followed by the body, so its size minus the body size
      // is the length of the head. Adding 2 MiB keeps the head and the first 2 MiB.
      r.chunks[0].first.resize(r.chunks[0].first.size() - body.size() + (2u << 20));
      return r;
    }
    return ranged(req, body);
  });
  core::TempDir dir;
  std::vector<double> sleeps;
  std::vector<std::int64_t> progress;
  const auto dest = rf::download_to_file(server.url("/pack.zip"), dir / "pack.zip",
                                         [&](std::int64_t got, std::int64_t) { progress.push_back(got); }, 5.0, 4, nullptr,
                                         [&](double s) { sleeps.push_back(s); });
  EXPECT_EQ(read_file(dest), body);
  EXPECT_FALSE(fs::exists(dir / "pack.zip.part"));
  // ASSERT stops the test here, because the lines below index the second request.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].header("range"), "");
  EXPECT_EQ(server.requests()[1].header("range"), "bytes=2097152-");
  EXPECT_EQ(server.requests()[1].header("user-agent"), "Quillory-runtime");
  // One failed attempt gives one pause of 2 seconds before the resume.
  EXPECT_EQ(sleeps, std::vector<double>{2.0});
  // Progress counts from the start of the file, not of the resumed part: it ends at 5 MiB,
  // although the second reply carried only 3.
  EXPECT_EQ(progress.back(), static_cast<std::int64_t>(body.size()));
}

TEST(DownloadToFile, AServerIgnoringRangeRestartsAtZero) {
  const std::string body = pattern(3 << 20);
  int calls = 0;
  HttpServer server([&](const HttpRequest& req) {
    if (calls++ == 0) {
      auto r = RawReply::full(200, body);
      r.chunks[0].first.resize(r.chunks[0].first.size() - body.size() + (1u << 20));
      return r;
    }
    // With false the range is ignored and the whole body comes back with status 200. The 1 MiB
    // already saved must be dropped; appending would give 4 MiB instead of 3.
    return ranged(req, body, false);
  });
  core::TempDir dir;
  rf::download_to_file(server.url("/p"), dir / "p", nullptr, 5.0, 4, nullptr, [](double) {});
  EXPECT_EQ(read_file(dir / "p"), body);
}

TEST(DownloadToFile, AFullPartialFileAnswered416StartsOver) {
  const std::string body = pattern(1 << 20);
  HttpServer server([&](const HttpRequest& req) { return ranged(req, body); });
  core::TempDir dir;
  // The partial file is as long as the body, so the first request asks for "bytes=1048576-" and
  // gets 416.
  dir.write("p.part", body);  // a finished download that was never renamed
  std::vector<double> sleeps;
  rf::download_to_file(server.url("/p"), dir / "p", nullptr, 5.0, 4, nullptr, [&](double s) { sleeps.push_back(s); });
  EXPECT_EQ(read_file(dir / "p"), body);
  // Starting over after 416 is not treated as a failed attempt, so there is no pause before the
  // second request.
  EXPECT_TRUE(sleeps.empty());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("range"), "");
}

TEST(DownloadToFile, RetriesThenGivesUpKeepingThePartialFile) {
  core::log::ScopedCapture cap("orvel.runtime", core::log::INFO);
  int attempts = 0;
  // Every reply promises 10 bytes and delivers 2. The start offset is ignored and the reply is not
  // marked as ranged, so each attempt begins again and the error stays at 2/10 instead of growing.
  auto fetch = [&](const std::string&, std::int64_t, double) -> rf::FetchReply {
    ++attempts;
    rf::FetchReply r;
    r.total = 10;
    bool sent = false;
    // The lambda is mutable and owns its copy of sent: it yields one block, then nullopt, which
    // marks the end of the body.
    r.blocks = [sent]() mutable -> std::optional<std::string> {
      if (sent) return std::nullopt;
      sent = true;
      return std::string("ab");
    };
    return r;
  };
  core::TempDir dir;
  // With 0 retries there is one attempt and no pause. With 4 there are five attempts, and the
  // pauses between them grow by 2 seconds: 2, 4, 6, 8. The partial file of the first pass is still
  // there for the second.
  for (int retries : {0, 4}) {
    attempts = 0;
    std::vector<double> sleeps;
    try {
      rf::download_to_file("http://x/", dir / "f", nullptr, 1.0, retries, fetch, [&](double s) { sleeps.push_back(s); });
      FAIL();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "докачано 2/10 Б");
    }
    EXPECT_EQ(attempts, retries + 1);
    EXPECT_EQ(sleeps, retries ? std::vector<double>({2, 4, 6, 8}) : std::vector<double>{});
    EXPECT_TRUE(fs::exists(dir / "f.part"));
    EXPECT_FALSE(fs::exists(dir / "f"));
  }
  EXPECT_EQ(cap->messages().back(), "runtime: загрузка не удалась после 4 попыток: докачано 2/10 Б");
}

// A cancelled transfer ends the download at once: no retry, no pause, the partial file kept
// for a later resume. The flag reaches the connection itself (a server that dribbles), and a
// progress callback may cancel too.
TEST(DownloadToFile, ACancelEndsItWithoutARetry) {
  std::atomic<bool> cancel{false};
  testsupport::HttpServer server([](const testsupport::HttpRequest&) {
    // The head promises 104857600 bytes but the blocks add up to 2000 * 512 = 1024000, so the
    // transfer cannot finish normally before the cancel takes effect.
    testsupport::RawReply dribble{{{"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n", 0.0}}};
    for (int i = 0; i < 2000; ++i) dribble.chunks.emplace_back(std::string(512, 'g'), 0.005);
    return dribble;
  });
  struct Case {
    const char* name;
    rf::FetchFn fetch;
    rf::ProgressCb progress;
  } cases[] = {
      {"the flag, set once bytes arrive",
       [&](const std::string& u, std::int64_t start, double t) {
         // http_fetch gets the address of the flag and returns once the head is in. Setting the
         // flag afterwards shows that it is still watched while the body is read.
         auto reply = rf::http_fetch(u, start, t, &cancel);
         cancel = true;  // the stop comes while the body is still coming
         return reply;
       },
       nullptr},
      {"the progress callback",
       [](const std::string&, std::int64_t, double) {
         rf::FetchReply r;
         r.total = 10;
         // This source never returns nullopt, so the exception thrown by the progress callback is
         // what ends the download.
         r.blocks = [] { return std::optional<std::string>("ab"); };
         return r;
       },
       [](std::int64_t, std::int64_t) { throw rf::Cancelled(); }},
  };
  for (const auto& c : cases) {
    // The first row leaves the flag set; without the reset the next row would start out cancelled.
    cancel = false;
    core::TempDir dir;
    std::vector<double> sleeps;
    int attempts = 0;
    // Wraps the row's fetch to count its calls: four retries are allowed below, so a count of 1
    // proves that the cancel was not retried.
    const rf::FetchFn counted = [&](const std::string& u, std::int64_t start, double t) {
      ++attempts;
      return c.fetch(u, start, t);
    };
    EXPECT_THROW(rf::download_to_file(server.url("/big"), dir / "big", c.progress, 5.0, 4, counted,
                                      [&](double s) { sleeps.push_back(s); }),
                 rf::Cancelled)
        << c.name;
    EXPECT_EQ(attempts, 1) << c.name;
    EXPECT_TRUE(sleeps.empty()) << c.name;
    EXPECT_TRUE(fs::exists(dir / "big.part")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "big")) << c.name;
  }
}

TEST(HttpFetch, TotalFromTheReplyHead) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::int64_t start;
    // For a 206 the total comes from Content-Range when it gives one; without that header it is
    // start plus Content-Length, 1000 + 500 = 1500. With "*" as the size it stays at the
    // Content-Length of 500.
    std::int64_t want_total;
    bool want_ranged;
  } cases[] = {
      {{}, 206, 1000, 1500, true},                                 // 500 more after 1000
      {{"Content-Range: bytes 1000-1499/1500"}, 206, 1000, 1500, true},
      {{"Content-Range: bytes 1000-1499/*"}, 206, 1000, 500, true},  // keeps Content-Length
      {{}, 200, 0, 500, false},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return RawReply::full(c.status, std::string(500, 'x'), c.headers); });
    auto reply = rf::http_fetch(server.url("/"), c.start, 5.0);
    EXPECT_EQ(reply.total, c.want_total);
    EXPECT_EQ(reply.ranged, c.want_ranged);
    std::string all;
    while (auto b = reply.blocks()) all += *b;
    EXPECT_EQ(all.size(), 500u);
  }
  // An error status throws from http_fetch itself, before a block is read.
  HttpServer missing([](const HttpRequest&) { return RawReply::full(404, "no", {}, "Not Found"); });
  EXPECT_THROW(rf::http_fetch(missing.url("/"), 0, 5.0), std::exception);
}

TEST(Zip, MembersLandInsideTheFolderOrAreRefused) {
  core::TempDir dir;
  // Backslashes act as separators and a leading slash is dropped, so both names land under the
  // target. The result is 3 for four members because the folder entry is not counted.
  const auto ok = testsupport::make_zip(
      {{"sub\\a.dll", "a"}, {"/abs.txt", "b"}, {"folder/", ""}, {"folder/c.txt", "c"}});
  EXPECT_EQ(rf::extract_zip_bytes(ok, dir / "out"), 3);
  EXPECT_EQ(read_file(dir / "out" / "sub" / "a.dll"), "a");
  EXPECT_EQ(read_file(dir / "out" / "abs.txt"), "b");
  // An archive holding only folders is no error; it yields zero files.
  EXPECT_EQ(rf::extract_zip_bytes(testsupport::make_zip({{"d/", ""}}), dir / "dirs"), 0);
  // These names climb out with either kind of slash, climb after first going down, or name a
  // drive. The message repeats the name as the archive spells it.
  for (const std::string bad : {"../evil.dll", "..\\evil.dll", "a/../../evil.dll", "C:\\evil.dll"}) {
    try {
      rf::extract_zip_bytes(testsupport::make_zip({{bad, "x"}}), dir / "bad");
      ADD_FAILURE() << bad;
    } catch (const rf::ZipError& e) {
      EXPECT_EQ(std::string(e.what()), "zip содержит путь вне каталога: " + bad);
    }
  }
  // This is where "../evil.dll" would land when unpacking into dir / "bad".
  EXPECT_FALSE(fs::exists(dir / "evil.dll"));
  EXPECT_THROW(rf::extract_zip_bytes("not a zip", dir / "junk"), rf::ZipError);
}

TEST(Zip, ArchivesThatWouldFillTheDiskAreRefused) {
  core::TempDir dir;
  // 80 MiB of zeros deflates at roughly 1000:1, far over the 100:1 limit. The 1 MiB member below
  // packs about as tightly and is accepted, so the limit depends on size as well as ratio.
  const auto bomb = testsupport::make_zip({{"zeros.bin", std::string(80u << 20, '\0')}});
  try {
    rf::extract_zip_bytes(bomb, dir / "out");
    FAIL();
  } catch (const rf::ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("100:1"), std::string::npos);
  }
  // Small archives may compress as well as they like.
  EXPECT_EQ(rf::extract_zip_bytes(testsupport::make_zip({{"z.bin", std::string(1u << 20, '\0')}}), dir / "small"), 1);
}

TEST(Sha256, BufferAndFileAgree) {
  core::TempDir dir;
  const std::string data = pattern(3u << 20);
  EXPECT_EQ(rf::sha256_of_bytes(data), rf::sha256_of_file(dir.write("f", data)));
  // The well-known SHA-256 test value for "abc"; it also fixes the output as lower-case hex, which
  // comparing the two functions with each other would not.
  EXPECT_EQ(rf::sha256_of_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CleanupFile, NeverFails) {
  core::log::ScopedCapture cap("orvel.runtime");
  // Neither an absent path nor a file that does not exist may throw or leave a log record.
  rf::cleanup_file(std::nullopt);
  rf::cleanup_file(fs::path("/nonexistent/x.zip"));
  EXPECT_TRUE(cap->records().empty());
}

namespace {

/// A mirror with runtime.json and the pack.
struct CudaMirror {
  std::string pack;
  std::string manifest;
  // Declared last, so the server starts after the two strings exist and stops before they are
  // destroyed. The handler captures this, so a CudaMirror must stay at its address.
  HttpServer server{[this](const HttpRequest& req) {
    if (req.target == "/runtime.json") return RawReply::full(200, manifest);
    if (req.target == "/runtime/cuda.zip") return ranged(req, pack);
    return RawReply::full(404, "", {}, "Not Found");
  }};
  // Replaces the served pack and its manifest; call it between installs, as the handler reads both
  // strings. An empty sha means the pack's real digest, any other value is written as given to
  // force a mismatch.
  void set(const std::vector<std::pair<std::string, std::string>>& members, const std::vector<std::string>& dlls,
           const std::string& sha = "") {
    pack = testsupport::make_zip(members);
    core::Json entry = {{"version", "4.8.0"}, {"url", server.url("/runtime/cuda.zip")},
                        {"sha256", sha.empty() ? rf::sha256_of_bytes(pack) : sha}, {"size", pack.size()},
                        {"dlls", dlls}};
    manifest = "\xEF\xBB\xBF" + core::Json{{"cuda_cu12", entry}}.dump();
  }
};

}  // namespace

TEST(CudaPack, InstallsOnceThenReportsInstalled) {
  CudaMirror mirror;
  std::vector<std::pair<std::string, std::string>> members;
  // 37 extra files and 3 DLLs make 40. A fresh install reports the 40 files unpacked, while the
  // repeated call reports the 3 DLLs listed in the manifest.
  for (int i = 0; i < 37; ++i) members.push_back({"extra/f" + std::to_string(i) + ".txt", "x"});
  members.push_back({"cublas/bin/cublas64_12.dll", "1"});
  members.push_back({"cudnn/bin/cudnn64_9.dll", "2"});
  members.push_back({"cuda_nvrtc/bin/nvrtc64_120.dll", "3"});
  mirror.set(members, {"cublas/bin/cublas64_12.dll", "cudnn/bin/cudnn64_9.dll", "cuda_nvrtc/bin/nvrtc64_120.dll"});
  core::TempDir data;
  const auto nvidia = data / "runtime" / "nvidia";
  auto r = rf::ensure_cuda_runtime(mirror.server.url("/runtime.json"), nvidia);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(r.dll_count, 40);
  EXPECT_EQ(r.version, "4.8.0");
  // The archive is kept beside the target folder under a name with the version, and must be gone
  // after the install, together with its partial file.
  EXPECT_FALSE(fs::exists(data / "runtime" / "cuda-pack-4.8.0.zip"));
  EXPECT_FALSE(fs::exists(data / "runtime" / "cuda-pack-4.8.0.zip.part"));
  auto again = rf::ensure_cuda_runtime(mirror.server.url("/runtime.json"), nvidia);
  EXPECT_TRUE(again.installed);
  EXPECT_EQ(again.dll_count, 3);
  EXPECT_EQ(again.as_dict().dump(), R"({"ok":true,"installed":true,"dll_count":3,"version":"4.8.0","error":""})");
}

TEST(CudaPack, FailuresLeaveTheOldRuntimeAsItWas) {
  CudaMirror mirror;
  core::TempDir data;
  const auto nvidia = data / "runtime" / "nvidia";
  // The folder exists but lacks the listed DLL, so it does not count as installed and each case
  // goes on to the download. old.dll shows whether a failure touched it.
  data.write("runtime/nvidia/old.dll", "old");
  const std::vector<std::string> dlls{"cublas/bin/cublas64_12.dll"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string sha;
    std::string error_start;
  } cases[] = {
      {"member outside", {{"..\\evil.dll", "x"}}, "",
       "распаковка не удалась: zip содержит путь вне каталога: ..\\evil.dll"},
      {"listed file missing", {{"other.dll", "x"}}, "", "после распаковки не все DLL на месте"},
      {"digest differs", {{"cublas/bin/cublas64_12.dll", "x"}}, std::string(64, 'a'), "sha256 не совпал (ожидался aaaaaaaaaaaa…, получен "},
  };
  for (const auto& c : cases) {
    mirror.set(c.members, dlls, c.sha);
    auto r = rf::ensure_cuda_runtime(mirror.server.url("/runtime.json"), nvidia);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << c.name << ": " << r.error;
    EXPECT_EQ(read_file(nvidia / "old.dll"), "old") << c.name;
    // One level above the target folder, where the refused member would land.
    EXPECT_FALSE(fs::exists(data / "runtime" / "evil.dll"));
    EXPECT_FALSE(fs::exists(data / "runtime" / "cuda-pack-4.8.0.zip")) << c.name;
  }
}

TEST(CudaPack, ManifestsThatGiveNoPack) {
  core::log::ScopedCapture cap("orvel.runtime", core::log::INFO);
  const std::string digest(64, 'b');
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"array", "[]"},
      {"text entry", R"({"cuda_cu12": "x"})"},
      {"no dlls", R"({"cuda_cu12": {"url": "http://x/", "sha256": ")" + digest + R"(", "dlls": []}})"},
      {"no digest", R"({"cuda_cu12": {"url": "http://x/", "dlls": ["a.dll"]}})"},
      {"short digest", R"({"cuda_cu12": {"url": "http://x/", "sha256": "abc", "dlls": ["a.dll"]}})"},
  };
  core::TempDir data;
  // No row gives a usable pack: the entry is missing or not an object, lists no DLLs, or has a
  // digest that is absent or too short. Each must be refused before the downloader is called.
  for (const auto& c : cases) {
    int downloads = 0;
    auto r = rf::ensure_cuda_runtime("http://mirror/runtime.json", data / "nvidia", nullptr,
                                     [&](const std::string&, double) { return c.body; },
                                     [&](const std::string&, double, const rf::ProgressCb&) {
                                       ++downloads;
                                       return std::string();
                                     });
    EXPECT_EQ(r.error, "манифест рантайма недоступен или пуст") << c.name;
    EXPECT_EQ(downloads, 0) << c.name;
  }
  // from_dict trims blanks and lowers the case, so later comparisons can work on the plain
  // lower-case form.
  const auto upper = rf::CudaPack::from_dict(core::Json{{"sha256", "  " + std::string(64, 'A') + " "}});
  EXPECT_EQ(upper.sha256, std::string(64, 'a'));
  // install_pack checks for an empty pack on its own and answers with a different message from the
  // manifest step.
  EXPECT_EQ(rf::install_pack(rf::CudaPack{}, data / "nvidia").error, "пустой/невалидный манифест пака");
}

TEST(CudaPack, VersionNamesOneSafeFile) {
  // The version becomes part of a file name, so separators turn into "_" while dots stay: each
  // backslash is replaced and the result is a single component.
  EXPECT_EQ(rf::safe_name_component("..\\..\\x"), ".._.._x");
  // Without a separator, ".." would still name the parent folder, so it is replaced as a whole. An
  // ordinary version passes unchanged.
  EXPECT_EQ(rf::safe_name_component(".."), "_");
  EXPECT_EQ(rf::safe_name_component("4.8.0"), "4.8.0");
}
