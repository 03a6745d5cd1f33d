// The updater against a feed and packages served over TLS on 127.0.0.1 (openssl s_server with
// a certificate made for the test), signed with a minisign key made for the test.
#include "app/updater.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/minisign.hpp"
#include "support/test_os.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Encodes three bytes as four characters and pads what is left over. A single "M" (77) is shifted
// to the top of 24 bits, giving the indexes 19 and 16, so the result is "TQ==".
std::string base64_of(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for strings shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from turning negative and spilling ones into the higher
    // bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // The loop stops at a multiple of three, so one or two bytes can remain: one gives two "=", two
  // give a single "=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Runs the text through the system shell, so chains and quotes in it work. The redirections bind
// to the last command of a chain. A failed assertion leaves this function but not its caller,
// which goes on with the test already marked as failed.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()), 0) << cmd; }

/// Keys, certificate, packages and feeds in a temporary folder served by openssl s_server.
class UpdateServer : public ::testing::Test {
 protected:
  TempDir tmp;
  // Stays -1 until the fork. TearDown checks the sign because kill with -1 would signal every
  // process this user may signal.
  pid_t server = -1;
  // Chosen before any feed is written, because the feeds carry it in their package addresses.
  int port = 0;
  std::string key_b64, other_key_b64, package = "quillory package bytes \x01\x02", evil = "tampered package bytes";

  void SetUp() override {
    const std::string d = tmp.path.string();
    // Two key pairs without passwords, so the signing commands below need no prompt. The second
    // pair signs nothing; it serves as the wrong key.
    run("cd " + d + " && minisign -G -W -p test.pub -s test.key && minisign -G -W -p other.pub -s other.key");
    run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout tls.key -out tls.pem -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
    key_b64 = base64_of(read_file(tmp.path / "test.pub"));
    other_key_b64 = base64_of(read_file(tmp.path / "other.pub"));
    write_file(tmp.path / "pkg.bin", package);
    write_file(tmp.path / "evil.bin", evil);
    // The same bytes under a second name, so that the older signature format gets its own .minisig
    // file beside the default one.
    write_file(tmp.path / "legacy.bin", package);
    // The -t text is the trusted comment, which the signature covers. It carries the version that
    // the updater later compares with the feed's.
    run("cd " + d + " && minisign -S -s test.key -m pkg.bin -t 'quillory 0.6.0'");
    run("cd " + d + " && minisign -S -l -s test.key -m legacy.bin -t 'quillory 0.6.0'");
    // A free port: bind 0, read, release.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
    // The feed carries the whole signature file, comments included, as one base64 string.
    const std::string sig = base64_of(read_file(tmp.path / "pkg.bin.minisig"));
    feed("good.json", "0.6.0", "pkg.bin", sig);
    feed("bad.json", "0.6.0", "evil.bin", sig);  // the package's signature over other bytes
    feed("legacy.json", "0.6.0", "legacy.bin", base64_of(read_file(tmp.path / "legacy.bin.minisig")));
    feed("unsigned.json", "0.6.0", "pkg.bin", "");
    // Offers the same version that settings() gives as the running one.
    feed("old.json", "0.5.0", "pkg.bin", sig);
    // The same bytes signed as other releases: only the signed version may decide.
    for (const std::string v : {"0.4.0", "0.5.0", "0.7.0", "v0.6.0"}) {
      write_file(tmp.path / ("pkg-" + v + ".bin"), package);
      run("cd " + d + " && minisign -S -s test.key -m pkg-" + v + ".bin -t 'quillory " + v + "'");
    }
    // Properly signed, but its trusted comment names no version.
    write_file(tmp.path / "pkg-none.bin", package);
    run("cd " + d + " && minisign -S -s test.key -m pkg-none.bin -t 'release build'");
    // Only the package address is plain http; the feed itself is still fetched over https.
    write_file(tmp.path / "http.json", R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/pkg.bin","signature":")" + sig + R"("}}})");

    server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      // Ends with the test program, also when that one aborts.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // With -WWW the server hands out files from its current folder, and the certificate and key
      // names below are relative to it as well.
      if (::chdir(d.c_str()) != 0) ::_exit(127);
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", "tls.pem", "-key", "tls.key",
               "-WWW", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to about five seconds, 200 tries 25 ms apart.
    for (int i = 0; i < 200; ++i) {  // wait for the listener
      // A new socket for each try, since one whose connect has failed cannot portably be used
      // again.
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      const bool up = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      ::close(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // TearDown still runs after a fatal failure in SetUp, so the forked process is ended in this
    // case too.
    FAIL() << "the TLS server did not start";
  }
  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }

  // Writes a feed with a single platform, linux-x86_64. The values go into the JSON unescaped, so
  // they must not hold quotes or backslashes; base64 text has neither.
  void feed(const std::string& name, const std::string& version, const std::string& file, const std::string& sig) {
    write_file(tmp.path / name, R"({"version":")" + version + R"(","notes":"Исправления","pub_date":"2026-12-01T00:00:00Z",)" +
                                    R"("platforms":{"linux-x86_64":{"url":"https://127.0.0.1:)" + std::to_string(port) +
                                    "/" + file + R"(","signature":")" + sig + R"("}}})");
  }

  // Starts from values that work, so each test changes just the field it is about. With trust
  // false ca_file stays unset, and the certificate made for the test is then unknown to the
  // client.
  UpdateSettings settings(const std::string& feed_name, bool trust = true) {
    UpdateSettings s;
    s.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/" + feed_name;
    s.public_key = key_b64;
    s.platform = "linux-x86_64";
    s.current_version = "0.5.0";
    if (trust) s.ca_file = (tmp.path / "tls.pem").string();
    return s;
  }

  struct Outcome {
    std::optional<std::string> check_error;
    // Null when the check found no newer version or did not get that far.
    Json update;
    // Empty after a successful install, but also when none was tried, so the tests look at
    // installed as well.
    std::optional<std::string> install_error;
    std::vector<std::string> events;
    std::vector<std::string> installed;  // package contents handed to the installer
  };

  // Runs the check and then, if it offered something, the install, and waits for each. The waits
  // keep the locals captured by reference alive until the callbacks have used them.
  Outcome update(const UpdateSettings& s, bool install = true) {
    Outcome o;
    Updater updater(s, https_fetch(s.ca_file),
                    [&o](const fs::path& p) {
                      o.installed.push_back(read_file(p));
                      return std::optional<std::string>();
                    },
                    tmp.path / "work");
    std::promise<void> checked;
    updater.check([&](std::optional<std::string> e, Json u) {
      o.check_error = std::move(e);
      o.update = std::move(u);
      // Set last, after both results are stored, because the waiting code reads them as soon as it
      // wakes. The callback must come once: a second set_value would throw.
      checked.set_value();
    });
    checked.get_future().wait();
    // An error or a null update ends the run here, which leaves events and installed empty.
    if (!install || o.check_error || o.update.is_null()) return o;
    std::promise<void> done;
    // Only the event's name is kept; the tests look at the order, not at the progress figures.
    updater.download_and_install([&](Json ev) { o.events.push_back(ev["event"]); },
                                 [&](std::optional<std::string> e) {
                                   o.install_error = std::move(e);
                                   done.set_value();
                                 });
    done.get_future().wait();
    return o;
  }
};

