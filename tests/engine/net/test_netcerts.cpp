// The certificate bundle against TLS servers of the test's own (openssl s_server) and a
// certificate authority the test makes.
#include "core/net/netcerts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/net/http_client.hpp"
#include "support/http_server.hpp"
#include "support/tls_peer.hpp"

namespace nc = core::netcerts;
using testsupport::Pki;
using testsupport::TlsServer;

namespace {

struct FreshState {
  FreshState() { nc::reset_for_tests(); }
  ~FreshState() { nc::reset_for_tests(); }
};

}  // namespace

TEST(NetCerts, TheBundleBecomesEveryRequestsTrust) {
  FreshState fresh;
  core::log::ScopedCapture cap("orvel.net", core::log::INFO);
  Pki pki;
  TlsServer good(pki, "good"), other(pki, "other");
  EXPECT_THROW(core::http::get(good.url(), 5.0, "t"), core::http::HttpError);  // the system store knows no TestCA
  nc::set_bundle_path(pki.dir / "ca.pem");
  EXPECT_TRUE(nc::install_default());
  ASSERT_EQ(cap->messages().size(), 1u);
  EXPECT_EQ(cap->messages()[0].rfind("net: HTTPS-доверие переключено на ", 0), 0u);
  EXPECT_TRUE(nc::install_default());
  EXPECT_EQ(cap->messages().size(), 1u);  // a second call logs nothing
  EXPECT_EQ(nc::ca_context(), nc::ca_context());
  EXPECT_NO_THROW(core::http::get(good.url(), 5.0, "t"));
  EXPECT_THROW(core::http::get(other.url(), 5.0, "t"), core::http::HttpError);  // certificate for another host
}

// The bundle is parsed once, at installation, into the store every connection shares: a
// later change of the file changes nothing, and no connection parses it again.
TEST(NetCerts, TheBundleIsParsedOnceAtInstallation) {
  FreshState fresh;
  Pki pki;
  TlsServer good(pki, "good");
  testsupport::HttpServer plain([](const testsupport::HttpRequest&) { return testsupport::RawReply::full(200, "{}"); });
  core::TempDir dir;
  const auto bundle = dir.write("ca.pem", core::read_file(pki.dir / "ca.pem"));
  nc::set_bundle_path(bundle);
  ASSERT_TRUE(nc::install_default());
  dir.write("ca.pem", "no certificates here");
  EXPECT_EQ(core::http::get(plain.url("/"), 5.0, "t"), "{}");
  EXPECT_NO_THROW(core::http::get(good.url(), 5.0, "t"));
}

// A bundle is usable only when it parses: PEM markers around anything else are not installed,
// so the system store stays in force instead of every handshake failing.
TEST(NetCerts, ABundleThatDoesNotParseIsNotInstalled) {
  Pki pki;
  const std::string real = core::read_file(pki.dir / "ca.pem");
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  const auto body_at = real.find(begin) + begin.size();
  std::string flipped = real;
  // "MII?" opens the DER: the fourth character carries the high bits of the outer length.
  flipped[body_at + 3] = flipped[body_at + 3] == 'Z' ? 'Y' : 'Z';
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"base64 that is no certificate", begin + "SGVsbG8gd29ybGQsIHRoaXMgaXMgbm90IGEgY2VydGlmaWNhdGUu\n" + end},
      {"not base64 at all", begin + "*** not a certificate ***\n" + end},
      {"empty block", begin + end},
      {"a damaged certificate", flipped},
      {"a good certificate, then a damaged block", real + begin + "AAAA\n" + end},
      {"truncated", real.substr(0, real.size() / 2) + end},
  };
  for (const auto& c : cases) {
    FreshState fresh;
    core::log::ScopedCapture cap("orvel.net", core::log::INFO);
    core::TempDir dir;
    nc::set_bundle_path(dir.write("cacert.pem", c.pem));
    EXPECT_FALSE(nc::install_default()) << c.name;
    EXPECT_EQ(nc::ca_context(), nullptr) << c.name;
    ASSERT_EQ(cap->messages().size(), 1u) << c.name;
    EXPECT_EQ(cap->messages()[0].rfind("net: встроенный набор корневых сертификатов недоступен (", 0), 0u)
        << c.name << ": " << cap->messages()[0];
  }
  FreshState fresh;
  core::TempDir dir;
  nc::set_bundle_path(dir.write("cacert.pem", real));
  EXPECT_TRUE(nc::install_default());
}

TEST(NetCerts, AnUnusableBundleLeavesTheSystemStoreWithOneLine) {
  FreshState fresh;
  core::log::ScopedCapture cap("orvel.net", core::log::INFO);
  core::TempDir dir;
  nc::set_bundle_path(dir.write("empty.pem", "no certificates here"));
  EXPECT_FALSE(nc::install_default());
  EXPECT_FALSE(nc::install_default());
  EXPECT_EQ(nc::ca_context(), nullptr);
  ASSERT_EQ(cap->messages().size(), 1u);
  EXPECT_EQ(cap->messages()[0].rfind("net: ", 0), 0u);
}

// Start-up only names the bundle: the first request reads and checks it, once, whichever
// thread makes it, and a run that makes no request never reads it.
TEST(NetCerts, AtFirstUseTheFirstRequestInstallsTheBundle) {
  FreshState fresh;
  core::log::ScopedCapture cap("orvel.net", core::log::INFO);
  Pki pki;
  TlsServer good(pki, "good");
  core::TempDir dir;
  nc::set_bundle_path(dir.path() / "cacert.pem");  // not there yet: nothing may read it now
  nc::install_on_first_use();
  EXPECT_TRUE(cap->messages().empty());
  dir.write("cacert.pem", core::read_file(pki.dir / "ca.pem"));
  std::vector<std::thread> requests;
  std::string errors[4];
  for (auto& error : errors)
    requests.emplace_back([&error, &good] {
      try {
        core::http::get(good.url(), 5.0, "t");
      } catch (const core::http::HttpError& e) {
        error = e.what();
      }
    });
  for (auto& t : requests) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  ASSERT_EQ(cap->messages().size(), 1u);
  EXPECT_EQ(cap->messages()[0].rfind("net: HTTPS-доверие переключено на встроенный набор сертификатов cacert.pem", 0), 0u) << cap->messages()[0];
  EXPECT_TRUE(nc::install_default());
  EXPECT_EQ(cap->messages().size(), 1u);
}

TEST(NetCerts, AtFirstUseAnUnusableBundleLeavesTheSystemStore) {
  FreshState fresh;
  core::log::ScopedCapture cap("orvel.net", core::log::INFO);
  Pki pki;
  TlsServer good(pki, "good");
  testsupport::HttpServer plain([](const testsupport::HttpRequest&) { return testsupport::RawReply::full(200, "{}"); });
  core::TempDir dir;
  nc::set_bundle_path(dir.write("cacert.pem", "no certificates here"));
  nc::install_on_first_use();
  EXPECT_TRUE(cap->messages().empty());
  EXPECT_EQ(core::http::get(plain.url("/"), 5.0, "t"), "{}");
  ASSERT_EQ(cap->messages().size(), 1u);
  EXPECT_EQ(cap->messages()[0].rfind("net: встроенный набор корневых сертификатов недоступен (", 0), 0u);
  EXPECT_THROW(core::http::get(good.url(), 5.0, "t"), core::http::HttpError);  // the system store knows no TestCA
  EXPECT_EQ(cap->messages().size(), 1u);
}
