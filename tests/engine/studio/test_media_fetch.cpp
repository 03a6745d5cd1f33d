// Link download: link tests, refusals, the yt-dlp run and the line runner.
#include "core/studio/media_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "base/fsutil.hpp"
#include "core/studio/detail/media_fetch_detail.hpp"
#include "core/studio/link_proxy.hpp"
#include "support/http_server.hpp"

namespace {

namespace mf = core::media_fetch;

/// One exchange with a loopback port as a downloader has it: `request` sent whole,
/// everything up to the peer's close read back.
std::string exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty reply means the connection failed, which no HTTP answer can be mistaken for.
    return "";
  }
  timeval limit{10, 0};  // a guard against a hung test only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  // Reads until the peer closes (0) or an error or the receive limit (-1). A peer that kept the
  // connection open would hold the test for the full ten seconds.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string through_proxy(const std::string& proxy_url, const std::string& request) {
  return exchange(std::stoi(proxy_url.substr(proxy_url.rfind(':') + 1)), request);
}

TEST(MediaFetch, LinksAndHosts) {
  struct Case {
    std::string s;
    bool link;
    std::string host;
  } cases[] = {
      {"  HTTPS://www.YouTube.com/watch?v=1", true, "youtube.com"},
      {"http://user:pw@WWW.www.example.org:8080/x", true, "www.example.org"},
      {"https://[::1]:8000/a", true, "::1"},
      {"ftp://example.com/a.mp3", false, "example.com"},
      {"C:\\rec\\talk.mp3", false, ""},
      {"https://[abc/x", true, ""},
      {"\x01 https://ex\tample.com/\n", false, "example.com"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mf::is_url(c.s), c.link) << c.s;
    EXPECT_EQ(mf::_host(c.s), c.host) << c.s;
  }
}

// A resolver standing in for the network: the names it knows and their addresses.
mf::Resolver names(std::map<std::string, std::vector<std::string>> table) {
  // The closure owns the table, so the resolver may outlive the call that made it. An unknown name
  // gives an empty list, which the checks read as "does not resolve".
  return [table = std::move(table)](const std::string& host) {
    const auto it = table.find(host);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  };
}

const std::string kLocal =
    "ссылки на этот компьютер и локальную сеть не поддерживаются — нужна публичная http/https-ссылка";
// Kept apart from kLocal so that a mistyped name is not reported to the user as a local address.
const std::string kUnresolved = "адрес сервера из ссылки не найден — проверьте ссылку и подключение к интернету";

TEST(MediaFetch, Refusals) {
  const std::string drm = std::string("этот сервис не поддерживается — Яндекс.Музыка, Spotify, Apple Music и подобные "
                                      "защищённые стриминги нельзя скачать (DRM + вход).") +
                          " " + mf::kSupportedHint;
  struct Case {
    std::string url;
    bool drm, local;
  } cases[] = {
      {"https://music.yandex.ru/album/1", true, false},   {"https://www.music.yandex.ru/a", true, false},
      {"https://open.spotify.com/track/1", true, false},  {"https://MUSIC.apple.com:443/x", true, false},
      {"https://me@tidal.com/x", true, false},            {"https://notspotify.com/x", false, false},
      {"https://[broken/x", false, false},                {"https://youtube.com/watch", false, false},
      {"http://localhost:8080/a", false, true},           {"http://app.localhost/a", false, true},
      {"http://127.0.0.1/a", false, true},                {"http://10.1.2.3/a", false, true},
      {"http://172.16.0.1/a", false, true},               {"http://172.32.0.1/a", false, false},
      {"http://192.168.1.1/a", false, true},              {"http://169.254.169.254/latest", false, true},
      {"http://0.0.0.0/a", false, true},                  {"http://[::1]/a", false, true},
      {"http://[fe80::1%25eth0]/a", false, true},         {"http://[fd00::5]/a", false, true},
      {"http://[::ffff:127.0.0.1]/a", false, true},       {"http://[::]/a", false, true},
      {"http://[2001:db8::1]/a", false, false},           {"http://8.8.8.8/a", false, false},
  };
  // Public names resolve to public addresses; the literal addresses resolve to themselves.
  const mf::Resolver resolve = [](const std::string& host) {
    if (host == "[broken") return std::vector<std::string>{};
    // A leading digit or a colon marks a literal address, which the system resolver can read
    // without a lookup. The cast matters because isdigit is undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(host[0])) || host.find(':') != std::string::npos)
      return mf::system_resolve(host);
    return std::vector<std::string>{"203.0.113.7"};
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mf::unsupported_reason(c.url), c.drm ? drm : "") << c.url;
    EXPECT_EQ(mf::local_address_reason(c.url, resolve), c.local ? kLocal : "") << c.url;
  }
}