TEST_F(UpdateServer, SignedPackageIsAcceptedAndInstalled) {
  // Both signature formats made in SetUp must lead to the same result.
  for (const char* feed_name : {"good.json", "legacy.json"}) {
    const Outcome o = update(settings(feed_name));
    ASSERT_FALSE(o.check_error) << *o.check_error;
    // The feed's pub_date comes back under the name "date".
    EXPECT_EQ(o.update, Json({{"version", "0.6.0"}, {"notes", "Исправления"}, {"date", "2026-12-01T00:00:00Z"}}));
    EXPECT_FALSE(o.install_error) << o.install_error.value_or("");
    ASSERT_EQ(o.installed.size(), 1u) << feed_name;
    EXPECT_EQ(o.installed[0], package);
    // At least one event has to lie between "started" and "finished".
    ASSERT_GE(o.events.size(), 3u);
    EXPECT_EQ(o.events.front(), "started");
    EXPECT_EQ(o.events.back(), "finished");
  }
}

TEST_F(UpdateServer, BadOrMissingSignaturesNeverInstall) {
  Outcome o = update(settings("bad.json"));
  // The package is downloaded and only then refused, so this is an install error and not a check
  // error.
  EXPECT_EQ(o.install_error, "подпись обновления не сходится");
  EXPECT_TRUE(o.installed.empty());
  // "finished" must not be sent for a package that failed its signature.
  EXPECT_EQ(std::count(o.events.begin(), o.events.end(), "finished"), 0);

  UpdateSettings other = settings("good.json");
  // A valid signature from a different key has its own message, separate from the one for altered
  // bytes.
  other.public_key = other_key_b64;
  o = update(other);
  EXPECT_EQ(o.install_error, "обновление подписано другим ключом");
  EXPECT_TRUE(o.installed.empty());

  o = update(settings("unsigned.json"));
  // Refused during the check, so update() returns before it starts a download.
  EXPECT_EQ(o.check_error, "у обновления нет подписи");

  UpdateSettings no_key = settings("good.json");
  no_key.public_key.clear();
  o = update(no_key);
  // A missing key does not stop the check: this error can be set only after update() got past it.
  EXPECT_EQ(o.install_error, "ключ проверки обновлений не задан в этой сборке");
  EXPECT_TRUE(o.installed.empty());
}

