// The listening socket's address option on the Winsock calls: with SO_REUSEADDR another
// program binds the port the engine holds; claimed with SO_EXCLUSIVEADDRUSE it is refused,
// and the claimed socket still listens and accepts.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "platform/listen_socket.hpp"

namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  ~Winsock() { WSACleanup(); }
};

struct Socket {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Socket() = default;
  explicit Socket(SOCKET taken) : s(taken) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

sockaddr_in loopback(u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// 0 when bound, else the Winsock error.
int bind_to(SOCKET s, u_short port) {
  const sockaddr_in a = loopback(port);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : WSAGetLastError();
}

u_short port_of(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void reuse_address(SOCKET s) {
  const BOOL on = TRUE;
  ASSERT_EQ(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
}

TEST(Win32ListenSocket, AReuseBindOfTheHeldPortIsRefusedOnlyWhenClaimed) {
  Winsock winsock;
  struct Case {
    bool claimed;  // else SO_REUSEADDR, as the server once set
    int intruder_error;
  };
  for (const Case c : {Case{true, WSAEACCES}, Case{false, 0}}) {
    Socket held;
    if (c.claimed) {
      platform::claim_listen_address(held.s);
    } else {
      reuse_address(held.s);
    }
    ASSERT_EQ(bind_to(held.s, 0), 0);
    Socket intruder;
    reuse_address(intruder.s);
    EXPECT_EQ(bind_to(intruder.s, port_of(held.s)), c.intruder_error) << "claimed " << c.claimed;
  }
}

TEST(Win32ListenSocket, AClaimedSocketListensAndAccepts) {
  Winsock winsock;
  Socket server;
  platform::claim_listen_address(server.s);
  ASSERT_EQ(bind_to(server.s, 0), 0);
  ASSERT_EQ(::listen(server.s, 4), 0);
  Socket client;
  const sockaddr_in a = loopback(port_of(server.s));
  ASSERT_EQ(::connect(client.s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  Socket accepted(::accept(server.s, nullptr, nullptr));
  EXPECT_NE(accepted.s, INVALID_SOCKET);
  EXPECT_THROW(platform::claim_listen_address(INVALID_SOCKET), std::system_error);
}

}  // namespace