// Every spelling a resolver reads as a local address is refused, whatever its form: numeric
// shorthands, hexadecimal and octal parts, one 32-bit number, bracketed IPv6 forms and the
// machine's own names. Resolved by the system's resolver: none of these leaves the machine.
TEST(MediaFetch, EveryLocalSpellingIsRefused) {
  const char* hosts[] = {
      "127.1",          "127.0.1",           "2130706433",        "0x7f000001",      "0x7f.0.0.1",
      "0x7F.1",         "0177.0.0.1",        "0177.1",            "017700000001",    "127.255.255.254",
      "0",              "0.0",               "00",                "0x0",             "[::1]",
      "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::ffff:a00:1]", "[::]",
      "[::127.0.0.1]",  "[fe80::1]",         "[fc00::1]",         "[fec0::1]",       "167772161",
      "10.1",           "0xa.0.0.1",         "012.0.0.1",         "192.168.1",       "0xc0.0xa8.1.1",
      "3232235777",     "172.16.1",          "2886729729",        "169.254.169.254", "2852039166",
      "100.64.0.1",     "255.255.255.255",   "localhost",         "localhost.",      "LOCALHOST",
      "a.localhost",    "a.localhost.",      "127.0.0.1.",        "www.localhost",
      // multicast, and the IPv6 transition forms judged by the IPv4 address inside
      "224.0.0.1",      "239.255.255.250",   "0xe0000001",        "[ff02::1]",       "[ff0e::1]",
      "[64:ff9b::7f00:1]", "[64:ff9b::127.0.0.1]", "[64:ff9b::a00:1]", "[64:ff9b:1::808:808]",
      "[2002:7f00:1::1]", "[2002:c0a8:101::]", "[2001:0:4136:e378:8000:63bf:80ff:fffe]",
      "[2001:0:7f00:1::8]", "[::ffff:224.0.0.1]", "[::0.0.0.1]",
  };
  for (const char* host : hosts) {
    // The second form adds a user name and a port, so the host has to be cut out correctly before
    // it is judged.
    for (const std::string& url : {std::string("http://") + host + "/a", std::string("https://u@") + host + ":8080/a"})
      EXPECT_EQ(mf::local_address_reason(url), kLocal) << url;
  }
  // Public numeric spellings pass.
  for (const char* host : {"8.8.8.8", "134744072", "0x8.8.8.8", "[2001:db8::1]", "[::ffff:8.8.8.8]",
                           "[64:ff9b::808:808]", "[2002:808:808::1]", "[::8.8.8.8]",
                           "[2001:0:4136:e378:8000:63bf:f7f7:f7f7]", "223.255.255.255"})
    EXPECT_EQ(mf::local_address_reason(std::string("http://") + host + "/a"), "") << host;
}

