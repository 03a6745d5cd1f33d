// The certificate bundle against TLS servers of the test's own (openssl s_server) and a
// certificate authority the test makes.
#include "core/net/netcerts.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/net/http_client.hpp"
#include "support/shell.hpp"

namespace nc = core::netcerts;
using support::run_command;

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

/// A CA and two server certificates: one for 127.0.0.1, one for another host.
struct Pki {
  core::TempDir dir{"pki-"};
  Pki() {
    const std::string d = dir.path().string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA 2>/dev/null && "
        "for n in good other; do "
        "  if [ $n = good ]; then san=IP:127.0.0.1; else san=DNS:other.example; fi; "
        "  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null && "
        "  printf 'subjectAltName=%s\\n' $san > $n.ext && "
        "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext "
        "2>/dev/null || exit 1; "
        "done";
    EXPECT_EQ(run_command(script).exit_code, 0);
  }
};

/// openssl s_server answering every GET with its status page.
struct TlsServer {
  pid_t pid = -1;
  int port = free_port();
  TlsServer(const Pki& pki, const std::string& name) {
    pid = ::fork();
    if (pid == 0) {
      const std::string cert = (pki.dir / (name + ".pem")).string(), key = (pki.dir / (name + ".key")).string();
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port).c_str(), "-cert",
               cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {  // until it listens
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsServer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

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