TEST_F(UpdateServer, OnlyHttpsAndOnlyTrustedCertificates) {
  // The feed arrives over https, but the package address in it is http, and that already fails the
  // check.
  Outcome o = update(settings("http.json"));
  EXPECT_EQ(o.check_error, "обновления принимаются только по https");
  UpdateSettings plain = settings("good.json");
  plain.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/good.json";
  EXPECT_EQ(update(plain).check_error, "обновления принимаются только по https");
  o = update(settings("good.json", false));  // the test certificate is not trusted
  ASSERT_TRUE(o.check_error);
  // Only the beginning is compared, since the rest of the text depends on the cause of the failed
  // transfer.
  EXPECT_EQ(o.check_error->rfind("загрузка не удалась: ", 0), 0u) << *o.check_error;
}

TEST_F(UpdateServer, NoNewerVersionNoUpdate) {
  const Outcome o = update(settings("old.json"));
  EXPECT_FALSE(o.check_error);
  EXPECT_TRUE(o.update.is_null());
  UpdateSettings none = settings("good.json");
  // The feed has no entry for this platform, which means no update and not an error.
  none.platform = "windows-x86_64";
  EXPECT_TRUE(update(none).update.is_null());
  none.endpoint.clear();
  // An unset address is an error, unlike a feed that has nothing newer.
  EXPECT_EQ(update(none).check_error, "адрес обновлений не задан в этой сборке");
}

std::string signature_of(const TempDir& tmp, const std::string& file) {
  return base64_of(read_file(tmp.path / (file + ".minisig")));
}