// A name is judged by every address it resolves to, the name the downloader looks up ("www."
// kept, IDNA form); a name that does not resolve is refused too.
TEST(MediaFetch, NamesAreJudgedByTheirAddresses) {
  // Records each name the resolver is asked for, to prove that the check looks up the same
  // spelling as the downloader.
  std::vector<std::string> asked;
  // One local address among several is enough to refuse a name, wherever it stands in the list.
  // Addresses returned by a resolver have to be complete: 203.0.113 is refused here, although a
  // link may use such a short form and have the system expand it.
  const mf::Resolver table = names({
      {"public.example", {"203.0.113.7"}},
      {"www.public.example", {"203.0.113.8", "2001:db8::8"}},
      {"rebind.example", {"203.0.113.7", "127.0.0.1"}},
      {"v6local.example", {"2001:db8::1", "::1"}},
      {"intranet.example", {"10.0.0.5"}},
      {"mapped.example", {"::ffff:192.168.0.1"}},
      {"xn--e1afmkfd.xn--p1ai", {"203.0.113.9"}},  // пример.рф
      // Address texts this check cannot read, beside a public one: the link is not let through.
      {"garbled.example", {"203.0.113.7", "not-an-address"}},
      {"blank.example", {""}},
      {"short.example", {"203.0.113"}},
      {"twogaps.example", {"2001:db8::1::2"}},
  });
  const mf::Resolver resolve = [&](const std::string& host) {
    asked.push_back(host);
    return table(host);
  };
  struct Case {
    std::string url;
    std::string reason;
    std::string asked;
  } cases[] = {
      {"https://public.example/v", "", "public.example"},
      {"https://WWW.Public.Example./v", "", "www.public.example"},
      {"https://rebind.example/v", kLocal, "rebind.example"},
      {"https://v6local.example/v", kLocal, "v6local.example"},
      {"https://intranet.example/v", kLocal, "intranet.example"},
      {"https://mapped.example/v", kLocal, "mapped.example"},
      {"https://пример.рф/v", "", "xn--e1afmkfd.xn--p1ai"},
      {"https://ПРИМЕР.рф/v", "", "xn--e1afmkfd.xn--p1ai"},
      {"https://nonexistent.invalid/v", kUnresolved, "nonexistent.invalid"},
      {"https://garbled.example/v", kLocal, "garbled.example"},
      {"https://blank.example/v", kLocal, "blank.example"},
      {"https://short.example/v", kLocal, "short.example"},
      {"https://twogaps.example/v", kLocal, "twogaps.example"},
  };
  for (const Case& c : cases) {
    // The list is shared by all cases, so names from the previous link must go first.
    asked.clear();
    EXPECT_EQ(mf::local_address_reason(c.url, resolve), c.reason) << c.url;
    EXPECT_EQ(asked, std::vector<std::string>{c.asked}) << c.url;
  }
  // Punycode puts the plain letters first and encodes the others after the last hyphen; a label
  // that is pure ASCII, such as "example", stays as it is.
  EXPECT_EQ(mf::_ascii_host("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(mf::_ascii_host("münchen.de"), "xn--mnchen-3ya.de");
}

// A refused link never reaches the downloader.
TEST(MediaFetch, RefusedLinksNeverRunTheDownloader) {
  core::TempDir dir;
  // The file has to exist, because a missing program is refused with an error of its own and would
  // hide the reason tested here.
  const auto exe = dir.write("bin/yt-dlp.exe", "#!/bin/sh\n");
  int runs = 0;
  // The comma expression counts the call and returns 0, so a link let through by mistake would
  // show up in runs.
  const mf::Runner runner = [&](const std::vector<std::string>&, const mf::LineCb&) { return ++runs, 0; };
  // Names from a table; numeric spellings as the system reads them (no lookup leaves the machine).
  const mf::Resolver table = names({{"rebind.example", {"8.8.8.8", "192.168.0.1"}},
                                    {"garbled.example", {"8.8.8.8", "not-an-address"}}});
  const mf::Resolver resolve = [&](const std::string& host) {
    return std::isdigit(static_cast<unsigned char>(host[0])) ? mf::system_resolve(host) : table(host);
  };
  struct Case {
    const char* url;
    const std::string& reason;
  } cases[] = {
      {"http://127.1/a", kLocal},           {"http://2130706433/a", kLocal},
      {"http://0x7f.0.0.1/a", kLocal},      {"http://0177.0.0.1/a", kLocal},
      {"http://[::1]/a", kLocal},           {"http://[::ffff:127.0.0.1]/a", kLocal},
      {"http://0/a", kLocal},               {"http://localhost./a", kLocal},
      {"http://rebind.example/a", kLocal},  {"http://garbled.example/a", kLocal},
      {"http://nonexistent.invalid/a", kUnresolved},
  };
  for (const Case& c : cases) {
    const auto r = mf::download_audio_exe(c.url, dir / "out", exe, nullptr, runner, resolve);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.error, c.reason) << c.url;
  }
  // Checked once after all cases, so a single launch for any of the links fails the test.
  EXPECT_EQ(runs, 0);
}

TEST(MediaFetch, SafeNames) {
  // Forbidden characters are dropped, not replaced: "T: x?" becomes "T x".
  EXPECT_EQ(mf::_safe_name("T: x?", "f"), "T x");
  // Nothing is left after dropping and trimming, so the fallback name is used.
  EXPECT_EQ(mf::_safe_name("  <>:\"/\\|?*  ", "fallback"), "fallback");
  // Names are cut to 120 characters, which keeps room for the folder path and extension.
  EXPECT_EQ(mf::_safe_name(std::string(130, 'a') + " ", "f"), std::string(120, 'a'));
  EXPECT_EQ(mf::_safe_name("a\tb\nc", "f"), "abc");
  EXPECT_EQ(mf::_link_folder_name("https://a"), mf::_link_folder_name("https://a"));
  // The folder name comes from the exact link text. A different case or a leading space gives a
  // different folder, so callers must pass the same spelling to find an earlier download again.
  EXPECT_NE(mf::_link_folder_name("https://a"), mf::_link_folder_name("HTTPS://a"));
  EXPECT_NE(mf::_link_folder_name("https://a"), mf::_link_folder_name(" https://a"));
  // The first 12 of the 40 hex digits are used.
  EXPECT_EQ(mf::_link_folder_name("abc"), "a9993e364706");  // SHA-1 of "abc"
}

// Test bench for whole downloads with a fake runner in place of yt-dlp. A test builds a runner
// with the wanted output, passes it to run(), then reads the commands and progress gathered here.
// Both lists grow over several runs until a test clears them.
struct Download {
  core::TempDir dir;
  // Uses dir in its initialiser, so dir has to be declared above it.
  std::filesystem::path exe = dir.write("bin/yt-dlp.exe", "#!/bin/sh\n");
  std::vector<std::vector<std::string>> runs;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  /// The runner prints `lines`, then writes `files` (name, bytes) into the output folder.
  mf::Runner runner(std::vector<std::string> lines, std::vector<std::pair<std::string, std::string>> files,
                    int code = 0) {
    // Lines and files are copied into the closure, but runs is reached through this, so the
    // Download object must outlive the runner and stay where it is.
    return [=, this](const std::vector<std::string>& cmd, const mf::LineCb& on_line) {
      runs.push_back(cmd);
      for (const auto& l : lines) on_line(l);
      // Index 4 is the value after -o, the output template; its parent is the folder chosen for
      // this link. Moving the arguments before it breaks every download test.
      const std::filesystem::path folder = std::filesystem::path(cmd[4]).parent_path();
      for (const auto& [name, bytes] : files) core::write_file(folder / name, bytes);
      return code;
    };
  }
  mf::DownloadResult run(const std::string& url, const mf::Runner& r) {
    return mf::download_audio_exe(url, dir / "studio-downloads", exe,
                                  [this](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); }, r,
                                  public_names);
  }
  // Every name is a public host; numeric links resolve to themselves.
  mf::Resolver public_names = [](const std::string& host) {
    return std::isdigit(static_cast<unsigned char>(host[0])) ? mf::system_resolve(host)
                                                             : std::vector<std::string>{"203.0.113.7"};
  };
};

