// The certificate bundle against TLS servers of the test's own (openssl s_server) and a
// certificate authority the test makes.
#include "core/net/netcerts.hpp"

#include <gtest/gtest.h>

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

// The shared store is parsed for the first https request; plain HTTP (the local language
// model) never waits for it. Seen here through a bundle that breaks after the plain request:
// had that request parsed it, the https one would still trust the test's authority.
TEST(NetCerts, APlainHttpRequestLeavesTheStoreUnparsed) {
  FreshState fresh;
  Pki pki;
  TlsServer good(pki, "good");
  testsupport::HttpServer plain([](const testsupport::HttpRequest&) { return testsupport::RawReply::full(200, "{}"); });
  core::TempDir dir;
  const auto bundle = dir.write("ca.pem", core::read_file(pki.dir / "ca.pem"));
  nc::set_bundle_path(bundle);
  ASSERT_TRUE(nc::install_default());
  EXPECT_EQ(core::http::get(plain.url("/"), 5.0, "t"), "{}");
  dir.write("ca.pem", "no certificates here");
  EXPECT_THROW(core::http::get(good.url(), 5.0, "t"), core::http::HttpError);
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