// The feed's version is unsigned: a package installs only when its signed version is the
// offered one and newer than the running one, whatever the feed claims. A package signed as
// the offered version but not newer than the running one is not even offered: the check finds
// no update before anything is fetched.
TEST_F(UpdateServer, TheSignedVersionDecidesNotTheFeed) {
  struct Case {
    const char* file;  // the package, by the version its signature names
    const char* offered;
    const char* running;
    std::optional<std::string> error;  // none: installed
    // Defaults to true, so only the rows that offer nothing need to spell it out.
    bool found = true;                 // the check offers it as an update
  } cases[] = {
      {"pkg.bin", "0.6.0", "0.5.0", std::nullopt},
      {"pkg-v0.6.0.bin", "0.6.0", "0.5.0", std::nullopt},
      {"pkg-0.5.0.bin", "0.5.0", "0.4.0", std::nullopt},
      {"pkg-0.4.0.bin", "0.6.0", "0.5.0", "подписана версия 0.4.0, а предложена 0.6.0 — обновление отклонено"},
      {"pkg-0.5.0.bin", "0.6.0", "0.5.0", "подписана версия 0.5.0, а предложена 0.6.0 — обновление отклонено"},
      {"pkg-0.7.0.bin", "0.6.0", "0.5.0", "подписана версия 0.7.0, а предложена 0.6.0 — обновление отклонено"},
      {"pkg-none.bin", "0.6.0", "0.5.0", "в подписи обновления нет версии"},
      {"pkg-0.5.0.bin", "0.5.0", "0.5.0", std::nullopt, false},
      {"pkg-0.5.0.bin", "0.5.0", "0.6.0", std::nullopt, false},
      {"pkg-v0.6.0.bin", "v0.6.0", "0.6.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " offered as " + c.offered + " over " + c.running);
    // Overwrites the same feed for each row; the running server reads the file from disk when it
    // is requested.
    feed("case.json", c.offered, c.file, signature_of(tmp, c.file));
    UpdateSettings s = settings("case.json");
    s.current_version = c.running;
    const Outcome o = update(s);
    ASSERT_FALSE(o.check_error) << *o.check_error;
    EXPECT_EQ(!o.update.is_null(), c.found);
    // Also holds for the rows that are not offered: no install is tried, so both sides are empty.
    EXPECT_EQ(o.install_error, c.error);
    if (!c.found) {
      EXPECT_TRUE(o.events.empty()) << "the package was fetched";
    }
    // One package for a row that is offered and has no error, none for the others: pkg-0.7.0.bin
    // is offered as 0.6.0 but ends with an error, so its count is 0.
    EXPECT_EQ(o.installed.size(), c.found && !c.error ? 1u : 0u);
  }
}

TEST(Minisign, SignedVersionAgainstOfferedAndRunning) {
  struct Case {
    // Empty stands for a signature whose comment names no version; such a package is refused
    // whatever is offered.
    std::optional<std::string> signed_as;
    const char* offered;
    const char* running;
    bool accepted;
  } cases[] = {
      {"0.6.0", "0.6.0", "0.5.0", true},  {"0.6.0", "v0.6.0", "0.5.0", true}, {"0.4.0", "0.6.0", "0.5.0", false},
      {"0.5.0", "0.6.0", "0.5.0", false}, {"0.7.0", "0.6.0", "0.5.0", false}, {"0.5.0", "0.5.0", "0.5.0", false},
      {"0.5.0", "0.5.0", "0.6.0", false}, {std::nullopt, "0.6.0", "0.5.0", false},
  };
  // check_signed_version returns something only when it refuses, hence the negation. The signed
  // version must equal the offered one, a leading "v" aside, and also be newer than the running
  // one: 0.7.0 offered as 0.6.0 fails the first rule, 0.5.0 over 0.5.0 the second.
  for (const auto& c : cases)
    EXPECT_EQ(!check_signed_version(c.signed_as, c.offered, c.running), c.accepted)
        << c.signed_as.value_or("none") << " / " << c.offered << " / " << c.running;
  struct Comment {
    // The version is the word after the lower-case name and one space. "stable" after it is
    // ignored, while a capital letter, nothing after the space, or a comment of another shape
    // gives no version.
    const char* text;
    std::optional<std::string> version;
  } comments[] = {{"quillory 0.6.0", "0.6.0"}, {"quillory 0.6.0 stable", "0.6.0"}, {"quillory ", std::nullopt},
                  {"Quillory 0.6.0", std::nullopt}, {"timestamp:1\tfile:pkg.bin", std::nullopt}};
  for (const auto& c : comments) EXPECT_EQ(signed_version(c.text), c.version) << c.text;
}

// Every form of the public key the code accepts verifies the same package.
TEST_F(UpdateServer, EveryFormOfThePublicKeyVerifies) {
  const std::string two_lines = read_file(tmp.path / "test.pub");
  // The file's first line is a comment; the key itself is on the second.
  const std::string key_line = two_lines.substr(two_lines.find('\n') + 1);
  // Four forms: base64 of the whole file, the file as it is, the key line with its line break, and
  // the key line without it.
  for (const std::string& key : {key_b64, two_lines, key_line, key_line.substr(0, key_line.find('\n'))}) {
    UpdateSettings s = settings("good.json");
    s.public_key = key;
    const Outcome o = update(s);
    EXPECT_FALSE(o.install_error) << key << ": " << o.install_error.value_or("");
    EXPECT_EQ(o.installed.size(), 1u) << key;
  }
}

TEST(Minisign, KeyAndVersionParsing) {
  // The parser returns either a key or an error text; text that is no key must give the second.
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_minisign_key("garbage")));
  EXPECT_TRUE(version_newer("0.6.0", "0.5.0"));
  EXPECT_TRUE(version_newer("v1.0", "0.9.9"));
  // The parts compare as numbers: as text, "10" would sort before "9".
  EXPECT_TRUE(version_newer("0.5.10", "0.5.9"));
  EXPECT_FALSE(version_newer("0.5.0", "0.5.0"));
  EXPECT_FALSE(version_newer("0.4.9-beta", "0.5.0"));
}

