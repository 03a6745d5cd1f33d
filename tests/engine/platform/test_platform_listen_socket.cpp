// The listening socket's address options on this system: a restart binds the same port at
// once although the previous server's connection lingers in TIME_WAIT, and a second socket
// never takes a port that is listening.
#include "platform/listen_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

struct Fd {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Fd() = default;
  explicit Fd(int taken) : fd(taken) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void close() { ::close(fd), fd = -1; }
};

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// 0 when bound, else errno.
int bind_to(int fd, unsigned short port) {
  const sockaddr_in a = loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

unsigned short port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A server that accepted one connection and closed it first: its side stays in TIME_WAIT.
unsigned short port_left_in_time_wait() {
  Fd server;
  platform::claim_listen_address(static_cast<std::uintptr_t>(server.fd));
  EXPECT_EQ(bind_to(server.fd, 0), 0);
  EXPECT_EQ(::listen(server.fd, 4), 0);
  const unsigned short port = port_of(server.fd);
  Fd client;
  const sockaddr_in a = loopback(port);
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  Fd accepted(::accept(server.fd, nullptr, nullptr));
  accepted.close();
  char byte;
  EXPECT_EQ(::read(client.fd, &byte, 1), 0);  // the server's FIN has arrived
  return port;
}

TEST(PlatformListenSocket, ARestartBindsThePortOfTheLastServerAtOnce) {
  struct Case {
    bool claimed;
    int bind_error;
  };
  // Unclaimed, the same restart is refused: the case shows the TIME_WAIT is really there.
  for (const Case c : {Case{true, 0}, Case{false, EADDRINUSE}}) {
    const unsigned short port = port_left_in_time_wait();
    Fd restarted;
    if (c.claimed) platform::claim_listen_address(static_cast<std::uintptr_t>(restarted.fd));
    EXPECT_EQ(bind_to(restarted.fd, port), c.bind_error) << "claimed " << c.claimed;
  }
}

TEST(PlatformListenSocket, AListeningPortIsNotTakenBySecondClaim) {
  Fd server;
  platform::claim_listen_address(static_cast<std::uintptr_t>(server.fd));
  ASSERT_EQ(bind_to(server.fd, 0), 0);
  ASSERT_EQ(::listen(server.fd, 4), 0);
  Fd other;
  platform::claim_listen_address(static_cast<std::uintptr_t>(other.fd));
  EXPECT_EQ(bind_to(other.fd, port_of(server.fd)), EADDRINUSE);
}

TEST(PlatformListenSocket, AnInvalidSocketIsReported) {
  EXPECT_THROW(platform::claim_listen_address(static_cast<std::uintptr_t>(-1)), std::system_error);
}

}  // namespace