TEST(MediaFetch, DownloadThroughTheExecutable) {
  Download d;
  const std::string url = "https://example.com/watch?v=1";
  // The file a.part is larger than the media, so picking by size alone would return it; unfinished
  // files must be left out first.
  const auto r = d.run(url, d.runner({"[download]   0.0% of 3MiB", "[download]   1.9%", "[download]  45.9% at 1MiB/s",
                                       "[download] 100% of 3MiB"},
                                      {{"T: x?.m4a", std::string(100, 'm')}, {"a.part", std::string(500, 'p')}}));
  ASSERT_TRUE(r.ok) << r.error;
  const auto folder = d.dir / "studio-downloads" / mf::_link_folder_name(url);
  EXPECT_EQ(r.path, (folder / "T: x?.m4a").string());
  // The title is the cleaned file stem, while path keeps the real name on disk, colon and question
  // mark included.
  EXPECT_EQ(r.title, "T x");
  // Percentages are cut to whole numbers, 45.9 to 45. The step from 0 to 1.9 is too small to be
  // passed on, and (1, 1) marks the finished download.
  EXPECT_EQ(d.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 100}, {45, 100}, {100, 100}, {1, 1}}));
  // The "--" before the link keeps one that starts with a dash from being read as an option, and
  // --ignore-config keeps the user's own settings from changing this command.
  std::vector<std::string> want = {d.exe.string(), "-f", "bestaudio/best", "-o",
                                   (folder / "%(title)s.%(ext)s").string(), "--no-playlist", "--no-part",
                                   "--no-mtime", "--newline", "--no-warnings", "--no-cache-dir",
                                   "--ignore-config", "--proxy", "<proxy>", "--", url};
  std::vector<std::string> ran = d.runs.at(0);
  // Stops here on a different length, since index 13 below would then be wrong or out of range.
  ASSERT_EQ(ran.size(), want.size());
  EXPECT_EQ(ran[13].rfind("http://127.0.0.1:", 0), 0u) << ran[13];
  // The proxy's port differs from run to run, so the address is checked by its prefix and then
  // replaced with fixed text for the full comparison.
  ran[13] = "<proxy>";
  EXPECT_EQ(ran, want);

  // A second run deletes the earlier media but keeps the user's output beside it.
  core::write_file(folder / "T x.srt", "1\n");
  // The same link leads to the same folder. Had the old 100-byte file stayed, it would win over
  // the 2-byte B.webm as the largest.
  const auto again = d.run(url, d.runner({}, {{"B.webm", "bb"}}));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.title, "B");
  EXPECT_FALSE(std::filesystem::exists(folder / "T: x?.m4a"));
  EXPECT_TRUE(std::filesystem::exists(folder / "T x.srt"));
}