// The release order: a release above its pre-releases, a fourth number above none.
TEST(Minisign, VersionsInTheReleaseOrder) {
  // Numeric parts of a pre-release compare as numbers (rc.10 above rc.2), a word ranks above a
  // number, and a longer list ranks above its own beginning. The last row holds a number too large
  // for 64 bits, which must not upset the order.
  struct Case {
    const char* newer;
    const char* older;
  } cases[] = {
      {"1.3.0", "1.3.0-rc1"},       {"1.2.0.1", "1.2.0"},         {"1.2.0.1", "v1.2"},
      {"1.3.0-rc2", "1.3.0-rc1"},   {"1.3.0-rc.10", "1.3.0-rc.2"}, {"1.3.0-rc.1", "1.3.0-beta.9"},
      {"1.3.0-alpha.1", "1.3.0-alpha"}, {"1.3.0-alpha.beta", "1.3.0-alpha.1"}, {"1.3.0-rc1", "1.2.9"},
      {"1.10.0", "1.9.0"},          {"2.0.0", "1.99999999999999999999.0"},
  };
  for (const auto& c : cases) {
    // Each pair is asked both ways, so a comparison that says yes to everything fails as well.
    EXPECT_TRUE(version_newer(c.newer, c.older)) << c.newer << " > " << c.older;
    EXPECT_FALSE(version_newer(c.older, c.newer)) << c.older << " < " << c.newer;
  }
  // Equal versions, so neither is newer: a missing part counts as zero, and build data after "+"
  // and a leading "v" are ignored.
  for (const auto& same : {std::pair{"1.2.0", "1.2"}, {"1.2.0+build.5", "1.2.0"}, {"v1.3.0-rc1", "1.3.0-rc1"}})
    EXPECT_FALSE(version_newer(same.first, same.second) || version_newer(same.second, same.first)) << same.first;
  // An empty result means accepted: a release may replace its own pre-release.
  EXPECT_FALSE(check_signed_version("1.3.0", "1.3.0", "1.3.0-rc1"));
  EXPECT_FALSE(check_signed_version("1.2.0.1", "1.2.0.1", "1.2.0"));
  // Refused although the signed and offered versions match, because 1.3.0-rc1 ranks below the
  // running 1.3.0.
  EXPECT_TRUE(check_signed_version("1.3.0-rc1", "1.3.0-rc1", "1.3.0"));
}

}  // namespace
}  // namespace shell
