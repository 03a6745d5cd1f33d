// tls_peer.hpp: a certificate authority made by the test and `openssl s_server` over one of
// its certificates on 127.0.0.1, for HTTPS clients in tests and benchmarks.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fsutil.hpp"
#include "support/shell.hpp"

namespace testsupport {

// Binds to port 0, for which the kernel picks an unused port, and reads the number back with
// getsockname. The socket is closed before the return so that the server can bind the port itself.
inline int free_port() {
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
  // The keys and certificates lie here, so the Pki must still exist while a TlsServer starts from
  // it.
  core::TempDir dir{"pki-"};
  Pki() {
    const std::string d = dir.path().string();
    // The CA comes first because both certificates are signed with its key. The `exit 1` inside
    // the loop matters: without it a failure for "good" would be hidden by a success for "other",
    // as a loop returns its last status.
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
    if (run_command(script).exit_code != 0) throw std::runtime_error("openssl could not make the test certificates");
  }
};

/// openssl s_server answering every GET with its status page.
struct TlsServer {
  pid_t pid = -1;
  // Set before the constructor body forks, so parent and child hold the same number.
  int port = free_port();
  // `name` is "good" or "other", the file stems the Pki script writes.
  TlsServer(const Pki& pki, const std::string& name) {
    pid = ::fork();
    // The child either becomes openssl or leaves through _exit, so it never returns into the
    // test's code or runs its exit handlers.
    if (pid == 0) {
      const std::string cert = (pki.dir / (name + ".pem")).string(), key = (pki.dir / (name + ".key")).string();
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port).c_str(), "-cert",
               cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 tries 50 ms apart, about five seconds of sleep in all. Each try takes a new
    // socket, as one whose connect failed cannot portably be used again.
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
  // The address matches the "good" certificate's subjectAltName; with "other" the same URL gives a
  // host name mismatch.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
};

}  // namespace testsupport