// The proxy a download runs through: each request is judged by what its name resolves to now
// and goes only to those addresses; plain requests go on in origin form, one connection each.
TEST(LinkProxy, ConnectsOnlyToTheAddressesItJudged) {
  // The reply repeats the request target, which shows what the proxy really passed on.
  testsupport::HttpServer server([](const testsupport::HttpRequest& req) {
    return testsupport::RawReply::full(200, "media of " + req.target);
  });
  const std::string port = std::to_string(server.port());
  const mf::Resolver resolve = [](const std::string& host) -> std::vector<std::string> {
    if (host == "media.example") return {"127.0.0.1"};
    if (host == "lan.example") return {"127.0.0.1", "10.0.0.5"};
    if (host == "v6.example") return {"::1"};
    return {};
  };
  // Only the test server's address counts as public here.
  mf::LinkProxy proxy(resolve, [](const std::string& a) { return a == "127.0.0.1"; });
  // The eight requests cover two that pass, three refused by address, one unresolved name and two
  // that are malformed. In the tunnel case the client sends its GET together with the CONNECT,
  // without waiting for the 200, so the proxy has to forward bytes it has already read past the
  // first header block.
  struct Case {
    std::string what;
    std::string request;
    std::string reply_starts;
    std::string reply_has;
  } cases[] = {
      {"plain request", "GET http://media.example:" + port + "/a?x=1 HTTP/1.1\r\nHost: media.example\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n", "HTTP/1.1 200", "media of /a?x=1"},
      {"tunnel", "CONNECT media.example:" + port + " HTTP/1.1\r\nHost: media.example\r\n\r\n"
       "GET /t HTTP/1.1\r\nHost: media.example\r\n\r\n", "HTTP/1.1 200 Connection established", "media of /t"},
      {"a name with a local address too", "GET http://lan.example:" + port + "/a HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {"a tunnel to a local address", "CONNECT lan.example:" + port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {"a refused address", "GET http://v6.example:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403", ""},
      {"a name without addresses", "GET http://gone.example:" + port + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502", ""},
      {"no absolute address", "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400", ""},
      {"a tunnel without a port", "CONNECT media.example HTTP/1.1\r\n\r\n", "HTTP/1.1 400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = through_proxy(proxy.url(), c.request);
    EXPECT_EQ(reply.rfind(c.reply_starts, 0), 0u) << reply;
    // For refusals reply_has is empty and is found at position 0, so only the status line counts
    // there.
    EXPECT_NE(reply.find(c.reply_has), std::string::npos) << reply;
  }
  const auto seen = server.requests();
  // Only the plain request and the tunnelled one reached the server; the other six ended at the
  // proxy. The size is asserted first because the entries are indexed below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a?x=1");
  // This header is meant for the proxy alone and must not travel further.
  EXPECT_EQ(seen[0].header("proxy-connection"), "");
  // Closing after one reply is what ends the read loop in exchange().
  EXPECT_EQ(seen[0].header("connection"), "close");
  EXPECT_EQ(seen[1].target, "/t");
  // The three 403 answers and the 502 make four; the two malformed requests are not counted.
  EXPECT_EQ(proxy.refused(), 4);
}

// DNS rebinding: the name resolves to a public address for the link check and to this
// machine when the downloader connects. The downloader's connection never reaches the
// machine's own server.
TEST(MediaFetch, ANameThatRebindsAfterTheCheckNeverReachesThisMachine) {
  testsupport::HttpServer local([](const testsupport::HttpRequest&) { return testsupport::RawReply::full(200, "secret"); });
  int lookups = 0;
  const mf::Resolver rebinding = [&](const std::string& host) -> std::vector<std::string> {
    if (host != "rebind.example") return {};
    // The first lookup belongs to the link check and gets a public address; each later one gets
    // this machine.
    return ++lookups == 1 ? std::vector<std::string>{"203.0.113.7"} : std::vector<std::string>{"127.0.0.1"};
  };
  const std::string target = "http://rebind.example:" + std::to_string(local.port()) + "/media";
  std::string reply;
  // A downloader as yt-dlp is: through the proxy it is given, else straight to the address
  // it resolves itself.
  const mf::Runner downloader = [&](const std::vector<std::string>& cmd, const mf::LineCb&) {
    const auto flag = std::find(cmd.begin(), cmd.end(), "--proxy");
    // If the proxy option were dropped from the command, the other branch would connect directly,
    // read "secret" with status 200, and the checks at the end would fail.
    if (flag != cmd.end()) {
      reply = through_proxy(*(flag + 1), "GET " + target + " HTTP/1.1\r\nHost: rebind.example\r\n\r\n");
    } else {
      const std::vector<std::string> addresses = rebinding("rebind.example");
      if (!addresses.empty() && addresses[0] == "127.0.0.1") reply = exchange(local.port(), "GET /media HTTP/1.1\r\n\r\n");
    }
    // Behaves like a real downloader, with exit code 0 only for a fetched page, so the proxy's
    // refusal turns into a failed download.
    return reply.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
  };
  core::TempDir dir;
  const auto exe = dir.write("bin/yt-dlp.exe", "#!/bin/sh\n");
  const auto r = mf::download_audio_exe(target, dir / "out", exe, nullptr, downloader, rebinding);
  EXPECT_FALSE(r.ok);
  // A second lookup proves that the proxy judged the name anew instead of trusting the first
  // answer.
  EXPECT_GE(lookups, 2);
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  // Even a connection whose reply was thrown away would leave a request here.
  EXPECT_TRUE(local.requests().empty());
}

TEST(MediaFetch, DownloadFailures) {
  Download d;
  const std::string hint = mf::kSupportedHint;
  EXPECT_EQ(d.run("ftp://example.com/a", d.runner({}, {})).error, "это не ссылка (ожидался http/https URL)");
  EXPECT_EQ(d.run("https://open.spotify.com/x", d.runner({}, {})).error.rfind("этот сервис не поддерживается", 0), 0u);
  EXPECT_FALSE(d.run("http://127.0.0.1/x", d.runner({}, {})).error.empty());
  // All three refusals came before the runner was called.
  EXPECT_TRUE(d.runs.empty());
  d.progress.clear();
  // A non-zero exit code fails the download even though x.m4a was written. The bare "50%" shows
  // that a progress line needs no [download] prefix.
  EXPECT_EQ(d.run("https://e.com/1", d.runner({"50%"}, {{"x.m4a", "1"}}, 1)).error,
            "не удалось скачать по ссылке — источник не поддерживается или требует входа/подписки. " + hint);
  EXPECT_EQ(d.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{50, 100}}));  // no (1, 1)
  // The endings of unfinished files are matched without regard to case, so .PART is skipped too.
  // Exit code 0 with nothing usable in the folder is still an error.
  EXPECT_EQ(d.run("https://e.com/2", d.runner({}, {{"a.PART", "1"}, {"b.ytdl", "1"}, {"c.tmp", "1"}})).error,
            "скачивание завершилось, но файл не найден");
  const auto frag = d.run("https://e.com/3", d.runner({}, {{"a.part-frag1", "1"}}));
  EXPECT_TRUE(frag.ok);
  // With several finished files the largest is taken: five bytes against one.
  const auto big = d.run("https://e.com/4", d.runner({}, {{"small.m4a", "1"}, {"large.webm", "12345"}}));
  EXPECT_EQ(std::filesystem::path(big.path).filename(), "large.webm");
  // Exceptions from the runner must not escape; their text is put into the result after a fixed
  // prefix.
  EXPECT_EQ(d.run("https://e.com/5", [](const std::vector<std::string>&, const mf::LineCb&) -> int {
              throw std::runtime_error("[Errno 8] Exec format error");
            }).error,
            "yt-dlp не запустился: [Errno 8] Exec format error");
  // An empty path and a path to no file give the same message, and it comes before the null runner
  // would matter.
  for (const std::filesystem::path& exe : {std::filesystem::path(), d.dir / "none.exe"})
    EXPECT_EQ(mf::download_audio_exe("https://e.com/6", d.dir.path(), exe, nullptr, nullptr, d.public_names).error,
              "импорт по ссылке недоступен: yt-dlp.exe не установлен (зеркало недоступно)");
}

TEST(MediaFetch, DefaultRunnerSplitsLinesAndMergesErrors) {
  core::TempDir dir;
  const auto script = dir.write("child.sh",
                                "#!/bin/sh\nprintf 'a\\nb\\r\\nc\\rd' ; printf 'err\\n' >&2; printf '\\377x\\n'; exit 3\n");
  // The script is started directly, not through a shell command, so it needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  std::vector<std::string> lines;
  const int code = mf::_default_runner({script.string(), "arg with space"},
                                       [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(code, 3);
  // LF, CR LF and a lone CR all end a line. The "d" has no line end, so the error text that
  // follows in the shared stream joins it as "derr". The byte \377 is not valid UTF-8 and becomes
  // U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "derr", "\xEF\xBF\xBDx"}));
  // A program that cannot be started throws, the case download_audio_exe turns into an error text.
  EXPECT_THROW(mf::_default_runner({(dir / "missing").string()}, [](const std::string&) {}), std::runtime_error);

  std::vector<std::string> split;
  mf::LineSplitter s([&](const std::string& l) { split.push_back(l); });
  // The CR ends this piece and its LF opens the next. The splitter has to remember the CR across
  // calls, or an empty line would appear between "x" and "y".
  s.feed("x\r");
  s.feed("\ny\r");
  s.feed("z");
  // Hands over "z", which had no line end; without this call the last line would be lost.
  s.finish();
  EXPECT_EQ(split, (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
